// Uninstalling: the program leaves this computer, and on request the sync folder's files go to
// the desktop's trash.
//
// uninstall() stops syncing, gives the device token back to the service ("logout", every
// outcome ignored) and deletes it, gives a running sync pass up to 3 s to end, then writes a
// small shell script and starts it in a session of its own (so it outlives the program) just
// before asking the program to exit with status 0. The script waits 2 s, removes the support
// folder (store, token, thumbnails, built helpers), moves the sync folder to the trash when the
// user asked for that (changes never sent to the account stay recoverable there), removes an
// application bundle that lies in an Applications folder, and removes itself. Files on the
// service are never touched. A program built from source has no bundle and stays in place.
//
// The script lies in the private temporary folder as "meridale-uninstall-<pid>.sh", created
// exclusively with mode 0700 (a leftover regular file of that name is replaced; a link or
// anything else found there is refused, never written through or followed). The shell is handed
// the script's text, not its path, so it runs exactly what was written there. The script's last
// line removes the private folder, which holds the script and any update files fetched.
//
// Every path in the script is quoted from its raw bytes. A path is never handed to a removal,
// and the uninstall fails instead, when it is not absolute, is "/" or the home folder, or does
// not end in its expected last component ("MERIDALE", "Meridale", "*.app", "meridale-desktop"
// or "meridale-desktop-*"); nor when, with every link resolved, it is "/", the home folder or a
// folder that holds the home folder; nor when the support folder holds the sync folder, or (when
// the sync folder goes too) the sync folder holds the support folder, or both are one.
//
// A failure after the stop leaves a program that works, signed out: syncing is allowed again
// (the live watch runs) and a new sign-in syncs.
//
// Runs on its caller's thread and blocks it for the logout (up to 20 s) and the wait (up to
// 3 s). Takes no lock of its own; the stop and busy flags are atomics.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace cloud {

// The path in single quotes for /bin/sh, its bytes as they are (nothing replaced), each single
// quote in it written as '\'' : /home/u/it's becomes '/home/u/it'\''s'.
std::string shell_quote(const std::filesystem::path& path);

// The bundle the running program came from, when it is to be removed: the nearest of the
// executable's path and its ancestors whose last component has the extension "app" (exactly),
// when that lies inside "/Applications" or the home folder's "Applications" (whole components
// compared). Nothing otherwise.
std::optional<std::filesystem::path> bundle_to_remove(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& home);

// What the script removes.
struct Removals {
  std::filesystem::path support;
  std::filesystem::path sync;
  bool delete_files = false;
  std::optional<std::filesystem::path> bundle;
  std::filesystem::path script;  // in the private folder, which goes with it
  std::optional<std::filesystem::path> home;
};

// The script's text: "#!/bin/sh", "sleep 2", the support folder's removal, the sync folder's
// move to the trash (only with delete_files), the bundle's removal (only with a bundle) and the
// removal of the private folder that holds the script, each line ended by a line feed. Fails,
// naming the path, when a path breaks the rules above.
Result<std::string> uninstall_script(const Removals& removals);

// What uninstall() uses of its surroundings; tests replace them.
struct UninstallPlace {
  std::function<void()> pause;                      // one 100 ms wait for the sync worker
  std::optional<std::filesystem::path> executable;  // the running program
  std::function<void()> written;  // when set: called once the script is written, before it starts
};
UninstallPlace default_uninstall_place();

// The whole uninstall; `exit` is called with 0 once the script has started. Errors: the
// support folder's or sync folder's lookup text, a path refused by uninstall_script, the
// system's text when the script cannot be written or /bin/sh cannot be started.
Result<void> uninstall(const std::function<void(int)>& exit, bool delete_files,
                       const UninstallPlace& place);

}  // namespace cloud
