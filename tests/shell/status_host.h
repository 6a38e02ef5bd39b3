// StatusHost: a stand-in for the desktop's panel on the session bus. It owns the name
// org.kde.StatusNotifierWatcher, records the tray items that register with it, and reads an
// item's properties and menu (com.canonical.dbusmenu) and clicks its entries, as a panel does.
//
// It serves on a thread of its own with its own main context and its own bus connection, so
// the test's thread may block in calls while the program under test answers them.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

struct ItemRef {
  std::string bus_name;
  std::string path;
};

struct MenuRow {
  int id = 0;
  std::string label;  // as a panel shows it
  bool enabled = true;
  bool separator = false;
};

class StatusHost {
 public:
  // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS and takes the watcher's name.
  StatusHost();
  ~StatusHost();
  StatusHost(const StatusHost&) = delete;
  StatusHost& operator=(const StatusHost&) = delete;

  bool owns_name() const { return owns_name_; }
  // The item that registered as number `index` (from 0), once it has registered.
  std::optional<ItemRef> wait_item(size_t index, std::chrono::milliseconds limit);
  // A text property of org.kde.StatusNotifierItem ("Title", "IconName", ...), "" when absent.
  std::string text_property(const ItemRef& item, const char* name);
  // The menu's top-level rows in order.
  std::vector<MenuRow> menu(const ItemRef& item);
  // A click on the row with this id.
  void click(const ItemRef& item, int id);

 private:
  void serve();
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data);
  std::string menu_path(const ItemRef& item);

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::vector<ItemRef> items_;
};

}  // namespace shell_test
