#include "state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;
using cloud::Record;

namespace {

namespace sync_cache = cloud::sync_cache;

// A fresh home with an open store, and an empty sync cache with nothing left to save.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    sync_cache::CACHE.update([](auto& cache) { cache.clear(); });
    cloud::drop_unsaved_sync_cache();
    auto opened = cloud::open_db();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
  }

  // Runs SQL written by the test itself, outside the store's statements.
  int raw(const std::string& sql) {
    return sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
  }

  // The text of a one-column, one-row query.
  std::string query(const std::string& sql) {
    std::string out;
    sqlite3_exec(
        db.get(), sql.c_str(),
        [](void* into, int, char** values, char**) {
          *static_cast<std::string*>(into) += values[0] ? values[0] : "NULL";
          *static_cast<std::string*>(into) += ';';
          return 0;
        },
        &out, nullptr);
    return out;
  }

  TempHome home;
  cloud::Db db;
};

void set_mtime(const fs::path& path, time_t seconds, long nanos, int flags = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
}

// The identity of an existing file, as a caller measures it before hashing.
// The identity of `path` as a pass's hash finds a file nobody is writing: looked at once its
// last change lies in an earlier tick of the file clock.
platform::FileIdentity identity(const fs::path& path) {
  for (;;) {
    const auto id = platform::identity_of(path);
    EXPECT_TRUE(id.has_value()) << path;
    if (!id) return platform::FileIdentity{};
    if (id->changed_before_look()) return *id;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TEST_F(Store, ReopeningKeepsSchemaAndRows) {
  const std::string schema_sql = "SELECT name || ':' || sql FROM sqlite_master ORDER BY rowid";
  const std::string before = query(schema_sql);
  ASSERT_TRUE(cloud::save_record(db.get(), "r1", "a.txt", "b", "r", "l"));
  db.reset();

  auto again = cloud::open_db();
  ASSERT_TRUE(again.has_value()) << again.error();
  db = std::move(*again);
  EXPECT_EQ(query(schema_sql), before);
  EXPECT_EQ(query("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
            "profile,record,seen,skipped,upload_part,sync_cache;");
  auto records = cloud::load_records(db.get());
  ASSERT_TRUE(records.has_value()) << records.error();
  EXPECT_EQ(records->size(), 1u);
}

TEST_F(Store, ProfileIsOneRowWithIdOne) {
  EXPECT_FALSE(cloud::load_profile().has_value());  // empty table: nothing, not an error

  ASSERT_TRUE(cloud::save_profile({"Ann", "ann@example.com", "free"}));
  ASSERT_TRUE(cloud::save_profile({"Ann B", "ann.b@example.com", "team"}));
  auto profile = cloud::load_profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->email, "ann.b@example.com");
  EXPECT_EQ(profile->name, "Ann B");
  EXPECT_EQ(profile->plan, "team");
  EXPECT_EQ(query("SELECT group_concat(id) FROM profile"), "1;");

  // The table refuses any other id, reported with the extended code.
  EXPECT_EQ(raw("INSERT INTO profile (id, email, name, plan) VALUES (2, 'e', 'n', 'p')"),
            SQLITE_CONSTRAINT_CHECK);

  ASSERT_EQ(raw("UPDATE profile SET plan = X'00'"), SQLITE_OK);
  EXPECT_FALSE(cloud::load_profile().has_value());  // a column that is not text
}

TEST_F(Store, RecordUpsertReplacesEveryColumn) {
  ASSERT_TRUE(cloud::save_record(db.get(), "r1", "old.txt", "b1", "r1", "l1"));
  ASSERT_TRUE(cloud::save_record(db.get(), "r2", "other.txt", "x", "y", "z"));
  ASSERT_TRUE(cloud::save_record(db.get(), "r1", "new.txt", "conflict", "r2", "l2"));

  auto records = cloud::load_records(db.get());
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 2u);
  const auto& r = records->at("r1");
  EXPECT_EQ(r.rel_path, "new.txt");
  EXPECT_EQ(r.base_sha, "conflict");
  EXPECT_EQ(r.remote_sha, "r2");
  EXPECT_EQ(r.local_sha, "l2");
  EXPECT_EQ(records->at("r2").rel_path, "other.txt");
}

TEST_F(Store, TextsAreStoredVerbatim) {
  const std::vector<std::string> values = {
      "it's",
      "x'); DROP TABLE record; --",
      "\"quoted\" ?1 :name @p $v",
      "",
      "naïve/日本語 folder/file.txt",
      std::string("nul\0inside", 10),
  };
  for (const auto& v : values) {
    ASSERT_TRUE(cloud::save_record(db.get(), "id" + v, v, v, v, v)) << v;
    ASSERT_TRUE(cloud::save_seen(db.get(), "id" + v, v, v)) << v;
  }
  auto records = cloud::load_records(db.get());
  auto seen = cloud::load_seen(db.get());
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_TRUE(seen.has_value()) << seen.error();
  ASSERT_EQ(records->size(), values.size());
  for (const auto& v : values) {
    const auto& r = records->at("id" + v);
    EXPECT_EQ(r.rel_path, v);
    EXPECT_EQ(r.base_sha, v);
    EXPECT_EQ(r.local_sha, v);
    EXPECT_EQ(seen->at("id" + v).rel_path, v);
  }
  EXPECT_EQ(query("SELECT group_concat(DISTINCT kind) FROM seen WHERE remote_id = 'idit''s'"),
            "it's;");
}

TEST_F(Store, SeenRowsMoveAndAreForgotten) {
  ASSERT_TRUE(cloud::save_seen(db.get(), "f1", "Docs", "folder"));
  ASSERT_TRUE(cloud::save_seen(db.get(), "f2", "Docs/a.txt", "file"));
  ASSERT_TRUE(cloud::save_seen(db.get(), "f1", "Papers", "folder"));  // upsert, not a second row
  ASSERT_TRUE(cloud::move_seen(db.get(), "f2", "Papers/a.txt"));
  ASSERT_TRUE(cloud::move_seen(db.get(), "unknown", "x"));  // no row: nothing changes
  ASSERT_TRUE(cloud::save_record(db.get(), "f2", "Papers/a.txt", "b", "r", "l"));

  auto seen = cloud::load_seen(db.get());
  ASSERT_TRUE(seen.has_value()) << seen.error();
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ(seen->at("f1").rel_path, "Papers");
  EXPECT_EQ(seen->at("f2").rel_path, "Papers/a.txt");

  ASSERT_TRUE(cloud::forget_remote(db.get(), "f2"));
  EXPECT_EQ(cloud::load_seen(db.get())->count("f2"), 0u);
  EXPECT_TRUE(cloud::load_records(db.get())->empty());
}

TEST_F(Store, ForgetClearsTheCacheOnlyWhenBothDeletesSucceed) {
  const fs::path file = home.path() / "a.txt";
  write_file(file, "a");
  cloud::remember_sync("ghost", file, identity(file), "sha-a");
  cloud::remember_sync("kept", file, identity(file), "sha-k");

  // No rows at all: still a success, and the cache entry goes.
  ASSERT_TRUE(cloud::forget_remote(db.get(), "ghost"));
  EXPECT_FALSE(cloud::cached_sync("ghost").has_value());

  // The seen delete fails: the record row and the cache entry stay.
  ASSERT_TRUE(cloud::save_record(db.get(), "kept", "a.txt", "b", "r", "l"));
  ASSERT_EQ(raw("DROP TABLE seen"), SQLITE_OK);
  auto failed = cloud::forget_remote(db.get(), "kept");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("seen"), std::string::npos) << failed.error();
  EXPECT_TRUE(cloud::cached_sync("kept").has_value());
  EXPECT_EQ(cloud::load_records(db.get())->count("kept"), 1u);
}

TEST_F(Store, LoadFailsWholeOnAnyBadRow) {
  ASSERT_TRUE(cloud::save_record(db.get(), "good", "a", "b", "c", "d"));
  ASSERT_TRUE(cloud::save_seen(db.get(), "good", "a", "file"));
  struct Case { const char* setup; };
  const Case cases[] = {
      {"INSERT INTO record VALUES ('bad', X'6162', 'b', 'c', 'd');"
       "INSERT INTO seen VALUES ('bad', X'6162', 'file')"},  // a blob, not text
      {"INSERT INTO record VALUES (NULL, 'a', 'b', 'c', 'd');"
       "INSERT INTO seen VALUES (NULL, 'a', 'file')"},  // a null key
      {"DROP TABLE record; DROP TABLE seen"},  // nothing to read
  };
  for (const auto& c : cases) {
    ASSERT_EQ(raw("DELETE FROM record WHERE remote_id IS NOT 'good';"
                  "DELETE FROM seen WHERE remote_id IS NOT 'good'"),
              SQLITE_OK);
    ASSERT_EQ(raw(c.setup), SQLITE_OK) << c.setup;
    auto records = cloud::load_records(db.get());
    auto seen = cloud::load_seen(db.get());
    ASSERT_FALSE(records.has_value()) << c.setup;
    ASSERT_FALSE(seen.has_value()) << c.setup;
    EXPECT_FALSE(records.error().empty());
    EXPECT_FALSE(seen.error().empty());
  }
}

TEST_F(Store, UploadProgressRoundTrip) {
  auto none = cloud::load_part(db.get(), "k1");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(cloud::start_part(db.get(), "k1", "u1"));
  ASSERT_TRUE(cloud::start_part(db.get(), "k2", "u2"));
  ASSERT_TRUE(cloud::save_part(db.get(), "k1", "u1", 5'000'000'000));  // past 32 bits
  auto saved = cloud::load_part(db.get(), "k1");
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->upload_id, "u1");
  EXPECT_EQ((*saved)->offset, 5'000'000'000);

  // A restart replaces the upload id and goes back to the start.
  ASSERT_TRUE(cloud::start_part(db.get(), "k1", "u3"));
  auto restarted = cloud::load_part(db.get(), "k1");
  ASSERT_TRUE(restarted.has_value() && restarted->has_value());
  EXPECT_EQ((*restarted)->upload_id, "u3");
  EXPECT_EQ((*restarted)->offset, 0);

  ASSERT_TRUE(cloud::forget_part(db.get(), "k1"));
  EXPECT_FALSE(cloud::load_part(db.get(), "k1")->has_value());
  EXPECT_EQ((*cloud::load_part(db.get(), "k2"))->upload_id, "u2");
}

TEST(StoreTime, ModificationTimeInWholeMilliseconds) {
  TempHome home;
  const fs::path file = home.path() / "f";
  write_file(file, "x");
  struct Case { time_t seconds; long nanos; int64_t expected; };
  const Case cases[] = {
      {1'700'000'000, 999'999'999, 1'700'000'000'999},  // rounded down, never up
      {1'700'000'000, 1'000'000, 1'700'000'000'001},
      {0, 1'500'000, 1},
      {-1, 999'999'999, 0},  // before 1970
      {-86'400, 0, 0},
  };
  for (const auto& c : cases) {
    set_mtime(file, c.seconds, c.nanos);
    EXPECT_EQ(cloud::file_mtime(file), c.expected) << c.seconds << "." << c.nanos;
  }

  // A link is followed to the file it names.
  const fs::path link = home.path() / "link";
  fs::create_symlink(file, link);
  set_mtime(file, 1'600'000'000, 0);
  set_mtime(link, 1'500'000'000, 0, AT_SYMLINK_NOFOLLOW);
  EXPECT_EQ(cloud::file_mtime(link), 1'600'000'000'000);

  EXPECT_EQ(cloud::file_mtime(home.path() / "missing"), 0);
  fs::remove(file);
  EXPECT_EQ(cloud::file_mtime(link), 0);  // dangling link
}

TEST_F(Store, RememberSyncKeysTheCacheByTimeAndSize) {
  const fs::path file = home.path() / "a.txt";
  write_file(file, "abc");
  set_mtime(file, 1'700'000'000, 250'000'123);
  cloud::remember_sync("r1", file, identity(file), "sha-1");
  cloud::remember_sync("r1", file, identity(file), "sha-2");  // replaces
  auto entry = cloud::cached_sync("r1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->mtime_ns, 1'700'000'000'250'000'123);
  EXPECT_EQ(entry->size, 3u);
  EXPECT_EQ(entry->sha256, "sha-2");

  // Nothing is stored for a file that cannot be measured, lies before 1970, is a link, or was
  // written after its identity was taken (the hash may be of neither version).
  const fs::path link = home.path() / "link";
  fs::create_symlink(file, link);
  const platform::FileIdentity measured = identity(file);
  write_file(file, "abd");
  set_mtime(file, 1'700'000'000, 250'000'124);
  cloud::remember_sync("r2", file, measured, "sha-3");
  cloud::remember_sync("r3", home.path() / "missing", measured, "sha-3");
  cloud::remember_sync("r4", link, identity(link), "sha-3");
  set_mtime(file, -5, 0);
  cloud::remember_sync("r5", file, identity(file), "sha-3");
  // Nor for a file that changed in the clock tick it was looked at in (a same-size write in
  // that tick keeps its time), or whose look was not timed.
  set_mtime(file, 1'700'000'000, 0);
  platform::FileIdentity in_the_tick = identity(file);
  in_the_tick.looked_ns = in_the_tick.ctime_ns;
  cloud::remember_sync("r6", file, in_the_tick, "sha-3");
  platform::FileIdentity untimed = identity(file);
  untimed.looked_ns = 0;
  cloud::remember_sync("r7", file, untimed, "sha-3");
  for (const char* id : {"r2", "r3", "r4", "r5", "r6", "r7"})
    EXPECT_FALSE(cloud::cached_sync(id)) << id;
  cloud::remember_sync("r8", file, identity(file), "sha-3");
  EXPECT_TRUE(cloud::cached_sync("r8")) << "the same file, looked at a tick later";
  EXPECT_EQ(cloud::cached_sync("r1")->sha256, "sha-2");
}

// The sync cache between runs: what a save writes, a load after a restart (an empty in-memory
// cache) gives back; a forgotten id and an entry too young to keep do not come back.
TEST_F(Store, TheSyncCacheOutlivesARestart) {
  // Unsaved changes are kept here: the test shows what a load makes of them.
  const auto restart = [] { sync_cache::CACHE.update([](auto& cache) { cache.clear(); }); };
  const auto stored_ids = [&] { return query("SELECT group_concat(remote_id) FROM sync_cache"); };
  const fs::path old_file = home.path() / "old.txt";
  const fs::path young_file = home.path() / "young.txt";
  const fs::path gone_file = home.path() / "gone.txt";
  write_file(old_file, "old");
  write_file(young_file, "young");
  write_file(gone_file, "gone");
  set_mtime(old_file, 1'700'000'000, 123'456'789);
  set_mtime(gone_file, 1'700'000'000, 0);
  cloud::remember_sync("old", old_file, identity(old_file), "sha-old");
  cloud::remember_sync("young", young_file, identity(young_file), "sha-young");  // written now
  cloud::remember_sync("gone", gone_file, identity(gone_file), "sha-gone");
  const auto old_entry = cloud::cached_sync("old");
  ASSERT_TRUE(old_entry && cloud::cached_sync("young") && cloud::cached_sync("gone"));
  ASSERT_TRUE(cloud::save_sync_cache(db.get()));
  EXPECT_EQ(stored_ids(), "gone,old;");  // in memory, the young entry still serves

  // Forgotten: its row goes with the next save; until then a load does not bring it back.
  ASSERT_TRUE(cloud::forget_remote(db.get(), "gone"));
  restart();
  ASSERT_TRUE(cloud::load_sync_cache(db.get()));
  EXPECT_FALSE(cloud::cached_sync("gone"));
  EXPECT_FALSE(cloud::cached_sync("young"));
  auto loaded = cloud::cached_sync("old");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sha256, "sha-old");
  EXPECT_TRUE(loaded->vouches_for(identity(old_file)));
  EXPECT_EQ(loaded->mtime_ns, old_entry->mtime_ns);
  ASSERT_TRUE(cloud::save_sync_cache(db.get()));
  EXPECT_EQ(stored_ids(), "old;");

  // An entry become too young to keep takes the id's row away: the row was of another version.
  write_file(old_file, "new");
  cloud::remember_sync("old", old_file, identity(old_file), "sha-new");
  ASSERT_TRUE(cloud::save_sync_cache(db.get()));
  EXPECT_EQ(stored_ids(), "NULL;");
  EXPECT_EQ(cloud::cached_sync("old")->sha256, "sha-new");

  // With entries in memory a load reads nothing: memory is never older than the table.
  ASSERT_EQ(raw("INSERT INTO sync_cache VALUES ('planted', 1, 2, 3, 4, 'sha')"), SQLITE_OK);
  ASSERT_TRUE(cloud::load_sync_cache(db.get()));
  EXPECT_FALSE(cloud::cached_sync("planted"));
}

// A young entry is settled only while the id's entry in memory is still that one.
TEST_F(Store, AYoungEntryIsSettledOnlyWhileItIsCurrent) {
  const fs::path file = home.path() / "a.txt";
  write_file(file, "now");
  cloud::remember_sync("a", file, identity(file), "sha-1");
  std::vector<cloud::YoungEntry> young = cloud::take_young_sync();
  ASSERT_EQ(young.size(), 1u);
  EXPECT_EQ(young[0].local, file);
  EXPECT_TRUE(cloud::take_young_sync().empty()) << "taken whole";

  // Replaced in memory meanwhile: neither verdict on the old entry touches the new one.
  cloud::remember_sync("a", file, identity(file), "sha-2");
  for (const bool held : {true, false}) {
    cloud::settle_young_sync(young[0], held);
    EXPECT_EQ(cloud::cached_sync("a")->sha256, "sha-2") << held;
  }
  ASSERT_TRUE(cloud::save_sync_cache(db.get()));
  EXPECT_EQ(query("SELECT count(*) FROM sync_cache"), "0;");

  // Still current: held its hash, it is kept for the store; did not, it goes from memory.
  young = cloud::take_young_sync();
  ASSERT_EQ(young.size(), 1u);
  cloud::settle_young_sync(young[0], true);
  ASSERT_TRUE(cloud::save_sync_cache(db.get()));
  EXPECT_EQ(query("SELECT sha256 FROM sync_cache"), "sha-2;");
  cloud::settle_young_sync(young[0], false);
  EXPECT_FALSE(cloud::cached_sync("a"));

  // Given back while a newer young entry of its id came: the newer one stays.
  cloud::remember_sync("a", file, identity(file), "sha-3");
  cloud::return_young_sync(young);
  young = cloud::take_young_sync();
  ASSERT_EQ(young.size(), 1u);
  EXPECT_EQ(young[0].entry.sha256, "sha-3");
}

TEST_F(Store, RowsOfTheSyncCacheThatAreNoEntryArePassedOver) {
  ASSERT_EQ(raw("INSERT INTO sync_cache VALUES "
                "('good', 1, -1, 3, 4, 'sha'),"       // numbers kept as 64-bit patterns
                "('text number', 'x', 2, 3, 4, 'sha'),"
                "('no time', 1, 2, 3, 0, 'sha'),"
                "('no hash', 1, 2, 3, 4, ''),"
                "('blob hash', 1, 2, 3, 4, X'00'),"
                "(X'626c6f62', 1, 2, 3, 4, 'sha')"),
            SQLITE_OK);
  ASSERT_TRUE(cloud::load_sync_cache(db.get()));
  for (const char* id : {"text number", "no time", "no hash", "blob hash", "blob"})
    EXPECT_FALSE(cloud::cached_sync(id)) << id;
  const auto good = cloud::cached_sync("good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->device, 1u);
  EXPECT_EQ(good->inode, UINT64_MAX);
  EXPECT_EQ(good->size, 3u);
  EXPECT_EQ(good->mtime_ns, 4);

  // A table that cannot be read fails the load and leaves the cache as it was.
  sync_cache::CACHE.update([](auto& cache) { cache.clear(); });
  ASSERT_EQ(raw("DROP TABLE sync_cache"), SQLITE_OK);
  EXPECT_FALSE(cloud::load_sync_cache(db.get()));
  EXPECT_FALSE(cloud::cached_sync("good"));
}

TEST_F(Store, AFailedSaveOfTheSyncCacheKeepsItsChangesForTheNext) {
  const fs::path file = home.path() / "a.txt";
  write_file(file, "a");
  set_mtime(file, 1'700'000'000, 0);
  cloud::remember_sync("a", file, identity(file), "sha-1");
  ASSERT_EQ(raw("ALTER TABLE sync_cache RENAME TO away"), SQLITE_OK);
  EXPECT_FALSE(cloud::save_sync_cache(db.get()));
  cloud::remember_sync("b", file, identity(file), "sha-b");
  ASSERT_EQ(raw("ALTER TABLE away RENAME TO sync_cache"), SQLITE_OK);
  ASSERT_TRUE(cloud::save_sync_cache(db.get()));
  EXPECT_EQ(query("SELECT remote_id || '=' || sha256 FROM sync_cache ORDER BY remote_id"),
            "a=sha-1;b=sha-b;");

  // A newer change of an id wins over the one a failed save gives back.
  cloud::remember_sync("a", file, identity(file), "sha-2");
  ASSERT_EQ(raw("ALTER TABLE sync_cache RENAME TO away"), SQLITE_OK);
  EXPECT_FALSE(cloud::save_sync_cache(db.get()));
  cloud::remember_sync("a", file, identity(file), "sha-3");
  ASSERT_EQ(raw("ALTER TABLE away RENAME TO sync_cache"), SQLITE_OK);
  ASSERT_TRUE(cloud::save_sync_cache(db.get()));
  EXPECT_EQ(query("SELECT sha256 FROM sync_cache WHERE remote_id = 'a'"), "sha-3;");

  // Inside a transaction of the caller's, the rows are part of it.
  cloud::remember_sync("a", file, identity(file), "sha-4");
  {
    auto outer = cloud::Transaction::begin(db.get());
    ASSERT_TRUE(outer.has_value()) << outer.error();
    ASSERT_TRUE(cloud::save_sync_cache(db.get()));
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(query("SELECT sha256 FROM sync_cache WHERE remote_id = 'a'"), "sha-4;");
}

TEST(StoreRemoteId, LookupByRelativePath) {
  const std::unordered_map<std::string, std::string> path_ids = {{"Docs", "f1"}, {"Docs/a", "f2"}};
  EXPECT_EQ(cloud::remote_id_for(path_ids, "Docs/a"), "f2");
  EXPECT_EQ(cloud::remote_id_for(path_ids, "docs"), std::nullopt);  // case counts
  EXPECT_EQ(cloud::remote_id_for(path_ids, ""), std::nullopt);
}

TEST(StoreOpen, FailuresAreReportedAsText) {
  struct Case {
    const char* what;
    void (*setup)(const TempHome&);
  };
  const Case cases[] = {
      {"support folder blocked by a file",
       [](const TempHome& h) { write_file(h.path() / ".local" / "share", "not a folder"); }},
      {"database path is a folder",
       [](const TempHome& h) { fs::create_directories(h.support_dir() / "sync.db"); }},
      {"database file is not a database",
       [](const TempHome& h) { write_file(h.support_dir() / "sync.db", std::string(4096, 'x')); }},
  };
  for (const auto& c : cases) {
    TempHome home;
    c.setup(home);
    auto db = cloud::open_db();
    ASSERT_FALSE(db.has_value()) << c.what;
    EXPECT_FALSE(db.error().empty()) << c.what;
    EXPECT_FALSE(cloud::load_profile().has_value()) << c.what;
    EXPECT_FALSE(cloud::save_profile({"n", "e", "p"}).has_value()) << c.what;
  }
}

// The mode bits of every store file that exists, by name.
std::map<std::string, mode_t> store_file_modes(const fs::path& support) {
  std::map<std::string, mode_t> modes;
  for (const char* name : {"sync.db", "sync.db-journal", "sync.db-wal", "sync.db-shm"}) {
    struct stat st {};
    if (::lstat((support / name).c_str(), &st) == 0) modes[name] = st.st_mode & 07777;
  }
  return modes;
}

TEST(StoreOpen, TheFilesAreOwnerOnly) {
  TempHome home;
  const mode_t old_mask = ::umask(0);  // even a permissive mask leaves the files private
  auto first = cloud::open_db();
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(cloud::save_seen(first->get(), "r1", "a.txt", "file"));
  auto modes = store_file_modes(home.support_dir());
  EXPECT_TRUE(modes.contains("sync.db-wal")) << "the log exists while a connection is open";
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0600u) << name;

  // Files an older run left readable are narrowed at the next open.
  for (const auto& [name, mode] : modes)
    ASSERT_EQ(::chmod((home.support_dir() / name).c_str(), 0644), 0) << name;
  auto second = cloud::open_db();
  ASSERT_TRUE(second.has_value()) << second.error();
  for (const auto& [name, mode] : store_file_modes(home.support_dir()))
    EXPECT_EQ(mode, 0600u) << name;
}

namespace {

// Poisoning is permanent for the process, so it happens in a child of its own.
void use_poisoned_cache() {
  TempHome home;
  const fs::path file = home.path() / "a.txt";
  write_file(file, "a");
  cloud::remember_sync("r1", file, identity(file), "sha");
  try {
    sync_cache::CACHE.update([](auto&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  auto db = cloud::open_db();
  std::vector<const char*> wrong;
  cloud::remember_sync("r2", file, identity(file), "sha");
  if (cloud::cached_sync("r1") || cloud::cached_sync("r2")) wrong.push_back("lookup not skipped");
  if (!db || !cloud::save_seen(db->get(), "r1", "a.txt", "file") ||
      !cloud::forget_remote(db->get(), "r1")) {
    wrong.push_back("forget failed");
  } else if (!cloud::load_seen(db->get())->empty()) {
    wrong.push_back("seen row kept");
  }
  for (const char* w : wrong) std::fprintf(stderr, "%s\n", w);
  std::fprintf(stderr, wrong.empty() ? "cache skipped\n" : "wrong\n");
  std::exit(wrong.empty() ? 0 : 1);
}

}  // namespace

TEST(StoreDeathTest, PoisonedCacheIsSkipped) {
  EXPECT_EXIT(use_poisoned_cache(), testing::ExitedWithCode(0), "cache skipped");
}

TEST(StoreTransaction, CommitsAllOrRollsBackAll) {
  testing_support::TempHome home;
  auto db = cloud::open_db();
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    auto t = cloud::Transaction::begin(db->get());
    ASSERT_TRUE(t.has_value()) << t.error();
    ASSERT_TRUE(cloud::save_seen(db->get(), "a", "A", "file"));
    ASSERT_TRUE(cloud::save_seen(db->get(), "b", "B", "file"));
    ASSERT_TRUE(t->commit());
  }
  {
    auto t = cloud::Transaction::begin(db->get());
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(cloud::move_seen(db->get(), "a", "moved"));
  }  // no commit: the move is undone
  auto seen = cloud::load_seen(db->get());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->size(), 2u);
  EXPECT_EQ(seen->at("a").rel_path, "A");
}

// A transaction begun inside another is part of it: its commit lasts only with the outer one's,
// and its rollback undoes its own writes alone.
TEST(StoreTransaction, NestedOneIsPartOfTheOuter) {
  struct Case {
    const char* what;
    bool inner_commits;
    bool outer_commits;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"both commit", true, true, {"inner", "outer"}},
      {"inner rolled back", false, true, {"outer"}},
      {"outer rolled back", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempHome home;
    auto db = cloud::open_db();
    ASSERT_TRUE(db.has_value()) << db.error();
    {
      auto outer = cloud::Transaction::begin(db->get());
      ASSERT_TRUE(outer.has_value()) << outer.error();
      ASSERT_TRUE(cloud::save_seen(db->get(), "outer", "O", "file"));
      {
        auto inner = cloud::Transaction::begin(db->get());
        ASSERT_TRUE(inner.has_value()) << inner.error();
        ASSERT_TRUE(cloud::save_seen(db->get(), "inner", "I", "file"));
        if (c.inner_commits) {
          ASSERT_TRUE(inner->commit());
        }
      }
      if (c.outer_commits) {
        ASSERT_TRUE(outer->commit());
      }
    }
    auto seen = cloud::load_seen(db->get());
    ASSERT_TRUE(seen.has_value());
    std::vector<std::string> ids;
    for (const auto& [id, s] : *seen) ids.push_back(id);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, c.kept);
    EXPECT_NE(sqlite3_get_autocommit(db->get()), 0) << "a transaction was left open";
  }
}

// Each statement is prepared once per connection and kept; between uses none of them is left
// part way through its rows (which would hold a read open and keep the log from being folded
// back into the database).
TEST_F(Store, StatementsArePreparedOncePerConnectionAndLeftIdle) {
  const auto statements = [&] {
    std::set<sqlite3_stmt*> kept;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.get(), nullptr); s;
         s = sqlite3_next_stmt(db.get(), s)) {
      kept.insert(s);
      EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
    }
    return kept;
  };
  const auto round = [&](int n) {
    const std::string id = "id" + std::to_string(n);
    ASSERT_TRUE(cloud::save_record(db.get(), id, "a", "b", "c", "d"));
    ASSERT_TRUE(cloud::save_seen(db.get(), id, "a", "file"));
    ASSERT_TRUE(cloud::move_seen(db.get(), id, "b"));
    ASSERT_TRUE(cloud::load_records(db.get()).has_value());
    ASSERT_TRUE(cloud::load_seen(db.get()).has_value());
    ASSERT_TRUE(cloud::load_part(db.get(), id).has_value());
    ASSERT_TRUE(cloud::forget_remote(db.get(), "gone"));
  };
  round(1);
  const auto after_first = statements();
  EXPECT_GE(after_first.size(), 8u);  // one for each kind of statement the round ran
  for (int n = 2; n < 50; ++n) round(n);
  EXPECT_EQ(statements(), after_first);  // the very same statements, no new ones
  EXPECT_EQ(cloud::load_records(db.get())->size(), 49u);
}

// The states a record's base hash can hold are told apart by what they are, not by their look:
// a hash that merely begins like a state's text is an agreement.
TEST(StoreRecord, StatesAreToldApart) {
  const Record agreed = Record::agreed("a", "h");
  struct Case {
    const char* what;
    Record record;
    bool frozen;
    std::optional<std::string_view> sending;
    bool unsent;
  };
  const Case cases[] = {
      {"agreed", agreed, false, std::nullopt, false},
      {"frozen", Record::frozen("a", "r", "l"), true, std::nullopt, false},
      {"sending", agreed.sending("n"), false, "n", true},
      {"changed", agreed.changed("n"), false, std::nullopt, true},
      {"a hash that begins like a state", Record::agreed("a", "conflicts"), false, std::nullopt,
       false},
      {"sending nothing", agreed.sending(""), false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.record.is_frozen(), c.frozen);
    EXPECT_EQ(c.record.sending_sha(), c.sending);
    EXPECT_EQ(c.record.local_change_unsent(), c.unsent);
  }
  // The stored texts stay what earlier runs wrote.
  EXPECT_EQ(Record::frozen("a", "r", "l").base_sha, "conflict");
  EXPECT_EQ(agreed.sending("n").base_sha, "sending:n");
  EXPECT_EQ(agreed.changed("n").base_sha, "changed:n");
  EXPECT_EQ(cloud::hold_key("s"), "hold:s");
  EXPECT_TRUE(cloud::is_hold_key("hold:s"));
  EXPECT_FALSE(cloud::is_hold_key("hol"));
}
