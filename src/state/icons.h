// Folder icons, painted by the folder-icon helper (badgesmith FOLDER MODE).
//
// The sync folder shows "working", "synced" or "plain"; each shared folder the "shared" mark,
// once per process. Painting never reports a failure: a missing folder, helper or build ends the
// paint silently.
//
// No caller waits for a paint. paint_icon and paint_shared_icon only ask for one and return; one
// painter thread per process (started on first use, never stopped) runs the helper, a GUI program
// that takes a good part of a second to start. It paints the sync folder in the mode asked for
// last (modes asked for while it was busy and overtaken since are passed over) and each shared
// folder asked for, in turn. After a paint of the sync folder fails, no mode is painted until
// kRetryFailedPaint has gone by: a helper that cannot paint (no session bus, no metadata store)
// then runs once in that time, not once per file nor at each change between "working" and a
// pass's end mode.
//
// Locks: icon_lock::LOCK is held by the painter for a whole paint of the sync folder, the
// helper's run (and a first build) included; icon_state::STATE and icon_state::FAILED are taken
// briefly inside it; shared_icons::PAINTED only for a test-and-insert. The painter's own queue
// lock is never held while a helper runs, nor together with any of these. None is ever held
// with the status lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/guarded.h"

namespace folder {

namespace icon_lock {
inline Guarded<std::monostate>& LOCK = *new Guarded<std::monostate>();
}
namespace icon_state {
// The mode last painted successfully on the sync folder; "" at start.
inline Guarded<std::string>& STATE = *new Guarded<std::string>();

// The sync folder's last paint, when it failed: when it ended. Cleared by a paint that succeeds.
struct FailedPaint {
  std::chrono::steady_clock::time_point at;
};
inline Guarded<std::optional<FailedPaint>>& FAILED = *new Guarded<std::optional<FailedPaint>>();
}  // namespace icon_state
namespace shared_icons {
// Folders already handed to the helper with "shared" in this process; only grows.
using Folders = std::set<std::string>;
inline Guarded<Folders>& PAINTED = *new Guarded<Folders>();
}

// How long every mode is passed over after a paint of the sync folder failed.
constexpr std::chrono::minutes kRetryFailedPaint{5};

// Asks for the sync folder to be painted: "working" and "synced" stay, any other text becomes
// "plain". Returns at once. The painter skips the mode when it is the last one painted
// successfully, or when a paint failed less than kRetryFailedPaint ago. A helper still running
// after 60 s is killed and counts as a failed paint.
void paint_icon(std::string_view mode);

// Asks for a shared folder to get its mark, once per process (even when that paint fails).
// Returns at once; the painter does nothing when the path is not a folder.
void paint_shared_icon(const std::filesystem::path& folder);

// Blocks until every paint asked for before the call (in this process) has ended. For callers
// that must see a paint's outcome: tests, benchmarks, and a test's home folder before it goes.
void wait_for_paints();

}  // namespace folder
