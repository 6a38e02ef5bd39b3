// The sync folder's identity and mark, the names of the files a pass keeps in it for its own use,
// and the texts of the items the engine leaves alone there. Every other look at or change of the
// folder goes through SyncFolder (sync_folder.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace cloud {

// The text that ends a pass, or skips an item, once the sync folder is gone or replaced.
inline constexpr char kFolderGone[] = "The Meridale folder was removed or replaced";

// The error line text of an item that is, or lies behind, a symbolic link.
inline constexpr char kBehindLink[] = "A symbolic link leads to this item; it was left alone";

// The error line text of a remote folder whose place on this computer holds a file.
inline constexpr char kFileInTheWay[] =
    "A file of this name stands where the folder belongs; the folder was not made here";

// The error line text of a remote file whose place on this computer holds a folder.
inline constexpr char kFolderInTheWay[] =
    "A folder of this name stands where the file belongs; the file was not brought here";

// The identity (device and inode) of the sync folder itself, following a link there; nothing
// when it does not exist.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder);

// Whether `sync_dir` is the folder the last pass synced. A pass leaves the same random mark in
// the support folder and, hidden, in the sync folder (the walk never lists names beginning with
// "."); a folder that was removed and made again, replaced or left as an empty mount point does
// not carry it. Before the first marked pass every folder counts as the synced one.
bool is_synced_folder(const std::filesystem::path& sync_dir);
// Marks `sync_dir` as the synced folder (after a pass that reached its end).
void mark_synced_folder(const std::filesystem::path& sync_dir);

// True for the names of files a pass writes in the sync folder for its own use: the folder
// mark (and the temporary file it is written through) and partial downloads. Their writes are
// no change of the user's files, and the live watch does not take them for one.
bool is_own_file_name(std::string_view name);

}  // namespace cloud
