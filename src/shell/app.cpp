/*
 * Posts quitting and page events to the main loop, so they can be asked for on another thread, and
 * starts detached threads that must not let an exception escape.
 */
#include "shell/app.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/gui/main_loop.h"
#include "platform/gui/status_item.h"

namespace shell {

gui::WebWindow* App::window(std::string_view label) {
  return window_ && window_->label() == label ? window_.get() : nullptr;
}

void App::exit(int status) {
  gui::on_main_loop([this, status] {
    exit_status_ = status;
    g_application_quit(application_);
  });
}

void App::emit(std::string event, std::string payload_json) {
  gui::on_main_loop([this, event = std::move(event), payload = std::move(payload_json)] {
    // Tested when the posted call runs, not when emit() is called, since clean_up() may have
    // closed the window in between.
    if (window_) window_->emit(event, payload);
  });
}

void App::clean_up() {
  if (status_item_) status_item_->remove();
  window_.reset();
}

void spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A thread body reports its own failures; nothing may unwind out of it.
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    // _exit() skips the flushing of streams that a normal exit does.
    std::fflush(stderr);
    _exit(101);
  }
}

}  // namespace shell
