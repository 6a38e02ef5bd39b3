/*
 * Runs a program as a child process and talks to it over pipes, one JSON line out and one back for
 * each request. The constructor wires the pipes, spawns the child and leaves a detached thread
 * collecting its standard error. request() carries the exchange, and eval() and wait_until() are
 * built on it. wait_exit() alone reaps the child; running() and the destructor go through it.
 */
#include "tests/shell/app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace shell_test {

// Shared by the AppProcess and its drain thread, whichever lasts longer; the mutex guards the
// text.
struct AppProcess::Stderr {
  mutable std::mutex mutex;
  std::string text;
};

namespace {

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // A changed name is dropped here, so the loop below adds its one new value, or nothing for
    // nullopt.
    if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// The result points into `texts`, which must stay alive and unchanged until the spawn; the closing
// null ends the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads until every write end is closed, so the child never blocks on a full pipe.
void drain(int fd, std::shared_ptr<AppProcess::Stderr> sink) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Locked only after the read, so a waiting read does not hold up error_text().
    std::lock_guard lock(sink->mutex);
    sink->text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

// Exit code 101 stays 101; death by SIGKILL (9) gives 137.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

AppProcess::AppProcess(Options options) : stderr_(std::make_shared<Stderr>()) {
  int requests[2], answers[2], errors[2];
  if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps only these descriptors of the pipes.
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  if (options.control) {
    posix_spawn_file_actions_adddup2(&actions, requests[0], 3);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
  }
  auto env = child_environment(options.env);
  auto argv = pointers(options.argv);
  auto envp = pointers(env);
  // Takes argv[0] as a path, without a PATH search, and returns the error number itself.
  int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(requests[0]);
  ::close(answers[1]);
  ::close(errors[1]);
  if (spawned != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(spawned));
  to_child_ = requests[1];
  from_child_ = answers[0];
  std::thread(drain, errors[0], stderr_).detach();
}

AppProcess::~AppProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

Json AppProcess::request(Json request, std::chrono::milliseconds limit) {
  int id = next_id_++;
  request["id"] = id;
  std::string line = request.dump() + "\n";
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return Json{{"error", "the driver is gone"}};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines or part of one, so buffered lines are used up before
    // polling again.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      // With exceptions off, a malformed line parses to a non-object and is skipped.
      Json answer = Json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (answer.is_object() && answer.value("id", 0) == id)
        return answer.value("ok", false) ? answer["value"] : Json{{"error", answer["error"]}};
      continue;  // the late answer of an earlier request that timed out
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Json{{"error", "no answer in time: " + request.dump()}};
    pollfd poll_fd{from_child_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return Json{{"error", "the driver is gone"}};
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

Json AppProcess::eval(const std::string& body, std::chrono::milliseconds limit) {
  return request(Json{{"op", "eval"}, {"js", body}}, limit);
}

bool AppProcess::wait_until(const std::string& expression, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // An error answer is an object, not true, so it counts as "not yet".
    if (eval("return !!(" + expression + ");", 10s) == Json(true)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
  // waitpid reports an ended child only once, so later calls need the kept status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode(raw);
      return status_;
    }
    // Checked after waitpid, so a limit of 0 still looks once, as running() needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool AppProcess::running() { return !wait_exit(0ms).has_value(); }

std::string AppProcess::error_text() const {
  std::lock_guard lock(stderr_->mutex);
  return stderr_->text;
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace shell_test
