// Handing a file to the desktop: opening it with its default application, and showing it
// selected in the file manager.
//
// Both take an absolute path (anything else is refused, so no name can be read as an option by
// the program started) and never go through a shell. Neither waits for the application or the
// file manager: what they do afterwards is not observed. Safe from any thread; no lock is held.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace platform {

// Starts `xdg-open PATH`, not waited for. Errors: the system's text when xdg-open cannot be
// started.
Result<void> open_path(const std::filesystem::path& path);

// Asks the file manager to show the item selected: org.freedesktop.FileManager1.ShowItems on
// the session bus (the message is sent without waiting for a reply) when a session bus is
// known and the file manager is running or can be started by the bus; otherwise `xdg-open` of
// the folder that holds the item. The exchange with the bus is given 2 s in all: a bus that
// does not answer by then counts as none. Errors: the system's text when that fallback cannot
// be started. Never starts a session bus of its own.
Result<void> reveal_path(const std::filesystem::path& path);

}  // namespace platform
