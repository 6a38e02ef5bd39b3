/*
 * Checks the folder watcher against real changes in a temporary tree. The fixture builds and
 * watches a small tree; a test then changes something and asks whether the next wait counted
 * events, not how many, since one change can make several. That nothing is reported is shown by a
 * short wait that must end with zero. Changes and waits run on the same thread, so a change is
 * complete before the watcher reads its events, and the watcher updates its watches only inside
 * those waits.
 */
#include "platform/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::write_file;

namespace {

constexpr auto kSoon = 3000ms;   // long enough for any event to arrive
// Unlike kSoon, which is cut short by the first event, this time is spent in full whenever the
// check passes.
constexpr auto kQuiet = 150ms;   // a wait that must stay empty

class Watcher : public ::testing::Test {
 protected:
  // The tree is made before it is watched, so building it leaves no events in the queue.
  void SetUp() override {
    fs::create_directories(root_ / "a/b/c");
    write_file(root_ / "a/b/c/f.txt", "one");
    ASSERT_TRUE(watcher_.usable());
    ASSERT_TRUE(watcher_.watch(root_).has_value());
  }

  // Events seen after `change`, with everything before it drained first.
  size_t events_after(const std::function<void()>& change) {
    // A zero timeout takes what is queued and returns, so earlier changes are not credited to this
    // one.
    watcher_.wait(0ms);
    change();
    return watcher_.wait(kSoon).events;
  }
  size_t events_within_quiet_wait() { return watcher_.wait(kQuiet).events; }

  // The order of these members matters: root_ is built from home_, and the watcher, declared last,
  // is closed before home_ is destroyed.
  testing_support::TempHome home_;
  fs::path root_ = home_.path() / "tree";
  platform::TreeWatcher watcher_;
};

TEST_F(Watcher, ChangesAtAnyDepthAreEvents) {
  EXPECT_EQ(watcher_.wait(0ms).events, 0u);
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const fs::path c = root_ / "a/b/c";
  // The cases run in order and build on each other: the renamed file is the one created first, and
  // the later paths exist only after the folder rename.
  const Case cases[] = {
      {"create", [&] { write_file(c / "new.txt", "x"); }},
      {"modify", [&] { std::ofstream(c / "f.txt", std::ios::app) << "more"; }},
      {"rename file", [&] { fs::rename(c / "new.txt", c / "renamed.txt"); }},
      {"rename folder", [&] { fs::rename(root_ / "a/b", root_ / "a/moved"); }},
      // The folder's watch followed it to its new name.
      {"create in renamed folder", [&] { write_file(root_ / "a/moved/c/late.txt", "x"); }},
      {"delete file", [&] { fs::remove(root_ / "a/moved/c/f.txt"); }},
      {"delete folder", [&] { fs::remove_all(root_ / "a/moved"); }},
  };
  for (const Case& k : cases) EXPECT_GT(events_after(k.change), 0u) << k.what;
  // Removing watched folders also queues notices that their watches ended; these must not count as
  // late changes.
  EXPECT_EQ(events_within_quiet_wait(), 0u);
}

TEST_F(Watcher, QuietFilesMakeNoEventsUntilTheyTakeAnotherName) {
  watcher_.set_quiet_names([](std::string_view name) { return name.ends_with(".part"); });
  const fs::path c = root_ / "a/b/c";
  watcher_.wait(0ms);
  write_file(c / "x.part", "scratch");
  std::ofstream(c / "x.part", std::ios::app) << "more";
  // A rename makes one event for the old name and one for the new; both names are quiet here, so
  // neither counts.
  fs::rename(c / "x.part", c / "y.part");
  fs::remove(c / "y.part");
  EXPECT_EQ(events_within_quiet_wait(), 0u);

  write_file(c / "z.part", "download");
  // The old name is still quiet, but the event for z.txt counts.
  EXPECT_GT(events_after([&] { fs::rename(c / "z.part", c / "z.txt"); }), 0u) << "put in place";
  // The quiet rule is applied to files only, so a folder counts even though its name ends in
  // ".part".
  EXPECT_GT(events_after([&] { fs::create_directory(root_ / "d.part"); }), 0u) << "a folder";
  EXPECT_GT(events_after([&] { write_file(c / "f.txt", "two"); }), 0u) << "other names";
}

TEST_F(Watcher, FolderMovedOutOfTheTreeIsNoLongerWatched) {
  const fs::path outside = home_.path() / "outside";
  // The wait in here reads the move and drops the watches of the whole subtree. It has to happen
  // before the write below, because inotify watches follow a folder to its new place.
  EXPECT_GT(events_after([&] { fs::rename(root_ / "a", outside); }), 0u);
  write_file(outside / "b/c/g.txt", "x");
  EXPECT_EQ(events_within_quiet_wait(), 0u);

  // Moved back in, it is watched again, down to its deepest folder.
  EXPECT_GT(events_after([&] { fs::rename(outside, root_ / "back"); }), 0u);
  // The move back is reported for the top folder alone; c is watched again only because the
  // watcher scans below it.
  EXPECT_GT(events_after([&] { write_file(root_ / "back/b/c/h.txt", "x"); }), 0u);
}

TEST_F(Watcher, NewFoldersAreWatchedWithFoldersMadeInsideThemMeanwhile) {
  // The inner folders exist before the watcher reads the outer one's creation.
  EXPECT_GT(events_after([&] { fs::create_directories(root_ / "n1/n2/n3"); }), 0u);
  // n2 and n3 were made before n1 had a watch, so they made no events of their own and only the
  // scan can find them.
  EXPECT_GT(events_after([&] { write_file(root_ / "n1/n2/n3/f.txt", "x"); }), 0u);
  EXPECT_GT(events_after([&] { write_file(root_ / "n1/g.txt", "x"); }), 0u);
}

TEST_F(Watcher, OverflowCountsAndFoldersMadeDuringItAreWatched) {
  watcher_.wait(0ms);
  // Each new file is two events (created, closed after writing): enough to fill the queue.
  size_t limit = 16384;
  // If the setting cannot be read, limit keeps 16384.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // With a limit of 16384 this makes about 32768 events, twice what the queue holds. No wait may
  // run in between, or the queue would be emptied.
  for (size_t i = 0; i < limit; ++i) {
    const int fd = ::open((root_ / "a" / std::to_string(i)).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(root_ / "lost/inner");  // its creation is among the dropped events

  const platform::WatchBatch batch = watcher_.wait(kSoon);
  EXPECT_TRUE(batch.overflowed);
  EXPECT_GT(batch.events, 0u);
  // An event this deep shows that the scan after the overflow found both lost and inner.
  EXPECT_GT(events_after([&] { write_file(root_ / "lost/inner/f.txt", "x"); }), 0u);
}

TEST_F(Watcher, LostRootIsReportedAndWatchedAgain) {
  struct Case {
    const char* what;
    std::function<void()> lose;
  };
  const fs::path away = home_.path() / "away";
  // Only the second case leaves a tree at away, which is why the loop checks whether it exists.
  const Case cases[] = {
      {"removed", [&] { fs::remove_all(root_); }},
      {"moved away", [&] { fs::rename(root_, away); }},
  };
  for (const Case& k : cases) {
    EXPECT_GT(events_after(k.lose), 0u) << k.what;
    EXPECT_FALSE(watcher_.watching()) << k.what;
    // Nothing of the old folder is watched any more, wherever it went.
    if (fs::exists(away)) write_file(away / "a/b/c/x.txt", "x");
    // After a move the old folders still exist, so a watch kept on one of them would report the
    // write above.
    EXPECT_EQ(events_within_quiet_wait(), 0u) << k.what;

    // Both cases leave no folder at root_, and watch() fails on a missing one. The new tree also
    // serves the next case.
    fs::create_directories(root_ / "a/b/c");
    ASSERT_TRUE(watcher_.watch(root_).has_value()) << k.what;
    EXPECT_TRUE(watcher_.watching());
    EXPECT_GT(events_after([&] { write_file(root_ / "a/b/c/y.txt", "x"); }), 0u) << k.what;
    fs::remove_all(away);
  }
}

TEST_F(Watcher, LinksAreNotFollowed) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside / "deep");
  // One link exists when the tree is scanned, one is made while it is watched.
  fs::create_directory_symlink(outside, root_ / "early");
  // Watching again drops the fixture's watches and scans from the start, this time with the early
  // link in place.
  ASSERT_TRUE(watcher_.watch(root_).has_value());
  // Making the link is itself a change in a, so it counts although its target is not watched.
  EXPECT_GT(events_after([&] { fs::create_directory_symlink(outside, root_ / "a/late"); }), 0u);

  write_file(outside / "x.txt", "x");
  write_file(outside / "deep/y.txt", "y");
  // Had either link been followed, the writes to outside or deep would show up here.
  EXPECT_EQ(events_within_quiet_wait(), 0u);
}

TEST(WatcherRoot, RootMustBeAFolderAndMayBeALinkToOne) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "real");
  write_file(home.path() / "file", "x");
  fs::create_directory_symlink(home.path() / "real", home.path() / "link");
  platform::TreeWatcher watcher;
  EXPECT_FALSE(watcher.watching());
  // The first path does not exist; the second does, but IN_ONLYDIR refuses anything that is not a
  // folder.
  for (const char* refused : {"missing", "file"}) {
    EXPECT_FALSE(watcher.watch(home.path() / refused).has_value()) << refused;
    EXPECT_FALSE(watcher.watching()) << refused;
  }
  // The same object works after two failed calls, because each watch() starts afresh.
  ASSERT_TRUE(watcher.watch(home.path() / "link").has_value());
  // Written through the real path: the watch sits on the folder, not on the link that led to it.
  write_file(home.path() / "real/x.txt", "x");
  EXPECT_GT(watcher.wait(kSoon).events, 0u);
}

}  // namespace
