/*
 * Checks which of two routes a reveal takes: a ShowItems message over the session bus, or xdg-open
 * on the holding folder. The bus is chosen through DBUS_SESSION_BUS_ADDRESS, which points at a
 * private test bus, at a socket that stops answering, or at nothing. The fake desktop records the
 * arguments of the fallback, so a test can tell that it ran, or that it did not. The file
 * manager's side runs on the test's own thread and makes progress only while wait_for_show() turns
 * its context.
 */
#include "platform/gui/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_desktop.h"

namespace fs = std::filesystem;

namespace {

// A private session bus (GIO's test bus) on which a file manager of the test's own may own
// org.freedesktop.FileManager1 and record the items it is asked to show.
class FileManagerBus : public ::testing::Test {
 protected:
  FileManagerBus() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS
    context_ = g_main_context_new();
    // Objects registered from this thread dispatch their calls on this context, so on_call() runs
    // on the test's thread and shown_ needs no lock.
    g_main_context_push_thread_default(context_);
  }
  ~FileManagerBus() override {
    // connection_ is null when the test never started a file manager. When there is one, it is
    // closed while the bus is still up.
    if (connection_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Owns the file manager's name and answers ShowItems by recording its arguments.
  void start_file_manager() {
    // The message-bus flag makes GIO say Hello while connecting, which the bus requires before it
    // accepts RequestName.
    connection_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(connection_, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    ASSERT_GT(g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                node->interfaces[0], &vtable, this, nullptr,
                                                nullptr),
              0u);
    g_dbus_node_info_unref(node);
    // The name is claimed last, after the object is registered, so a client that sees an owner
    // also finds ShowItems there.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  // Runs the file manager's side until it was asked once, for at most 10 s.
  void wait_for_show() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Iterating without blocking keeps the time check running even when no message ever arrives.
    while (shown_.empty() && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(context_, FALSE);
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* test = static_cast<FileManagerBus*>(self);
    g_autofree const char** uris = nullptr;
    const char* startup = nullptr;
    // This format allocates only the array; the strings still belong to `parameters`. Freeing the
    // array is therefore enough, and the texts are copied into the fixture before the call
    // returns.
    g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
    for (const char** uri = uris; uri && *uri; ++uri) test->shown_.emplace_back(*uri);
    test->startup_ = startup;
    test->method_ = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GTestDBus* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::vector<std::string> shown_;
  // Starting from "unset" tells a call with an empty startup id from no call at all.
  std::string startup_ = "unset", method_;
};

TEST_F(FileManagerBus, ARunningFileManagerIsAskedToShowTheItem) {
  testing_support::FakeDesktop desktop;
  // Set after FakeDesktop is built, since that starts out with no bus address and would undo the
  // one from the fixture.
  setenv("DBUS_SESSION_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_), 1);
  start_file_manager();

  ASSERT_TRUE(platform::reveal_path("/tmp/some folder/-odd #1.txt").has_value());
  wait_for_show();
  EXPECT_EQ(method_, "ShowItems");
  // The space becomes %20 and '#' becomes %23, which would otherwise begin a fragment; the leading
  // dash needs no escape.
  EXPECT_EQ(shown_, std::vector<std::string>{"file:///tmp/some%20folder/-odd%20%231.txt"});
  EXPECT_EQ(startup_, "");
  EXPECT_TRUE(desktop.calls().empty());
}

// The bus answers here, but nobody owns the file manager's name and the bus cannot start one, so
// the reveal gives up on it without reaching the time limit.
TEST_F(FileManagerBus, WithoutAFileManagerTheHoldingFolderIsOpened) {
  testing_support::FakeDesktop desktop;
  setenv("DBUS_SESSION_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_), 1);
  ASSERT_TRUE(platform::reveal_path("/tmp/some folder/a.txt").has_value());
  const auto calls = desktop.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The folder arrives as one argument despite its space, as no shell splits it.
  EXPECT_EQ(calls[0], std::vector<std::string>{"/tmp/some folder"});
}

// A session bus that has stopped answering, on a socket of its own. Silent: connections are
// queued by the system and never read. Mute: each connection gets through the handshake, and
// then nothing it sends is ever answered.
class WedgedBus {
 public:
  // The two stop the client at different steps: silent while it authenticates, mute at its Hello
  // call.
  enum class Stops { silent, mute };

  explicit WedgedBus(Stops how) : how_(how) {
    std::string pattern = (fs::temp_directory_path() / "wedged-bus-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it needs the string's writable buffer.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir_ / "bus").string();
    // The copy leaves at least one byte of the zeroed array untouched, which ends the path with a
    // NUL.
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog lets connect() succeed although nobody accepts, so a silent bus looks reachable
    // until the client waits for its first answer.
    EXPECT_EQ(listen(listener_, 8), 0);
    address_ = "unix:path=" + socket_path;
    // Started last, when the listening socket is ready for the thread to poll.
    if (how_ == Stops::mute) server_ = std::thread([this] { serve(); });
  }
  ~WedgedBus() {
    stop_ = true;
    // The join comes before the descriptors are closed, because the thread still uses the listener
    // and appends to accepted_ without a lock.
    if (server_.joinable()) server_.join();
    for (int fd : accepted_) close(fd);
    close(listener_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& address() const { return address_; }

 private:
  // Answers the handshake's lines (the client's first byte is a NUL), then reads on unanswered.
  void serve() {
    std::string line;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for the thread to notice stop_.
      if (poll(&p, 1, 20) > 0) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) handshake(fd);
      }
    }
  }
  void handshake(int fd) {
    // Kept open until the destructor: closing it after the handshake would give the client an
    // error at once instead of silence.
    accepted_.push_back(fd);
    std::string pending;
    for (char c; !stop_;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (read(fd, &c, 1) != 1) return;
      if (c == '\0') continue;
      pending += c;
      if (!pending.ends_with("\r\n")) continue;
      // Drops the two line-end characters, so "BEGIN\r\n", seven characters, is compared as
      // "BEGIN".
      const std::string line = pending.substr(0, pending.size() - 2);
      pending.clear();
      std::string answer;
      // A bare AUTH asks which mechanisms exist, and the refusal lists them; the client then tries
      // again with one named, which is accepted whatever it holds.
      if (line == "AUTH") answer = "REJECTED EXTERNAL\r\n";
      else if (line.starts_with("AUTH ") || line.starts_with("DATA"))
        answer = "OK 0123456789abcdef0123456789abcdef\r\n";
      else if (line == "NEGOTIATE_UNIX_FD") answer = "AGREE_UNIX_FD\r\n";
      else if (line == "BEGIN") return;  // from here on, nothing is answered
      else answer = "ERROR\r\n";
      if (write(fd, answer.data(), answer.size()) < 0) return;
    }
  }

  Stops how_;
  fs::path dir_;
  std::string address_;
  int listener_ = -1;
  std::vector<int> accepted_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST(Reveal, AWedgedSessionBusIsGivenUpAndTheHoldingFolderOpened) {
  for (const auto how : {WedgedBus::Stops::silent, WedgedBus::Stops::mute}) {
    const char* what = how == WedgedBus::Stops::silent ? "silent bus" : "mute bus";
    // Built anew for each kind of bus, so the call expected below can only come from this round.
    testing_support::FakeDesktop desktop;
    WedgedBus bus(how);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // On a thread of its own, so that a reveal that never returns fails the case instead of
    // stalling the test; the bus waits 2 s at most, this far longer.
    auto answered = std::make_shared<std::promise<bool>>();
    auto reveal = answered->get_future();
    // The thread holds its own reference to the promise, so a reveal that finishes after the test
    // has given up still has somewhere to store its result.
    std::thread([answered] {
      answered->set_value(platform::reveal_path("/srv/wedged/c.txt").has_value());
    }).detach();
    ASSERT_EQ(reveal.wait_for(std::chrono::seconds(20)), std::future_status::ready) << what;
    EXPECT_TRUE(reveal.get()) << what;
    EXPECT_EQ(desktop.wait_for_calls(1), std::vector<std::vector<std::string>>{{"/srv/wedged"}})
        << what;
  }
}

// With no address and no socket in the runtime folder, session_bus_address() finds nothing and no
// connection is tried.
TEST(Reveal, WithoutASessionBusTheHoldingFolderIsOpened) {
  testing_support::FakeDesktop desktop;  // no bus address, an empty runtime folder
  ASSERT_TRUE(platform::reveal_path("/srv/data/b.txt").has_value());
  EXPECT_EQ(desktop.wait_for_calls(1), std::vector<std::vector<std::string>>{{"/srv/data"}});
}

TEST(Reveal, OpenHandsTheAbsolutePathToXdgOpenAndRefusesRelativeOnes) {
  testing_support::FakeDesktop desktop;
  ASSERT_TRUE(platform::open_path("/srv/-x y.txt").has_value());
  EXPECT_EQ(desktop.wait_for_calls(1), std::vector<std::vector<std::string>>{{"/srv/-x y.txt"}});
  EXPECT_FALSE(platform::open_path("-x y.txt").has_value());
  EXPECT_FALSE(platform::reveal_path("docs/a.txt").has_value());
  // Still the single call from the absolute path: relative paths are refused before anything is
  // started.
  EXPECT_EQ(desktop.calls().size(), 1u);
}

}  // namespace
