#include "platform/gui/reveal.h"

#include <gio/gio.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kFileManager[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr int kBusTimeoutMs = 2000;

// The session bus of this login when one is known: DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus. Nothing otherwise: GIO's own lookup could launch a bus, which a file
// manager started through it would not outlive.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const fs::path socket = fs::path(runtime) / "bus";
  std::error_code ec;
  if (!fs::is_socket(socket, ec)) return std::nullopt;
  g_autofree char* escaped = g_dbus_address_escape_value(socket.c_str());
  return std::string("unix:path=") + escaped;
}

// A private connection, so that closing it never touches a connection shared with GTK.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool bus_says_true(GDBusConnection* bus, const char* method) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_variant_new("(s)", kFileManager), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, nullptr);
  gboolean value = FALSE;
  if (reply) g_variant_get(reply, "(b)", &value);
  return value;
}

// Running now, or startable by the bus on demand.
bool file_manager_available(GDBusConnection* bus) {
  if (bus_says_true(bus, "NameHasOwner")) return true;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  g_autofree const char** names = nullptr;
  g_variant_get(reply, "(^a&s)", &names);
  for (const char** name = names; name && *name; ++name) {
    if (std::string_view(*name) == kFileManager) return true;
  }
  return false;
}

// Sends ShowItems([uri], "") without waiting for the file manager's reply.
bool send_show_items(GDBusConnection* bus, const fs::path& path) {
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  const char* uris[] = {uri, nullptr};
  g_autoptr(GDBusMessage) message =
      g_dbus_message_new_method_call(kFileManager, kFileManagerPath, kFileManager, "ShowItems");
  g_dbus_message_set_body(message, g_variant_new("(^ass)", uris, ""));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  return g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        nullptr) &&
         g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

bool show_over_bus(const fs::path& path) {
  const auto address = session_bus_address();
  if (!address) return false;
  g_autoptr(GDBusConnection) bus = connect(*address);
  if (!bus) return false;
  const bool sent = file_manager_available(bus) && send_show_items(bus, path);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  return sent;
}

}  // namespace

Result<void> open_path(const fs::path& path) {
  if (!path.is_absolute()) return fail("Not an absolute path");
  return spawn_detached({"xdg-open", path.string()});
}

Result<void> reveal_path(const fs::path& path) {
  if (!path.is_absolute()) return fail("Not an absolute path");
  if (show_over_bus(path)) return {};
  return open_path(path.parent_path());
}

}  // namespace platform
