#include "sync/cache_pass.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "service/download.h"
#include "state/store.h"
#include "sync/pass.h"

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

void settle_young_entries(uint64_t budget_bytes) {
  std::vector<YoungEntry> later;
  for (YoungEntry& young : take_young_sync()) {
    // Too large for any pass's budget: hashed after a start, as it would be without the store.
    if (young.entry.size > kYoungBudgetBytes) continue;
    if (!settled_now(young.entry.mtime_ns) || young.entry.size > budget_bytes ||
        stop_flag::STOP.load()) {
      later.push_back(std::move(young));
      continue;
    }
    budget_bytes -= young.entry.size;
    if (auto held = holds_its_hash(young)) settle_young_sync(young, *held);
  }
  return_young_sync(std::move(later));
}

SyncCacheScope::SyncCacheScope(sqlite3* db) : db_(db) {
  (void)load_sync_cache(db_);
  settle_young_entries(kYoungBudgetBytes);
}

SyncCacheScope::~SyncCacheScope() { (void)save_sync_cache(db_); }

}  // namespace cloud
