// The sync cache around one pass: what a pass does so that the cache outlives the process.
//
// Made at the start of a pass, a SyncCacheScope loads the entries of past runs into an empty
// in-memory cache (cloud::load_sync_cache); the pass then looks again at the young entries of
// earlier passes (settle_young_entries); gone at the end of the pass, failed or not, the scope
// writes what the pass learnt (cloud::save_sync_cache), as a CacheCheckpoint does every so often
// during the pass's long step. The cache is only a shortcut, so a failure of any step
// means hashing later, never a failed pass. Used by the pass's thread only.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "sync/saved_state.h"
#include "sync/sync_folder.h"

namespace cloud {

// Each young entry (see cloud::remember_sync) whose file has settled is checked by hashing the
// file again through the sync folder `local` (no link followed), its identity taken before and
// after: one that still holds the entry's content is
// kept for the store, one that holds other content goes from memory, one whose file changed is
// left to the pass. At most `budget_bytes` of content are read; entries not yet settled, past
// the budget or met once the stop flag is set wait for a later pass, and a file larger than
// kYoungBudgetBytes is never read again here (after a start it is hashed, as without the store).
void settle_young_entries(SyncFolder& local, uint64_t budget_bytes);
// What a pass reads at most to check young entries.
inline constexpr uint64_t kYoungBudgetBytes = 256ull << 20;

class SyncCacheScope {
 public:
  explicit SyncCacheScope(sqlite3* db);
  ~SyncCacheScope();
  SyncCacheScope(const SyncCacheScope&) = delete;
  SyncCacheScope& operator=(const SyncCacheScope&) = delete;

 private:
  sqlite3* db_;
};

// Makes what a long step has learnt so far last, every so often: the step's open writes are
// committed (SavedState::settle) and then the sync cache's noted changes saved, so a crash in a
// long pass loses at most the last interval's hashing and agreements, not the whole pass's.
class CacheCheckpoint {
 public:
  explicit CacheCheckpoint(SavedState& saved);

  // Once the interval has passed since the checkpoint was made or last taken: commits and saves.
  // Errors: the commit's (the step's own error); a failed save keeps the changes noted for the
  // next one, as the cache is only a shortcut.
  Result<void> maybe_take();

 private:
  SavedState& saved_;
  std::chrono::steady_clock::time_point last_;
};
// How often a checkpoint is taken (30 s); tests shorten it.
void set_cache_checkpoint_interval(std::chrono::milliseconds every);

}  // namespace cloud
