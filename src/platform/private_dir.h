// The program's private folder for its own temporary files (update downloads, the uninstall
// script), and creating files in it safely.
//
// The folder is "meridale-desktop" in $XDG_RUNTIME_DIR when that variable names an absolute path
// to a folder of this user's that nobody else may enter (no access for group or others), as the
// desktop's runtime folder is. Otherwise it is a folder of its own, made once per process with
// mkdtemp (mode 0700) in $TMPDIR (when absolute) or /tmp, named "meridale-desktop-XXXXXX". Every
// call checks the folder again before answering it: a real folder (not a link), owned by this
// user, with no access for group or others; one that fails the check is never used. The
// environment is read at every call, so tests can point XDG_RUNTIME_DIR and TMPDIR elsewhere.
//
// A folder made with mkdtemp is the process's own: remove_own_temp_dirs() takes it, with the
// files in it, when the program ends.
//
// Files are created in the folder exclusively (O_CREAT | O_EXCL, O_NOFOLLOW) through a descriptor
// of the checked folder: an existing file, folder or link of that name is never opened, followed
// or replaced. The file gets exactly the mode asked for, whatever the umask.
//
// Threads: any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/fd.h"

namespace platform {

// The folder, made when missing; fails with the system's text when no private folder can be had.
Result<std::filesystem::path> private_temp_dir();

// Removes the folders this process made with mkdtemp, with the files in them. For the program's
// end: a later call of private_temp_dir() makes a new one.
void remove_own_temp_dirs();

// A file just made in the private folder, open for writing.
struct PrivateFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// Creates `name` (one path component: not empty, no "/", not "." or "..") with `mode`. Fails
// when anything of that name exists already.
Result<PrivateFile> create_private_file(std::string_view name, mode_t mode = 0600);

// Creates a file of a new name: `prefix`, twelve random letters and digits, then `suffix`
// ("update-", ".part"). For temporary files that are renamed into place once they are whole.
Result<PrivateFile> create_unique_private_file(std::string_view prefix, std::string_view suffix,
                                               mode_t mode = 0600);

}  // namespace platform
