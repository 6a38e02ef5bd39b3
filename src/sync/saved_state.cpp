/*
 * Keeps the rows of a SQLite store and their copies in memory in step. The item table turns an id
 * into a number, and that number indexes the vectors of entries, so a lookup goes from id to
 * number to slot. A put compares with the entry, opens the step's transaction if a step is under
 * way, writes the row and then changes the entry; a failed statement therefore leaves the entry as
 * it was. Path moves use a transaction of their own and touch entries after its commit. Before
 * load() the entries are empty, so rows already stored count as new and are written again.
 */
#include "sync/saved_state.h"

#include <utility>

namespace cloud {
namespace {

// The empty text is kept as nothing.
NodeHash hash_of(std::string_view text) { return text.empty() ? NodeHash() : NodeHash(text); }
std::string text_of(const NodeHash& hash) { return hash.value_or(""); }
// An empty text matches only an absent hash, mirroring how hash_of stores it.
bool same_text(const NodeHash& kept, const std::string& text) {
  return text.empty() ? !kept : kept == text;
}

// `path` (at or under `from`) moved to lie under `to`.
std::string moved(const std::string& path, const std::string& from, const std::string& to) {
  // With from "Work" and to "Jobs", "Work/a.txt" keeps "/a.txt" and becomes "Jobs/a.txt"; "Work"
  // itself keeps nothing and becomes "Jobs". A path shorter than `from` would make substr throw.
  return to + path.substr(from.size());
}

}  // namespace

// The character after the prefix must be a slash: "Work/a.txt" is under "Work", "Workshop/a.txt"
// is not. `folder` comes without a trailing slash, and an empty one matches nothing.
bool at_or_under(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.starts_with(folder) &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

SavedState::SavedState(sqlite3* db, Items items)
    : db_(db), items_(items ? std::move(items) : std::make_shared<ItemTable>()) {}

SavedState& SavedState::operator=(SavedState&& other) noexcept {
  if (this == &other) return *this;
  batch_.reset();  // an open step of this one rolls back
  db_ = other.db_;
  items_ = std::move(other.items_);
  records_ = std::move(other.records_);
  seen_ = std::move(other.seen_);
  forgotten_ = std::move(other.forgotten_);
  record_count_ = other.record_count_;
  seen_count_ = other.seen_count_;
  batching_ = other.batching_;
  if (other.batch_) batch_.emplace(std::move(*other.batch_));
  // A moved-from optional still holds a value, so without this the other object would go on acting
  // as if it had an open batch.
  other.batch_.reset();
  return *this;
}

// Three equal texts fold into one hash; ("h1", "h1", "h2") keeps all three in `other`. A null
// `other` is what marks an agreement.
SavedState::Kept SavedState::kept(std::string rel_path, std::string_view base,
                                   std::string_view remote, std::string_view local) {
  Kept out{std::move(rel_path), {}, nullptr};
  if (base == remote && base == local)
    out.agreed = hash_of(base);
  else
    out.other = std::make_unique<std::array<std::string, 3>>(
        std::array<std::string, 3>{std::string(base), std::string(remote), std::string(local)});
  return out;
}

bool SavedState::Kept::same(const Record& r) const {
  if (rel_path != r.rel_path) return false;
  if (other) return (*other)[0] == r.base_sha && (*other)[1] == r.remote_sha && (*other)[2] == r.local_sha;
  // An agreement entry can equal only a record whose three hashes are one, so that is checked
  // before the single kept hash.
  return r.base_sha == r.remote_sha && r.base_sha == r.local_sha && same_text(agreed, r.base_sha);
}

std::optional<Record> SavedState::record(ItemNumber number) const {
  const Kept* found = kept_of(number);
  if (!found) return std::nullopt;
  if (found->other) {
    const auto& [base, remote, local] = *found->other;
    return Record{found->rel_path, base, remote, local};
  }
  return Record::agreed(found->rel_path, text_of(found->agreed));
}

// Only a frozen record is turned down: one in the middle of sending still counts, although its
// three hashes differ.
bool SavedState::agreed_at(ItemNumber number, std::string_view rel) const {
  const Kept* found = kept_of(number);
  return found && found->rel_path == rel && !found->is_frozen();
}

Result<void> SavedState::load() {
  std::vector<std::optional<Kept>> records;
  std::vector<std::optional<Seen>> seen;
  size_t record_count = 0, seen_count = 0;
  // Sized for the ids known so far; ids first met while reading get higher numbers, and slot()
  // grows the table for them.
  records.resize(items_->size());
  seen.resize(items_->size());
  auto read = read_seen(db_, [&](std::string_view id, std::string_view rel) {
    auto& entry = slot(seen, items_->intern(id));
    // Counted before the assignment fills the slot, so an id met twice counts once and the later
    // row wins.
    seen_count += !entry;
    entry = Seen{std::string(rel)};
  });
  if (!read) return fail(read.error());
  read = read_records(db_, [&](const RecordRow& row) {
    auto& entry = slot(records, items_->intern(row.id));
    record_count += !entry;
    entry = kept(std::string(row.rel_path), row.base_sha, row.remote_sha, row.local_sha);
  });
  if (!read) return fail(read.error());
  records_ = std::move(records);
  seen_ = std::move(seen);
  record_count_ = record_count;
  seen_count_ = seen_count;
  return {};
}

RecordMap SavedState::records() const {
  RecordMap out;
  out.reserve(record_count_);
  // The dereference holds because for_each_record passes only numbers whose slot is filled.
  for_each_record([&](ItemNumber n, const std::string&) { out.emplace(key_of(n), *record(n)); });
  return out;
}

SeenMap SavedState::seen() const {
  SeenMap out;
  out.reserve(seen_count_);
  for_each_seen([&](ItemNumber n, const Seen& entry) { out.emplace(key_of(n), entry); });
  return out;
}

void SavedState::set_record(ItemNumber number, const Record& record) {
  auto& entry = slot(records_, number);
  record_count_ += !entry;
  entry = kept(record);
}

void SavedState::set_seen(ItemNumber number, std::string rel) {
  auto& entry = slot(seen_, number);
  seen_count_ += !entry;
  entry = Seen{std::move(rel)};
}

Result<void> SavedState::open_batch() {
  // Outside a step no transaction is opened and each statement commits by itself; within one, the
  // first write opens it and later writes join.
  if (!batching_ || batch_) return {};
  auto begun = Transaction::begin(db_);
  if (!begun) return fail(begun.error());
  batch_.emplace(std::move(*begun));
  return {};
}

Result<void> SavedState::settle() {
  if (!batch_) return {};
  // Taken out of batch_ first, so no batch remains whether or not the commit succeeds. batching_
  // stays set, and the next write of the step opens a new transaction.
  Transaction open = std::move(*batch_);
  batch_.reset();
  // A failed statement may have ended the transaction already (the library rolls back on some
  // errors); its writes are then gone, and the next pass makes those agreements again.
  if (sqlite3_get_autocommit(db_) != 0) return {};
  return open.commit();
}

Result<void> SavedState::end_step() {
  // Cleared even if the commit then fails, so later writes no longer gather.
  batching_ = false;
  return settle();
}

Result<void> SavedState::put_record(const std::string& key, const Record& record) {
  // Returns before open_batch(), so an unchanged record does not even begin a transaction.
  if (const Kept* now = kept_of(items_->find(key)); now && now->same(record)) return {};
  if (auto opened = open_batch(); !opened) return opened;
  auto saved = save_record(db_, key, record.rel_path, record.base_sha, record.remote_sha,
                           record.local_sha);
  if (!saved) return saved;
  set_record(items_->intern(key), record);
  return {};
}

Result<void> SavedState::note(const std::string& key, const Record& record) {
  if (auto saved = put_record(key, record); !saved) return saved;
  // Needed even when put_record wrote nothing: the same record may have been put earlier in this
  // step and still be uncommitted.
  return settle();
}

Result<void> SavedState::put_seen(ItemNumber number, const std::string& rel,
                                  const std::string& kind) {
  // Only the path is compared; `kind` goes to the row and is not kept in memory, so a change of
  // kind alone writes nothing.
  if (const Seen* now = seen_of(number); now && now->rel_path == rel) return {};
  if (auto opened = open_batch(); !opened) return opened;
  if (auto saved = save_seen(db_, key_of(number), rel, kind); !saved) return saved;
  set_seen(number, rel);
  return {};
}

Result<void> SavedState::forget(const std::string& id) {
  if (auto opened = open_batch(); !opened) return opened;
  if (auto forgotten = forget_remote(db_, id); !forgotten) return forgotten;
  // Interned rather than looked up, so that an id without any entry also gets a number to carry
  // the forgotten mark.
  const ItemNumber number = items_->intern(id);
  if (number < records_.size() && records_[number]) {
    records_[number].reset();
    --record_count_;
  }
  slot(forgotten_, number) = 1;
  return {};
}

Result<void> SavedState::move_file(const std::string& id, const std::string& target) {
  const std::optional<Record> record = this->record(id);
  auto transaction = Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());
  if (record) {
    auto saved = save_record(db_, id, target, record->base_sha, record->remote_sha,
                             record->local_sha);
    // Leaving early drops the uncommitted transaction, and the entries have not been touched yet.
    if (!saved) return saved;
  }
  if (auto saved = move_seen(db_, id, target); !saved) return saved;
  if (auto committed = transaction->commit(); !committed) return committed;
  const ItemNumber number = items_->find(id);
  if (number < seen_.size() && seen_[number]) seen_[number]->rel_path = target;
  if (number < records_.size() && records_[number]) records_[number]->rel_path = target;
  return {};
}

Result<void> SavedState::move_paths(const std::string& from, const std::string& to) {
  // New paths are gathered first, since the loops may not write through this object; if none
  // match, no transaction is begun.
  std::vector<std::pair<ItemNumber, std::string>> seen_moves, record_moves;
  for_each_seen([&](ItemNumber n, const Seen& seen) {
    if (at_or_under(seen.rel_path, from)) seen_moves.emplace_back(n, moved(seen.rel_path, from, to));
  });
  for_each_record([&](ItemNumber n, const std::string& rel) {
    if (at_or_under(rel, from)) record_moves.emplace_back(n, moved(rel, from, to));
  });
  if (seen_moves.empty() && record_moves.empty()) return {};

  auto transaction = Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());
  for (const auto& [n, path] : seen_moves) {
    if (auto saved = move_seen(db_, key_of(n), path); !saved) return saved;
  }
  for (const auto& [n, path] : record_moves) {
    // The number came from a filled slot and no entry has changed since, so the record exists.
    const Record r = *record(n);
    if (auto saved = save_record(db_, key_of(n), path, r.base_sha, r.remote_sha, r.local_sha);
        !saved) {
      return saved;
    }
  }
  if (auto committed = transaction->commit(); !committed) return committed;

  // Only paths change, in slots known to be filled, so both counts stay right.
  for (auto& [n, path] : seen_moves) seen_[n]->rel_path = std::move(path);
  for (auto& [n, path] : record_moves) records_[n]->rel_path = std::move(path);
  return {};
}

// The set is a snapshot from the first call: a record put later is found only after added(), and a
// path whose record has since moved away is still reported.
bool RecordedPaths::contains(std::string_view path) {
  if (!paths_) {
    paths_.emplace();
    paths_->reserve(saved_.record_count());
    saved_.for_each_record([&](ItemNumber, const std::string& rel) { paths_->insert(rel); });
  }
  return paths_->contains(std::string(path));
}

}  // namespace cloud
