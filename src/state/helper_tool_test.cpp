/*
 * Exercises how a helper program is located, compiled on demand from source text carried in the
 * program, and kept in a support folder as a source file and tool that must match. Most tests use
 * a tiny program whose exit status, 7 or 8, tells which source the tool came from, so running the
 * tool and reading the stored source together reveal a mismatched pair. Each test that builds
 * works in its own temporary home. PATH and the current icon helper are process-wide, so tests
 * that change them put them back.
 */
#include "state/helper_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

constexpr char kFailure[] = "The probe could not be prepared";

// A helper whose exit status shows which build is running.
const std::string kProbeSource = "int main() { return 7; }\n";

// Builds a helper description with no libraries. Changing only the source keeps the name "probe",
// so different sources compete for the same stored files.
folder::HelperTool probe(std::string source = kProbeSource) {
  return folder::HelperTool{"probe", std::move(source), kFailure, {}};
}

// Gives -1 when the program yields no status, for instance when it cannot be run, so a missing or
// unrunnable tool fails a comparison with 7 or 8 instead of ending the test.
int run(const fs::path& program) {
  auto status = platform::run_and_wait({program.string()}, std::chrono::seconds(30));
  return status ? *status : -1;
}

// Every entry of a folder, by name.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator promises no order, so the names are sorted to compare with a fixed list.
  // Dot files are included, which is why ".probe.lock" shows up in the expectations.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for the length of a scope. The name is kept as a pointer, so it
// must outlive the object; the callers pass literals. The change reaches the whole process, so no
// other thread should be using the environment when the object is made or destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left as an empty string, since
    // programs can tell the two apart.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HelperBin, LooksNextToTheExecutableThenInResources) {
  testing_support::TempHome home;
  const fs::path bin = home.path() / "App/MacOS";
  const fs::path resources = home.path() / "App/Resources";
  const fs::path exe = bin / "meridale-desktop";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<fs::path> expected;
  };
  // The cases build on one another and must stay in this order: each arrange step changes the
  // files left by the one before. The copy in Resources from the second case is still there when
  // the fourth expects the lookup to fall back to it.
  const std::vector<Case> cases = {
      {"nothing shipped", [] {}, std::nullopt},
      {"only in Resources", [&] { write_file(resources / "tool", "x"); }, resources / "tool"},
      {"next to the executable wins", [&] { write_file(bin / "tool", "x"); }, bin / "tool"},
      {"a folder is not a helper",
       [&] {
         fs::remove(bin / "tool");
         fs::create_directory(bin / "tool");
       },
       resources / "tool"},
      {"links are followed",
       [&] {
         fs::remove(bin / "tool");
         fs::create_symlink(resources / "tool", bin / "tool");
       },
       bin / "tool"},
      {"a dangling link is nothing",
       [&] {
         // Removing the target empties Resources and leaves the link beside the executable
         // dangling, so neither place has a helper.
         fs::remove(resources / "tool");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(folder::helper_bin("tool", exe), c.expected) << c.what;
  }
  // A bare file name has an empty parent path, so there is no folder to look in.
  EXPECT_EQ(folder::helper_bin("tool", "meridale-desktop"), std::nullopt) << "no folder";
}

TEST(FindOrBuild, UsesAShippedHelperAsItIs) {
  testing_support::TempHome home;
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  // The file goes into the test program's real folder, outside the temporary home, so the process
  // id keeps test processes running at the same time apart.
  const std::string name = "shipped-probe-" + std::to_string(getpid());
  const fs::path shipped = exe->parent_path() / name;
  write_file(shipped, "not even a program");
  auto found = folder::find_or_build(folder::HelperTool{name, kProbeSource, kFailure, {}},
                                     home.support_dir());
  // Removed before the checks, so that a failed expectation does not leave it beside the test
  // program.
  fs::remove(shipped);
  EXPECT_EQ(found, shipped);
  EXPECT_FALSE(fs::exists(home.support_dir() / (name + ".cpp")));
}

TEST(FindOrBuild, BuildsOnceAndRebuildsWhenSourceOrToolChanges) {
  testing_support::TempHome home;
  const fs::path support = home.support_dir();
  fs::create_directories(support);
  const fs::path tool = support / "probe";
  const fs::path source = support / "probe.cpp";

  auto built = folder::find_or_build(probe(), support);
  ASSERT_EQ(built, tool);
  EXPECT_EQ(run(tool), 7);
  EXPECT_EQ(read_file(source), kProbeSource);
  EXPECT_EQ(entries(support), (std::vector<std::string>{".probe.lock", "probe", "probe.cpp"}));

  // A tool that is not rebuilt keeps this content.
  const std::string marker = "left alone";
  write_file(tool, marker);
  EXPECT_EQ(folder::find_or_build(probe(), support), tool);
  EXPECT_EQ(read_file(tool), marker) << "an unchanged source must not rebuild";

  const fs::path outside = home.path() / "outside.cpp";
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"edited, same length", [&] { write_file(source, "int main() { return 8; }\n"); }},
      {"truncated", [&] { write_file(source, kProbeSource.substr(0, kProbeSource.size() - 1)); }},
      {"tool deleted", [&] { fs::remove(tool); }},
      {"source is a link to another file",
       [&] {
         write_file(outside, "// someone else's file\n");
         fs::remove(source);
         fs::create_symlink(outside, source);
       }},
  };
  for (const auto& c : cases) {
    // The marker goes in before the damage, so that a status of 7 proves a rebuild. Written
    // afterwards, it would recreate the tool that the "tool deleted" case removes.
    write_file(tool, marker);
    c.damage();
    EXPECT_EQ(folder::find_or_build(probe(), support), tool) << c.what;
    EXPECT_EQ(run(tool), 7) << c.what;
    EXPECT_EQ(read_file(source), kProbeSource) << c.what;
    EXPECT_FALSE(fs::is_symlink(source)) << c.what;
  }
  EXPECT_EQ(read_file(outside), "// someone else's file\n") << "written through a link";
  EXPECT_EQ(entries(support), (std::vector<std::string>{".probe.lock", "probe", "probe.cpp"}));
}

TEST(FindOrBuild, LinksTheHelpersLibraries) {
  testing_support::TempHome home;
  fs::create_directories(home.support_dir());
  // Status 7 needs both the header and the library: the program calls into sqlite3, so it does not
  // link without it.
  folder::HelperTool tool = probe(
      "#include <sqlite3.h>\nint main() { return sqlite3_libversion_number() > 0 ? 7 : 1; }\n");
  tool.libraries = {"sqlite3"};
  auto built = folder::find_or_build(tool, home.support_dir());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(run(*built), 7);
}

// The stored source names the stored tool: a build that fails changes neither, so the next
// lookup tries again instead of taking the old tool for a build of the new source.
TEST(FindOrBuild, FailedBuildsLeaveTheStoredPairAsItWas) {
  testing_support::TempHome home;
  const fs::path support = home.support_dir();
  fs::create_directories(support);
  // Stores a good pair first. The replacement sources that could compile return 8, so a tool
  // replaced by mistake would not give 7.
  ASSERT_TRUE(folder::find_or_build(probe(), support));
  const fs::path empty_path = home.path() / "no-programs";
  fs::create_directories(empty_path);
  struct Case {
    const char* what;
    folder::HelperTool tool;
    std::string path_variable;  // PATH for the build; "" keeps the test's own
    std::string expected;
  };
  const std::string other_source = "int main() { return 8; }\n";
  folder::HelperTool missing_library = probe(other_source);
  missing_library.libraries = {"no-such-module-for-meridale-tests"};
  const std::vector<Case> cases = {
      {"does not compile", probe("this is not C++\n"), "", kFailure},
      {"library unknown to pkg-config", missing_library, "", kFailure},
      {"no compiler", probe(other_source), empty_path.string(), platform::errno_text(ENOENT)},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so PATH is restored before the next one. The probe still runs under
    // the changed PATH because it is started by its full path.
    std::optional<ScopedEnv> path;
    if (!c.path_variable.empty()) path.emplace("PATH", c.path_variable);
    // The second attempt shows that the failed source was not recorded: had it been, this lookup
    // would find a match and return the old tool as a success.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto built = folder::find_or_build(c.tool, support);
      ASSERT_FALSE(built) << c.what << ", attempt " << attempt;
      EXPECT_EQ(built.error(), c.expected) << c.what;
      EXPECT_EQ(read_file(support / "probe.cpp"), kProbeSource) << c.what;
      EXPECT_EQ(run(support / "probe"), 7) << c.what;
      EXPECT_EQ(entries(support), (std::vector<std::string>{".probe.lock", "probe", "probe.cpp"}))
          << c.what;
    }
  }
}

// Two builders of different sources at once (two program versions, say): the slower one starts
// first. Whatever order they finish in, the stored source and the tool come from one build.
TEST(FindOrBuild, BuildsAtOnceLeaveAMatchingPair) {
  testing_support::TempHome home;
  const fs::path support = home.support_dir();
  fs::create_directories(support);
  // The real compiler's path is looked up before PATH changes; afterwards the name c++ would lead
  // the wrapper back to itself.
  auto real = platform::run_capture({"sh", "-c", "command -v c++"}, std::chrono::seconds(10));
  ASSERT_TRUE(real && !real->empty());
  // Strips trailing newlines: in "/usr/bin/c++\n" the last other character is at 11, so erasing
  // starts at 12.
  real->erase(real->find_last_not_of("\n") + 1);
  // A compiler that reads its source at once and takes its time over the first version.
  const fs::path bin = home.path() / "bin";
  // The wrapper relies on the compile command passing the source as its fourth argument and
  // nothing needed after it; a change to that command must be matched here. Compiling a private
  // copy fixes the text at the start, so the 1.5 s wait cannot pick up a later source.
  write_file(bin / "c++",
             "#!/bin/sh\n"
             "copy=$(mktemp --suffix=.cpp) || exit 1\n"
             "cp \"$4\" \"$copy\"\n"
             "grep -q 'return 7' \"$copy\" && sleep 1.5\n"
             "\"" + *real + "\" \"$1\" \"$2\" \"$3\" \"$copy\"\n"
             "status=$?\n"
             "rm -f \"$copy\"\n"
             "exit $status\n");
  ::chmod((bin / "c++").c_str(), 0755);
  // Set before the thread starts and restored after the join, so the environment does not change
  // while either build runs. The old PATH stays behind the wrapper's folder for sh, mktemp and
  // grep.
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  const std::string second_source = "int main() { return 8; }\n";
  std::thread slow([&] { EXPECT_TRUE(folder::find_or_build(probe(), support)); });
  // Gives the first builder time to reach the slow compile. The final check holds for either
  // finishing order, so the delay only makes the overlap likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(folder::find_or_build(probe(second_source), support));
  slow.join();
  const std::string stored = read_file(support / "probe.cpp");
  // An unknown stored source expects -2, which differs from the -1 that run() gives for a tool
  // without a status, so the two failures cannot cancel out.
  const int expected = stored == kProbeSource ? 7 : stored == second_source ? 8 : -2;
  EXPECT_EQ(run(support / "probe"), expected) << "stored source: " << stored;
}

TEST(CarriedHelpers, AreTheHelpersOwnFilesWithTheirLibraries) {
  const struct {
    folder::HelperTool tool;
    const char* file;
    const char* failure;
    std::vector<std::string> libraries;
  } cases[] = {
      {folder::badgesmith_helper(), "helpers/badgesmith.cpp",
       "The folder icon could not be prepared", {"gtk+-3.0", "pangocairo"}},
      {folder::thumbsmith_helper(), "helpers/thumbsmith.cpp", "Thumbnails could not be prepared",
       {"gtk+-3.0", "pangocairo", "poppler-glib", "libavformat", "libavcodec", "libswscale",
        "libavutil"}},
  };
  for (const auto& c : cases) {
    const std::string file = read_file(fs::path(MERIDALE_SOURCE_DIR) / c.file);
    // Without this, an empty file would equal an empty carried text and the comparison would prove
    // nothing.
    ASSERT_FALSE(file.empty()) << c.file;
    EXPECT_EQ(c.tool.source, file) << c.file << ": the carried text is the helper's file";
    EXPECT_EQ(c.tool.name, fs::path(c.file).stem().string());
    EXPECT_EQ(c.tool.failure_text, c.failure);
    // Vectors compare element by element, so the order of the libraries counts too.
    EXPECT_EQ(c.tool.libraries, c.libraries);
  }
}

TEST(CarriedHelpers, TheFolderIconHelperBuildsFromItsCarriedText) {
  testing_support::TempHome home;
  fs::create_directories(home.support_dir());
  folder::HelperTool tool = folder::badgesmith_helper();
  tool.name = "badgesmith-carried";  // not the helper shipped beside this test program
  auto built = folder::find_or_build(tool, home.support_dir());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(*built, home.support_dir() / "badgesmith-carried");
  EXPECT_EQ(run(*built), 1) << "without arguments: the usage line and status 1";
}

TEST(IconHelper, DefaultsToBadgesmithAndCanBeReplaced) {
  const folder::HelperTool before = folder::icon_helper();
  EXPECT_EQ(before.name, "badgesmith");
  EXPECT_EQ(before.source, folder::badgesmith_helper().source);

  folder::set_icon_helper(probe());
  EXPECT_EQ(folder::icon_helper().name, "probe");
  EXPECT_EQ(folder::icon_helper().source, kProbeSource);
  // The helper is shared by the whole process, so the saved copy goes back for the tests that run
  // later.
  folder::set_icon_helper(before);
}

}  // namespace
