// The first pass after a start trusts the sync cache that the last run kept in the store:
// unchanged files are not hashed again, changed ones are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "state/status.h"
#include "state/store.h"
#include "sync/cache_pass.h"
#include "sync/pass.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/service_fixture.h"
#include "tests/support/settle.h"

namespace fs = std::filesystem;
using testing_support::write_file;

namespace {

constexpr time_t kLongAgo = 1'700'000'000;

class CacheAcrossRestarts : public testing_support::ServiceFixture {
 protected:
  CacheAcrossRestarts() {
    id_ = service.add_file(std::nullopt, "a.txt", "synced");
    settle();
  }

  fs::path file() const { return home.sync_dir() / "a.txt"; }

  void settle() {
    testing_support::settle([] {
      auto done = cloud::run_sync();
      return done ? std::string() : done.error();
    });
  }

  // As after a start of the program: nothing in memory, the store as the last run left it.
  static void restart() {
    cloud::sync_cache::CACHE.update([](auto& cache) { cache.clear(); });
    cloud::drop_unsaved_sync_cache();
  }

  // Writes `content` in place (the file keeps its inode) and gives it the time `seconds`.
  void write_at(const std::string& content, time_t seconds) const {
    write_file(file(), content);
    set_time(seconds);
  }
  void set_time(time_t seconds) const {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }

  // Runs SQL on the store, on a connection of the test's own.
  static void on_store(const std::string& sql) {
    auto db = cloud::open_db();
    ASSERT_TRUE(db) << db.error();
    ASSERT_EQ(sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  int stored_rows(const std::string& id) const {
    auto db = cloud::open_db();
    EXPECT_TRUE(db) << db.error();
    int rows = -1;
    const std::string sql = "SELECT count(*) FROM sync_cache WHERE remote_id = '" + id + "'";
    sqlite3_exec(
        db->get(), sql.c_str(),
        [](void* into, int, char** values, char**) {
          *static_cast<int*>(into) = std::stoi(values[0]);
          return 0;
        },
        &rows, nullptr);
    return rows;
  }

  std::string id_;
};

// Each case starts from the file agreed on both sides at a time long past, so its cache entry
// is in the store. The content then changes, the program restarts, and one pass runs: only a
// pass that hashes the file sees the new content and sends it up. Keeping the key (size, time in
// ns, inode, device) is what a restart must trust; changing any part of it must not be trusted.
TEST_F(CacheAcrossRestarts, OnlyAnUnchangedKeyIsTrusted) {
  struct Case {
    const char* what;
    std::function<void(const std::string& content, time_t agreed_at)> change;
    bool hashed;
  };
  const fs::path elsewhere = home.path() / "elsewhere";
  const std::vector<Case> cases = {
      {"same size, time and file", [&](auto& c, time_t t) { write_at(c, t); }, false},
      {"other size", [&](auto& c, time_t t) { write_at(c + "+", t); }, true},
      {"time a second later", [&](auto& c, time_t t) { write_at(c, t + 1); }, true},
      {"another file moved into its place",
       [&](auto& c, time_t t) {
         write_file(elsewhere, c);
         fs::rename(elsewhere, file());
         set_time(t);
       },
       true},
      {"another device in the stored key",
       [&](auto& c, time_t t) {
         write_at(c, t);
         on_store("UPDATE sync_cache SET device = device + 1");
       },
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const time_t agreed_at = kLongAgo + 10 * static_cast<time_t>(i);
    const std::string agreed = "agreed " + std::to_string(i);
    write_at(agreed, agreed_at);
    settle();
    ASSERT_EQ(service.content(id_), agreed) << c.what;
    ASSERT_EQ(stored_rows(id_), 1) << c.what;

    const std::string changed = "change " + std::to_string(i);  // as long as `agreed`
    c.change(changed, agreed_at);
    restart();
    auto done = cloud::run_sync();
    ASSERT_TRUE(done) << c.what << ": " << done.error();
    EXPECT_EQ(service.content(id_), c.hashed ? testing_support::read_file(file()) : agreed)
        << c.what;
  }
}

// A file hashed within a clock tick of its time can be written again without its time
// changing; its entry serves the running program but is not kept for the next start.
TEST_F(CacheAcrossRestarts, AnEntryOfAFileJustWrittenIsNotKept) {
  write_file(file(), "just written");  // now: too young to keep
  settle();
  ASSERT_EQ(service.content(id_), "just written");
  EXPECT_EQ(stored_rows(id_), 0);
  struct stat agreed {};
  ASSERT_EQ(::stat(file().c_str(), &agreed), 0);

  write_file(file(), "same size!!!");  // in the same tick, as far as the key can tell
  const timespec times[2] = {agreed.st_mtim, agreed.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  restart();
  ASSERT_TRUE(cloud::run_sync());
  EXPECT_EQ(service.content(id_), "same size!!!");
}

// The system disk, but every file it opens looks as if it had just changed: its change time is
// the file clock's current tick, the tick in which the pass hashes it.
class ChangedInTheTickOfItsHash : public cloud::Disk {
 public:
  int fstat(int fd, struct stat& st) override {
    const int err = Disk::fstat(fd, st);
    const int64_t now = platform::file_clock_ns();
    st.st_ctim = {static_cast<time_t>(now / 1'000'000'000), static_cast<long>(now % 1'000'000'000)};
    return err;
  }
};

// A file that changed in the tick it was hashed in can be written again, same size, within that
// tick without its time changing: the running program must not take it for the version it
// hashed either.
TEST_F(CacheAcrossRestarts, AFileHashedInTheTickOfItsChangeIsNotTrusted) {
  write_at("tick 1", kLongAgo);
  restart();
  ChangedInTheTickOfItsHash disk;
  ASSERT_TRUE(cloud::run_sync(cloud::status_only_report(), disk));
  ASSERT_EQ(service.content(id_), "tick 1");
  EXPECT_FALSE(cloud::cached_sync(id_));

  write_at("tick 2", kLongAgo);  // same size, same time, same file
  ASSERT_TRUE(cloud::run_sync());
  EXPECT_EQ(service.content(id_), "tick 2");
}

// Young entries (downloads, here) are looked at again by a pass once their files have settled:
// a file that still holds its content is kept for the next start, and an entry that vouched for
// a write it never saw goes, so the pass hashes the file and finds the change.
TEST_F(CacheAcrossRestarts, YoungEntriesAreCheckedOnceTheirFilesSettle) {
  const std::string b = service.add_file(std::nullopt, "b.txt", "bbbb");
  settle();
  EXPECT_EQ(stored_rows(id_), 0);
  EXPECT_EQ(stored_rows(b), 0);
  const fs::path b_file = home.sync_dir() / "b.txt";
  struct stat downloaded {};
  ASSERT_EQ(::stat(b_file.c_str(), &downloaded), 0);
  write_file(b_file, "cccc");  // within the download's clock tick, as far as the key can tell
  const timespec times[2] = {downloaded.st_mtim, downloaded.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b_file.c_str(), times, 0), 0);

  std::this_thread::sleep_for(std::chrono::nanoseconds(cloud::kSettledAgeNs) +
                              std::chrono::milliseconds(100));
  // A budget that b.txt fits and a.txt ("synced", 6 bytes) does not: a.txt waits.
  cloud::SyncFolder local(home.sync_dir());
  cloud::settle_young_entries(local, 5);
  std::vector<cloud::YoungEntry> waiting = cloud::take_young_sync();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].remote_id, id_);
  cloud::return_young_sync(std::move(waiting));

  ASSERT_TRUE(cloud::run_sync());
  EXPECT_EQ(stored_rows(id_), 1);
  EXPECT_EQ(service.content(b), "cccc");
}

// A long pass makes what it learns last as it goes, not only at its end: once a file's content
// is hashed, its entry reaches the store at the next checkpoint, so a crash later in the pass
// does not send every file of it through hashing again at the next start.
TEST_F(CacheAcrossRestarts, EntriesReachTheStoreDuringThePass) {
  const std::string b = service.add_file(std::nullopt, "b.txt", "bbbb");
  const std::string c = service.add_file(std::nullopt, "c.txt", "cccc");
  settle();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home.sync_dir() / name).c_str(), times, 0), 0);
  }
  // Nothing known: the next pass hashes all three, in the tree's order.
  on_store("DELETE FROM sync_cache");
  restart();

  cloud::set_cache_checkpoint_interval(std::chrono::milliseconds(0));
  testing_support::FaultyDisk disk;
  std::vector<int> stored_before_c;
  disk.add({.call = testing_support::FaultyDisk::Call::open,
            .name = "c.txt",
            .before = [&] { stored_before_c = {stored_rows(id_), stored_rows(b), stored_rows(c)}; }});
  const auto done = cloud::run_sync(cloud::status_only_report(), disk);
  cloud::set_cache_checkpoint_interval(std::chrono::seconds(30));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(stored_before_c, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(stored_rows(c), 1) << "and the last one at the end of the pass";
}

TEST_F(CacheAcrossRestarts, AForgottenIdLeavesTheStore) {
  write_at("kept a while", kLongAgo);
  settle();
  ASSERT_EQ(stored_rows(id_), 1);
  service.remove_node(id_);
  ASSERT_TRUE(cloud::run_sync());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(stored_rows(id_), 0);
  EXPECT_FALSE(cloud::cached_sync(id_));
}

}  // namespace
