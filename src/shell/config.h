// The application's built-in configuration: identity, the one window "main", the page's
// security policy, the command permissions and the icons. All of it comes from config/ in the
// source tree and is carried in the program (config/app.json as text, the window icon as
// pixels); nothing is read from a file at run time and nothing changes while the program runs.
//
// build() makes the whole value; app() builds it once, on first use, and hands out the same
// read-only value to every thread from then on (the start-up calls it first, on its context
// thread). The carried text is checked by this module's tests; should it ever fail to read, the
// program stops with a message naming the fault rather than run on half a configuration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace shell::config {

// The program's version: answered by app_version, compared by the update check, carried in the
// service requests' user agent. Equal to identity.version (checked by the tests).
inline constexpr char kVersion[] = "0.1.21";

struct Identity {
  std::string product_name;  // "MERIDALE"
  std::string version;       // "0.1.21"
  std::string identifier;    // "com.meridale.desktop"
  std::string package_name;  // "meridale-desktop"
  std::string description;   // "MERIDALE Desktop"
  std::string authors;       // "MERIDALE"
};

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The window "main". Sizes are logical pixels of the window's inner area.
struct Window {
  std::string label;  // "main"
  std::string url;    // "index.html" of the app origin
  std::string title;  // "MERIDALE"
  int width = 0, height = 0;          // 1040 x 720
  int min_width = 0, min_height = 0;  // 860 x 560; no maximum
  bool center = false;                // centred on the screen when created
  Rgba background;                    // #f5f6fb, opaque: shown before the page paints
  bool visible = false, focus = false;  // created visible and focused
  bool resizable = false, maximizable = false, minimizable = false, closable = false;
  bool decorations = false, shadow = false;
  // All off for "main".
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool private_browsing = false;  // off: the page's storage persists across restarts
  bool zoom_hotkeys = false, devtools = false;
};

struct Security {
  // The configured content security policy; every load of an HTML file gets its own copy with
  // a fresh style nonce (assets.h).
  std::string policy;
  // The text in the page that each load replaces with its nonce.
  std::string style_nonce_placeholder;
};

// A named set of commands that a grant can give.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Who may invoke the commands of the named permissions: the window with this label, showing a
// page of exactly this origin.
struct Grant {
  std::string window;
  std::string origin;
  std::vector<std::string> permissions;
};

// Who runs the service, as the page's built-in terms name them. The page's build writes both
// into the legal text; the program itself only carries them.
struct Legal {
  std::string operator_name;
  std::string operator_address;  // a postal location
};

struct AppConfig {
  Identity identity;
  Window window;
  Security security;
  std::vector<Permission> permissions;
  std::vector<Grant> grants;
  // The bundle's icon files, relative to config/; used when a package is made, never at run time.
  std::vector<std::string> bundle_icons;
  Legal legal;
};

// The whole configuration, read from the carried text.
AppConfig build();

// The configuration, built on first use (thread-safe) and read-only afterwards.
const AppConfig& app();

// The default window icon (also the tray item's normal icon): 32 x 32 pixels of 8-bit red,
// green, blue and alpha, top row first, 4,096 bytes in all.
inline constexpr int kWindowIconSide = 32;
std::span<const uint8_t> window_icon();

}  // namespace shell::config
