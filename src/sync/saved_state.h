// The saved state of a pass: the store's record and seen rows and the pass's copy of them in
// memory. Every write goes through one function here that writes the row and then its entry, so
// the two never part: no step writes one without the other, and a row that would not change is
// not written at all (an idle pass writes nothing).
//
// Writes may be gathered per pass step (begin_step .. end_step) into one transaction, begun at
// the step's first write. A crash loses at most the agreements of the step under way, which the
// next pass makes again from the unchanged hashes; what must outlast a request that follows it
// (a note of a local change about to be sent) goes through note(), which commits at once.
// Runs on the pass's thread only.
#pragma once

#include <sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "state/store.h"
#include "sync/item_table.h"

namespace cloud {

class SavedState {
 public:
  // Over the pass's item table (a table of its own when none is given).
  explicit SavedState(sqlite3* db = nullptr, Items items = nullptr);
  SavedState(SavedState&&) = default;
  SavedState& operator=(SavedState&& other) noexcept;
  ~SavedState() = default;  // an open step's writes roll back with its transaction

  sqlite3* db() const { return db_; }
  const Items& items() const { return items_; }

  // Reads every record and seen row; on an error nothing changes.
  Result<void> load();

  // Copies of every record and seen row in memory, keyed by id: for tests and rare looks.
  RecordMap records() const;
  // The items of the last tree, as saved (moves rewrite them). A forgotten id keeps its entry
  // for the rest of the pass, as the last tree listed it, but gets no seen row again.
  SeenMap seen() const;
  // Calls f(number, rel_path) for every record, f(number, seen) for every seen entry, in
  // number order. The callee may not write through this object.
  template <class F>
  void for_each_record(F&& f) const {
    for (ItemNumber n = 0; n < records_.size(); ++n)
      if (records_[n]) f(n, records_[n]->rel_path);
  }
  template <class F>
  void for_each_seen(F&& f) const {
    for (ItemNumber n = 0; n < seen_.size(); ++n)
      if (seen_[n]) f(n, *seen_[n]);
  }
  size_t record_count() const { return record_count_; }
  size_t seen_count() const { return seen_count_; }
  const std::string& key_of(ItemNumber number) const { return items_->id(number); }

  // The record under `key`, made from what memory keeps of it, or nothing.
  std::optional<Record> record(std::string_view key) const { return record(items_->find(key)); }
  std::optional<Record> record(ItemNumber number) const;
  // True when `key` has a record at `rel` that is not frozen (the first thing the fast path of
  // an unchanged file asks), without making the record.
  bool agreed_at(std::string_view key, std::string_view rel) const {
    return agreed_at(items_->find(key), rel);
  }
  bool agreed_at(ItemNumber number, std::string_view rel) const;
  const Seen* seen_of(std::string_view id) const { return seen_of(items_->find(id)); }
  const Seen* seen_of(ItemNumber number) const {
    return number < seen_.size() && seen_[number] ? &*seen_[number] : nullptr;
  }
  bool forgotten(std::string_view id) const { return forgotten(items_->find(id)); }
  bool forgotten(ItemNumber number) const {
    return number < forgotten_.size() && forgotten_[number];
  }

  // Saves the record under `key` (a remote id, or a kept copy's hold key): the row, then the
  // entry. Nothing at all when the entry holds exactly this record already.
  Result<void> put_record(const std::string& key, const Record& record);
  // As put_record, and everything written so far lasts before it returns: for a note that a
  // request about to go out relies on.
  Result<void> note(const std::string& key, const Record& record);
  // Saves the seen row of a tree item; nothing when its entry holds this path already.
  Result<void> put_seen(const std::string& id, const std::string& rel, const std::string& kind) {
    return put_seen(items_->intern(id), rel, kind);
  }
  Result<void> put_seen(ItemNumber number, const std::string& rel, const std::string& kind);
  // Deletes the id's seen and record rows (and its sync cache entry), then its record entry.
  Result<void> forget(const std::string& id);
  // Moves a file's record and seen row to `target`, in one transaction, then the entries.
  Result<void> move_file(const std::string& id, const std::string& target);
  // Rewrites the saved paths at or under `from` to lie under `to`, in one transaction: on an
  // error neither the rows nor the entries change.
  Result<void> move_paths(const std::string& from, const std::string& to);

  // Gathers the writes up to end_step into one transaction. end_step commits it; settle commits
  // what is open so far and releases the store to other connections (an upload's progress rows)
  // until the next write.
  void begin_step() { batching_ = true; }
  Result<void> settle();
  Result<void> end_step();

 private:
  Result<void> open_batch();
  // The slot of `number` in `table`, made when missing.
  template <class T>
  static T& slot(std::vector<T>& table, ItemNumber number) {
    if (table.size() <= number) table.resize(number + 1);
    return table[number];
  }
  // A record as memory keeps it. An agreement (the three hashes one) keeps its hash once, as its
  // 32 bytes where it is the usual text (see NodeHash), the empty text as nothing; a record in
  // any other state keeps its three texts as they are. An agreement, by far the most common,
  // takes about a fifth of a Record with its texts.
  struct Kept {
    std::string rel_path;
    NodeHash agreed;  // when `other` is null
    std::unique_ptr<std::array<std::string, 3>> other;  // base, remote, local

    bool same(const Record& record) const;
    bool is_frozen() const { return other && (*other)[0] == Record::frozen_text(); }
  };
  static Kept kept(std::string rel_path, std::string_view base, std::string_view remote,
                   std::string_view local);
  static Kept kept(const Record& r) { return kept(r.rel_path, r.base_sha, r.remote_sha, r.local_sha); }
  const Kept* kept_of(ItemNumber number) const {
    return number < records_.size() && records_[number] ? &*records_[number] : nullptr;
  }
  void set_record(ItemNumber number, const Record& record);
  void set_seen(ItemNumber number, std::string rel);

  sqlite3* db_;
  Items items_;
  std::vector<std::optional<Kept>> records_;  // by item number
  std::vector<std::optional<Seen>> seen_;       // by item number
  std::vector<char> forgotten_;                 // by item number
  size_t record_count_ = 0;
  size_t seen_count_ = 0;
  bool batching_ = false;
  std::optional<Transaction> batch_;
};

// Whether a relative path is some record's path. The paths are gathered at the first question,
// so a pass that never needs to ask (every listed file known by the path index) pays nothing.
class RecordedPaths {
 public:
  explicit RecordedPaths(const SavedState& saved) : saved_(saved) {}
  bool contains(std::string_view path);
  // Tells of a record put at `path` after the first question.
  void added(const std::string& path) {
    if (paths_) paths_->insert(path);
  }

 private:
  const SavedState& saved_;
  std::optional<std::unordered_set<std::string>> paths_;  // copies: records may move meanwhile
};

// True when `path` is `folder` or lies below it (relative paths as text).
bool at_or_under(std::string_view path, std::string_view folder);

}  // namespace cloud
