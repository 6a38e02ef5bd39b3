// The application window: a GTK window holding one WebKit web view that shows the program's own
// page, served from a private origin (AppOrigin) by the program itself.
//
// What the window guarantees:
// - Only addresses of the app origin load into it (blank frame documents aside); new windows,
//   downloads and permission requests (camera, location, notifications...) are refused, and the
//   developer tools are not available.
// - Every response of the app origin comes from the PageServer; an HTML response carries its
//   content security policy as a header, and nothing is cached between loads.
// - The page's calls (window.__MERIDALE__.invoke, see page_bridge.h) reach the CallHandler with
//   the calling frame's own origin. Calls run off the main loop on work lanes (base/work_lanes.h):
//   the calls of one lane one at a time, in the order the page made them, and calls of other
//   lanes side by side, so a slow call never freezes the window nor holds back another lane's
//   calls. Answers go back on the main loop.
// - The page's world also gets the values of PageSite with the bridge (page_bridge.h).
// - A close request never destroys the window: it is refused, and the close handler (if any)
//   decides what happens, usually hiding it.
// - The web view stores what it keeps (page storage, caches) in the folder the first window
//   names, and nowhere else.
// - The page's confirmation dialogs are the window's own dialogs, titled like the window, with
//   the answers "Cancel" and "OK". The page's script may write (and read) the clipboard without
//   a click of the moment.
//
// Threads: create the window and call every member on the main loop. Only the CallHandler runs
// elsewhere (on a lane's thread), so it must not touch GTK. At most one process-wide app
// scheme exists: the first window registers it with the process's web context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/gui/app_origin.h"
#include "platform/gui/image.h"
#include "platform/gui/page_bridge.h"

namespace gui {

struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
};

struct WindowSpec {
  std::string label;  // the name the program knows the window by ("main")
  std::string title;
  int width = 800;    // inner size in logical pixels
  int height = 600;
  int min_width = 0;  // inner minimum; 0 for none
  int min_height = 0;
  bool centred = true;
  Rgba background;    // shown by window and web view before the page paints
  Image icon;         // the window's icon; none when empty
};

// One answer of the app origin. `policy` is the Content-Security-Policy header value for HTML
// answers (empty: no header).
struct ServedPage {
  std::string body;
  std::string content_type;
  std::string policy;
};

// Answers a request of the app origin by its path as requested ("/index.html", percent-encoded
// as in the address). Main loop.
using PageServer = std::function<ServedPage(std::string_view path)>;

// One call's outcome: the command's JSON answer as text, or the error text that the page's
// promise is rejected with; and, optionally, what to do on the main loop right after the answer
// has been handed to the page (ending the program, for instance).
struct CallAnswer {
  Result<std::string> answer;
  std::function<void()> then;
};

// Answers one call of the page. `origin` is the calling frame's origin as the frame itself
// knows it ("meridale://app", or "null" for an opaque origin). Runs on a lane's thread.
using CallHandler = std::function<CallAnswer(std::string_view command, std::string_view args_json,
                                             std::string_view origin)>;

// The lane a call of this command runs in (base/work_lanes.h; "" for a thread of its own).
// Main loop.
using LaneOf = std::function<std::string(std::string_view command)>;

struct WebWindowSetup {
  WindowSpec window;
  AppOrigin origin;
  std::string start_path = "/index.html";
  PageServer serve;
  CallHandler call;
  // None: every call in one lane, one at a time.
  LaneOf lane_of;
  // Handed to the page with the bridge.
  PageSite site;
  // The folder of the web view's own storage (the page's local storage and the like) and cache;
  // none keeps nothing on disk. The first window's choice holds for the process.
  std::optional<std::filesystem::path> storage;
  // Scripts run in the page's world in every frame once its document is parsed. For test
  // drivers only; the program passes none.
  std::vector<std::string> probe_scripts;
};

class WebWindow {
 public:
  // Creates the window, shows and focuses it, and starts loading the start page. Fails when
  // another scheme was registered before.
  static Result<std::unique_ptr<WebWindow>> open(WebWindowSetup setup);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const;
  // Shows the window, then unminimises it, then gives it the focus.
  void present();
  void hide();
  bool visible() const;
  // Runs `handler` for every close request (the window stays).
  void on_close_request(std::function<void()> handler);
  // Hands `payload_json` to the page's listeners of `event` in the top frame.
  void emit(std::string_view event, std::string_view payload_json);

  // For test drivers. Asks to close, as the window manager's close button does.
  void request_close();
  // Asks for this inner size, as a person dragging the window's edge does.
  void resize(int width, int height);
  // Reloads the page.
  void reload();
  // Runs `body` as the body of an async function in the page's world of the top frame; `done`
  // gets the returned value as JSON text ("null" for undefined) or the script's error.
  void run_script(std::string_view body, std::function<void(Result<std::string>)> done);
  // A header of the answer that carried the page now shown, as it was served (the web view
  // keeps no headers of answers it did not fetch over the network).
  std::optional<std::string> page_header(std::string_view name) const;
  // Writes what the web view shows as a PNG file.
  void snapshot_png(const std::filesystem::path& path, std::function<void(Result<void>)> done);
  // From now on answers the page's confirmation dialogs itself, without showing them: `answer`
  // gets each question and returns whether it is confirmed. Other dialogs are left alone.
  void answer_confirms(std::function<bool(std::string_view question)> answer);

  struct Impl;

 private:
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gui
