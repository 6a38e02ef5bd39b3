#include "state/icons.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "state/helper_tool.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Stands in for the folder-icon helper. In $ICON_PROBE_DIR it appends "FOLDER MODE" to "log"
// (prefixed "OVERLAP " when another run holds "busy"), sleeps a little while "slow" exists, waits
// while "hold" exists (10 s at most), and exits with the number in "status" (0 without one).
const std::string kProbeSource = R"(#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* dir = std::getenv("ICON_PROBE_DIR");
  char busy[4096], log[4096], slow[4096], hold[4096], status[4096];
  std::snprintf(busy, sizeof busy, "%s/busy", dir);
  std::snprintf(log, sizeof log, "%s/log", dir);
  std::snprintf(slow, sizeof slow, "%s/slow", dir);
  std::snprintf(hold, sizeof hold, "%s/hold", dir);
  std::snprintf(status, sizeof status, "%s/status", dir);
  const int held = open(busy, O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "%s%s %s\n", held < 0 ? "OVERLAP " : "", argv[1], argv[2]);
    std::fclose(f);
  }
  if (access(slow, F_OK) == 0) usleep(200000);
  for (int i = 0; i < 1000 && access(hold, F_OK) == 0; ++i) usleep(10000);
  if (held >= 0) unlink(busy);
  int code = 0;
  if (FILE* f = std::fopen(status, "r")) {
    if (std::fscanf(f, "%d", &code) != 1) code = 0;
    std::fclose(f);
  }
  return code;
}
)";

constexpr char kFailure[] = "The folder icon could not be prepared";

// A death test's child that ends while a paint is held sets `hold` (the probe's hold file); its
// process then lets that paint go and waits for the painter as the very last thing it does at
// exit. Made before main(), this goes after every value made later, the helper in use among
// them: the painter works on as a painter still at work while a process exits does.
struct FinishPaintsAtExit {
  fs::path hold;
  ~FinishPaintsAtExit() {
    if (hold.empty()) return;
    std::error_code ec;
    fs::remove(hold, ec);
    folder::wait_for_paints();
  }
} finish_paints_at_exit;

template <class T>
void poison(Guarded<T>& guarded) {
  try {
    guarded.update([](T&) { throw 0; });
  } catch (int) {
  }
}

class Icons : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = folder::icon_helper();
    // Not "badgesmith": a real helper shipped next to the test program must not be picked up.
    folder::set_icon_helper({"icon-probe", kProbeSource, kFailure, {}});
    fs::create_directories(probe_dir_);
    if (const char* old = std::getenv("ICON_PROBE_DIR")) old_probe_dir_ = old;
    setenv("ICON_PROBE_DIR", probe_dir_.c_str(), 1);
    folder::icon_state::STATE.update([](std::string& s) { s.clear(); });
    folder::icon_state::FAILED.update([](auto& f) { f.reset(); });
    folder::shared_icons::PAINTED.update([](std::set<std::string>& s) { s.clear(); });
  }
  void TearDown() override {
    folder::set_icon_helper(saved_);
    if (old_probe_dir_) setenv("ICON_PROBE_DIR", old_probe_dir_->c_str(), 1);
    else unsetenv("ICON_PROBE_DIR");
  }

  // The helper's runs so far (once every paint asked for has ended), one "FOLDER MODE" line each.
  std::vector<std::string> runs() const {
    folder::wait_for_paints();
    std::vector<std::string> lines;
    std::istringstream in(read_file(probe_dir_ / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void exit_with(int status) { write_file(probe_dir_ / "status", std::to_string(status)); }
  std::string sync_run(const std::string& mode) const {
    return home_.sync_dir().string() + " " + mode;
  }
  static std::string last_mode() {
    folder::wait_for_paints();
    return folder::icon_state::STATE.copy();
  }
  // Asks for a paint and waits for it, so that the next one is not merged with it.
  static void paint(const std::string& mode) {
    folder::paint_icon(mode);
    folder::wait_for_paints();
  }
  // Lets the retry time of the last failed paint go by, as if it had failed long ago.
  static void retry_time_passes() {
    folder::wait_for_paints();
    folder::icon_state::FAILED.update([](auto& failed) {
      if (failed) failed->at -= folder::kRetryFailedPaint + std::chrono::seconds(1);
    });
  }

  testing_support::TempHome home_;
  fs::path probe_dir_ = home_.path() / "probe";

 private:
  folder::HelperTool saved_;
  std::optional<std::string> old_probe_dir_;
};

TEST_F(Icons, SyncFolderModesAreNormalisedAndRepeatsSkipped) {
  struct Step {
    std::string mode;
    std::optional<std::string> painted;  // the mode handed to the helper, if it runs
  };
  const std::vector<Step> steps = {
      {"synced", "synced"}, {"synced", std::nullopt}, {"Synced", "plain"},
      {"", std::nullopt},   {"working", "working"},   {"working ", "plain"},
      {"plain", std::nullopt}, {"shared", std::nullopt}, {"synced", "synced"},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    paint(step.mode);
    if (step.painted) expected.push_back(sync_run(*step.painted));
    EXPECT_EQ(runs(), expected) << "after \"" << step.mode << "\"";
  }
  EXPECT_EQ(last_mode(), "synced");
  EXPECT_TRUE(fs::is_directory(home_.sync_dir()));
}

// A failing helper (no session bus, no metadata store) would otherwise run for every file of a
// pass, or twice a pass as the mode goes from "working" to the pass's end mode and back: after a
// failed paint no mode is painted until the retry time has gone by.
TEST_F(Icons, AfterAFailedPaintNoModeIsPaintedUntilTheRetryTimeHasGoneBy) {
  struct Step {
    std::function<void()> before;  // what else happened first, if anything
    std::string mode;
    bool runs;
  };
  const std::vector<Step> steps = {
      {[&] { exit_with(1); }, "synced", true},
      {nullptr, "synced", false},
      {nullptr, "working", false},
      {nullptr, "plain", false},
      {nullptr, "synced", false},
      {retry_time_passes, "working", true},  // and fails again
      {nullptr, "synced", false},
      {[&] { exit_with(0); }, "working", false},  // its failure is still recent
      {retry_time_passes, "working", true},
      {nullptr, "working", false},               // painted: the same mode is skipped
      {nullptr, "synced", true},                 // and another one painted
  };
  std::vector<std::string> expected;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].before) steps[i].before();
    paint(steps[i].mode);
    if (steps[i].runs) expected.push_back(sync_run(steps[i].mode));
    EXPECT_EQ(runs(), expected) << "step " << i;
  }
  EXPECT_EQ(last_mode(), "synced");
  EXPECT_FALSE(folder::icon_state::FAILED.copy().has_value());
}

// The caller goes on while the helper runs: the helper here holds until the test lets it go.
TEST_F(Icons, NoCallerWaitsForThePaint) {
  write_file(probe_dir_ / "hold", "");
  const fs::path team = home_.sync_dir() / "Team";
  fs::create_directories(team);
  folder::paint_icon("working");
  folder::paint_shared_icon(team);
  // Both calls returned while the first run is still held.
  EXPECT_TRUE(fs::exists(probe_dir_ / "hold"));
  fs::remove(probe_dir_ / "hold");
  EXPECT_EQ(runs(), (std::vector<std::string>{sync_run("working"), team.string() + " shared"}));
}

TEST_F(Icons, HelperThatCannotBeBuiltPaintsNothing) {
  folder::set_icon_helper({"icon-probe", "not C++ at all\n", kFailure, {}});
  const fs::path shared = home_.sync_dir() / "Team";
  fs::create_directories(shared);
  paint("working");
  folder::paint_shared_icon(shared);
  EXPECT_EQ(last_mode(), "");

  // The shared folder counted as handed over although nothing was painted. Another helper is
  // another try only after a while.
  folder::set_icon_helper({"icon-probe", kProbeSource, kFailure, {}});
  folder::paint_shared_icon(shared);
  paint("synced");
  EXPECT_EQ(runs(), std::vector<std::string>{});
  retry_time_passes();
  paint("synced");
  EXPECT_EQ(runs(), std::vector<std::string>{sync_run("synced")});
}

// A failed paint is tried again each time the retry time has gone by, and shared folders are
// painted regardless. A helper that cannot be built is not looked for (compiled) again by each
// such paint: only when something appears where a helper is looked for, or the helper or the
// support folder changes.
TEST_F(Icons, AFailedLookupIsRememberedUntilAHelperAppears) {
  // A compiler that notes each start and always fails.
  const fs::path bin = home_.path() / "bin";
  const fs::path starts = home_.path() / "compiler-starts";
  write_file(bin / "c++", "#!/bin/sh\necho start >> '" + starts.string() + "'\nexit 1\n");
  ::chmod((bin / "c++").c_str(), 0755);
  auto compiler_starts = [&] {
    std::istringstream in(read_file(starts));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const fs::path team = home_.sync_dir() / "Team";
  fs::create_directories(team);
  const fs::path other_home = home_.path() / "other";
  fs::create_directories(other_home);
  std::optional<testing_support::ScopedEnv> failing_compiler;
  failing_compiler.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));

  struct Step {
    const char* what;
    std::function<void()> act;
    size_t starts;                  // compiler starts so far
    std::vector<std::string> runs;  // the helper's runs so far
  };
  const std::vector<Step> steps = {
      {"the first paint tries a build", [] { paint("working"); }, 1, {}},
      {"later paints of either kind do not",
       [&] {
         for (int i = 0; i < 5; ++i) {
           retry_time_passes();
           paint(i % 2 ? "working" : "synced");
         }
         folder::paint_shared_icon(team);
       },
       1, {}},
      {"another support folder looks again",
       [&] {
         testing_support::ScopedEnv data("XDG_DATA_HOME", other_home.string());
         retry_time_passes();
         paint("working");
       },
       2, {}},
      {"a helper built in the support folder (by another process, say) is used",
       [&] {
         failing_compiler.reset();
         ASSERT_TRUE(folder::find_or_build(folder::icon_helper(), home_.support_dir()));
         retry_time_passes();
         paint("synced");
       },
       2, {sync_run("synced")}},
      {"a replaced helper is looked for again",
       [&] {
         failing_compiler.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
         folder::set_icon_helper({"icon-probe-2", kProbeSource, kFailure, {}});
         paint("working");
         retry_time_passes();
         paint("plain");
       },
       3, {sync_run("synced")}},
  };
  for (const auto& step : steps) {
    step.act();
    folder::wait_for_paints();
    EXPECT_EQ(compiler_starts(), step.starts) << step.what;
    EXPECT_EQ(runs(), step.runs) << step.what;
  }
  EXPECT_EQ(last_mode(), "synced");
}

TEST_F(Icons, SharedFolderIsHandedOverOnceEvenWhenItsPaintFails) {
  exit_with(1);
  const fs::path team = home_.sync_dir() / "Team";
  fs::create_directories(team);
  write_file(home_.sync_dir() / "notes.txt", "a file");
  fs::create_directory_symlink(team, home_.sync_dir() / "Team link");
  fs::create_directories(home_.sync_dir() / "a\xff");
  fs::create_directories(home_.sync_dir() / "a\xfe");
  struct Step {
    fs::path path;
    bool handed_over;
  };
  const std::vector<Step> steps = {
      {team, true},
      {team, false},
      {home_.sync_dir() / "notes.txt", false},
      {home_.sync_dir() / "missing", false},
      {home_.sync_dir() / "Team link", true},  // the link's own path, not its target's
      {home_.sync_dir() / "a\xff", true},
      {home_.sync_dir() / "a\xfe", false},  // the same key once the bad byte is replaced
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    folder::paint_shared_icon(step.path);
    if (step.handed_over) expected.push_back(step.path.string() + " shared");
    EXPECT_EQ(runs(), expected) << step.path;
  }
}

// Modes asked for while the helper runs are overtaken by the last one, which is what the folder
// ends with; the runs never overlap.
TEST_F(Icons, TheLastModeAskedForIsPaintedAndPaintsNeverOverlap) {
  write_file(probe_dir_ / "slow", "");
  const fs::path team = home_.sync_dir() / "Team";
  fs::create_directories(team);
  std::thread first([] {
    for (int i = 0; i < 20; ++i) folder::paint_icon(i % 2 ? "synced" : "working");
  });
  std::thread second([&] { folder::paint_shared_icon(team); });
  first.join();
  second.join();
  folder::paint_icon("plain");
  const auto lines = runs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), team.string() + " shared"), 1);
  std::vector<std::string> sync_runs;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(sync_runs),
               [&](const std::string& line) { return line.starts_with(sync_run("")); });
  ASSERT_FALSE(sync_runs.empty());
  EXPECT_LT(sync_runs.size(), 10u) << "modes overtaken while the helper ran are passed over";
  EXPECT_EQ(sync_runs.back(), sync_run("plain"));
  for (const auto& line : lines) EXPECT_EQ(line.rfind("OVERLAP", 0), std::string::npos) << line;
  EXPECT_EQ(last_mode(), "plain");
}

// Poisoning is permanent for a process, so each case runs in a child of its own.
using IconsDeathTest = Icons;

// The painter outlives main(): a process that ends (a program of one pass, a test) while a paint
// is under way and another is asked for leaves the painter what it uses, the helper's carried
// source included.
TEST_F(IconsDeathTest, APaintUnderWayAsTheProcessEndsFindsWhatItUses) {
  write_file(probe_dir_ / "hold", "");
  EXPECT_EXIT(
      {
        folder::paint_icon("working");
        // The first paint builds the probe, which then holds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(probe_dir_ / "log") && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        folder::paint_icon("synced");
        finish_paints_at_exit.hold = probe_dir_ / "hold";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(runs(), (std::vector<std::string>{sync_run("working"), sync_run("synced")}));
}

TEST_F(IconsDeathTest, PoisonedLocksAreNeverFatal) {
  fs::create_directories(home_.support_dir());
  auto built = folder::icon_tool(home_.support_dir());  // built once, reused by the children
  ASSERT_TRUE(built) << built.error();
  const fs::path team = home_.sync_dir() / "Team";
  fs::create_directories(team);
  struct Case {
    const char* what;
    std::function<void()> poison_and_paint;
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"icon lock: the paint is skipped",
       [] {
         poison(folder::icon_lock::LOCK);
         paint("synced");
       },
       0},
      {"icon state: painted without the repeat test",
       [] {
         poison(folder::icon_state::STATE);
         paint("synced");
         paint("synced");
       },
       2},
      {"failed paint: a failing helper is started each time",
       [&] {
         exit_with(1);
         poison(folder::icon_state::FAILED);
         paint("synced");
         paint("synced");
       },
       2},
      {"shared record: painted without recording",
       [&] {
         poison(folder::shared_icons::PAINTED);
         folder::paint_shared_icon(team);
         folder::paint_shared_icon(team);
       },
       2},
  };
  for (const auto& c : cases) {
    fs::remove(probe_dir_ / "log");
    EXPECT_EXIT(
        {
          c.poison_and_paint();
          std::_Exit(runs().size() == c.runs ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

}  // namespace
