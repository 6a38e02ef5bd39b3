/*
 * Exports a small org.kde.StatusNotifierWatcher object and calls back into the items that register
 * with it. The constructor starts a thread that exports the object, takes the name and runs the
 * loop; handlers on that thread append to items_ under mutex_, and wait_item polls the list from
 * the caller's thread. The ItemRef it returns addresses the later blocking calls: text_property
 * reads one property, while menu and click first fetch the item's Menu path and then call the menu
 * object there.
 */
#include "tests/shell/status_host.h"

#include <future>

namespace shell_test {

namespace {

// GDBus checks incoming calls against this description before it runs a handler, so on_method can
// unpack its argument unchecked and on_property sees declared names only.
constexpr char kWatcherXml[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

constexpr int kCallLimitMs = 10000;

// Consumes a floating `parameters` and returns a reply the caller must unref, or null on any error
// or after 10 s without an answer.
GVariant* call(GDBusConnection* connection, const ItemRef& item, const char* path,
               const char* interface, const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(connection, item.bus_name.c_str(), path, interface, method,
                                     parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs,
                                     nullptr, nullptr);
}

// A label as a panel shows it: "__" is one underscore, another "_" only marks the access key.
std::string shown_label(std::string_view label) {
  // "_Save__as" becomes "Save_as": the first underscore is dropped, the pair gives one. A single
  // underscore at the end is dropped too.
  std::string shown;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      shown += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      shown += '_';
      ++i;
    }
  }
  return shown;
}

// `child` is one element of an "av" array, so the (id, properties, children) tuple is unboxed
// first. A missing property leaves MenuRow's default: empty label, enabled, no separator.
MenuRow row_of(GVariant* child) {
  GVariant* node = g_variant_get_variant(child);
  MenuRow row;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &row.id, &properties, &children);
  // "&s" lends a pointer into `properties`, so the text is copied into the row before the unref
  // below.
  const char* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text)) row.label = shown_label(text);
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) row.enabled = enabled;
  if (g_variant_lookup(properties, "type", "&s", &text)) row.separator = std::string(text) == "separator";
  g_variant_unref(properties);
  g_variant_unref(children);
  g_variant_unref(node);
  return row;
}

}  // namespace

StatusHost::StatusHost() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return;
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ == nullptr) return;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  thread_ = std::thread([this, &ready] {
    // Must precede the registration: GDBus runs an object's handlers in the context that was the
    // thread's default when it was registered.
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    // Registered before the name is requested, so a program that sees the name appear finds the
    // object there.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owns_name_ = result == 1;  // primary owner
      g_variant_unref(reply);
    }
    // Reached whether or not the name was won, since the constructor blocks until then; owns_name_
    // is settled by the time it returns.
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  ready_future.wait();
}

StatusHost::~StatusHost() {
  if (loop_ != nullptr) {
    // Queued on the loop's own context, so it works even if the thread has not entered
    // g_main_loop_run yet; a direct quit that early would be lost and join would hang.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Closed after the join because the handlers answer through this connection.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

void StatusHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
  auto* host = static_cast<StatusHost*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // From sender ":1.42", "/org/app/item" gives {":1.42", "/org/app/item"}, while "org.app.Tray"
    // gives {"org.app.Tray", "/StatusNotifierItem"}. An item that registers twice is listed twice.
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (on the sender's connection) or a bus name.
    ItemRef item = service[0] == '/' ? ItemRef{sender, service}
                                     : ItemRef{service, "/StatusNotifierItem"};
    std::lock_guard lock(host->mutex_);
    host->items_.push_back(item);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusHost::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer data) {
  auto* host = static_cast<StatusHost*>(data);
  std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // RegisteredStatusNotifierItems is the one declared name left. Each entry joins bus name and
  // path, as in ":1.42/StatusNotifierItem"; the explicit type lets an empty list still be built.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(host->mutex_);
  for (const auto& item : host->items_)
    g_variant_builder_add(&builder, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&builder);
}

std::optional<ItemRef> StatusHost::wait_item(size_t index, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // Released before the sleep, or on_method could not add the item being waited for.
      std::lock_guard lock(mutex_);
      if (items_.size() > index) return items_[index];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::string StatusHost::text_property(const ItemRef& item, const char* name) {
  GVariant* reply = call(connection_, item, item.path.c_str(), "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // Menu is normally an object path, not a string, so both types count; any other type gives "".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::string StatusHost::menu_path(const ItemRef& item) { return text_property(item, "Menu"); }

std::vector<MenuRow> StatusHost::menu(const ItemRef& item) {
  std::string path = menu_path(item);
  std::vector<MenuRow> rows;
  if (path.empty()) return rows;
  // The call starts at the root item 0 with unlimited depth (-1); this empty name list asks for
  // all properties.
  const char* none[] = {nullptr};
  GVariant* reply = call(connection_, item, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none));
  if (reply == nullptr) return rows;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_child_value(children, i);
    rows.push_back(row_of(child));
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return rows;
}

// `id` is a MenuRow::id from menu(). Blocks until the item replies or the call fails, and a
// failure is not reported.
void StatusHost::click(const ItemRef& item, int id) {
  std::string path = menu_path(item);
  GVariant* reply = call(connection_, item, path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace shell_test
