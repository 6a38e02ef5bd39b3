// The running application as the shell's parts see it: the window "main", the tray item's
// default icon, sending events to the page, and the way out.
//
// run() (startup.h) makes the one App once the main loop is ready and keeps it for the life of
// the process. window() is for the main loop only; exit() and emit() may be called from any
// thread and do their work on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gui/image.h"
#include "platform/gui/webview.h"

typedef struct _GApplication GApplication;

namespace gui {
class StatusItem;
}

namespace shell {

class App {
 public:
  App(GApplication* application, gui::Image default_icon)
      : application_(application), default_icon_(std::move(default_icon)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window with this label, or nullptr. Main loop.
  gui::WebWindow* window(std::string_view label);
  // The application's default window icon (the tray item's normal icon).
  const gui::Image& default_icon() const { return default_icon_; }

  // Ends the main loop; the process then ends with `status` after the clean-up. Any thread.
  void exit(int status);
  // Hands `payload_json` to the listeners of `event` in every window's page. Any thread.
  void emit(std::string event, std::string payload_json);

  // Set up by run(), main loop.
  void adopt_window(std::unique_ptr<gui::WebWindow> window) { window_ = std::move(window); }
  void adopt_status_item(std::shared_ptr<gui::StatusItem> item) { status_item_ = std::move(item); }
  int exit_status() const { return exit_status_; }
  // Takes the tray item off the panel and closes the window.
  void clean_up();

 private:
  GApplication* application_;
  gui::Image default_icon_;
  std::unique_ptr<gui::WebWindow> window_;
  std::shared_ptr<gui::StatusItem> status_item_;
  int exit_status_ = 0;
};

// Starts `body` on a detached thread of its own. A thread that cannot be started stops the
// program: "failed to spawn thread" on standard error, exit status 101.
void spawn_detached(std::function<void()> body);

}  // namespace shell
