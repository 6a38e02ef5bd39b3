/*
 * Runs the folder functions against real files under a temporary home: creating the support
 * folder, adopting the legacy folder, guarding paths from the page and opening the file manager.
 * Each test makes its own TempHome first and takes its expected paths from it. Because the
 * functions ask the environment again at every call, a test steers them by changing HOME,
 * XDG_DATA_HOME, PATH or the umask between calls. Those settings belong to the whole process, so
 * tests that change them cannot run side by side in one process.
 */
#include "state/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;

TEST(SupportDir, IsCreatedOnEveryLookupAndSharedByBothNames) {
  TempHome home;
  auto dir = folder::support_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, home.support_dir());
  EXPECT_TRUE(fs::is_directory(*dir));

  fs::remove_all(*dir);  // removed while running: the next lookup makes it again, empty
  EXPECT_EQ(cloud::app_dir(), home.support_dir());
  EXPECT_TRUE(fs::is_empty(home.support_dir()));

  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  EXPECT_EQ(folder::support_dir(), home.path() / "data" / "MERIDALE");
}

// Permission bits including set-id and sticky, links followed. When stat fails, the expectation is
// recorded and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SupportDir, ANewFolderIsOwnerOnlyAnExistingOneKeepsItsMode) {
  TempHome home;
  const mode_t old_mask = ::umask(0);  // even a permissive mask leaves a new folder private
  ASSERT_TRUE(folder::support_dir().has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(home.support_dir()), 0700u);
  // Parents are made as ordinary folders whose group and other bits depend on the umask, so only
  // the owner's bits are compared.
  EXPECT_EQ(mode_of(home.support_dir().parent_path()) & 0700, 0700u);

  // 0750 differs from the 0700 of a new folder, so a lookup that reset the mode would show.
  ASSERT_EQ(::chmod(home.support_dir().c_str(), 0750), 0);
  ASSERT_TRUE(folder::support_dir().has_value());
  EXPECT_EQ(mode_of(home.support_dir()), 0750u);
}

TEST(SupportDir, CreationErrorIsTheSystemText) {
  TempHome home;
  // A plain file at a parent's place makes creating the parents fail, before the support folder
  // itself is tried.
  write_file(home.path() / ".local", "a file where a folder should be");
  auto dir = folder::support_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(dir.error().empty());
  EXPECT_NE(dir.error(), "The home folder was not found");
}

TEST(SyncDir, AdoptsTheLegacyFolderOnlyWhenTheSyncFolderIsMissing) {
  TempHome home;
  const fs::path legacy = home.path() / "My MERIDALE Files";
  write_file(legacy / "notes.txt", "kept");

  auto dir = folder::sync_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, home.sync_dir());
  EXPECT_EQ(testing_support::read_file(home.sync_dir() / "notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(legacy));

  // With both present, neither is touched.
  write_file(legacy / "other.txt", "x");
  EXPECT_EQ(folder::sync_dir(), home.sync_dir());
  EXPECT_TRUE(fs::exists(legacy / "other.txt"));
  EXPECT_FALSE(fs::exists(home.sync_dir() / "other.txt"));
}

TEST(SyncDir, LookupCreatesNothingAndAPlainLegacyFileIsLeftAlone) {
  TempHome home;
  write_file(home.path() / "My MERIDALE Files", "not a folder");
  // The legacy path exists but is no folder, so the rename is skipped and the path comes back with
  // nothing made.
  EXPECT_EQ(folder::sync_dir(), home.sync_dir());
  EXPECT_FALSE(fs::exists(home.sync_dir()));

  EXPECT_EQ(folder::ensure_sync_dir(), home.sync_dir());
  EXPECT_TRUE(fs::is_directory(home.sync_dir()));
  EXPECT_TRUE(fs::is_empty(home.sync_dir()));
  EXPECT_TRUE(fs::is_regular_file(home.path() / "My MERIDALE Files"));
}

TEST(SyncDir, APlainFileAtTheSyncPathFailsEnsure) {
  TempHome home;
  // sync_dir() only asks whether something exists here, so it succeeds; the error comes from the
  // folder creation that follows.
  write_file(home.sync_dir(), "file");
  auto dir = folder::ensure_sync_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(dir.error().empty());
}

TEST(InsideSyncDir, AcceptsTheFolderAndItsItemsAndRefusesTheRest) {
  TempHome home;
  const fs::path sync = home.sync_dir();
  write_file(sync / "a" / "b.txt", "b");
  // "Meridale2" begins with the text "Meridale" but is a different component, so a plain string
  // prefix test would wrongly accept it.
  write_file(home.path() / "Meridale2" / "x.txt", "x");
  write_file(home.path() / "outside.txt", "o");
  fs::create_symlink(home.path() / "outside.txt", sync / "link-out");
  fs::create_symlink(sync / "a" / "b.txt", sync / "link-in");

  struct Case { std::string path; std::string want; };
  const std::string outside = "That file is outside the Meridale folder.";
  const std::string missing = "This file is not on this Mac yet.";
  // Accepted paths come back canonical: "a/../a/b.txt" becomes "a/b.txt", and "link-in" becomes
  // its target. These equalities need home.path() to be free of links itself. "link-out" is
  // refused by where it leads, not where it lies. The empty path fails the existence check, which
  // comes before the containment check.
  const Case cases[] = {
      {sync.string(), sync.string()},
      {(sync / "a" / "b.txt").string(), (sync / "a" / "b.txt").string()},
      {(sync / "a" / ".." / "a" / "b.txt").string(), (sync / "a" / "b.txt").string()},
      {(sync / "link-in").string(), (sync / "a" / "b.txt").string()},
      {(home.path() / "Meridale2" / "x.txt").string(), outside},
      {(sync / "link-out").string(), outside},
      {(sync / ".." / "outside.txt").string(), outside},
      {(sync / "missing.txt").string(), missing},
      {"", missing},
  };
  for (const auto& c : cases) {
    auto r = folder::inside_sync_dir(c.path);
    EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.path;
  }
}

TEST(InsideSyncDir, WorksWhenTheHomeFolderIsReachedThroughALink) {
  TempHome home;
  fs::create_directories(home.path() / "real");
  fs::create_symlink(home.path() / "real", home.path() / "linked");
  // Both the sync folder and the given path resolve to "real/Meridale"; if only the path were
  // resolved, it would not lie below "linked/Meridale".
  setenv("HOME", (home.path() / "linked").c_str(), 1);
  write_file(home.path() / "real" / "Meridale" / "f.txt", "f");
  auto r = folder::inside_sync_dir((home.path() / "linked" / "Meridale" / "f.txt").string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, home.path() / "real" / "Meridale" / "f.txt");
}

TEST(RevealSyncFolder, OpensTheFolderWithTheDesktopOpener) {
  TempHome home;
  // A stand-in opener on PATH that records its arguments.
  const fs::path bin = home.path() / "bin";
  // Each argument is written with a "|" after it, so an extra or split argument would change the
  // recorded text.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$HOME/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", bin.c_str(), 1);
  auto r = folder::reveal_sync_folder();
  // Put back before the assertions, so a failed one cannot leave the changed PATH to later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_directory(home.sync_dir()));
  // The opener is not waited for, so its record is polled for about 5 s (500 times 10 ms). The
  // shell creates the file before printf fills it, hence the wait for content, not existence.
  for (int i = 0; i < 500 && testing_support::read_file(home.path() / "opened").empty(); ++i)
    usleep(10000);
  EXPECT_EQ(testing_support::read_file(home.path() / "opened"), home.sync_dir().string() + "|");

  // With no opener on PATH, the failed start must reach the caller as an error, although the
  // program runs detached.
  setenv("PATH", (home.path() / "empty").c_str(), 1);
  auto missing = folder::reveal_sync_folder();
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}
