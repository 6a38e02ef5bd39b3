// The two folders that carry all local state.
//
// The support folder ($XDG_DATA_HOME or ~/.local/share, joined with "MERIDALE") holds sync.db,
// device.token, the thumbnail cache and helpers built from their carried sources; it is created
// whenever it is looked up. The sync folder ("Meridale" in the home folder) is the folder kept
// in step with the account; a legacy folder "My MERIDALE Files" is taken over when it is missing.
//
// Nothing is cached and no lock is held: every call asks the environment again, from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace folder {

// The support folder, created with missing parents; when this call makes the folder itself it
// is made owner-only (0700), an existing one keeps its mode. Errors: "The home folder was not
// found", or the operating system's text of the creation.
Result<std::filesystem::path> support_dir();

// The sync folder's path, after adopting the legacy folder when the sync folder path does not
// exist and the legacy path is a folder. Creates nothing. Errors: "The home folder was not
// found", or the operating system's text of a failed rename.
Result<std::filesystem::path> sync_dir();

// sync_dir(), then creates the folder with missing parents (an existing folder is fine).
Result<std::filesystem::path> ensure_sync_dir();

// The guard for every path sent by the page: its canonical form when it lies inside the sync
// folder (the folder itself included), compared component by component. Errors, in this order:
// ensure_sync_dir()'s text; the system's text when the sync folder cannot be canonicalised;
// "This file is not on this Mac yet." when nothing exists at the path; the system's text when it
// cannot be canonicalised; "That file is outside the Meridale folder.". Callers go on with the
// returned path, never with the text they were given.
Result<std::filesystem::path> inside_sync_dir(const std::string& path);

// Shows the sync folder in the file manager (started, not waited for).
Result<void> reveal_sync_folder();

}  // namespace folder

namespace cloud {

// The support folder, under the name the store, the token file and sign-in use; the same
// operation as folder::support_dir().
Result<std::filesystem::path> app_dir();

}  // namespace cloud
