// AppProcess: the program under test as a child process, with a control channel to the window
// driver inside it (window_driver.h) and its standard error collected.
//
// The child gets the parent's environment with the given changes. With a control channel, the
// driver reads one JSON request a line on fd 3 and answers one JSON line on fd 4. A child still
// running when the AppProcess goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class AppProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // A value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    bool control = true;
  };

  explicit AppProcess(Options options);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Sends a request and waits for its answer: the answer's "value" or, for a failed request,
  // a JSON object {"error": text}. Without an answer in time (or a channel): {"error": ...}.
  Json request(Json request, std::chrono::milliseconds limit = 30s);
  // Runs `body` as an async function body in the page; the value it returns.
  Json eval(const std::string& body, std::chrono::milliseconds limit = 30s);
  // Evaluates `expression` in the page every 100 ms until it is true; false when `limit` passed.
  bool wait_until(const std::string& expression, std::chrono::milliseconds limit = 30s);

  // The exit status (128 + signal for a signal), or nothing while it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  pid_t pid() const { return pid_; }
  // All that the child wrote to standard error so far.
  std::string error_text() const;

  struct Stderr;

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::optional<int> status_;
  std::string pending_;  // read from the channel, not yet a whole line
  std::shared_ptr<Stderr> stderr_;
  int next_id_ = 1;
};

// The path of the running test program, for starting it again as the window driver.
std::string self_path();

}  // namespace shell_test
