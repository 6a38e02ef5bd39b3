#include "sync/cache_pass.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/store.h"
#include "sync/pass.h"

namespace cloud {
namespace {

// Whether the file still holds the entry's content: nothing when it lies outside `local`, its
// identity is no longer the entry's (before or after the read) or it cannot be read.
std::optional<bool> holds_its_hash(SyncFolder& local, const YoungEntry& young) {
  const std::filesystem::path rel = young.local.lexically_relative(local.root());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  const std::string rel_text = rel.generic_string();
  platform::FileIdentity hashed{};
  auto sha = local.hash(rel_text, &hashed);
  if (!sha || !young.entry.vouches_for(hashed)) return std::nullopt;
  const auto after = local.look_now(rel_text);
  if (!after || after->kind != LocalKind::file || !young.entry.vouches_for(after->identity))
    return std::nullopt;
  return *sha == young.entry.sha256;
}

}  // namespace

void settle_young_entries(SyncFolder& local, uint64_t budget_bytes) {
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
    if (auto held = holds_its_hash(local, young)) settle_young_sync(young, *held);
  }
  return_young_sync(std::move(later));
}

SyncCacheScope::SyncCacheScope(sqlite3* db) : db_(db) { (void)load_sync_cache(db_); }

SyncCacheScope::~SyncCacheScope() { (void)save_sync_cache(db_); }

namespace {
std::atomic<int64_t> checkpoint_interval_ms{30000};
}

CacheCheckpoint::CacheCheckpoint(SavedState& saved)
    : saved_(saved), last_(std::chrono::steady_clock::now()) {}

Result<void> CacheCheckpoint::maybe_take() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(checkpoint_interval_ms.load())) return {};
  last_ = now;
  // Committed first: cache rows written inside the step's transaction would leave the noted
  // changes behind even if that commit failed.
  if (auto settled = saved_.settle(); !settled) return settled;
  (void)save_sync_cache(saved_.db());
  return {};
}

void set_cache_checkpoint_interval(std::chrono::milliseconds every) {
  checkpoint_interval_ms.store(every.count());
}

}  // namespace cloud
