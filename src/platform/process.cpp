/*
 * Starts child processes with posix_spawnp and collects their exit status, under a deadline where
 * the caller waits. The public functions all go through start(), which passes on the argument list
 * and gives back a pid that must then be reaped. The waiting functions fix their deadline before
 * the spawn and leave the child to wait_until; the others leave it to a detached thread. A pid is
 * signalled only while its child is unreaped, because afterwards the number may belong to another
 * process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "platform/paths.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  // own_session wins over group: a new session also puts the child in a new process group that it
  // leads. posix_spawnattr_setflags replaces the whole flag set, so a further flag must be OR-ed
  // into the same call.
  explicit SpawnAttributes(ChildGroup group, bool own_session = false) {
    posix_spawnattr_init(&attributes_);
    if (own_session) {
      posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID);
    } else if (group == ChildGroup::own) {
      posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes_, 0);  // the child's own pid
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

Result<pid_t> start(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
                    ChildGroup group = ChildGroup::callers, bool own_session = false) {
  // Without this check an empty list would make args[0] the closing null pointer.
  if (argv.empty() || argv[0].empty()) return fail(errno_text(ENOENT));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The array borrows the strings of argv, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  SpawnAttributes attributes(group, own_session);
  // posix_spawnp returns the error number instead of setting errno.
  const int err = posix_spawnp(&pid, args[0], actions, attributes.get(), args.data(), environ);
  if (err != 0) return fail(errno_text(err));
  return pid;
}

// For example, a child ended by SIGKILL (9) gives 137, the same value as a child that exits with
// 137 itself.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Empty only when flags holds WNOHANG and the child still runs; with flags 0 it blocks until the
// child ends.
std::optional<int> try_reap(pid_t pid, int flags) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return decode_status(status);
  if (r < 0) return 255;  // already reaped elsewhere: nothing left to wait for
  return std::nullopt;
}

// Never negative, because poll takes a negative timeout as "wait forever". The cap of 1 << 30 ms,
// about 12 days, keeps the value within an int.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for the child until the deadline; kills and reaps it when the deadline passes (the
// group first, while the unreaped child still holds its id).
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline,
                              ChildGroup group = ChildGroup::callers) {
  // A pidfd becomes readable when the process ends, so one poll covers both the child and the
  // deadline. If it cannot be opened, the loop below asks every 5 ms instead.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      // The time left is worked out again after each EINTR, so signals do not lengthen the wait.
      r = poll(&p, 1, millis_until(deadline));
    } while (r < 0 && errno == EINTR);
    close(pidfd);
    if (r > 0) return try_reap(pid, 0);
  } else {
    while (Clock::now() < deadline) {
      if (auto done = try_reap(pid, WNOHANG)) return done;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A child that ended just at the deadline still gives its real status.
  if (auto done = try_reap(pid, WNOHANG)) return done;
  // A negative pid addresses the group, whose id is the child's pid because start() made the child
  // its leader.
  if (group == ChildGroup::own) kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  try_reap(pid, 0);
  return std::nullopt;
}

// Starts the program and leaves a thread to reap it.
Result<void> start_and_reap(const std::vector<std::string>& argv, bool own_session) {
  auto pid = start(argv, nullptr, ChildGroup::callers, own_session);
  if (!pid) return fail(pid.error());
  try {
    std::thread([p = *pid] { try_reap(p, 0); }).detach();
  } catch (...) {
    // Without a reaper thread the child becomes a zombie until we exit; still started.
  }
  return {};
}

}  // namespace

Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         ChildGroup group) {
  // Taken before the spawn, so starting the program counts against the limit.
  const auto deadline = Clock::now() + limit;
  auto pid = start(argv, nullptr, group);
  if (!pid) return fail(pid.error());
  auto status = wait_until(*pid, deadline, group);
  if (!status) return fail(kTimedOut);
  return *status;
}

Result<std::string> run_capture(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit, size_t max_bytes) {
  const auto deadline = Clock::now() + limit;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other children; the copy that dup2 makes on standard
  // output does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
  auto pid = start(argv, actions.get());
  // While this process holds a write end, read never reports the end of the output.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return fail(pid.error());
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, millis_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // deadline: wait_until below kills the child
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every holder of the write end has closed it. A background process that
    // inherited it keeps the loop going until the deadline, even after the child has ended.
    if (n <= 0) break;
    // With max_bytes 3 and a first read of 6 bytes, room is 3 and then 0. Reading goes on
    // regardless, since a full pipe would block the child.
    const size_t room = max_bytes > out.size() ? max_bytes - out.size() : 0;
    out.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  close(fds[0]);
  auto status = wait_until(*pid, deadline);
  if (!status) return fail(kTimedOut);
  if (*status != 0) return fail("The program failed");
  return out;
}

// The child stays in the caller's session and process group, so signals sent to that group reach
// it.
Result<void> spawn_detached(const std::vector<std::string>& argv) {
  return start_and_reap(argv, false);
}

Result<void> spawn_in_own_session(const std::vector<std::string>& argv) {
  return start_and_reap(argv, true);
}

}  // namespace platform
