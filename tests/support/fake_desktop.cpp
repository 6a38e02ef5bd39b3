/*
 * Points the process environment at a temporary folder and reads back what the recording script
 * logged there. The constructor saves three variables before changing them, calls() parses the log
 * and wait_for_calls polls it, and the destructor restores the variables and deletes the folder.
 * The environment belongs to the whole process, so objects that overlap must go in reverse order
 * of creation.
 */
#include "tests/support/fake_desktop.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace testing_support {

FakeDesktop::FakeDesktop()
    : old_path_(env_value("PATH")), old_bus_(env_value("DBUS_SESSION_BUS_ADDRESS")),
      old_runtime_(env_value("XDG_RUNTIME_DIR")) {
  std::string pattern = (fs::temp_directory_path() / "meridale-desktop-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real folder name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  bin_ = root_ / "bin";
  runtime_ = root_ / "runtime";
  log_ = root_ / "opened.log";
  fs::create_directories(bin_);
  fs::create_directories(runtime_);
  // One line per call, its arguments separated by the unit separator (0x1f). The line is
  // written with one printf, so calls made at the same time never mix their lines.
  write_file(bin_ / "xdg-open",
             "#!/bin/sh\nline=''\nfor a in \"$@\"; do line=\"$line$a$(printf '\\037')\"; done\n"
             "printf '%s\\n' \"$line\" >> '" +
                 log_.string() + "'\n");
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
}

FakeDesktop::~FakeDesktop() {
  set_env_value("PATH", old_path_);
  set_env_value("DBUS_SESSION_BUS_ADDRESS", old_bus_);
  set_env_value("XDG_RUNTIME_DIR", old_runtime_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::vector<std::string>> FakeDesktop::calls() const {
  std::vector<std::vector<std::string>> calls;
  const std::string log = read_file(log_);
  size_t pos = 0;
  // Only lines closed by a line break count, so one still being written is left out.
  for (size_t end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
    auto& call = calls.emplace_back();
    // The line "a\x1fb\x1f" gives {"a", "b"}. After the last separator, find answers a place in a
    // later line or npos, and neither is below `end`.
    for (size_t a = pos, b; (b = log.find('\x1f', a)) < end; a = b + 1)
      call.push_back(log.substr(a, b - a));
  }
  return calls;
}

std::vector<std::vector<std::string>> FakeDesktop::wait_for_calls(size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls().size() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return calls();
}

// The constructor makes no folder "empty", so the search finds nothing; the destructor still puts
// PATH back.
void FakeDesktop::remove_opener() { setenv("PATH", (root_ / "empty").c_str(), 1); }

}  // namespace testing_support
