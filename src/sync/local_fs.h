// Guards for touching items inside the sync folder: no item is read, written or removed through
// a symbolic link, so nothing outside the folder can be reached from inside it.
#pragma once

#include <filesystem>
#include <string_view>

namespace cloud {

// The error line text of an item that lies behind a symbolic link.
inline constexpr char kBehindLink[] = "A symbolic link leads to this item; it was left alone";

// True when a folder on the way from `sync_dir` to the item `rel` (its last component excluded)
// is a symbolic link or anything but a folder. Components that do not exist yet end the check:
// nothing lies behind them.
bool behind_link(const std::filesystem::path& sync_dir, std::string_view rel);

}  // namespace cloud
