// Start-up and lifecycle of the program: run() builds the application from the built-in
// configuration, opens the window "main", runs the setup hook, and gives the main thread to the
// main loop for the rest of the process.
//
// - One copy per user: the first start is the primary instance. A second start on the same
//   session bus hands over (the running window is shown) and ends with status 0. Every primary
//   also holds an exclusive lock on "instance.lock" in the support folder, so that two copies
//   never sync one folder even without a session bus (or from two sessions): a start that finds
//   the lock taken says so and ends with status 0.
// - A close request only hides the window; the tray item brings it back.
// - Exit status 0 after a requested exit (App::exit, and SIGTERM, SIGINT or SIGHUP once
//   started); 101 after a failed start, with "MERIDALE failed to start: " and the reason on
//   standard error.
//
// run() never returns. Call it from the main thread before any other thread exists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace shell {

class App;

// For test drivers: what a driver adds to an otherwise ordinary run.
struct RunHooks {
  // Called once on the main loop after the setup hook has succeeded.
  std::function<void(App&)> started;
  // Scripts for every frame of the page (gui::WebWindowSetup::probe_scripts).
  std::vector<std::string> probe_scripts;
};

[[noreturn]] void run();
[[noreturn]] void run(const RunHooks& hooks);

// The setup hook: creates the sync folder, records the folder, profile and signed-in state,
// installs the tray item, starts the live watch, records again, and then either requests the
// first sync pass (signed in) or paints the plain folder icon on a thread of its own. Answers the
// sync folder's or the tray item's failure. Main loop.
Result<void> setup(App& app);

// Called on the main loop when a close request reaches a window: hides it.
void on_close_request(App& app, const std::string& label);

}  // namespace shell
