#include "platform/gui/main_loop.h"

#include <glib.h>

#include <utility>

namespace gui {

namespace {

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (...) {
    // Work from another thread must not unwind through the loop; its owner has already
    // reported what it could.
  }
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void on_main_loop(std::function<void()> work) {
  // Default priority: answers and tray changes must not starve behind idle redraw work.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
}

}  // namespace gui
