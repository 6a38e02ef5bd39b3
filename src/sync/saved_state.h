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

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "state/store.h"

namespace cloud {

class SavedState {
 public:
  explicit SavedState(sqlite3* db = nullptr) : db_(db) {}
  SavedState(SavedState&&) = default;
  SavedState& operator=(SavedState&& other) noexcept;
  ~SavedState() = default;  // an open step's writes roll back with its transaction

  sqlite3* db() const { return db_; }

  // Reads every record and seen row; on an error nothing changes.
  Result<void> load();

  const RecordMap& records() const { return records_; }
  // The items of the last tree, as saved (moves rewrite them). A forgotten id keeps its entry
  // for the rest of the pass, as the last tree listed it, but gets no seen row again.
  const SeenMap& seen() const { return seen_; }
  const Record* record(const std::string& key) const;
  const Seen* seen_of(const std::string& id) const;
  bool forgotten(const std::string& id) const { return forgotten_.contains(id); }

  // Saves the record under `key` (a remote id, or a kept copy's hold key): the row, then the
  // entry. Nothing at all when the entry holds exactly this record already.
  Result<void> put_record(const std::string& key, const Record& record);
  // As put_record, and everything written so far lasts before it returns: for a note that a
  // request about to go out relies on.
  Result<void> note(const std::string& key, const Record& record);
  // Saves the seen row of a tree item; nothing when its entry holds this path already.
  Result<void> put_seen(const std::string& id, const std::string& rel, const std::string& kind);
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

  sqlite3* db_;
  RecordMap records_;
  SeenMap seen_;
  std::unordered_set<std::string> forgotten_;
  bool batching_ = false;
  std::optional<Transaction> batch_;
};

// True when `path` is `folder` or lies below it (relative paths as text).
bool at_or_under(std::string_view path, std::string_view folder);

}  // namespace cloud
