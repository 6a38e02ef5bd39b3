/*
 * Checks the thumbnail module from its key, time and read functions up to whole calls of
 * file_thumbs. Those calls run in a temporary home with a probe in the helper's place, which logs
 * the files of each run and writes a fixed text per file as its picture. Expected rows can
 * therefore be computed, and the log tells a cache hit from a helper run. Small files in the
 * probe's folder, or the ending of a file's name, make the probe fail, hang or produce nothing.
 * The last two tests use the real helper and look at pixels instead.
 */
#include "shell/thumbs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "platform/paths.h"
#include "state/helper_sources.h"
#include "tests/support/pictures.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;
using thumbs::FileThumb;

namespace {

// Sets the access time as well, since utimensat takes both. A failed ASSERT leaves only this
// function, so the calling test goes on after the failure is recorded.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Pins the key's exact characters: a change to the prefix, the order of the hashed parts or the
// length would leave the pictures already cached unused. The second vector differs in the time
// alone, and 0 is also what modified_ms answers for a file it cannot read.
TEST(ThumbKey, FollowsTheKnownVectors) {
  EXPECT_EQ(thumbs::thumb_key("/Users/u/Meridale/a.jpg", 1700000000123),
            "a190b8806a6e427ad79caf6d");
  EXPECT_EQ(thumbs::thumb_key("/Users/u/Meridale/a.jpg", 0), "e07d359181751bcdca825029");
  // Bytes that are not UTF-8 are keyed as the replacement character.
  EXPECT_EQ(thumbs::thumb_key("/m/a\xff.jpg", 5), thumbs::thumb_key("/m/a\xef\xbf\xbd.jpg", 5));
}

// Fractions are cut off, not rounded: 123,999,999 ns count as 123 ms, and 999,999 ns after the
// epoch as 0.
TEST(ThumbKey, ModificationTimeInWholeMilliseconds) {
  testing_support::TempHome home;
  const fs::path file = home.path() / "a.jpg";
  write_file(file, "x");
  const struct {
    time_t seconds;
    long nanoseconds;
    uint64_t expected;
  } cases[] = {
      {1700000000, 123'999'999, 1700000000123},
      {0, 999'999, 0},
      {-5, 0, 0},  // before 1970
  };
  for (const auto& c : cases) {
    set_mtime(file, c.seconds, c.nanoseconds);
    EXPECT_EQ(thumbs::modified_ms(file), c.expected) << c.seconds;
  }
  EXPECT_EQ(thumbs::modified_ms(home.path() / "missing"), 0u);
}

TEST(ReadImage, AnswersADataAddressForAnyNonEmptyRegularFile) {
  testing_support::TempHome home;
  write_file(home.path() / "entry.png", "abc");
  write_file(home.path() / "empty.png", "");
  // No one writes to this pipe, so an ordinary blocking open for reading would wait forever; the
  // test ends only if read_image avoids that.
  ASSERT_EQ(mkfifo((home.path() / "fifo.png").c_str(), 0600), 0);
  fs::create_directory(home.path() / "folder.png");
  EXPECT_EQ(thumbs::read_image(home.path() / "entry.png"), "data:image/png;base64,YWJj");
  for (const char* none : {"empty.png", "missing.png", "fifo.png", "folder.png"})
    EXPECT_EQ(thumbs::read_image(home.path() / none), std::nullopt) << none;
}

TEST(FileThumb, IsWrittenWithPathThenImage) {
  std::string out;
  thumbs::write_json(out, FileThumb{"/m/\"a\".jpg", "data:x"});
  EXPECT_EQ(out, R"({"path":"/m/\"a\".jpg","image":"data:x"})");
}

// The probe (tests/support/thumb_probe.cpp) in the helper's place: put into the support folder
// with a stored source equal to its carried one, so it counts as built.
constexpr char kProbeSource[] = "// the thumbnail probe\n";

class Thumbs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sync_);
    fs::create_directories(probe_dir_);
    fs::create_directories(home_.support_dir());
    write_file(home_.support_dir() / "thumb-probe.cpp", kProbeSource);
    fs::copy_file(MERIDALE_THUMB_PROBE, home_.support_dir() / "thumb-probe");
  }

  // The default limit is far above what a normal run needs; tests that want the run killed pass 1
  // s.
  thumbs::Renderer probe(std::chrono::milliseconds limit = 60s) const {
    return {{"thumb-probe", kProbeSource, thumbs::kPrepareFailed, {}}, limit};
  }

  // A file in the sync folder; answers its canonical path.
  fs::path file(const std::string& name, const std::string& content = "x") const {
    write_file(sync_ / name, content);
    // The cache key and the probe's text use the resolved path, so a temporary folder reached
    // through a link would otherwise give names that do not match.
    return fs::canonical(sync_ / name);
  }

  std::vector<FileThumb> thumbs_of(const std::vector<std::string>& paths) const {
    return thumbs_of(paths, probe());
  }
  // A failed call is recorded but does not end the test; the caller then compares against an empty
  // list. rows.error() is evaluated only on failure, because the macro skips the streamed part
  // when the check holds.
  std::vector<FileThumb> thumbs_of(const std::vector<std::string>& paths,
                                   const thumbs::Renderer& renderer) const {
    auto rows = thumbs::file_thumbs(paths, renderer);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<FileThumb>{});
  }

  // The row the probe's picture of `resolved` gives for the path `given`.
  static FileThumb row(const std::string& given, const fs::path& resolved) {
    // The path keeps the caller's spelling while the picture names the resolved file, so a link
    // and its target give rows that differ in the path alone.
    return {given, "data:image/png;base64," + thumbs::base64("picture of " + resolved.string())};
  }

  // The probe's runs so far, each the list of files it was given.
  std::vector<std::string> runs() const {
    // The files of a run are separated by spaces, so counting them works only for paths without a
    // space. Before the first run there is no log, and that has to read as an empty text.
    std::vector<std::string> lines;
    std::istringstream in(read_file(probe_dir_ / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path cache() const { return home_.support_dir() / "thumbs"; }
  // Reads the file's time at the moment of the call, so the answer changes once the time does. It
  // expects a resolved path, as the key is made from one.
  fs::path entry_of(const fs::path& resolved) const {
    return cache() / (thumbs::thumb_key(resolved.native(), thumbs::modified_ms(resolved)) + ".png");
  }
  // Folders are listed too, so a batch folder left behind shows up in the count. Sorted because
  // directory order is unspecified.
  std::vector<std::string> cache_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // file_thumbs runs in this process, so its batch folder carries the test's own process id.
  fs::path batch() const { return cache() / ("batch-" + std::to_string(getpid())); }

  // Fields are initialised in the order declared, and the three below derive from home_ or from
  // one another, so home_ has to stay first.
  testing_support::TempHome home_;
  fs::path sync_ = home_.sync_dir();
  fs::path probe_dir_ = home_.path() / "probe";
  ScopedEnv probe_env_{"THUMB_PROBE_DIR", probe_dir_.string()};
};

TEST_F(Thumbs, AnEmptyListMakesOnlyTheCacheFolder) {
  EXPECT_TRUE(thumbs_of({}).empty());
  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_TRUE(cache_names().empty());
  EXPECT_TRUE(runs().empty());
}

TEST_F(Thumbs, MissesAreRenderedInOneRunAndThenAnsweredFromTheCache) {
  const fs::path a = file("a.jpg"), b = file("docs/b.txt");
  write_file(home_.path() / "outside.txt", "x");
  fs::create_symlink(a, sync_ / "link-in");
  fs::create_symlink(home_.path() / "outside.txt", sync_ / "link-out");
  const std::vector<std::string> asked = {
      a.string(),
      (home_.path() / "outside.txt").string(),  // outside the sync folder
      (sync_ / "missing.jpg").string(),
      (sync_ / "link-out").string(),            // leads out of it
      (sync_ / "docs/../docs/b.txt").string(),
      a.string(),                               // twice: two rows
      (sync_ / "link-in").string(),             // keyed by the file it leads to
  };
  // Of the seven paths, those at 0, 4, 5 and 6 pass the guard; the other three drop out without an
  // error and leave no gap in the rows.
  const std::vector<FileThumb> expected = {row(asked[0], a), row(asked[4], b), row(asked[5], a),
                                           row(asked[6], a)};
  EXPECT_EQ(thumbs_of(asked), expected);
  // Misses are not merged: a.jpg is handed over three times, once per row asked for, although the
  // three share one key and end as one cache entry.
  const std::string r = a.string() + " " + b.string() + " " + a.string() + " " + a.string();
  EXPECT_EQ(runs(), std::vector<std::string>{r});
  EXPECT_EQ(read_file(entry_of(a)), "picture of " + a.string());
  EXPECT_EQ(cache_names().size(), 2u) << "one entry per file, no batch folder left";

  // Now every file is a hit: the same rows, in the order asked, and no helper run.
  EXPECT_EQ(thumbs_of(asked), expected);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Thumbs, ChangedFilesEmptyEntriesAndMissingPicturesAreRenderedAgain) {
  // The probe makes no picture of a name ending in .none, yet its run still counts as a success.
  const fs::path a = file("a.jpg"), b = file("b.jpg"), none = file("c.none");
  set_mtime(a, 1700000000, 0);
  EXPECT_EQ(thumbs_of({a, b, none}), (std::vector<FileThumb>{row(a, a), row(b, b)}));
  // Taken before the time changes, because entry_of would afterwards name the new entry.
  const fs::path old_entry = entry_of(a);

  set_mtime(a, 1700000001, 0);        // a new time: a new key
  write_file(entry_of(b), "");        // an empty entry is no entry
  // All three are misses, each for its own reason: a has a new key, b's entry is empty and c.none
  // never got one.
  EXPECT_EQ(thumbs_of({a, b, none}), (std::vector<FileThumb>{row(a, a), row(b, b)}));
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1], a.string() + " " + b.string() + " " + none.string());
  EXPECT_TRUE(fs::exists(old_entry)) << "old entries stay";
  EXPECT_NE(entry_of(a), old_entry);
  EXPECT_EQ(read_file(entry_of(b)), "picture of " + b.string());
}

TEST_F(Thumbs, OnlyTheFirst80PathsAreLookedAt) {
  std::vector<std::string> asked;
  for (int i = 0; i <= 80; ++i) asked.push_back(file("f" + std::to_string(i) + ".jpg"));
  // If the limit applied to the misses only, this cached 81st file would be answered as well, and
  // even ahead of the new pictures.
  ASSERT_EQ(thumbs_of({asked[80]}).size(), 1u);  // cached now
  const auto rows = thumbs_of(asked);
  ASSERT_EQ(rows.size(), 80u);
  EXPECT_EQ(rows.back(), row(asked[79], asked[79]));
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::count(all[1].begin(), all[1].end(), ' '), 79) << "80 files in one run";
}

TEST_F(Thumbs, AFailedOrHungHelperRunAnswersWhatWasFinished) {
  const fs::path a = file("a.jpg"), b = file("b.jpg"), c = file("c.jpg");
  ASSERT_EQ(thumbs_of({a}).size(), 1u);

  // Makes the probe's run fail. The cached a is still answered, and b is not held back: the next
  // call hands it over again.
  write_file(probe_dir_ / "status", "1");
  EXPECT_EQ(thumbs_of({b, a}), std::vector<FileThumb>{row(a, a)}) << "the hits only";
  EXPECT_FALSE(fs::exists(batch()));
  fs::remove(probe_dir_ / "status");

  // Killed at the limit after its first picture: that one is taken. The run was held up by the
  // next file (c), which is not handed over again; the files after it were never tried.
  const fs::path d = file("d.jpg");
  // With a answered from the cache, b is the first file of the run and the only one finished
  // within the 1 s limit.
  write_file(probe_dir_ / "hang", "");
  EXPECT_EQ(thumbs_of({a, b, c, d}, probe(1s)), (std::vector<FileThumb>{row(a, a), row(b, b)}));
  EXPECT_FALSE(fs::exists(batch()));
  fs::remove(probe_dir_ / "hang");
  // b comes from the cache now and c is skipped, which leaves d as the only file of the run.
  EXPECT_EQ(thumbs_of({a, b, c, d}), (std::vector<FileThumb>{row(a, a), row(b, b), row(d, d)}));
  EXPECT_EQ(runs().back(), d.string());
}

// A file before the one that held the run up may simply have had no picture: the helper's own
// word on what it was working on decides which file waits, not the last picture written.
TEST_F(Thumbs, TheFileTheHelperWasWorkingOnWhenKilledIsTheOneLeftOut) {
  // A name ending in .hang makes the probe hang on that file, with no "hang" file needed. Judging
  // by the last picture written, that of a, would wrongly hold back plain.none.
  const fs::path a = file("a.jpg"), none = file("plain.none"), stuck = file("stuck.hang");
  EXPECT_EQ(thumbs_of({a, none, stuck}, probe(1s)), std::vector<FileThumb>{row(a, a)});
  EXPECT_FALSE(fs::exists(batch()));

  // This call has the 60 s limit, so handing stuck.hang over again would also stall the test for a
  // minute.
  EXPECT_TRUE(thumbs_of({none, stuck}).empty());
  EXPECT_EQ(runs().back(), none.string()) << "the file without a picture is asked for again";
}

TEST_F(Thumbs, AFileThatHeldTheHelperUpIsLeftOutUntilItChanges) {
  const fs::path slow = file("slow.mov", "1234");
  // Each round changes one of the two remembered values: the first moves the time from 1700000000
  // to 1700000100 and keeps 4 bytes, the second grows the file to 5 bytes and keeps the time.
  const struct {
    const char* what;
    std::string content;
    time_t mtime;
  } changes[] = {
      {"a new modification time", "1234", 1700000100},
      {"a new size, same time", "12345", 1700000100},
  };
  set_mtime(slow, 1700000000, 0);
  int round = 0;
  for (const auto& change : changes) {
    // The probe hangs after its first picture, so the file after that one holds it up.
    const fs::path first = file("first" + std::to_string(++round) + ".jpg");
    // The first file needs a new name in each round: were it cached, slow.mov would be the probe's
    // first picture and be finished.
    write_file(probe_dir_ / "hang", "");
    EXPECT_EQ(thumbs_of({first, slow}, probe(1s)), std::vector<FileThumb>{row(first, first)})
        << change.what;
    fs::remove(probe_dir_ / "hang");
    const size_t runs_before = runs().size();
    EXPECT_TRUE(thumbs_of({slow}).empty()) << change.what;
    EXPECT_EQ(runs().size(), runs_before) << "unchanged, it is not handed over: " << change.what;

    write_file(slow, change.content);
    // Has to follow the write, which sets the time to now.
    set_mtime(slow, change.mtime, 0);
    EXPECT_EQ(thumbs_of({slow}), std::vector<FileThumb>{row(slow, slow)}) << change.what;
    EXPECT_EQ(runs().back(), slow.string()) << change.what;
    // The key holds no size, so with the time unchanged in round two this entry would answer at
    // once and the probe would not see the file.
    fs::remove(entry_of(slow));  // a miss again for the next round
  }
}

TEST_F(Thumbs, AHelperThatCannotBeBuiltOrStartedFailsTheCall) {
  const fs::path a = file("a.jpg"), b = file("b.jpg");
  // a is cached here, yet each case below fails the whole call: hits are not answered when the
  // helper for the misses cannot be had.
  ASSERT_EQ(thumbs_of({a}).size(), 1u);
  const fs::path no_programs = home_.path() / "no-programs";
  fs::create_directories(no_programs);
  const fs::path tool = home_.support_dir() / "thumb-probe";
  struct Case {
    const char* what;
    std::string source;
    std::optional<std::string> path_variable;
    std::string error;
  };
  // The first two sources differ from the stored one, which forces a build. The third equals it,
  // so the file in place is taken as built and fails only when started.
  const Case cases[] = {
      {"the compiler fails", "this is not C++\n", std::nullopt, thumbs::kPrepareFailed},
      {"no compiler", "int main() {}\n", no_programs.string(), platform::errno_text(ENOENT)},
      {"the tool cannot run", kProbeSource, std::nullopt, thumbs::kPrepareFailed},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the old PATH is back before the next case.
    std::optional<ScopedEnv> path;
    if (c.path_variable) path.emplace("PATH", c.path_variable);
    if (std::string(c.what) == "the tool cannot run") {
      write_file(home_.support_dir() / "thumb-probe.cpp", kProbeSource);
      write_file(tool, "not a program");
      fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
    }
    thumbs::Renderer renderer = probe();
    renderer.helper.source = c.source;
    const auto answer = thumbs::file_thumbs({a, b}, renderer);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
    EXPECT_TRUE(fs::is_directory(batch()) && fs::is_empty(batch())) << c.what;
  }
  // The one run is the call that cached a; no case got as far as running the probe.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Thumbs, TheShippedHelperRendersThePictures) {
  const fs::path image = sync_ / "wide.png";
  ASSERT_TRUE(testing_support::write_image(image, "png", 400, 100,
                                           [](int, int) { return testing_support::Rgba{255, 0, 0, 255}; }));
  const auto rows = thumbs_of({image.string()}, thumbs::default_renderer());
  ASSERT_EQ(rows.size(), 1u);
  const fs::path entry = entry_of(fs::canonical(image));
  EXPECT_EQ(rows[0], (FileThumb{image.string(), *thumbs::read_image(entry)}));
  const auto picture = testing_support::read_png(entry);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 192);
  // Merely scaled to 192 wide, a 400 x 100 image would be 48 high and have no row 96, so this
  // pixel also shows that the picture is taller than that.
  EXPECT_TRUE(testing_support::near(picture->at(96, 96), {255, 0, 0, 255})) << picture->at(96, 96);
  EXPECT_FALSE(fs::exists(home_.support_dir() / "thumbsmith.cpp")) << "a shipped helper is not built";
}

TEST_F(Thumbs, BuildsTheHelperFromItsCarriedSourceWhenNoneIsShipped) {
  thumbs::Renderer renderer = thumbs::default_renderer();
  // Another name than the helper shipped beside this test program.
  renderer.helper.name = "thumbsmith-carried";
  const fs::path image = sync_ / "tall.png";
  ASSERT_TRUE(testing_support::write_image(image, "png", 10, 40,
                                           [](int, int) { return testing_support::Rgba{0, 0, 255, 255}; }));
  const auto rows = thumbs_of({image.string()}, renderer);
  ASSERT_EQ(rows.size(), 1u);
  const auto& carried = folder::carried::kThumbsmithSource;
  // The stored source shows that the build was really taken. The carried text is a range of
  // characters, so it is made a string for the comparison.
  EXPECT_EQ(read_file(home_.support_dir() / "thumbsmith-carried.cpp"),
            std::string(carried.begin(), carried.end()));
  const auto picture = testing_support::read_png(entry_of(fs::canonical(image)));
  ASSERT_TRUE(picture);
  EXPECT_TRUE(testing_support::near(picture->at(96, 96), {0, 0, 255, 255}));
}

}  // namespace
