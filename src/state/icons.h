// Folder icons, painted by the folder-icon helper (badgesmith FOLDER MODE).
//
// The sync folder shows "working", "synced" or "plain"; each shared folder the "shared" mark,
// once per process. Painting never reports a failure: a missing folder, helper or build ends the
// call silently.
//
// Locks: icon_lock::LOCK is held for a whole paint of the sync folder, the helper's run (and a
// first build) included, so paints never overlap; icon_state::STATE is taken briefly inside it;
// shared_icons::PAINTED only for a test-and-insert. None is ever held with the status lock.
#pragma once

#include <filesystem>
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
}
namespace shared_icons {
// Folders already handed to the helper with "shared" in this process; only grows.
using Folders = std::set<std::string>;
inline Guarded<Folders>& PAINTED = *new Guarded<Folders>();
}

// Paints the sync folder: "working" and "synced" stay, any other text becomes "plain". Skipped
// when that mode is the last one painted successfully. Blocks until the helper exits; a helper
// still running after 60 s is killed and counts as a failed paint (nothing recorded).
void paint_icon(std::string_view mode);

// Gives a shared folder its mark, once per process (even when that paint fails). Does nothing
// when the path is not a folder.
void paint_shared_icon(const std::filesystem::path& folder);

}  // namespace folder
