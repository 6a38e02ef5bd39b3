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
// Several calls may run at once: callers run the calls of one lane (lane_of) one at a time, in
// the page's order, and calls of different lanes side by side.
#pragma once

#include <functional>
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

// What the table gets from the program rather than from the page: the way out. quit_app and
// uninstall end the program through it. A default handle (a table used without a program, as in
// tests) ends nothing.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::function<void(int status)> exit) : exit_(std::move(exit)) {}

  // Asks the program to end with `status` once the running command has answered: the page gets
  // the answer first. Call it from the command's own thread, before the command returns.
  void exit(int status) const {
    if (exit_) exit_(status);
  }

 private:
  std::function<void(int status)> exit_;
};

// The permission check, then the command table. `args_json` is the argument object's JSON text
// (an empty text counts as {}).
Result<std::string> invoke(std::string_view command, std::string_view args_json,
                           const Caller& caller, const AppHandle& app = AppHandle());

// Which calls keep their order among themselves. Calls of one lane run one at a time, in the
// order they were made; calls of different lanes never wait for each other. The calls that
// change or read the account (sign-in and -out, a sync request, the remote files and trash,
// share links, the work group, uninstall) share the lane "account", so a list after a sign-in
// sees its outcome; the desktop's file openers share "desktop"; every other command of the table
// has a lane of its own, named after it, so the status poll, app_version and quit_app answer at
// once whatever else is under way. An empty name means "a thread of its own for each call":
// open_update, whose download may take minutes and whose web pages must open meanwhile. A name
// the table does not know gets "other", so a page cannot make lanes without end.
std::string_view lane_of(std::string_view command);

// The names the table answers, in the order listed above.
std::span<const std::string_view> command_names();

}  // namespace shell
