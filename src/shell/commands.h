// The command table: the only way in which the page asks the native side for anything.
//
// The page invokes a command by name with one JSON object of arguments (camelCase keys). invoke()
// first runs the permission check (permissions.h) and refuses with "Command <name> not allowed by
// ACL" before anything else is looked at; then it finds the command (an unknown name answers
// "Command <name> not found"), reads the command's arguments by key in their listed order (the
// first key that is missing or of the wrong type fails the call at once with a text naming the
// key and the command; nothing is converted, extra keys are ignored), runs the operation and
// answers its JSON value as text: a record as an object, a list as an array, a text as a string,
// nothing as null. On failure the answer is the operation's own error text, unchanged. No
// exception leaves invoke(): one that an operation throws becomes "Command <name> failed: ...".
//
// The table answers sign_in, sign_out, sync_now, desktop_status, list_files, list_trash,
// restore_trash, cloud_thumb, file_thumbs, open_item, reveal_item, reveal_sync_folder,
// sync_folder, file_link, save_member, remove_member and app_version. check_update, open_update,
// quit_app and uninstall are permitted but answered "not found" until their operations exist.
//
// Threads: invoke() blocks its caller for the whole operation, which may wait on the network (up
// to the service's time limits) or on a child (file_thumbs waits for the thumbnail helper, and
// the first time for its build); the caller picks the thread. The table
// keeps no state between calls; the operations take the locks that their own modules name.
// Several calls may run at once (the window runs them one at a time, in order).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell {

// Who is calling: the label of the window and of its web view, and the origin of the page that
// made the call ("meridale://app" for the program's own page).
struct Caller {
  std::string window;
  std::string webview;
  std::string origin;
};

// The permission check, then the command table. `args_json` is the argument object's JSON text
// (an empty text counts as {}).
Result<std::string> invoke(std::string_view command, std::string_view args_json,
                           const Caller& caller);

// The names the table answers, in the order listed above.
std::span<const std::string_view> command_names();

}  // namespace shell
