// The sync cache around one pass: what a pass does so that the cache outlives the process.
//
// Made at the start of a pass, a SyncCacheScope loads the entries of past runs into an empty
// in-memory cache (cloud::load_sync_cache) and looks again at the young entries of earlier
// passes (settle_young_entries); gone at the end of the pass, failed or not, it writes what the
// pass learnt (cloud::save_sync_cache). The cache is only a shortcut, so a failure of any step
// means hashing later, never a failed pass. Used by the pass's thread only.
#pragma once

#include <sqlite3.h>

namespace cloud {

// Each young entry (see cloud::remember_sync) whose file has settled is checked by hashing the
// file again, its identity taken before and after: one that still holds the entry's content is
// kept for the store, one that holds other content goes from memory, one whose file changed is
// left to the pass. Entries not yet settled wait for a later pass.
void settle_young_entries();

class SyncCacheScope {
 public:
  explicit SyncCacheScope(sqlite3* db);
  ~SyncCacheScope();
  SyncCacheScope(const SyncCacheScope&) = delete;
  SyncCacheScope& operator=(const SyncCacheScope&) = delete;

 private:
  sqlite3* db_;
};

}  // namespace cloud
