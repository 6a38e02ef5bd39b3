// badgesmith on a session bus of the test's own, with the desktop's metadata service activated
// on it; the icon is read back through GIO and its picture checked at sample points (given from
// the lower left) against the drawings' colours and geometry.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/support/pictures.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::near;
using testing_support::Picture;
using testing_support::rgb;
using testing_support::Rgba;
using testing_support::ScopedEnv;

namespace {

const fs::path kBadgesmith = fs::path(MERIDALE_HELPERS_BIN) / "badgesmith";
const Rgba kWhite{255, 255, 255, 255};
const Rgba kClear{0, 0, 0, 0};
const Rgba kTone{86, 176, 222, 255};
const Rgba kSyncedDisc = rgb(0.18, 0.78, 0.35), kWorkingDisc = rgb(0.04, 0.52, 0.98);

// One home folder and one session bus for the whole program: GIO keeps its first view of both.
class Session : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testing_support::TempHome>();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_add_service_dir(bus_, "/usr/share/dbus-1/services");
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS
  }
  void TearDown() override {
    // Stopped, never taken down: GIO's own connection to the bus (its file system layer holds
    // it) lives as long as the process, and taking the bus down waits for that connection to go.
    g_test_dbus_stop(bus_);
    home_.reset();
  }
  static const testing_support::TempHome& home() { return *home_; }

 private:
  static inline std::unique_ptr<testing_support::TempHome> home_;
  GTestDBus* bus_ = nullptr;
};
::testing::Environment* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

class Badgesmith : public ::testing::Test {
 protected:
  // A new folder for each paint, so no picture is read from an earlier test.
  fs::path new_folder() {
    static int count = 0;
    const fs::path folder = home() / "Meridale" / ("folder " + std::to_string(++count));
    fs::create_directories(folder);
    return folder;
  }

  testing_support::ProgramRun paint(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kBadgesmith.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run_program(argv, home());
  }

  // The folder's custom icon as GIO reads it back: the picture's address.
  static std::optional<std::string> icon_uri(const fs::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    GFileInfo* info =
        g_file_query_info(file, "metadata::custom-icon", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    std::optional<std::string> uri;
    if (info) {
      if (const char* value = g_file_info_get_attribute_string(info, "metadata::custom-icon"))
        uri = value;
      g_object_unref(info);
    }
    g_object_unref(file);
    return uri;
  }

  static std::optional<fs::path> icon_path(const fs::path& folder) {
    const auto uri = icon_uri(folder);
    if (!uri) return std::nullopt;
    gchar* path = g_filename_from_uri(uri->c_str(), nullptr, nullptr);
    if (!path) return std::nullopt;
    fs::path result(path);
    g_free(path);
    return result;
  }

  // Paints a new folder with the mode and answers the picture it got.
  std::optional<Picture> painted(const std::string& mode) {
    const fs::path folder = new_folder();
    EXPECT_EQ(paint({folder.string(), mode}).status, 0) << mode;
    const auto path = icon_path(folder);
    EXPECT_TRUE(path) << mode;
    return path ? testing_support::read_png(*path) : std::nullopt;
  }

  static fs::path home() { return Session::home().path(); }
  static fs::path icons() { return Session::home().support_dir() / "icons"; }
};

using Points = std::vector<std::pair<std::pair<int, int>, Rgba>>;

void expect_points(const Picture& p, const Points& points, const std::string& what) {
  for (const auto& [point, colour] : points) {
    const Rgba seen = p.from_bottom(point.first, point.second);
    EXPECT_TRUE(near(seen, colour))
        << what << " at " << point.first << "," << point.second << ": " << seen << " not " << colour;
  }
}

// How many pixels in the rectangle (from the lower left) are near the colour.
int count_near(const Picture& p, int x, int y, int w, int h, const Rgba& colour, int tolerance) {
  int n = 0;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) n += near(p.from_bottom(i, j), colour, tolerance);
  return n;
}

TEST_F(Badgesmith, UsageNeedsAFolderAndAMode) {
  const fs::path folder = new_folder();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {folder.string()}, {folder.string(), "synced", "extra"}}) {
    const auto r = paint(args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.err, "MERIDALE folder icon needs a folder and a mode\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(icon_uri(folder), std::nullopt);
}

TEST_F(Badgesmith, TheIconIsKeptInTheSupportFolderAndFollowsTheMode) {
  const fs::path folder = new_folder();
  const auto r = paint({folder.string(), "synced"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const auto synced = icon_path(folder);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->parent_path(), icons());
  EXPECT_TRUE(fs::is_empty(folder)) << "nothing is written into the folder";

  ASSERT_EQ(paint({folder.string(), "working"}).status, 0);
  const auto working = icon_path(folder);
  ASSERT_TRUE(working);
  EXPECT_NE(*working, *synced);
  const auto picture = testing_support::read_png(*working);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1024);
  EXPECT_EQ(picture->height, 1024);
  expect_points(*picture, {{{852, 112}, kWorkingDisc}}, "working");
}

TEST_F(Badgesmith, ANewPictureTakesTheFoldersEarlierOnesAwayAndNothingElse) {
  const fs::path folder = new_folder(), other = new_folder();
  ASSERT_EQ(paint({other.string(), "synced"}).status, 0);
  ASSERT_EQ(paint({folder.string(), "synced"}).status, 0);
  const auto synced = icon_path(folder);
  ASSERT_TRUE(synced);
  // Names that are not pictures of this program's making stay, however close they come.
  const std::string key = synced->filename().string().substr(0, 24);
  const std::vector<fs::path> strangers = {icons() / "notes.txt", icons() / (key + "-synced.png.bak"),
                                           icons() / (key + "-Working.png"), icons() / (key + ".png")};
  for (const auto& stranger : strangers) testing_support::write_file(stranger, "keep");

  for (const char* mode : {"working", "plain", "shared", "synced"}) {
    ASSERT_EQ(paint({folder.string(), mode}).status, 0) << mode;
    const auto named = icon_path(folder);
    ASSERT_TRUE(named) << mode;
    size_t pictures = 0;
    for (const auto& entry : fs::directory_iterator(icons()))
      pictures += entry.path().filename().string().starts_with(key + "-") &&
                  entry.path().extension() == ".png";
    EXPECT_EQ(pictures, 2u) << mode << ": its own picture, and the stranger " << key << "-Working.png";
    EXPECT_TRUE(fs::exists(*named)) << mode;
  }
  for (const auto& stranger : strangers) EXPECT_TRUE(fs::exists(stranger)) << stranger;
  EXPECT_TRUE(icon_path(other) && fs::exists(*icon_path(other))) << "another folder's picture stays";

  // A refused paint takes nothing away: the picture the icon names stays.
  {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(paint({folder.string(), "working"}).status, 1);
  }
  EXPECT_TRUE(fs::exists(*synced));
}

TEST_F(Badgesmith, SharedFoldersGetTheRedMarkOnATransparentGround) {
  const auto p = painted("shared");
  ASSERT_TRUE(p);
  expect_points(*p,
                {{{300, 695}, rgb(0.85, 0.22, 0.16)},  // the tab, above the body
                 {{200, 500}, rgb(0.72, 0.14, 0.10)},  // the body
                 {{465, 465}, kWhite},                 // left head
                 {{620, 480}, kWhite},                 // right head
                 {{455, 315}, kWhite},                 // left shoulders
                 {{635, 325}, kWhite},                 // right shoulders
                 {{20, 20}, kClear},
                 {{512, 900}, kClear},
                 {{600, 700}, kClear}},  // beside the tab: no system icon underneath
                "shared");
}

TEST_F(Badgesmith, SyncedAndWorkingWearTheirBadge) {
  for (const auto& [mode, disc] : {std::pair{"synced", kSyncedDisc}, {"working", kWorkingDisc}}) {
    const auto p = painted(mode);
    ASSERT_TRUE(p) << mode;
    // The white rim, 16 pixels wide, then the disc, around the badge's centre 852, 212.
    expect_points(*p, {{{852, 86}, kWhite}, {{852 + 126, 212}, kWhite},
                       {{852, 112}, disc}, {{952, 212}, disc}},
                  mode);
    // The white symbol, with the disc showing around and between its strokes.
    EXPECT_GT(count_near(*p, 786, 146, 132, 132, kWhite, 10), 300) << mode;
    EXPECT_GT(count_near(*p, 786, 146, 132, 132, disc, 10), 3000) << mode;
  }
}

TEST_F(Badgesmith, TheInitialIsCentredOnItsMark) {
  const auto p = painted("plain");
  ASSERT_TRUE(p);
  int left = 1024, right = -1, bottom = 1024, top = -1;
  for (int y = 210; y < 550; ++y) {
    for (int x = 330; x < 694; ++x) {
      if (!near(p->from_bottom(x, y), kTone, 2)) continue;
      left = std::min(left, x), right = std::max(right, x);
      bottom = std::min(bottom, y), top = std::max(top, y);
    }
  }
  ASSERT_GE(right, left) << "no initial";
  EXPECT_NEAR((left + right) / 2.0, 512, 3);
  EXPECT_NEAR((bottom + top) / 2.0, 380, 3);
  EXPECT_GT(top - bottom, 150) << "at 300 pixels the M stands over 150 high";
}

TEST_F(Badgesmith, AnyOtherWordIsThePlainPicture) {
  const auto plain = painted("plain");
  ASSERT_TRUE(plain);
  for (const char* mode : {"Synced", "WORKING", "", "shared "}) {
    const auto p = painted(mode);
    ASSERT_TRUE(p) << mode;
    EXPECT_EQ(p->pixels, plain->pixels) << '"' << mode << '"';
  }
  EXPECT_FALSE(near(plain->from_bottom(852, 112), kSyncedDisc, 10));
}

TEST_F(Badgesmith, RefusalsEndWithStatusOneAndLeaveNoPicture) {
  const fs::path folder = new_folder();
  const auto before = fs::exists(icons()) ? std::distance(fs::directory_iterator(icons()), {}) : 0;
  EXPECT_EQ(paint({(home() / "no such folder").string(), "synced"}).status, 1);
  {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const auto r = paint({folder.string(), "synced"});
    EXPECT_EQ(r.status, 1) << "without a session bus the icon cannot be set";
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(icon_uri(folder), std::nullopt);
  const auto after = fs::exists(icons()) ? std::distance(fs::directory_iterator(icons()), {}) : 0;
  EXPECT_EQ(after, before);

  // A refused repaint keeps the picture that the folder's icon already names.
  ASSERT_EQ(paint({folder.string(), "synced"}).status, 0);
  const auto named = icon_path(folder);
  ASSERT_TRUE(named);
  {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(paint({folder.string(), "synced"}).status, 1);
  }
  EXPECT_EQ(icon_path(folder), named);
  EXPECT_TRUE(testing_support::read_png(*named)) << "the icon still shows";
}

}  // namespace
