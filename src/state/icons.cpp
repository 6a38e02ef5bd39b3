#include "state/icons.h"

#include <chrono>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "state/folders.h"
#include "state/helper_tool.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace folder {
namespace {

// A hung helper must not hold the icon lock for ever.
constexpr auto kHelperLimit = 60s;

std::string normalise(std::string_view mode) {
  if (mode == "working" || mode == "synced") return std::string(mode);
  return "plain";
}

// False when the state is poisoned, so the paint goes ahead without the repeat test.
bool last_painted(const std::string& mode) {
  return icon_state::STATE.read([&](const std::string& last) { return last == mode; })
      .value_or(false);
}

// The helper (found or built) started on `target` with `mode`; true only for exit status 0.
bool run_helper(const fs::path& target, const std::string& mode) {
  auto support = support_dir();
  if (!support) return false;
  auto helper = icon_tool(*support);
  if (!helper) return false;
  auto status = platform::run_and_wait({helper->string(), target.string(), mode}, kHelperLimit,
                                           platform::ChildGroup::own);
  return status && *status == 0;
}

// The body of paint_icon, run with icon_lock::LOCK held.
void paint_sync_folder(const std::string& mode) {
  if (last_painted(mode)) return;
  auto sync = ensure_sync_dir();
  if (!sync) return;
  if (!run_helper(*sync, mode)) return;
  icon_state::STATE.update([&](std::string& last) { last = mode; });
}

// True when the key was not yet recorded (now it is), or when the record is poisoned.
bool first_time_shared(const std::string& key) {
  bool first = true;
  shared_icons::PAINTED.update([&](std::set<std::string>& done) {
    first = done.insert(key).second;
  });
  return first;
}

}  // namespace

void paint_icon(std::string_view mode) {
  try {
    // A poisoned lock skips the paint: update() does not run the change.
    icon_lock::LOCK.update([&](std::monostate&) { paint_sync_folder(normalise(mode)); });
  } catch (...) {
    // Painting reports nothing; the lock is now poisoned and later paints are skipped.
  }
}

void paint_shared_icon(const fs::path& folder) {
  try {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    // Recorded before the helper runs, so a failed paint is not retried in this process.
    if (!first_time_shared(text::lossy_utf8(folder.native()))) return;
    run_helper(folder, "shared");
  } catch (...) {
    // Painting reports nothing.
  }
}

}  // namespace folder
