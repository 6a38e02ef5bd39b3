#include "platform/gui/reveal.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kFileManager[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
// The whole exchange with the bus, connecting included, ends within this time: a bus that has
// not answered by then is given up and the holding folder opened instead.
constexpr std::chrono::milliseconds kBusLimit{2000};

// Cancels a cancellable once a time limit has passed, from a timer thread of its own that the
// destructor ends and joins. Every step of the exchange takes the cancellable, so none waits
// longer than the limit, whatever the bus does. Without a timer thread (none could be started)
// armed() is false and the bus must not be used.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), end_(std::chrono::steady_clock::now() + limit) {
    try {
      timer_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (timer_.joinable()) timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool armed() const { return timer_.joinable(); }
  GCancellable* cancellable() const { return cancellable_; }
  // What is left of the limit, for the calls' own time-outs; at least 1 ms.
  int left_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 1));
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_until(lock, end_, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  const std::chrono::steady_clock::time_point end_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread timer_;
};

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

GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args,
                   const GVariantType* reply_type, const Deadline& deadline) {
  return g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, method, args, reply_type,
                                     G_DBUS_CALL_FLAGS_NONE, deadline.left_ms(),
                                     deadline.cancellable(), nullptr);
}

// A private connection, so that closing it never touches a connection shared with GTK. It is
// opened as a plain peer connection and then says Hello itself: GIO's own Hello on a message
// bus connection could not be cancelled and waits up to 25 s.
GDBusConnection* connect(const std::string& address, const Deadline& deadline) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
      deadline.cancellable(), nullptr);
  if (!bus) return nullptr;
  g_autoptr(GVariant) hello = call_bus(bus, "Hello", nullptr, G_VARIANT_TYPE("(s)"), deadline);
  if (hello) return bus;
  g_dbus_connection_close_sync(bus, deadline.cancellable(), nullptr);
  g_object_unref(bus);
  return nullptr;
}

bool bus_says_true(GDBusConnection* bus, const char* method, const Deadline& deadline) {
  g_autoptr(GVariant) reply = call_bus(bus, method, g_variant_new("(s)", kFileManager),
                                       G_VARIANT_TYPE("(b)"), deadline);
  gboolean value = FALSE;
  if (reply) g_variant_get(reply, "(b)", &value);
  return value;
}

// Running now, or startable by the bus on demand.
bool file_manager_available(GDBusConnection* bus, const Deadline& deadline) {
  if (bus_says_true(bus, "NameHasOwner", deadline)) return true;
  g_autoptr(GVariant) reply =
      call_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), deadline);
  if (!reply) return false;
  g_autofree const char** names = nullptr;
  g_variant_get(reply, "(^a&s)", &names);
  for (const char** name = names; name && *name; ++name) {
    if (std::string_view(*name) == kFileManager) return true;
  }
  return false;
}

// Sends ShowItems([uri], "") without waiting for the file manager's reply.
bool send_show_items(GDBusConnection* bus, const fs::path& path, const Deadline& deadline) {
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  const char* uris[] = {uri, nullptr};
  g_autoptr(GDBusMessage) message =
      g_dbus_message_new_method_call(kFileManager, kFileManagerPath, kFileManager, "ShowItems");
  g_dbus_message_set_body(message, g_variant_new("(^ass)", uris, ""));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  return g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        nullptr) &&
         g_dbus_connection_flush_sync(bus, deadline.cancellable(), nullptr);
}

bool show_over_bus(const fs::path& path) {
  const auto address = session_bus_address();
  if (!address) return false;
  const Deadline deadline(kBusLimit);
  if (!deadline.armed()) return false;
  g_autoptr(GDBusConnection) bus = connect(*address, deadline);
  if (!bus) return false;
  const bool sent =
      file_manager_available(bus, deadline) && send_show_items(bus, path, deadline);
  g_dbus_connection_close_sync(bus, deadline.cancellable(), nullptr);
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
