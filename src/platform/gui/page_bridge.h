// The page's bridge to the native side, as scripts the web view runs in every frame before the
// frame's own scripts, and the texts that travel over it.
//
// Two script worlds take part. The page's world gets `window.__MERIDALE__` with
// `invoke(command, args) -> Promise`, `listen(event, handler) -> unlisten` and `site`, a frozen
// {origin, name} (PageSite); it cannot reach the native side by itself. An isolated world,
// which the page's scripts cannot see or change, holds the only script-message handler. The two
// talk through DOM events that carry JSON texts:
//   page -> relay  "meridale:invoke"  {"id", "command", "args": JSON text}
//   relay -> page  "meridale:answer"  {"id", "ok", "value" | "error"}
//   native -> page "meridale:event"   {"event", "payload"} (dispatched from the isolated world)
// The relay adds the frame's own origin (self.origin, "null" for an opaque origin) to every call,
// so a frame cannot claim another origin. invoke resolves with the parsed answer or rejects with
// the error text as a plain string.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace gui {

// What the page knows of the service's web site: its origin ("https://host[:port]", the same
// text the program's requests use) and its name as the page shows it.
struct PageSite {
  std::string origin;
  std::string name;
};

}  // namespace gui

namespace gui::bridge {

// The name of the script-message handler, and of the isolated world that holds it.
inline constexpr char kHandler[] = "meridale";
inline constexpr char kWorld[] = "meridale-bridge";

// The script for the page's world: defines window.__MERIDALE__ (once, read-only) with `site`.
std::string page_script(const PageSite& site);
// The script for the isolated world: relays calls to the handler and answers back.
const std::string& relay_script();
// A script for the isolated world that hands `payload_json` to the page's listeners of `event`.
std::string event_script(std::string_view event, std::string_view payload_json);
// The text with which the native side answers one call: {"ok":true,"value":ANSWER} where ANSWER
// is the command's JSON answer as it is, or {"ok":false,"error":"TEXT"}.
std::string reply_text(const Result<std::string>& answer);

}  // namespace gui::bridge
