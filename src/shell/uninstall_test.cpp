#include "shell/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_dir.h"
#include "platform/process.h"
#include "state/status.h"
#include "sync/account.h"
#include "sync/pass.h"
#include "sync/scheduler.h"
#include "tests/support/pass_wait.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// ---- quoting, the bundle and the script's text ----

TEST(ShellQuote, QuotesRawBytesSoTheShellGivesThemBack) {
  EXPECT_EQ(cloud::shell_quote("/Users/u/it's"), R"('/Users/u/it'\''s')");
  EXPECT_EQ(cloud::shell_quote("/a b/c"), "'/a b/c'");
  // Each quote closes the string, adds an escaped quote and opens the string again, so two quotes
  // become 1 + 4 + 4 + 1 = 10 characters.
  EXPECT_EQ(cloud::shell_quote("''"), R"(''\'''\''')");
  EXPECT_EQ(cloud::shell_quote("/x\xff/y"), "'/x\xff/y'");  // never replaced by U+FFFD
  // What /bin/sh makes of the quoted text is the path, byte for byte.
  const std::string paths[] = {"/home/u/it's", "/a b/$(touch pwned)`id`", "/n\nl/\\x",
                               "/bad\xff\xfe byte", "/'", "/\"*?"};
  // The process id in the name keeps test processes running at the same time from writing to one
  // another's file.
  const fs::path out = fs::temp_directory_path() / ("quote-" + std::to_string(::getpid()));
  for (const std::string& path : paths) {
    // printf %s adds no line feed, so the file must equal the path exactly. Both the path and the
    // output file go through shell_quote().
    const auto status = platform::run_and_wait(
        {"/bin/sh", "-c", "printf %s " + cloud::shell_quote(path) + " > " +
                              cloud::shell_quote(out)},
        5s);
    ASSERT_EQ(status, 0) << path;
    EXPECT_EQ(read_file(out), path);
  }
  fs::remove(out);
  // Had the shell expanded the $(touch pwned) in one of the paths, this file would now be in the
  // working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

// The search climbs from the executable and stops at the first ".app"; only that one is then
// compared with the Applications folders. So /opt/Inner.app/Applications/x gives nothing: its
// nearest bundle is /opt/Inner.app, and an "Applications" below the bundle does not count.
// /ApplicationsOld fails because whole components are compared, not leading characters.
TEST(BundleToRemove, OnlyTheNearestBundleInAnApplicationsFolder) {
  const fs::path home = "/home/u";
  const struct {
    std::optional<fs::path> executable;
    std::optional<fs::path> bundle;
  } cases[] = {
      {"/Applications/MERIDALE.app/Contents/MacOS/meridale", "/Applications/MERIDALE.app"},
      {"/Applications/Utilities/M.app/Contents/MacOS/m", "/Applications/Utilities/M.app"},
      {"/home/u/Applications/M.app/Contents/MacOS/m", "/home/u/Applications/M.app"},
      {"/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/m",
       "/Applications/Outer.app/Contents/Inner.app"},
      {"/Applications/m.app", "/Applications/m.app"},  // the executable itself counts
      {"/ApplicationsOld/M.app/Contents/MacOS/m", std::nullopt},
      {"/home/u/Downloads/M.app/Contents/MacOS/m", std::nullopt},
      {"/Volumes/MERIDALE/M.app/Contents/MacOS/m", std::nullopt},
      {"/Applications/M.APP/Contents/MacOS/m", std::nullopt},
      // The nearest bundle decides, even when an outer one lies in Applications.
      {"/Applications/Outer.app/Contents/stuff/Inner.app/m", "/Applications/Outer.app/Contents/stuff/Inner.app"},
      {"/opt/Inner.app/Applications/x", std::nullopt},
      {"/usr/local/bin/meridale-desktop", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::bundle_to_remove(c.executable, home), c.bundle)
        << c.executable.value_or("(none)");
  }
  // Without a home folder there is no bundle at all.
  EXPECT_EQ(cloud::bundle_to_remove("/Applications/M.app/m", std::nullopt), std::nullopt);
}

// A set of paths that passes every check, with no bundle and delete_files left false. Tests change
// single fields of it, so a refusal can be traced to the field that was changed.
cloud::Removals removals() {
  cloud::Removals r;
  r.support = "/home/u/.local/share/MERIDALE";
  r.sync = "/home/u/Meridale";
  r.script = "/run/user/1/meridale-desktop/meridale-uninstall-42.sh";
  r.home = "/home/u";
  return r;
}

TEST(UninstallScript, HasTheLinesAskedForInOrder) {
  auto r = removals();
  EXPECT_EQ(cloud::uninstall_script(r),
            "#!/bin/sh\nsleep 2\nrm -rf '/home/u/.local/share/MERIDALE'\n"
            "rm -rf '/run/user/1/meridale-desktop'\n");
  r.delete_files = true;
  // The quote in the name shows that the bundle's path goes through shell_quote() like the others.
  r.bundle = "/Applications/It's.app";
  EXPECT_EQ(cloud::uninstall_script(r),
            "#!/bin/sh\nsleep 2\nrm -rf '/home/u/.local/share/MERIDALE'\n"
            "gio trash -- '/home/u/Meridale'\nrm -rf '/Applications/It'\\''s.app'\n"
            "rm -rf '/run/user/1/meridale-desktop'\n");
}

// Each case spoils the valid set in one respect. The early ones fail on the path's form or last
// component: "/home/u/Meridale/" has an empty last component, and "meridale-desktopx" is neither
// "meridale-desktop" nor starts with "meridale-desktop-". The ones about a folder holding another
// have correct names and are caught only by comparing the resolved places.
TEST(UninstallScript, RefusesPathsThatAreNotTheirFolder) {
  const struct {
    const char* what;
    void (*spoil)(cloud::Removals&);
  } cases[] = {
      {"support not absolute", [](cloud::Removals& r) { r.support = "share/MERIDALE"; }},
      {"support is /", [](cloud::Removals& r) { r.support = "/"; }},
      {"support is home", [](cloud::Removals& r) { r.support = "/home/u/"; }},
      {"support named otherwise", [](cloud::Removals& r) { r.support = "/home/u/.local/share"; }},
      {"support ends in ..", [](cloud::Removals& r) { r.support = "/home/u/MERIDALE/.."; }},
      {"sync is home", [](cloud::Removals& r) { r.sync = "/home/u"; }},
      {"sync is /", [](cloud::Removals& r) { r.sync = "/"; }},
      {"sync with a trailing slash", [](cloud::Removals& r) { r.sync = "/home/u/Meridale/"; }},
      {"sync relative", [](cloud::Removals& r) { r.sync = "Meridale"; }},
      {"bundle without .app", [](cloud::Removals& r) { r.bundle = "/Applications"; }},
      {"script elsewhere", [](cloud::Removals& r) { r.script = "/home/u"; }},
      {"script outside a private folder",
       [](cloud::Removals& r) { r.script = "/tmp/meridale-uninstall-42.sh"; }},
      {"script in a folder named like a private one",
       [](cloud::Removals& r) { r.script = "/tmp/meridale-desktopx/meridale-uninstall-42.sh"; }},
      {"support holds the home",
       [](cloud::Removals& r) {
         // The sync folder moves along with the home, so that the set stays coherent and the
         // support folder is what gets refused: its name is right, but /x/F/MERIDALE/alice lies
         // inside it.
         r.home = "/x/F/MERIDALE/alice";
         r.support = "/x/F/MERIDALE";
         r.sync = "/x/F/MERIDALE/alice/Meridale";
       }},
      {"support holds the sync folder",
       [](cloud::Removals& r) { r.sync = "/home/u/.local/share/MERIDALE/Meridale"; }},
      {"sync holds the support folder",
       [](cloud::Removals& r) { r.support = "/home/u/Meridale/data/MERIDALE"; }},
      {"private folder holds the home",
       [](cloud::Removals& r) {
         // The private folder's name passes here; it is refused because the script's last line
         // would take the home with it.
         r.home = "/run/meridale-desktop/u";
         r.script = "/run/meridale-desktop/meridale-uninstall-42.sh";
       }},
  };
  for (const auto& c : cases) {
    auto r = removals();
    // Without this the sync folder's own path would not be judged, and the cases that spoil it
    // would pass.
    r.delete_files = true;
    c.spoil(r);
    const auto text = cloud::uninstall_script(r);
    // The message is put together only when the assertion fails, which is when there is a text to
    // read, so *text is not reached on an error.
    ASSERT_FALSE(text.has_value()) << c.what << ": " << *text;
    EXPECT_TRUE(text.error().starts_with("This folder cannot be removed safely: ")) << c.what;
  }
  // The sync folder is given to no removal without deleteFiles, so its path is not judged, nor
  // whether it holds the support folder.
  auto r = removals();
  r.sync = "/";
  EXPECT_TRUE(cloud::uninstall_script(r).has_value());
  r.sync = "/home/u/Meridale";
  r.support = "/home/u/Meridale/data/MERIDALE";
  EXPECT_TRUE(cloud::uninstall_script(r).has_value());
}

// ---- the whole uninstall, on a temporary home against the service stand-in ----

class Uninstall : public testing_support::ServiceFixture {
 protected:
  // The assertions come before anything else because the script runs rm -rf for real. A fatal
  // failure in SetUp() makes GoogleTest skip the test's body, so no uninstall starts with a home
  // outside the temporary folder.
  void SetUp() override {
    // Removals run for real below: only ever inside this test's temporary home.
    const auto home_env = testing_support::env_value("HOME");
    ASSERT_TRUE(home_env.has_value());
    ASSERT_EQ(fs::path(*home_env), home.path());
    ASSERT_TRUE(inside_temp(*home_env)) << *home_env;
    // The support folder follows XDG_DATA_HOME when it is set, as the table of linked homes below
    // relies on, so a value left over from the caller would lead it out of this home.
    ASSERT_TRUE(testing_support::env_value("XDG_DATA_HOME") == std::nullopt);
    // A failed uninstall starts the live watch again; short waits let it end quickly after.
    cloud::set_watch_timings({200ms, 1ms});
    // The folder is made and closed to others before the variable points to it, and
    // private_temp_dir() is then checked to use it. The script's last line removes that private
    // folder, so it must not be the user's real one.
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    runtime_env.emplace("XDG_RUNTIME_DIR", runtime.string());
    const auto folder = platform::private_temp_dir();
    ASSERT_TRUE(folder.has_value());
    ASSERT_EQ(*folder, runtime / "meridale-desktop");
    write_file(home.sync_dir() / "notes.txt", "never sent");
    write_file(home.support_dir() / "thumbs/a.png", "picture");
  }
  // The order matters: shorten the waits, stop, give the watch and a pass up to 1500 * 10 ms = 15
  // s to end, and only then clear the flags. Clearing STOP earlier would let background work of
  // this test run on into the next one.
  void TearDown() override {
    // Nothing of this test syncs on after it: the stop ends the live watch, and passes.
    cloud::set_watch_timings({20ms, 1ms});
    cloud::stop_flag::STOP.store(true);
    for (int i = 0; i < 1500 && (cloud::live_watch_running() || cloud::busy_flag::BUSY); ++i)
      std::this_thread::sleep_for(10ms);
    cloud::stop_flag::STOP.store(false);
    cloud::busy_flag::BUSY.store(false);
    cloud::set_watch_timings({});
  }
  // Compares whole components, so with "/tmp" as the temporary folder "/tmp/x" passes and "/tmpx"
  // does not; the temporary folder itself is not accepted either.
  static bool inside_temp(const fs::path& path) {
    const auto temp = fs::temp_directory_path().lexically_normal();
    const auto p = path.lexically_normal();
    return std::mismatch(temp.begin(), temp.end(), p.begin(), p.end()).first == temp.end() &&
           p != temp;
  }

  // Pauses are counted instead of slept. With no executable there is no bundle, so the script gets
  // no removal line for one.
  cloud::UninstallPlace place() {
    return {[this] { ++pauses; }, std::nullopt, nullptr};
  }
  Result<void> run_uninstall(bool delete_files) {
    return cloud::uninstall([this](int status) { exits.push_back(status); }, delete_files,
                            place());
  }
  // uninstall() runs in this process, so its process id is the one in the script's name.
  fs::path script() const {
    return runtime / "meridale-desktop" /
           ("meridale-uninstall-" + std::to_string(::getpid()) + ".sh");
  }
  // Waits for the script to finish: its last line removes the script itself.
  bool script_finished() const {
    // Waits up to 1000 * 10 ms = 10 s, well over the script's own 2 s sleep. symlink_status() does
    // not follow links, so a link at this path counts as present even when its target is gone.
    for (int i = 0; i < 1000 && fs::exists(fs::symlink_status(script())); ++i)
      std::this_thread::sleep_for(10ms);
    return !fs::exists(fs::symlink_status(script()));
  }

  // Something the script cannot be written over, so the uninstall fails after its first steps.
  void block_the_script() { fs::create_directories(script() / "in-the-way"); }

  // The base class is constructed before this member, so `home` can already be used here.
  fs::path runtime = home.path() / "runtime";
  // Optional because the variable can be set only once SetUp() has made the folder.
  std::optional<testing_support::ScopedEnv> runtime_env;
  std::vector<int> exits;
  int pauses = 0;
};

TEST_F(Uninstall, SignsOutOnceThenTheScriptRemovesTheFoldersAndTrashesTheFiles) {
  write_file(script(), "a leftover of an earlier process with this id");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_uninstall(true).has_value());
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(cloud::stop_flag::STOP.load());
  EXPECT_FALSE(fs::exists(home.support_dir() / "device.token"));
  const auto logouts = service.requests("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("X-Meridale-Token"), token());
  EXPECT_EQ(logouts[0].body, R"({"action":"logout"})");
  // The busy flag is looked at before each pause, so an idle worker costs no pause at all.
  EXPECT_EQ(pauses, 0);  // no sync worker ran

  // The script, as it waits its 2 s: owner-only, and the leftover replaced.
  struct stat st {};
  // These checks read the script before it removes itself, so they have to come before the wait
  // for it and stay well within its 2 s sleep.
  ASSERT_EQ(::lstat(script().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits too, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(script()),
            "#!/bin/sh\nsleep 2\nrm -rf " + cloud::shell_quote(home.support_dir()) +
                "\ngio trash -- " + cloud::shell_quote(home.sync_dir()) + "\nrm -rf " +
                cloud::shell_quote(script().parent_path()) + "\n");
  // uninstall() has returned, yet the files are still in place: the removals belong to the script,
  // after its sleep.
  EXPECT_TRUE(fs::exists(home.sync_dir() / "notes.txt"));

  ASSERT_TRUE(script_finished());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(fs::exists(home.support_dir()));
  EXPECT_FALSE(fs::exists(home.sync_dir()));
  EXPECT_FALSE(fs::exists(runtime / "meridale-desktop"));  // with any update files in it
  // The files that never reached the account are in the desktop's trash.
  EXPECT_EQ(read_file(home.path() / ".local/share/Trash/files/Meridale/notes.txt"), "never sent");
}

// Homes whose folders are one another's through links: each uninstall is refused before any
// removal, naming the folder it would not remove, and everything stays.
TEST_F(Uninstall, FoldersAreJudgedWhereTheyReallyAre) {
  // The paths as written look acceptable in all of these cases, and most need a link to be
  // resolved. In the second one the home is "homelink" and the support folder "MERIDALE", two
  // different texts for one folder. The last two fields tell which rule applies: a sync folder
  // that holds the support folder is refused only with delete_files, whereas a support folder that
  // holds the sync folder is refused either way.
  const fs::path x = home.path() / "x";
  const struct {
    const char* what;
    std::vector<std::pair<fs::path, fs::path>> links;  // link, its target
    fs::path home;
    std::optional<fs::path> data;  // XDG_DATA_HOME
    bool delete_files;
    fs::path refused;
  } cases[] = {
      {"the support folder holds the home", {}, x / "F/MERIDALE/alice", x / "F", false,
       x / "F/MERIDALE"},
      {"the home is the support folder through a link",
       {{x / "E/homelink", x / "E/MERIDALE"}}, x / "E/homelink", x / "E", false, x / "E/MERIDALE"},
      {"the sync folder is a link to the home", {{x / "h/Meridale", x / "h"}}, x / "h", std::nullopt,
       true, x / "h/Meridale"},
      {"the sync folder lies in the support folder",
       {{x / "h/Meridale", x / "h/.local/share/MERIDALE/files"}}, x / "h", std::nullopt, false,
       x / "h/.local/share/MERIDALE"},
      {"the support folder is the sync folder",
       {{x / "h/.local/share/MERIDALE", x / "h/Meridale"}}, x / "h", std::nullopt, false,
       x / "h/.local/share/MERIDALE"},
      {"the support folder is a link to /", {{x / "h/.local/share/MERIDALE", "/"}}, x / "h",
       std::nullopt, false, x / "h/.local/share/MERIDALE"},
      {"the sync folder holds the support folder through a link",
       {{x / "h/.local/share", x / "h/Meridale/share"}}, x / "h", std::nullopt, true,
       x / "h/Meridale"},
  };
  for (const auto& c : cases) {
    // remove_all() deletes a link itself and does not go through it, which matters for the case
    // whose link leads to "/".
    fs::remove_all(x);
    for (const auto& [link, target] : c.links) {
      fs::create_directories(link.parent_path());
      // The target is made before its link, so the link does not dangle and later steps can create
      // files through it.
      if (target != "/") fs::create_directories(target);
      fs::create_directory_symlink(target, link);
    }
    fs::create_directories(c.home);
    write_file(c.home / "keep.txt", "the home's own");
    // Both variables are set anew in each round, since uninstall() looks up the home, support and
    // sync folders by itself. No XDG_DATA_HOME means the support folder lies under .local/share in
    // the home.
    testing_support::ScopedEnv home_env("HOME", c.home.string());
    testing_support::ScopedEnv data_env("XDG_DATA_HOME",
                                        c.data ? std::optional(c.data->string()) : std::nullopt);
    const auto result = run_uninstall(c.delete_files);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), "This folder cannot be removed safely: " + c.refused.string())
        << c.what;
    // The paths are judged while the script's text is built, before its file is created, so a
    // refusal leaves no file behind.
    EXPECT_FALSE(fs::exists(script())) << c.what;
    EXPECT_EQ(read_file(c.home / "keep.txt"), "the home's own") << c.what;
  }
  EXPECT_TRUE(exits.empty());
}

// Someone who may rename the folders above the private folder swaps it, with a script of their
// own at the script's path, between the writing and the start: the shell still runs the script
// that was written.
TEST_F(Uninstall, TheShellRunsTheScriptAsWrittenThoughItsFolderIsSwapped) {
  // Lies in the home but outside the folders the script removes, so a trace left by the planted
  // script would still be there to find.
  const fs::path planted_ran = home.path() / "planted-ran";
  auto swapped = place();
  // start_removal() calls this after write_script() and before start_script(), the one moment when
  // the file is complete and the shell has not started yet.
  swapped.written = [&] {
    fs::rename(runtime / "meridale-desktop", runtime / "moved");
    fs::create_directory(runtime / "meridale-desktop");
    write_file(script(), "#!/bin/sh\ntouch " + cloud::shell_quote(planted_ran) + "\n");
    fs::permissions(script(), fs::perms::owner_all);
  };
  ASSERT_TRUE(cloud::uninstall([this](int status) { exits.push_back(status); }, false, swapped));
  // The support folder's removal is the written script's first step after its sleep, so its
  // disappearance shows that this script ran. The further 200 ms give a planted script time to
  // leave its trace.
  for (int i = 0; i < 1000 && fs::exists(home.support_dir()); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(home.support_dir())) << "the written script did not run";
  EXPECT_FALSE(fs::exists(planted_ran)) << "the planted script ran";
}

TEST_F(Uninstall, WithoutDeleteFilesTheSyncFolderStays) {
  ASSERT_TRUE(run_uninstall(false).has_value());
  // The case tells the quoted paths apart: the sync folder ends in "Meridale'", the support folder
  // in "MERIDALE'" and the private folder in "meridale-desktop'".
  EXPECT_EQ(read_file(script()).find("Meridale'"), std::string::npos);
  ASSERT_TRUE(script_finished());
  EXPECT_FALSE(fs::exists(home.support_dir()));
  EXPECT_EQ(read_file(home.sync_dir() / "notes.txt"), "never sent");
}

TEST_F(Uninstall, APlantedLinkIsRefusedNeverWrittenThrough) {
  const fs::path victim = home.path() / "victim";
  write_file(victim, "keep");
  // remove_leftover() looks at the link itself and unlinks regular files only, so the link stays,
  // and the exclusive creation then fails because the name is taken.
  fs::create_symlink(victim, script());
  const auto result = run_uninstall(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File exists");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(fs::is_symlink(script()));
}

TEST_F(Uninstall, WaitsForABusySyncWorkerAtMostThirtyPauses) {
  // The uninstall fails after the wait, so no script runs.
  block_the_script();
  const struct {
    int clear_after;  // pauses after which the worker ends; -1: never
    int pauses;
  } cases[] = {{0, 0}, {5, 5}, {-1, 30}};
  // With 5, the fifth pause clears the flag and the sixth look ends the wait. With -1 the count,
  // which starts at 1, never matches, so the wait gives up after 30 looks with a pause after each.
  for (const auto& c : cases) {
    pauses = 0;
    cloud::busy_flag::BUSY.store(c.clear_after != 0);
    const auto result = cloud::uninstall(
        [](int) {}, false,
        {[&] {
           if (++pauses == c.clear_after) cloud::busy_flag::BUSY.store(false);
         },
         std::nullopt, nullptr});
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(pauses, c.pauses) << c.clear_after;
  }
  // The last case leaves the flag set with no worker to clear it, and TearDown() would wait its
  // full 15 s.
  cloud::busy_flag::BUSY.store(false);
}

TEST_F(Uninstall, AFailedAttemptLeavesAProgramThatSignsInAndSyncs) {
  cloud::start_live();
  // The script's path is now a folder that is not empty. It is not a regular file, so it is not
  // replaced, and the failure comes only after the stop, the logout and the token's removal, which
  // is the state this test needs.
  block_the_script();
  const auto first = run_uninstall(true);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "File exists");
  EXPECT_TRUE(exits.empty());
  // The failure path takes back the stop that uninstall() set first; left set, it would keep the
  // later sign-in from syncing.
  EXPECT_FALSE(cloud::stop_flag::STOP.load());
  EXPECT_TRUE(cloud::live_watch_running());
  const auto status = cloud::snapshot();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.phase, "signedout");
  // delete_files was true, but the removals are done only by the script, which never started.
  EXPECT_TRUE(fs::exists(home.sync_dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(home.support_dir() / "thumbs/a.png"));

  // A second attempt has no token left to give back.
  EXPECT_FALSE(run_uninstall(true).has_value());
  // The count covers both attempts: the first deleted the token, so the second sent no logout.
  EXPECT_EQ(service.requests("logout").size(), 1u);

  // A new sign-in syncs: the pass runs and uploads the file.
  const size_t trees = service.requests("tree").size();
  ASSERT_TRUE(cloud::sign_in("ann@example.com", "secret").has_value());
  // The number of tree requests was taken before the sign-in, so the pass waited for is one that
  // came after it.
  testing_support::wait_for_pass(service, trees);
  EXPECT_NE(cloud::snapshot().phase, "syncing");
  EXPECT_TRUE(service.find("notes.txt").has_value());
}

}  // namespace
