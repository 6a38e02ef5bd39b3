// The local store: sync.db in the support folder, and the in-memory sync cache.
//
// The store remembers between runs the signed-in user's profile, for every synced remote file
// the last agreed relative path and content hashes (record), every item of the last account
// tree (seen), and the progress of resumable uploads (upload_part). The table skipped is
// created and not used. Beside them the table sync_cache keeps the sync cache for the next start
// (see load_sync_cache).
//
// Connections are opened per operation and used only by the thread that opened them (no
// SQLite mutex); SQLite's file locking with a 5000 ms busy timeout orders them. Every write is
// an upsert on the table's primary key, besides four deletions and one path update. Values are
// always bound, never spliced into SQL. Errors are the database library's own texts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "platform/files.h"
#include "state/records.h"

namespace cloud {

// Finalizes the statements kept for the connection, then closes it.
struct DbCloser {
  void operator()(sqlite3* db) const;
};
// One open connection; closed when it goes. Each statement is prepared once per connection, at
// its first use, and kept until the connection closes.
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Opens (creating when missing) sync.db in the support folder, read-write, with extended result
// codes and a 5000 ms busy timeout, and creates any missing table. The database file and the
// journal files beside it are owner-only (0600), also when an older run left them readable.
// Errors: the support folder lookup's text, or the library's text of the open or of the schema.
Result<Db> open_db();

// Writes that belong together (a move's rewrite of saved paths, the seen rows of a pass) run in
// one transaction: all or nothing, and one disk sync instead of one per row. Rolled back when it
// goes without commit(). Begun while another transaction is open on the connection, it is a
// savepoint inside that one: its commit makes its writes part of the outer transaction, which
// alone makes them lasting.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  Transaction(sqlite3* db, bool nested) : db_(db), nested_(nested) {}
  sqlite3* db_;
  bool nested_;
};

// The signed-in user as the service last sent them. Outlives sign-out.
struct Profile {
  std::string email;
  std::string name;
  std::string plan;
};

// The stored profile; nothing on any failure (no folder, no database, no row).
std::optional<Profile> load_profile();
// Stores the profile (one row, id 1), on a connection of its own.
Result<void> save_profile(const UserBody& user);

// The key prefix of the record of a kept conflict copy: "hold:" and the copy's content hash.
inline constexpr char kHoldPrefix[] = "hold:";

// True for the key of a kept conflict copy's record; the key of a copy holding `sha`.
inline bool is_hold_key(std::string_view key) { return key.starts_with(kHoldPrefix); }
inline std::string hold_key(std::string_view sha) { return kHoldPrefix + std::string(sha); }

// A synced remote file: where it was last agreed and the hashes agreed on. base_sha holds the
// agreed hash, or one of the record's states: "conflict" (frozen: both versions kept, the record
// waits until the two contents agree again), "sending:" and the hash of a replacement under way,
// or "changed:" and the local hash of a change seen while the remote side changed too. Rows keyed
// "hold:" + a SHA-256 stand for kept conflict copies. The states are read and made only through
// the functions below.
struct Record {
  std::string rel_path;
  std::string base_sha;
  std::string remote_sha;
  std::string local_sha;

  // Both sides hold `sha` at `rel`.
  static Record agreed(const std::string& rel, const std::string& sha) {
    return {rel, sha, sha, sha};
  }
  // Both versions kept: the record is frozen until they agree again.
  static Record frozen(const std::string& rel, const std::string& remote_sha,
                       const std::string& local_sha) {
    return {rel, std::string(kConflict), remote_sha, local_sha};
  }
  // This record noting that a replacement holding `sha` is being sent.
  Record sending(const std::string& sha) const { return noted(kSending, sha); }
  // This record noting a local change to `sha` while the remote side changed too.
  Record changed(const std::string& sha) const { return noted(kChanged, sha); }

  bool is_frozen() const { return base_sha == kConflict; }
  // The base_sha of a frozen record.
  static constexpr std::string_view frozen_text() { return kConflict; }
  // The hash of the replacement being sent, when the record notes one.
  std::optional<std::string_view> sending_sha() const {
    if (!std::string_view(base_sha).starts_with(kSending)) return std::nullopt;
    return std::string_view(base_sha).substr(kSending.size());
  }
  // A local change was seen and never agreed on (a replacement started and never confirmed, or
  // a conflict whose versions were not both kept yet).
  bool local_change_unsent() const {
    return std::string_view(base_sha).starts_with(kSending) ||
           std::string_view(base_sha).starts_with(kChanged);
  }

 private:
  static constexpr std::string_view kConflict = "conflict";
  static constexpr std::string_view kSending = "sending:";
  static constexpr std::string_view kChanged = "changed:";

  Record noted(std::string_view state, const std::string& sha) const {
    Record out = *this;
    out.base_sha = std::string(state) + sha;
    return out;
  }
};

// An item of the last account tree.
struct Seen {
  std::string rel_path;
};

using RecordMap = std::unordered_map<std::string, Record>;
using SeenMap = std::unordered_map<std::string, Seen>;

// A record row as the library holds it: its texts last only until the call that gets it returns.
struct RecordRow {
  std::string_view id, rel_path, base_sha, remote_sha, local_sha;
};
// Calls take(row) for every record row, take(id, rel_path) for every seen row, each text lasting
// only for the call; the first error stops the reading and is the answer.
using TakeRecord = std::function<void(const RecordRow& row)>;
using TakeSeen = std::function<void(std::string_view id, std::string_view rel_path)>;
Result<void> read_records(sqlite3* db, const TakeRecord& take);
Result<void> read_seen(sqlite3* db, const TakeSeen& take);

// Loads every row; the first error fails the whole load.
Result<RecordMap> load_records(sqlite3* db);
Result<void> save_record(sqlite3* db, const std::string& remote_id, const std::string& rel_path,
                         const std::string& base_sha, const std::string& remote_sha,
                         const std::string& local_sha);
Result<SeenMap> load_seen(sqlite3* db);
Result<void> save_seen(sqlite3* db, const std::string& remote_id, const std::string& rel_path,
                       const std::string& kind);
// Sets the relative path of an existing seen row (after a move).
Result<void> move_seen(sqlite3* db, const std::string& remote_id, const std::string& rel_path);

// Deletes the id's seen row, then its record row (stopping at the first error), and only when
// both succeeded drops the id from the sync cache (and notes its stored entry to go).
Result<void> forget_remote(sqlite3* db, const std::string& remote_id);

// Progress of one resumable upload.
struct PartProgress {
  std::string upload_id;
  int64_t offset = 0;
};

Result<std::optional<PartProgress>> load_part(sqlite3* db, const std::string& part_key);
// Starts (or restarts) an upload at offset 0.
Result<void> start_part(sqlite3* db, const std::string& part_key, const std::string& upload_id);
Result<void> save_part(sqlite3* db, const std::string& part_key, const std::string& upload_id,
                       int64_t offset);
Result<void> forget_part(sqlite3* db, const std::string& part_key);

// Modification time of the entry at `path` (symbolic links followed) in milliseconds since
// 1970, rounded down; 0 when it cannot be read or lies before 1970.
int64_t file_mtime(const std::filesystem::path& path);

// One entry of the sync cache: the local file (device and inode), its modification time
// (nanoseconds since 1970), size and content hash after its last agreement.
struct CacheEntry {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  std::string sha256;
  uint64_t device = 0;
  uint64_t inode = 0;

  // True when `now` is the very file the entry was taken of, unchanged since by its time and
  // size. Another file moved into its place counts as changed even with the same time and size:
  // on a clock that moves in ticks, files written within one tick share one time.
  bool vouches_for(const platform::FileIdentity& now) const {
    return device == now.device && inode == now.inode && mtime_ns == now.mtime_ns &&
           size == now.size;
  }
};

namespace sync_cache {
// Remote id -> last verified local state. Empty at every start until load_sync_cache fills it
// from the store. Each access holds the lock for one insert, removal or lookup (or one load).
using CacheMap = std::unordered_map<std::string, CacheEntry>;
inline Guarded<CacheMap>& CACHE = *new Guarded<CacheMap>();
}  // namespace sync_cache

// Stores (before's file, time and size, sha) under the remote id, replacing an earlier entry.
// `before` is the identity of `local` measured before its content was hashed; the entry is stored
// only when `local` still has exactly that identity afterwards (nobody wrote it while it was
// read), is a regular file (a link is not followed), was modified after 1970, and had last
// changed before that look (FileIdentity::changed_before_look): a file changed in the clock tick
// it was hashed in can be written again, same size, without its time changing, so no entry of
// it is trusted. Otherwise, and when the cache is poisoned, nothing changes.
// The entry is also noted for the store (save_sync_cache) when its modification time lies at
// least kSettledAgeNs before the moment `local` is looked at again: a file written within the
// clock tick of its time keeps that time, so an entry of a file that young could vouch for a
// later write it never saw. Such an entry (a download's, say) is noted as young instead, for a
// later look (take_young_sync), and the id's stored entry, if any, is noted to go.
void remember_sync(const std::string& remote_id, const std::filesystem::path& local,
                   const platform::FileIdentity& before, const std::string& sha256);
// Longer than a clock tick, and than the step of a file system that keeps times in whole (or
// two) seconds.
inline constexpr int64_t kSettledAgeNs = 2'000'000'000;
// True when a file of this modification time has settled: the clock has passed its time by
// kSettledAgeNs, so any later write stamps it with another time.
bool settled_now(int64_t mtime_ns);

// An entry too young to keep when it was stored, with its file's path.
struct YoungEntry {
  std::string remote_id;
  std::filesystem::path local;
  CacheEntry entry;
};
// Takes the young entries noted so far (the latest of each id).
std::vector<YoungEntry> take_young_sync();
// Notes entries again that are still too young, unless a newer change of their id came.
void return_young_sync(std::vector<YoungEntry> young);
// The young entry's file, once settled, was hashed again with the entry's identity before and
// after: `held_its_hash` tells whether the content was the entry's. When the id's entry in
// memory is still this one, it is then noted for the store, or else it goes (it vouched for a
// write it never saw).
void settle_young_sync(const YoungEntry& young, bool held_its_hash);

// The cache entry of a remote id; nothing when there is none or the cache is poisoned.
std::optional<CacheEntry> cached_sync(const std::string& remote_id);
// True when the id's cache entry vouches for `now` (CacheEntry::vouches_for) and, unless
// `sha256` holds nothing, holds that hash: the same as asking cached_sync, without a copy.
bool cache_vouches(const std::string& remote_id, const platform::FileIdentity& now,
                   const NodeHash& sha256 = std::nullopt);

// The sync cache between runs. The table sync_cache of sync.db (remote id -> device, inode,
// size, modification time in ns, hash) holds the entries of past runs, so that a first pass
// after a start does not hash unchanged files again. It is only ever a shortcut: a row that
// cannot be read as an entry is passed over, and an entry missing means hashing the file.
//
// Fills the in-memory cache from the table when the cache is empty, as after a start: a pass
// calls it before it looks at files; with entries in memory it reads nothing. Ids with a change
// not yet saved keep that change. Errors: the library's text, the cache left as it was.
Result<void> load_sync_cache(sqlite3* db);
// Writes the changes noted since the last save (entries stored and ids forgotten; the last
// change of an id wins) in one transaction, inside the caller's when one is open. A pass calls
// it when it ends, failed or not. Errors: the library's text; the changes then stay noted for
// the next save, unless a newer change of their id came meanwhile.
Result<void> save_sync_cache(sqlite3* db);

// Drops the changes not yet saved and the young entries, as the end of the process drops them:
// for tests that play a restart, or start afresh in a process where other tests have run.
void drop_unsaved_sync_cache();

// A copy of the remote id stored under a relative path, or nothing.
std::optional<std::string> remote_id_for(
    const std::unordered_map<std::string, std::string>& path_ids, const std::string& rel_path);

}  // namespace cloud
