#include "state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "state/folders.h"

namespace cloud {
namespace {

// Run on every open; each statement only creates a table that is missing.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS profile (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "email TEXT NOT NULL, name TEXT NOT NULL, plan TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS record (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
    "base_sha TEXT NOT NULL, remote_sha TEXT NOT NULL, local_sha TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS seen (remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL, "
    "kind TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS skipped (rel_path TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS upload_part (part_key TEXT PRIMARY KEY, "
    "upload_id TEXT NOT NULL, part_offset INTEGER NOT NULL);"
    // The sync cache between runs; unsigned numbers are kept as their 64-bit patterns.
    "CREATE TABLE IF NOT EXISTS sync_cache (remote_id TEXT PRIMARY KEY, "
    "device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, sha256 TEXT NOT NULL);";

constexpr std::string_view kReadProfile = "SELECT email, name, plan FROM profile WHERE id = 1";
constexpr std::string_view kStoreProfile =
    "INSERT INTO profile (id, email, name, plan) VALUES (1, ?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET email = excluded.email, name = excluded.name, "
    "plan = excluded.plan";

constexpr std::string_view kReadRecords =
    "SELECT remote_id, rel_path, base_sha, remote_sha, local_sha FROM record";
constexpr std::string_view kStoreRecord =
    "INSERT INTO record (remote_id, rel_path, base_sha, remote_sha, local_sha) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(remote_id) DO UPDATE SET rel_path = excluded.rel_path, "
    "base_sha = excluded.base_sha, remote_sha = excluded.remote_sha, "
    "local_sha = excluded.local_sha";
constexpr std::string_view kDeleteRecord = "DELETE FROM record WHERE remote_id = ?1";

constexpr std::string_view kReadSeen = "SELECT remote_id, rel_path FROM seen";
constexpr std::string_view kStoreSeen =
    "INSERT INTO seen (remote_id, rel_path, kind) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(remote_id) DO UPDATE SET rel_path = excluded.rel_path, kind = excluded.kind";
constexpr std::string_view kMoveSeen = "UPDATE seen SET rel_path = ?1 WHERE remote_id = ?2";
constexpr std::string_view kDeleteSeen = "DELETE FROM seen WHERE remote_id = ?1";

constexpr std::string_view kReadPart =
    "SELECT upload_id, part_offset FROM upload_part WHERE part_key = ?1";
constexpr std::string_view kStartPart =
    "INSERT INTO upload_part (part_key, upload_id, part_offset) VALUES (?1, ?2, 0) "
    "ON CONFLICT(part_key) DO UPDATE SET upload_id = excluded.upload_id, "
    "part_offset = excluded.part_offset";
constexpr std::string_view kStorePart =
    "INSERT INTO upload_part (part_key, upload_id, part_offset) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(part_key) DO UPDATE SET upload_id = excluded.upload_id, "
    "part_offset = excluded.part_offset";
constexpr std::string_view kForgetPart = "DELETE FROM upload_part WHERE part_key = ?1";

// The statements of one connection, each prepared once and kept until the connection closes
// (DbCloser). Keyed by the text of the SQL, which is always one of the constants above.
// `taken` marks a statement handed out and not yet given back (one bound but not yet stepped is
// not busy to the library, yet taken); only the connection's own thread touches it.
struct KeptStatement {
  sqlite3_stmt* stmt = nullptr;
  bool taken = false;
};

struct ConnectionStatements {
  std::unordered_map<std::string_view, KeptStatement> by_sql;
  ConnectionStatements() = default;
  ConnectionStatements(const ConnectionStatements&) = delete;
  ConnectionStatements& operator=(const ConnectionStatements&) = delete;
  ~ConnectionStatements() {
    for (auto& [sql, kept] : by_sql) sqlite3_finalize(kept.stmt);
  }
};

// Connection -> its statements. Entries go before their connection closes, so an address that
// a later connection reuses never finds the statements of an earlier one.
std::mutex statement_cache_mutex;
std::unordered_map<sqlite3*, ConnectionStatements>& statement_cache() {
  static auto& cache = *new std::unordered_map<sqlite3*, ConnectionStatements>();
  return cache;
}

// The connection's kept statement for `sql`, prepared at its first use; nothing when it fails
// to prepare (the library's text is then the connection's error message). The entry stays where
// it is until the connection closes.
KeptStatement* kept_statement(sqlite3* db, std::string_view sql) {
  std::lock_guard lock(statement_cache_mutex);
  auto& kept = statement_cache()[db].by_sql;
  if (auto it = kept.find(sql); it != kept.end()) return &it->second;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &raw, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return &kept.emplace(sql, KeptStatement{raw}).first->second;
}

// One use of a prepared statement on a connection. The connection's kept statement serves it
// unless that one is in use already (a statement run while another walks its rows); then a
// statement of its own, finalized when it goes. A kept statement is reset and its values
// cleared when the use ends, so it holds no read open between uses. Every failure is the
// library's text, taken at once because the next call on the connection replaces it.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    KeptStatement* kept = kept_statement(db, sql);
    if (kept == nullptr) return fail(sqlite3_errmsg(db));
    if (!kept->taken) {
      kept->taken = true;
      return Statement(db, kept->stmt, kept);
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return fail(sqlite3_errmsg(db));
    }
    return Statement(db, raw, nullptr);
  }

  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        kept_(std::exchange(other.kept_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (stmt_ == nullptr) return;
    if (kept_ == nullptr) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->taken = false;
  }

  // Texts are copied by the library, so the caller's string may go before the statement runs;
  // the length is passed so embedded NUL bytes survive.
  Result<void> bind(int index, const std::string& text) {
    return checked(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8));
  }
  Result<void> bind(int index, int64_t value) {
    return checked(sqlite3_bind_int64(stmt_, index, value));
  }

  // True with a row to read, false when the statement has finished.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
  }

  // The column of the current row, as the library holds it until the next step; anything
  // stored as another type is a mismatch.
  Result<std::string_view> text_view(int column) {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
      return fail(sqlite3_errstr(SQLITE_MISMATCH));
    }
    auto* bytes = sqlite3_column_text(stmt_, column);
    if (bytes == nullptr) return fail(sqlite3_errstr(SQLITE_NOMEM));
    auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
    return std::string_view(reinterpret_cast<const char*>(bytes), size);
  }
  template <size_t N>
  Result<std::array<std::string_view, N>> text_views() {
    std::array<std::string_view, N> out;
    for (size_t i = 0; i < N; ++i) {
      auto value = text_view(static_cast<int>(i));
      if (!value) return fail(value.error());
      out[i] = *value;
    }
    return out;
  }

  // The column of the current row, a copy of its own.
  Result<std::string> text(int column) {
    auto view = text_view(column);
    if (!view) return fail(view.error());
    return std::string(*view);
  }
  Result<int64_t> integer(int column) {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
      return fail(sqlite3_errstr(SQLITE_MISMATCH));
    }
    return sqlite3_column_int64(stmt_, column);
  }

  // The first N columns of the current row, all as texts of their own.
  template <size_t N>
  Result<std::array<std::string, N>> texts() {
    auto views = text_views<N>();
    if (!views) return fail(views.error());
    std::array<std::string, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = std::string((*views)[i]);
    return out;
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, KeptStatement* kept)
      : db_(db), stmt_(stmt), kept_(kept) {}

  static Result<void> checked(int rc) {
    if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  KeptStatement* kept_;  // nothing for a statement of its own
};

// Prepares `sql` and binds `values` to ?1, ?2, ... in order.
template <class... Values>
Result<Statement> prepare_bound(sqlite3* db, std::string_view sql, const Values&... values) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt;
  int index = 0;
  Result<void> bound;
  (void)(... && (bound = stmt->bind(++index, values)).has_value());
  if (!bound) return fail(bound.error());
  return stmt;
}

// Runs a statement that returns no rows worth reading.
template <class... Values>
Result<void> execute(sqlite3* db, std::string_view sql, const Values&... values) {
  auto stmt = prepare_bound(db, sql, values...);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

// Calls take_row(Statement&) -> Result<void> for every row; the first error ends the walk.
template <class F>
Result<void> for_each_row(Statement& stmt, F&& take_row) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    if (auto taken = take_row(stmt); !taken) return taken;
  }
}

// Runs a change of the sync cache. A poisoned cache skips it; a change that throws poisons the
// cache, which every later access then skips, so the failure stops here.
template <class F>
void change_cache(F&& change) {
  try {
    sync_cache::CACHE.update(std::forward<F>(change));
  } catch (...) {
  }
}

// ---- the sync cache between runs ----

constexpr std::string_view kReadCache =
    "SELECT remote_id, device, inode, size, mtime_ns, sha256 FROM sync_cache";
constexpr std::string_view kStoreCache =
    "INSERT INTO sync_cache (remote_id, device, inode, size, mtime_ns, sha256) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(remote_id) DO UPDATE SET device = excluded.device, inode = excluded.inode, "
    "size = excluded.size, mtime_ns = excluded.mtime_ns, sha256 = excluded.sha256";
constexpr std::string_view kDeleteCache = "DELETE FROM sync_cache WHERE remote_id = ?1";

// Changes of the sync cache not yet written to its table: remote id -> the entry to store, or
// nothing for a row to delete. Taken whole by each save.
using CacheChanges = std::unordered_map<std::string, std::optional<CacheEntry>>;
Guarded<CacheChanges>& cache_changes() {
  static auto& changes = *new Guarded<CacheChanges>();
  return changes;
}

// Notes the id's latest change. A failure poisons the notes: from then on nothing is saved, and
// the table keeps older rows, which at worst vouch for files that have changed since and so
// match nothing.
void note_cache_change(const std::string& remote_id, std::optional<CacheEntry> entry) {
  try {
    cache_changes().update([&](CacheChanges& changes) {
      changes.insert_or_assign(remote_id, std::move(entry));
    });
  } catch (...) {
  }
}

// Entries too young to keep, by remote id, until a pass looks at their files again.
using YoungEntries = std::unordered_map<std::string, YoungEntry>;
Guarded<YoungEntries>& young_entries() {
  static auto& young = *new Guarded<YoungEntries>();
  return young;
}

template <class F>
void change_young(F&& change) {
  try {
    young_entries().update(std::forward<F>(change));
  } catch (...) {
  }
}

int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool same_entry(const CacheEntry& a, const CacheEntry& b) {
  return a.mtime_ns == b.mtime_ns && a.size == b.size && a.sha256 == b.sha256 &&
         a.device == b.device && a.inode == b.inode;
}

// The unsigned numbers of an entry as the table keeps them, and back.
int64_t as_stored(uint64_t value) { return static_cast<int64_t>(value); }
uint64_t as_number(int64_t stored) { return static_cast<uint64_t>(stored); }

// The entry of the current row of kReadCache; nothing for a row that does not read as one.
std::optional<std::pair<std::string, CacheEntry>> cache_row(Statement& row) {
  auto id = row.text(0);
  auto device = row.integer(1);
  auto inode = row.integer(2);
  auto size = row.integer(3);
  auto mtime_ns = row.integer(4);
  auto sha = row.text(5);
  if (!id || !device || !inode || !size || !mtime_ns || !sha) return std::nullopt;
  if (*mtime_ns <= 0 || sha->empty()) return std::nullopt;
  return std::pair{std::move(*id), CacheEntry{*mtime_ns, as_number(*size), std::move(*sha),
                                              as_number(*device), as_number(*inode)}};
}

Result<sync_cache::CacheMap> read_cache_table(sqlite3* db) {
  auto stmt = Statement::prepare(db, kReadCache);
  if (!stmt) return fail(stmt.error());
  sync_cache::CacheMap rows;
  auto read = for_each_row(*stmt, [&](Statement& row) -> Result<void> {
    if (auto entry = cache_row(row)) rows.insert_or_assign(std::move(entry->first),
                                                           std::move(entry->second));
    return {};
  });
  if (!read) return fail(read.error());
  return rows;
}

// Writes the changes, in a transaction of their own unless the caller has one open.
Result<void> write_cache_changes(sqlite3* db, const CacheChanges& changes) {
  std::optional<Transaction> own;
  if (sqlite3_get_autocommit(db) != 0) {
    auto begun = Transaction::begin(db);
    if (!begun) return fail(begun.error());
    own.emplace(std::move(*begun));
  }
  for (const auto& [id, entry] : changes) {
    auto done = entry ? execute(db, kStoreCache, id, as_stored(entry->device),
                                as_stored(entry->inode), as_stored(entry->size), entry->mtime_ns,
                                entry->sha256)
                      : execute(db, kDeleteCache, id);
    if (!done) return done;
  }
  return own ? own->commit() : Result<void>{};
}

// sync.db and the files SQLite keeps beside it (the rollback journal, the write-ahead log and its
// index) hold the account's paths and hashes, so they are owner-only (0600). SQLite gives its
// side files the mode of the database file: a database made owner-only keeps them so, and the
// files of an older, readable database are narrowed at the next open.
constexpr std::array<std::string_view, 4> kStoreSuffixes{"", "-journal", "-wal", "-shm"};

// Makes the database file owner-only before SQLite first creates it (an empty file is an empty
// database). Never through a link; an existing file is left to make_owner_only.
void create_owner_only(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Narrows an existing regular file to 0600. A link, anything that is not a regular file, a
// missing file and any failure are left as they are: the open that follows reports what matters.
void make_owner_only(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

void DbCloser::operator()(sqlite3* db) const {
  {
    std::lock_guard lock(statement_cache_mutex);
    statement_cache().erase(db);  // finalizes the connection's statements
  }
  sqlite3_close_v2(db);
}

Result<Db> open_db() {
  auto dir = app_dir();
  if (!dir) return fail(dir.error());
  const auto file = (*dir / "sync.db").string();
  create_owner_only(file);
  for (std::string_view suffix : kStoreSuffixes) make_owner_only(file + std::string(suffix));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db(raw);  // closes the connection on every early return below
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  // A pass writes a row per file. With a write-ahead log and normal syncing a commit does not
  // wait for the disk each time; a power cut can lose only the last few agreements, which the
  // next pass makes again from the unchanged hashes.
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
               nullptr);
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(raw));
  }
  return db;
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  // Inside an open transaction (a pass step's batch) it is a savepoint of that one.
  const bool nested = sqlite3_get_autocommit(db) == 0;
  if (auto begun = execute(db, nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE"); !begun) {
    return fail(begun.error());
  }
  return Transaction(db, nested);
}

Transaction::~Transaction() {
  if (!db_) return;
  sqlite3_exec(db_, nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK", nullptr,
               nullptr, nullptr);
}

Result<void> Transaction::commit() {
  auto done = execute(db_, nested_ ? "RELEASE nested" : "COMMIT");
  if (done) db_ = nullptr;  // otherwise the destructor rolls back what is still open
  return done;
}

std::optional<Profile> load_profile() {
  auto db = open_db();
  if (!db) return std::nullopt;
  auto stmt = Statement::prepare(db->get(), kReadProfile);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto columns = stmt->texts<3>();
  if (!columns) return std::nullopt;
  auto& [email, name, plan] = *columns;
  return Profile{std::move(email), std::move(name), std::move(plan)};
}

Result<void> save_profile(const UserBody& user) {
  auto db = open_db();
  if (!db) return fail(db.error());
  return execute(db->get(), kStoreProfile, user.email, user.name, user.plan);
}

Result<void> read_records(sqlite3* db, const TakeRecord& take) {
  auto stmt = Statement::prepare(db, kReadRecords);
  if (!stmt) return fail(stmt.error());
  return for_each_row(*stmt, [&](Statement& row) -> Result<void> {
    auto columns = row.text_views<5>();
    if (!columns) return fail(columns.error());
    const auto& [id, rel_path, base_sha, remote_sha, local_sha] = *columns;
    take(RecordRow{id, rel_path, base_sha, remote_sha, local_sha});
    return {};
  });
}

Result<RecordMap> load_records(sqlite3* db) {
  RecordMap records;
  auto loaded = read_records(db, [&](const RecordRow& row) {
    records.insert_or_assign(std::string(row.id),
                             Record{std::string(row.rel_path), std::string(row.base_sha),
                                    std::string(row.remote_sha), std::string(row.local_sha)});
  });
  if (!loaded) return fail(loaded.error());
  return records;
}

Result<void> save_record(sqlite3* db, const std::string& remote_id, const std::string& rel_path,
                         const std::string& base_sha, const std::string& remote_sha,
                         const std::string& local_sha) {
  return execute(db, kStoreRecord, remote_id, rel_path, base_sha, remote_sha, local_sha);
}

Result<void> read_seen(sqlite3* db, const TakeSeen& take) {
  auto stmt = Statement::prepare(db, kReadSeen);
  if (!stmt) return fail(stmt.error());
  return for_each_row(*stmt, [&](Statement& row) -> Result<void> {
    auto columns = row.text_views<2>();
    if (!columns) return fail(columns.error());
    take((*columns)[0], (*columns)[1]);
    return {};
  });
}

Result<SeenMap> load_seen(sqlite3* db) {
  SeenMap seen;
  auto loaded = read_seen(db, [&](std::string_view id, std::string_view rel_path) {
    seen.insert_or_assign(std::string(id), Seen{std::string(rel_path)});
  });
  if (!loaded) return fail(loaded.error());
  return seen;
}

Result<void> save_seen(sqlite3* db, const std::string& remote_id, const std::string& rel_path,
                       const std::string& kind) {
  return execute(db, kStoreSeen, remote_id, rel_path, kind);
}

Result<void> move_seen(sqlite3* db, const std::string& remote_id, const std::string& rel_path) {
  return execute(db, kMoveSeen, rel_path, remote_id);
}

Result<void> forget_remote(sqlite3* db, const std::string& remote_id) {
  if (auto done = execute(db, kDeleteSeen, remote_id); !done) return done;
  if (auto done = execute(db, kDeleteRecord, remote_id); !done) return done;
  change_cache([&](auto& cache) { cache.erase(remote_id); });
  note_cache_change(remote_id, std::nullopt);
  change_young([&](YoungEntries& young) { young.erase(remote_id); });
  return {};
}

Result<std::optional<PartProgress>> load_part(sqlite3* db, const std::string& part_key) {
  auto stmt = prepare_bound(db, kReadPart, part_key);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<PartProgress>();
  auto upload_id = stmt->text(0);
  if (!upload_id) return fail(upload_id.error());
  auto offset = stmt->integer(1);
  if (!offset) return fail(offset.error());
  return PartProgress{std::move(*upload_id), *offset};
}

Result<void> start_part(sqlite3* db, const std::string& part_key, const std::string& upload_id) {
  return execute(db, kStartPart, part_key, upload_id);
}

Result<void> save_part(sqlite3* db, const std::string& part_key, const std::string& upload_id,
                       int64_t offset) {
  return execute(db, kStorePart, part_key, upload_id, offset);
}

Result<void> forget_part(sqlite3* db, const std::string& part_key) {
  return execute(db, kForgetPart, part_key);
}

int64_t file_mtime(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  const int64_t seconds = info.st_mtim.tv_sec;
  // Times before 1970, and times too far ahead to count in milliseconds, are unknown.
  if (seconds < 0 || seconds > std::numeric_limits<int64_t>::max() / 1000 - 1) return 0;
  return seconds * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

void remember_sync(const std::string& remote_id, const std::filesystem::path& local,
                   const platform::FileIdentity& before, const std::string& sha256) {
  if (!before.regular || before.mtime_ns <= 0 || !before.changed_before_look()) return;
  // Read before the second look: a write after that look is stamped no earlier than this.
  const int64_t now_ns = realtime_ns();
  const auto after = platform::identity_of(local);
  if (!after || *after != before) return;
  const CacheEntry entry{before.mtime_ns, before.size, sha256, before.device, before.inode};
  bool stored = false;
  change_cache([&](auto& cache) {
    cache.insert_or_assign(remote_id, entry);
    stored = true;
  });
  if (!stored) return;
  const bool settled = before.mtime_ns <= now_ns - kSettledAgeNs;
  note_cache_change(remote_id, settled ? std::optional(entry) : std::nullopt);
  change_young([&](YoungEntries& young) {
    if (settled) young.erase(remote_id);
    else young.insert_or_assign(remote_id, YoungEntry{remote_id, local, entry});
  });
}

bool settled_now(int64_t mtime_ns) { return mtime_ns <= realtime_ns() - kSettledAgeNs; }

std::vector<YoungEntry> take_young_sync() {
  YoungEntries taken;
  change_young([&](YoungEntries& young) { taken.swap(young); });
  std::vector<YoungEntry> out;
  out.reserve(taken.size());
  for (auto& [id, entry] : taken) out.push_back(std::move(entry));
  return out;
}

void return_young_sync(std::vector<YoungEntry> entries) {
  change_young([&](YoungEntries& young) {
    for (YoungEntry& entry : entries) young.try_emplace(entry.remote_id, std::move(entry));
  });
}

void settle_young_sync(const YoungEntry& young, bool held_its_hash) {
  bool current = false;
  change_cache([&](auto& cache) {
    auto it = cache.find(young.remote_id);
    current = it != cache.end() && same_entry(it->second, young.entry);
    if (current && !held_its_hash) cache.erase(it);
  });
  if (current && held_its_hash) note_cache_change(young.remote_id, young.entry);
}

std::optional<CacheEntry> cached_sync(const std::string& remote_id) {
  auto found = sync_cache::CACHE.read([&](const auto& cache) -> std::optional<CacheEntry> {
    auto it = cache.find(remote_id);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
  return found ? *found : std::nullopt;
}

bool cache_vouches(const std::string& remote_id, const platform::FileIdentity& now,
                   const NodeHash& sha256) {
  const auto vouches = sync_cache::CACHE.read([&](const auto& cache) {
    const auto it = cache.find(remote_id);
    return it != cache.end() && it->second.vouches_for(now) &&
           (!sha256 || sha256 == it->second.sha256);
  });
  return vouches.value_or(false);
}

Result<void> load_sync_cache(sqlite3* db) {
  const auto empty = sync_cache::CACHE.read([](const auto& cache) { return cache.empty(); });
  if (!empty || !*empty) return {};
  auto rows = read_cache_table(db);
  if (!rows) return fail(rows.error());
  // A change not yet saved is newer than the id's row.
  cache_changes().read([&](const CacheChanges& changes) {
    for (const auto& [id, change] : changes) rows->erase(id);
    return true;
  });
  change_cache([&](sync_cache::CacheMap& cache) {
    if (cache.empty()) {
      cache.swap(*rows);
      return;
    }
    for (auto& [id, entry] : *rows) cache.try_emplace(id, std::move(entry));
  });
  return {};
}

Result<void> save_sync_cache(sqlite3* db) {
  CacheChanges changes;
  try {
    cache_changes().update([&](CacheChanges& noted) { changes.swap(noted); });
  } catch (...) {
  }
  if (changes.empty()) return {};
  auto written = write_cache_changes(db, changes);
  if (!written) {
    try {
      cache_changes().update([&](CacheChanges& noted) {
        for (auto& [id, change] : changes) noted.try_emplace(id, std::move(change));
      });
    } catch (...) {
    }
  }
  return written;
}

void drop_unsaved_sync_cache() {
  try {
    cache_changes().update([](CacheChanges& noted) { noted.clear(); });
  } catch (...) {
  }
  change_young([](YoungEntries& young) { young.clear(); });
}

std::optional<std::string> remote_id_for(
    const std::unordered_map<std::string, std::string>& path_ids, const std::string& rel_path) {
  auto it = path_ids.find(rel_path);
  if (it == path_ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace cloud
