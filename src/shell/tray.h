// The tray item: the account, plan, space and sync-status lines, the everyday actions (the web
// app, the sync folder, the window, sign-out, uninstall, quit) and an icon that spins while a
// pass transfers or deletes files.
//
// install() builds the item once, on the main loop, during start-up. From then on the spinner
// thread, which runs for the life of the process, brings the four lines, the tooltip, the
// enabled state of "Sign out" and the icon up to date every 90 ms from the shared status; it
// reads the status only through cloud::menu_lines and cloud::activity_phase and never writes it.
// Menu clicks are handled on the main loop; sign-out runs on a thread of its own per click, so
// the menu never waits for the network.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/gui/image.h"
#include "platform/gui/status_item.h"
#include "state/menu_lines.h"

namespace shell {
class App;
}

namespace tray {

// The menu's item ids (the separators have none).
inline constexpr char kAccountEmail[] = "account-email";
inline constexpr char kAccountPlan[] = "account-plan";
inline constexpr char kAccountSpace[] = "account-space";
inline constexpr char kOnline[] = "online";
inline constexpr char kOpenFolder[] = "open-folder";
inline constexpr char kSyncStatus[] = "sync-status";
inline constexpr char kShow[] = "show";
inline constexpr char kSignOut[] = "sign-out";
inline constexpr char kUninstall[] = "uninstall";
inline constexpr char kQuit[] = "quit";

// The 13 entries in menu order, with their texts and enabled states at creation.
std::vector<gui::MenuEntry> menu_entries();

// Builds the menu and the item (id "meridale", the application's default icon, tooltip
// "MERIDALE") and starts the spinner. Answers the first failure. Main loop.
Result<void> install(shell::App& app);

// Starts the spinner thread for `item`, whose idle icon is `normal_icon`; returns at once.
void spin_while_working(std::shared_ptr<gui::StatusItem> item, gui::Image normal_icon);

// Shows, unminimises and focuses the window "main", when there is one. Main loop.
void show_main(shell::App& app);

// The menu handler: the action of the clicked item's id (ids compared exactly; other ids do
// nothing). Main loop.
void on_menu(shell::App& app, std::string_view id);

// The eight spinner frames: 22 x 22 RGBA, eight 3 x 3 dots on a circle of radius 7, dot f of
// frame f opaque and the others fading anticlockwise behind it (alpha 255 - 28 * ((f - i) mod 8)).
const std::array<gui::Image, 8>& spinner_frames();

// What the spinner thread remembers between cycles.
struct SpinnerMemory {
  std::string account, plan, space, status;  // last texts set, empty at start
  bool signed_in = false;                    // matches "Sign out" disabled at creation
  bool spinning = false;
  uint64_t frames_shown = 0;                 // never reset
};

// The calls one cycle makes, in this order: the four texts (the status text together with the
// tooltip), the enabled state of "Sign out", then the icon.
struct CycleCalls {
  std::optional<std::string> account, plan, space, status, tooltip;
  std::optional<bool> sign_out_enabled;
  enum class Icon { Keep, Frame, Normal } icon = Icon::Keep;
  int frame = 0;  // with Icon::Frame
};

// One cycle of the spinner thread: compares what the status says with what was set last,
// updates `memory` and answers the calls to make. A change is remembered even if its call later
// fails, so it is tried again only when the value changes once more.
CycleCalls spinner_cycle(SpinnerMemory& memory, const cloud::MenuLines& lines,
                         std::string_view phase);

}  // namespace tray
