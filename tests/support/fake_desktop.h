// FakeDesktop: the desktop as a test sees it when the program hands it a file.
//
// Puts a recording `xdg-open` of its own first on PATH (a small shell script that writes each
// call's arguments to a log and opens nothing) and hides any session bus (no
// DBUS_SESSION_BUS_ADDRESS, an empty XDG_RUNTIME_DIR), so reveals fall back to xdg-open. Puts
// PATH and the bus variables back and removes its folder when it goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class FakeDesktop {
 public:
  FakeDesktop();
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // The argument lists of the calls logged so far, oldest first.
  std::vector<std::vector<std::string>> calls() const;
  // Waits up to 10 s until at least `count` calls are logged (xdg-open is not waited for by
  // the program), then answers calls().
  std::vector<std::vector<std::string>> wait_for_calls(size_t count) const;
  // Leaves no xdg-open on PATH at all, so starting it fails.
  void remove_opener();
  // A folder for XDG_RUNTIME_DIR that holds no bus.
  const std::filesystem::path& runtime_dir() const { return runtime_; }

 private:
  std::filesystem::path root_, bin_, runtime_, log_;
  std::optional<std::string> old_path_, old_bus_, old_runtime_;
};

}  // namespace testing_support
