// thumbsmith, run as the main program runs it, on fixtures made here. Pictures are checked at
// sample points against the drawings' colours and geometry (points given from the lower left).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <set>

#include "tests/support/pictures.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::near;
using testing_support::Picture;
using testing_support::read_file;
using testing_support::rgb;
using testing_support::Rgba;
using testing_support::ScopedEnv;
using testing_support::write_file;

namespace {

const fs::path kThumbsmith = fs::path(MERIDALE_HELPERS_BIN) / "thumbsmith";
const Rgba kWhite{255, 255, 255, 255};
const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
// The drawn art.
const Rgba kFolderTab = rgb(0.49, 0.74, 0.96), kFolderBody = rgb(0.33, 0.64, 0.91);
const Rgba kSheet = rgb(0.93, 0.95, 0.99), kBand = rgb(0.35, 0.40, 1.00);
const Rgba kCorner = rgb(0.86, 0.89, 0.93), kLabel = rgb(0.29, 0.35, 0.48);

using testing_support::ProgramRun;

ProgramRun run(const std::vector<std::string>& args, const fs::path& scratch) {
  return testing_support::run_program(args, scratch);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A desktop of the test's own: a home folder, data folders with the MIME database and (only
// when asked) the icon themes, thumbnailer entries written by the test, and no display.
class Thumbsmith : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "thumbnailers");
    fs::create_directories(files_);
    fs::create_directory_symlink("/usr/share/mime", data_ / "mime");
  }

  void show_icon_themes() { fs::create_directory_symlink("/usr/share/icons", data_ / "icons"); }

  // A thumbnailer entry for `type` whose program is a shell script with this body; it gets the
  // input path as $1 and the output path as $2.
  void add_thumbnailer(const std::string& name, const std::string& type, const std::string& body) {
    const fs::path script = home_.path() / (name + ".sh");
    write_file(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(data_ / "thumbnailers" / (name + ".thumbnailer"),
               "[Thumbnailer Entry]\nExec=" + script.string() + " %i %o\nMimeType=" + type + ";\n");
  }

  // Runs thumbsmith on the files (names in files_, or absolute paths) into out_.
  ProgramRun render(const std::vector<std::string>& names) {
    std::vector<std::string> args{kThumbsmith.string(), out_.string()};
    for (const auto& n : names) args.push_back(n.starts_with("/") ? n : (files_ / n).string());
    return run(args, home_.path());
  }
  // The picture at one position of the last run.
  std::optional<Picture> output(int position) const {
    return testing_support::read_png(out_ / (std::to_string(position) + ".png"));
  }
  // Renders one file and answers its picture.
  std::optional<Picture> picture_of(const std::string& name) {
    fs::remove_all(out_);
    const ProgramRun r = render({name});
    EXPECT_EQ(r.status, 0);
    return output(0);
  }
  std::string bytes_of(const std::string& name) {
    fs::remove_all(out_);
    render({name});
    return read_file(out_ / "0.png");
  }
  fs::path image(const std::string& name, int w, int h, testing_support::Painter paint,
                 const char* format = "png") {
    EXPECT_TRUE(testing_support::write_image(files_ / name, format, w, h, paint)) << name;
    return files_ / name;
  }

  testing_support::TempHome home_;
  fs::path data_ = home_.path() / "data";
  fs::path files_ = home_.path() / "files";
  fs::path out_ = home_.path() / "out";
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", data_.string()};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

using Points = std::vector<std::pair<std::pair<int, int>, Rgba>>;

void expect_points(const std::optional<Picture>& p, const Points& points, const std::string& what,
                   int tolerance = 3) {
  ASSERT_TRUE(p) << what << ": no picture";
  for (const auto& [point, colour] : points) {
    const Rgba seen = p->from_bottom(point.first, point.second);
    EXPECT_TRUE(near(seen, colour, tolerance))
        << what << " at " << point.first << "," << point.second << ": " << seen << " not " << colour;
  }
}

// Pixels of the label's colour inside the label's rectangle.
int label_ink(const Picture& p) {
  int ink = 0;
  for (int y = 62; y < 90; ++y)
    for (int x = 46; x < 146; ++x) ink += near(p.from_bottom(x, y), kLabel, 12);
  return ink;
}

TEST_F(Thumbsmith, UsageNeedsAnOutputFolderAndFiles) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {kThumbsmith.string()}, {kThumbsmith.string(), out_.string()}}) {
    const ProgramRun r = run(args, home_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "MERIDALE thumb needs an output folder and files\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(Thumbsmith, AMixedBatchKeepsItsPositionsAndSaysNothing) {
  image("wide.png", 400, 100, [](int, int) { return kRed; });
  write_file(files_ / "notes.md", "# notes");
  write_file(files_ / "broken.pdf", "%PDF-1.4 and then nothing");
  ASSERT_EQ(mkfifo((files_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(files_ / "Photos");
  // An older picture and a link planted at output names are replaced, never written through.
  write_file(home_.path() / "victim", "keep");
  fs::create_directories(out_);
  fs::create_symlink(home_.path() / "victim", out_ / "0.png");
  write_file(out_ / "2.png", "old");

  const ProgramRun r = render({"wide.png", "missing.jpg", "notes.md", "pipe", "Photos", "broken.pdf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "the libraries' chatter goes nowhere";
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"0.png", "2.png", "3.png", "4.png", "5.png"}));
  EXPECT_EQ(read_file(home_.path() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(out_ / "0.png"));
  for (int i : {0, 2, 3, 4, 5}) {
    const auto p = output(i);
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->width, 192) << i;
    EXPECT_EQ(p->height, 192) << i;
  }
  // 400 x 100 fitted: 192 x 48 from y 72 to y 120, white above and below.
  expect_points(output(0), {{{96, 96}, kRed}, {{2, 73}, kRed}, {{189, 119}, kRed},
                             {{96, 70}, kWhite}, {{96, 122}, kWhite}, {{5, 5}, kWhite}},
                "wide image");
  // Without icon themes: the drawn page for files (a pipe is never read), the folder for folders.
  for (int i : {2, 3, 5}) {
    expect_points(output(i), {{{60, 40}, kSheet}, {{60, 140}, kBand}, {{128, 140}, kCorner},
                               {{10, 10}, {0, 0, 0, 0}}, {{96, 170}, {0, 0, 0, 0}}},
                  "page " + std::to_string(i));
    EXPECT_GT(label_ink(*output(i)), 20) << i;
  }
  expect_points(output(4), {{{96, 60}, kFolderBody}, {{40, 134}, kFolderTab},
                             {{96, 170}, {0, 0, 0, 0}}, {{10, 10}, {0, 0, 0, 0}}},
                "folder");
}

TEST_F(Thumbsmith, PageLabelsAreTheExtensionInCapitalsCutToFour) {
  for (const char* name : {"a.markdown", "b.mark", "c.MARKER", "d.py", "e.Py", "noext", "f.file"})
    write_file(files_ / name, "text");
  const std::vector<std::vector<std::string>> same_label = {
      {"a.markdown", "b.mark", "c.MARKER"}, {"d.py", "e.Py"}, {"noext", "f.file"}};
  std::set<std::string> labels;
  for (const auto& group : same_label) {
    const std::string first = bytes_of(group[0]);
    ASSERT_FALSE(first.empty()) << group[0];
    for (const auto& name : group)
      EXPECT_TRUE(bytes_of(name) == first) << name << " is not labelled as " << group[0];
    labels.insert(first);
  }
  EXPECT_EQ(labels.size(), same_label.size()) << "MARK, PY and FILE differ";
}

TEST_F(Thumbsmith, ImagesAreFittedOnWhiteWithTheirOrientation) {
  image("dot.png", 1, 1, [](int, int) { return kBlue; });
  expect_points(picture_of("dot.png"), {{{1, 1}, kBlue}, {{96, 96}, kBlue}, {{190, 190}, kBlue}},
                "1 x 1 fills the canvas");

  // 200 x 100, the left quarter green: as stored, then turned by its EXIF orientation.
  image("plain.jpg", 200, 100, [](int x, int) { return x < 50 ? kGreen : kRed; }, "jpeg");
  const std::string jpeg = read_file(files_ / "plain.jpg");
  const struct {
    int orientation;
    Points points;
  } cases[] = {
      {1, {{{10, 96}, kGreen}, {{150, 96}, kRed}, {{96, 30}, kWhite}}},
      {3, {{{10, 96}, kRed}, {{182, 96}, kGreen}, {{96, 30}, kWhite}}},
      {6, {{{96, 182}, kGreen}, {{96, 40}, kRed}, {{30, 96}, kWhite}}},  // a quarter clockwise
      {8, {{{96, 10}, kGreen}, {{96, 150}, kRed}, {{30, 96}, kWhite}}},
  };
  for (const auto& c : cases) {
    const std::string name = "turned" + std::to_string(c.orientation) + ".jpg";
    write_file(files_ / name, testing_support::with_exif_orientation(jpeg, c.orientation));
    expect_points(picture_of(name), c.points, name, 40);
  }
}

TEST_F(Thumbsmith, PdfFirstPagesHonourTheirRotation) {
  // A 200 x 100 page, its left half green and right half red.
  const std::string halves = "0 1 0 rg 0 0 100 100 re f 1 0 0 rg 100 0 100 100 re f";
  write_file(files_ / "flat.pdf", testing_support::pdf_document(200, 100, 0, halves));
  write_file(files_ / "turned.pdf", testing_support::pdf_document(200, 100, 90, halves));
  write_file(files_ / "empty.pdf", testing_support::pdf_document(200, 100, 0, ""));
  expect_points(picture_of("flat.pdf"),
                {{{40, 96}, kGreen}, {{150, 96}, kRed}, {{96, 30}, kWhite}}, "flat", 6);
  expect_points(picture_of("turned.pdf"),
                {{{96, 150}, kGreen}, {{96, 40}, kRed}, {{30, 96}, kWhite}}, "turned", 6);
  // An empty page is blank: the next stages draw the page art.
  expect_points(picture_of("empty.pdf"), {{{60, 140}, kBand}}, "empty page");
}

TEST_F(Thumbsmith, VideosShowTheFrameAtFourTenthsOfASecondTurnedForDisplay) {
  // Blue until 0.4 s, then the left half green and the right half red.
  const auto paint = [](int frame, int x, int) {
    return frame < 10 ? kBlue : (x < 160 ? kGreen : kRed);
  };
  const struct {
    const char* name;
    int frames, clockwise;
    Points points;
  } cases[] = {
      {"flat.mp4", 25, 0, {{{40, 96}, kGreen}, {{150, 96}, kRed}, {{96, 30}, kWhite}}},
      {"turned.mp4", 25, 90, {{{96, 150}, kGreen}, {{96, 40}, kRed}, {{30, 96}, kWhite}}},
      {"short.mp4", 5, 0, {{{40, 96}, kBlue}, {{150, 96}, kBlue}}},  // its last frame
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testing_support::write_video(files_ / c.name, 320, 160, c.frames, 25, c.clockwise,
                                             paint))
        << c.name;
    expect_points(picture_of(c.name), c.points, c.name, 40);
  }
}

TEST_F(Thumbsmith, ThumbnailersStandInForFailedContentPreviews) {
  const fs::path log = home_.path() / "thumbnailer.log";
  const fs::path odd = home_.path() / "odd.png", white = home_.path() / "white.png";
  ASSERT_TRUE(testing_support::write_image(odd, "png", 100, 50, [](int x, int) {
    return x < 50 ? kGreen : kBlue;
  }));
  ASSERT_TRUE(testing_support::write_image(white, "png", 64, 64, [](int, int) { return kWhite; }));
  // It also notes the position the run says it is working on.
  add_thumbnailer("pictures", "image/png",
                  "echo \"$1 $(cat " + (out_ / "working-on").string() + ")\" >> " + log.string() +
                      "\ncase \"$1\" in *white*) cp " +
                      white.string() + " \"$2\";; *) cp " + odd.string() + " \"$2\";; esac");
  add_thumbnailer("texts", "text/plain", "echo \"$1\" >> " + log.string());
  write_file(files_ / "garbled.png", "not a picture");
  image("white.png", 50, 50, [](int, int) { return kWhite; });
  write_file(files_ / "notes.txt", "text");

  const ProgramRun r = render({"garbled.png", "white.png", "notes.txt"});
  EXPECT_EQ(r.status, 0);
  // Taken as the thumbnailer wrote it: 100 x 50, not fitted on a square.
  EXPECT_EQ(read_file(out_ / "0.png"), read_file(odd));
  // A white picture is blank at every stage, the thumbnailer's too: the page art follows.
  expect_points(output(1), {{{60, 140}, kBand}}, "white image");
  // Only the content stage asks thumbnailers, and only for images, videos and PDFs.
  EXPECT_EQ(read_file(log), (files_ / "garbled.png").string() + " 0\n" +
                                (files_ / "white.png").string() + " 1\n");
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"0.png", "1.png", "2.png"}))
      << "working folders and the marker are gone";
}

TEST_F(Thumbsmith, AThumbnailerThatHangsIsKilledAtItsLimit) {
  const fs::path pid_file = home_.path() / "pid";
  add_thumbnailer("stuck", "video/x-matroska", "echo $$ > " + pid_file.string() + "\nexec sleep 300");
  write_file(files_ / "film.mkv", "not a film");
  const ProgramRun r = render({"film.mkv"});
  EXPECT_EQ(r.status, 0);
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_EQ(kill(pid, 0), -1) << "the thumbnailer is gone";
  expect_points(output(0), {{{60, 140}, kBand}}, "page art after the thumbnailer");
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"0.png"});
}

TEST_F(Thumbsmith, SystemIconsComeBeforeTheDrawnArt) {
  write_file(files_ / "notes.md", "# notes");
  fs::create_directory(files_ / "Photos");
  const std::string drawn_page = bytes_of("notes.md"), drawn_folder = bytes_of("Photos");
  show_icon_themes();
  for (const char* name : {"notes.md", "Photos"}) {
    const std::string icon = bytes_of(name);
    EXPECT_FALSE(icon.empty()) << name;
    EXPECT_NE(icon, drawn_page) << name;
    EXPECT_NE(icon, drawn_folder) << name;
    EXPECT_EQ(testing_support::decode_png(icon)->width, 192) << name;
  }
}

TEST_F(Thumbsmith, AVideoReadsNoFileButItself) {
  // Named as videos, these are a playlist and a concat list of a pipe beside them: opening the
  // pipe would wait for a writer for ever.
  ASSERT_EQ(mkfifo((files_ / "segment.ts").c_str(), 0600), 0);
  write_file(files_ / "playlist.mp4",
             "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nsegment.ts\n#EXT-X-ENDLIST\n");
  write_file(files_ / "list.mp4", "ffconcat version 1.0\nfile segment.ts\n");
  // Run under a time limit of its own, so a hang fails the test rather than stopping it.
  const ProgramRun r = run({"/usr/bin/timeout", "-s", "KILL", "20", kThumbsmith.string(), out_.string(),
                            (files_ / "playlist.mp4").string(), (files_ / "list.mp4").string()},
                           home_.path());
  EXPECT_EQ(r.status, 0);
  for (int i : {0, 1}) expect_points(output(i), {{{60, 140}, kBand}}, "page art " + std::to_string(i));
}

// A PNG of 1-bit grey pixels, all black, deflated as it is written: large in pixels, small on
// disk.
void write_huge_png(const fs::path& path, uint32_t width, uint32_t height) {
  auto be = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
    return be(data.size()) + type + data + be(static_cast<uint32_t>(crc));
  };
  std::string idat;
  z_stream z{};
  deflateInit(&z, 1);
  const std::string row(1 + (width + 7) / 8, '\0');
  std::string buffer(1 << 16, '\0');
  for (uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : row.size();
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = buffer.size();
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const std::string header = be(width) + be(height) + std::string("\x01\x00\x00\x00\x00", 5);
  write_file(path, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
                       chunk("IDAT", idat) + chunk("IEND", ""));
}

TEST_F(Thumbsmith, AHugeImageIsNotDecoded) {
  write_huge_png(files_ / "huge.png", 30000, 30000);  // 900 million pixels
  const ProgramRun r = render({"huge.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.max_rss_kb, 400 * 1024) << "decoding it would take gigabytes";
  expect_points(output(0), {{{60, 140}, kBand}}, "page art instead");
}

}  // namespace
