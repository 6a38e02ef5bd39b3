// The tray item: an icon in the desktop's panel with a menu, shown through the status-notifier
// protocol (AppIndicator); where the desktop has no status-notifier host it falls back to the
// older system tray, and where there is neither the item simply is not seen.
//
// The menu is fixed at creation: plain items, each with an id, a text and an enabled state, and
// separators. Clicks on enabled items reach the menu handler on the main loop with the item's id.
// Texts, enabled states, the tooltip and the icon can change afterwards from any thread: every
// setter queues its change on the main loop (main_loop.h) and returns at once, and changes apply
// in the order they were made. A change for an unknown id is ignored.
//
// Icons are handed to the panel as PNG files in a private folder that the item creates (under
// the user's runtime folder) and removes in remove(); each distinct image is written once. A
// template image has no colour of its own: the panel should draw it from its alpha channel. The
// panel protocol has no such notion for image files, so a template image is written in a
// neutral grey (#808080) that reads on dark and on light panels. The panel protocol has no
// tooltip either: the tooltip is the item's title, which panels show on hovering, and the icon's
// accessible description.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/gui/image.h"

namespace gui {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;

  static MenuEntry item(std::string id, std::string text, bool enabled) {
    return MenuEntry{std::move(id), std::move(text), enabled, false};
  }
  static MenuEntry line() { return MenuEntry{"", "", false, true}; }
};

struct StatusItemSpec {
  std::string id;  // the item's name towards the panel
  std::vector<MenuEntry> menu;
  Image icon;
  std::string tooltip;
  std::function<void(const std::string& id)> on_menu;  // main loop
};

class StatusItem {
 public:
  // Main loop. Fails when the icon is not valid or its folder or file cannot be written.
  static Result<std::shared_ptr<StatusItem>> create(StatusItemSpec item);
  // Any thread.
  void set_text(std::string_view id, std::string text);
  void set_enabled(std::string_view id, bool enabled);
  void set_tooltip(std::string text);
  void set_icon(Image image);
  void set_template(bool is_template);
  // Main loop: takes the item off the panel and removes its icon files; later changes are
  // dropped. Without it the item stays for the life of the process.
  void remove();

  struct State;
  explicit StatusItem(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace gui
