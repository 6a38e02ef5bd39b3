#include "platform/gui/status_item.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "platform/gui/main_loop.h"

namespace gui {

// Touched only on the main loop.
struct StatusItem::State {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(const std::string&)> on_menu;
  std::filesystem::path folder;
  std::map<uint64_t, std::string> written;  // image key -> icon name
  Image image;
  bool is_template = false;
  std::string tooltip;
  bool refresh_queued = false;
  bool removed = false;
};

namespace {

using State = StatusItem::State;

constexpr uint8_t kTemplateGrey = 0x80;

uint64_t image_key(const Image& image, bool is_template) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&](uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (int v : {image.width, image.height, is_template ? 1 : 0})
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(v >> shift));
  for (uint8_t byte : image.rgba) mix(byte);
  return hash;
}

Image as_template(Image image) {
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4)
    image.rgba[i] = image.rgba[i + 1] = image.rgba[i + 2] = kTemplateGrey;
  return image;
}

// The icon's name in the item's folder, writing its file the first time.
Result<std::string> icon_name(State& state, const Image& image, bool is_template) {
  uint64_t key = image_key(image, is_template);
  if (auto found = state.written.find(key); found != state.written.end()) return found->second;
  char name[32];
  std::snprintf(name, sizeof name, "icon-%016llx", static_cast<unsigned long long>(key));
  auto written = write_png(is_template ? as_template(image) : image,
                           state.folder / (std::string(name) + ".png"));
  if (!written) return fail(written.error());
  state.written.emplace(key, name);
  return std::string(name);
}

void show_icon(State& state) {
  auto name = icon_name(state, state.image, state.is_template);
  if (name) app_indicator_set_icon_full(state.indicator, name->c_str(), state.tooltip.c_str());
}

// Menu texts are plain text, but the panel protocol reads "_" as the mark of an access key; a
// doubled "__" stands for one underscore there and in GTK's own menus alike.
std::string label_of(std::string_view text) {
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "meridale-id"));
  if (id != nullptr && state->on_menu) state->on_menu(id);
}

GtkWidget* new_menu(State& state, const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = entry.separator
                          ? gtk_separator_menu_item_new()
                          : gtk_menu_item_new_with_mnemonic(label_of(entry.text).c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), "meridale-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), &state);
      state.items.emplace(entry.id, item);
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

Result<std::filesystem::path> new_icon_folder() {
  std::string pattern = std::string(g_get_user_runtime_dir()) + "/meridale-tray-XXXXXX";
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr)
    return fail(std::system_category().message(errno));
  return std::filesystem::absolute(pattern).lexically_normal();
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Queues a change; it is dropped when the item was removed meanwhile.
template <class F>
void later(const std::shared_ptr<State>& state, F change) {
  on_main_loop([state, change = std::move(change)]() mutable {
    if (!state->removed) change(*state);
  });
}

// An icon and its template flag change in two calls; the panel gets one icon for both.
void refresh_icon_later(const std::shared_ptr<State>& state) {
  if (state->refresh_queued) return;
  state->refresh_queued = true;
  later(state, [](State& s) {
    s.refresh_queued = false;
    show_icon(s);
  });
}

}  // namespace

Result<std::shared_ptr<StatusItem>> StatusItem::create(StatusItemSpec item) {
  if (!item.icon.valid()) return fail("The tray icon is not valid");
  auto folder = new_icon_folder();
  if (!folder) return fail(folder.error());
  // Where the desktop has no status-notifier host, the item falls back to the old system tray and
  // looks for its icon folder in the icon theme's search path; that lookup reads past the end of
  // the path list unless the folder is found in it, so the folder is put there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder->c_str());
  auto state = std::make_shared<State>();
  state->folder = *folder;
  state->image = std::move(item.icon);
  state->tooltip = std::move(item.tooltip);
  state->on_menu = std::move(item.on_menu);
  auto first = icon_name(*state, state->image, false);
  if (!first) {
    remove_folder(*folder);
    return fail(first.error());
  }
  state->menu = new_menu(*state, item.menu);
  // The menu keeps the state alive for as long as its items can be clicked.
  g_object_set_data_full(G_OBJECT(state->menu), "meridale-state",
                         new std::shared_ptr<State>(state),
                         [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  state->indicator =
      app_indicator_new_with_path(item.id.c_str(), first->c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
  app_indicator_set_title(state->indicator, state->tooltip.c_str());
  app_indicator_set_icon_full(state->indicator, first->c_str(), state->tooltip.c_str());
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_shared<StatusItem>(state);
}

void StatusItem::set_text(std::string_view id, std::string text) {
  later(state_, [id = std::string(id), text = std::move(text)](State& s) {
    if (auto item = s.items.find(id); item != s.items.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), label_of(text).c_str());
  });
}

void StatusItem::set_enabled(std::string_view id, bool enabled) {
  later(state_, [id = std::string(id), enabled](State& s) {
    if (auto item = s.items.find(id); item != s.items.end())
      gtk_widget_set_sensitive(item->second, enabled);
  });
}

void StatusItem::set_tooltip(std::string text) {
  later(state_, [state = state_, text = std::move(text)](State& s) {
    s.tooltip = text;
    app_indicator_set_title(s.indicator, text.c_str());
    refresh_icon_later(state);  // the accessible description travels with the icon
  });
}

void StatusItem::set_icon(Image image) {
  if (!image.valid()) return;
  later(state_, [state = state_, image = std::move(image)](State& s) {
    s.image = image;
    refresh_icon_later(state);
  });
}

void StatusItem::set_template(bool is_template) {
  later(state_, [state = state_, is_template](State& s) {
    s.is_template = is_template;
    refresh_icon_later(state);
  });
}

void StatusItem::remove() {
  State& s = *state_;
  if (s.removed) return;
  s.removed = true;
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
  // The indicator holds the only reference to the menu: destroyed after the indicator, the menu
  // would already be gone.
  s.items.clear();
  gtk_widget_destroy(s.menu);
  s.menu = nullptr;
  g_object_unref(s.indicator);
  s.indicator = nullptr;
  remove_folder(s.folder);
}

}  // namespace gui
