#include "sync/saved_state.h"

#include <utility>

namespace cloud {
namespace {

bool same(const Record& a, const Record& b) {
  return a.rel_path == b.rel_path && a.base_sha == b.base_sha && a.remote_sha == b.remote_sha &&
         a.local_sha == b.local_sha;
}

// `path` (at or under `from`) moved to lie under `to`.
std::string moved(const std::string& path, const std::string& from, const std::string& to) {
  return to + path.substr(from.size());
}

}  // namespace

bool at_or_under(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.starts_with(folder) &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

SavedState& SavedState::operator=(SavedState&& other) noexcept {
  if (this == &other) return *this;
  batch_.reset();  // an open step of this one rolls back
  db_ = other.db_;
  records_ = std::move(other.records_);
  seen_ = std::move(other.seen_);
  forgotten_ = std::move(other.forgotten_);
  batching_ = other.batching_;
  if (other.batch_) batch_.emplace(std::move(*other.batch_));
  other.batch_.reset();
  return *this;
}

Result<void> SavedState::load() {
  auto seen = load_seen(db_);
  if (!seen) return fail(seen.error());
  auto records = load_records(db_);
  if (!records) return fail(records.error());
  seen_ = std::move(*seen);
  records_ = std::move(*records);
  return {};
}

const Record* SavedState::record(const std::string& key) const {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

const Seen* SavedState::seen_of(const std::string& id) const {
  auto it = seen_.find(id);
  return it == seen_.end() ? nullptr : &it->second;
}

Result<void> SavedState::open_batch() {
  if (!batching_ || batch_) return {};
  auto begun = Transaction::begin(db_);
  if (!begun) return fail(begun.error());
  batch_.emplace(std::move(*begun));
  return {};
}

Result<void> SavedState::settle() {
  if (!batch_) return {};
  Transaction open = std::move(*batch_);
  batch_.reset();
  // A failed statement may have ended the transaction already (the library rolls back on some
  // errors); its writes are then gone, and the next pass makes those agreements again.
  if (sqlite3_get_autocommit(db_) != 0) return {};
  return open.commit();
}

Result<void> SavedState::end_step() {
  batching_ = false;
  return settle();
}

Result<void> SavedState::put_record(const std::string& key, const Record& record) {
  if (const Record* now = this->record(key); now && same(*now, record)) return {};
  if (auto opened = open_batch(); !opened) return opened;
  auto saved = save_record(db_, key, record.rel_path, record.base_sha, record.remote_sha,
                           record.local_sha);
  if (!saved) return saved;
  records_.insert_or_assign(key, record);
  return {};
}

Result<void> SavedState::note(const std::string& key, const Record& record) {
  if (auto saved = put_record(key, record); !saved) return saved;
  return settle();
}

Result<void> SavedState::put_seen(const std::string& id, const std::string& rel,
                                  const std::string& kind) {
  if (const Seen* now = seen_of(id); now && now->rel_path == rel) return {};
  if (auto opened = open_batch(); !opened) return opened;
  if (auto saved = save_seen(db_, id, rel, kind); !saved) return saved;
  seen_.insert_or_assign(id, Seen{rel});
  return {};
}

Result<void> SavedState::forget(const std::string& id) {
  if (auto opened = open_batch(); !opened) return opened;
  if (auto forgotten = forget_remote(db_, id); !forgotten) return forgotten;
  records_.erase(id);
  forgotten_.insert(id);
  return {};
}

Result<void> SavedState::move_file(const std::string& id, const std::string& target) {
  const Record* record = this->record(id);
  auto transaction = Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());
  if (record) {
    auto saved = save_record(db_, id, target, record->base_sha, record->remote_sha,
                             record->local_sha);
    if (!saved) return saved;
  }
  if (auto saved = move_seen(db_, id, target); !saved) return saved;
  if (auto committed = transaction->commit(); !committed) return committed;
  if (auto seen = seen_.find(id); seen != seen_.end()) seen->second.rel_path = target;
  if (auto found = records_.find(id); found != records_.end()) found->second.rel_path = target;
  return {};
}

Result<void> SavedState::move_paths(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, std::string>> seen_moves, record_moves;
  for (const auto& [id, seen] : seen_) {
    if (at_or_under(seen.rel_path, from)) {
      seen_moves.emplace_back(id, moved(seen.rel_path, from, to));
    }
  }
  for (const auto& [id, record] : records_) {
    if (at_or_under(record.rel_path, from)) {
      record_moves.emplace_back(id, moved(record.rel_path, from, to));
    }
  }
  if (seen_moves.empty() && record_moves.empty()) return {};

  auto transaction = Transaction::begin(db_);
  if (!transaction) return fail(transaction.error());
  for (const auto& [id, path] : seen_moves) {
    if (auto saved = move_seen(db_, id, path); !saved) return saved;
  }
  for (const auto& [id, path] : record_moves) {
    const Record& r = records_.at(id);
    if (auto saved = save_record(db_, id, path, r.base_sha, r.remote_sha, r.local_sha); !saved) {
      return saved;
    }
  }
  if (auto committed = transaction->commit(); !committed) return committed;

  for (const auto& [id, path] : seen_moves) seen_[id].rel_path = path;
  for (const auto& [id, path] : record_moves) records_[id].rel_path = path;
  return {};
}

}  // namespace cloud
