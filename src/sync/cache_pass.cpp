#include "sync/cache_pass.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "service/download.h"
#include "state/store.h"

namespace cloud {
namespace {

// Whether the file still holds the entry's content: nothing when its identity is no longer the
// entry's (before or after the read) or it cannot be read.
std::optional<bool> holds_its_hash(const YoungEntry& young) {
  auto vouched = [&] {
    const auto now = platform::identity_of(young.local);
    return now && now->regular && young.entry.vouches_for(*now);
  };
  if (!vouched()) return std::nullopt;
  auto sha = file_sha256(young.local);
  if (!sha || !vouched()) return std::nullopt;
  return *sha == young.entry.sha256;
}

}  // namespace

void settle_young_entries() {
  std::vector<YoungEntry> later;
  for (YoungEntry& young : take_young_sync()) {
    if (!settled_now(young.entry.mtime_ns)) {
      later.push_back(std::move(young));
      continue;
    }
    if (auto held = holds_its_hash(young)) settle_young_sync(young, *held);
  }
  return_young_sync(std::move(later));
}

SyncCacheScope::SyncCacheScope(sqlite3* db) : db_(db) {
  (void)load_sync_cache(db_);
  settle_young_entries();
}

SyncCacheScope::~SyncCacheScope() { (void)save_sync_cache(db_); }

}  // namespace cloud
