#include "sync/scheduler.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/watcher.h"
#include "service/remote_items.h"
#include "service/transport.h"
#include "state/folders.h"
#include "state/icons.h"
#include "state/notices.h"
#include "state/token.h"
#include "sync/local_fs.h"
#include "sync/pass.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

Guarded<WatchTimings>& watch_timings() {
  static auto& timings = *new Guarded<WatchTimings>();
  return timings;
}

struct HookSlot {
  std::mutex mutex;
  std::function<void(WorkerStep)> hook;
};

HookSlot& hook_slot() {
  static auto& slot = *new HookSlot();
  return slot;
}

void run_hook(WorkerStep step) {
  std::function<void(WorkerStep)> hook;
  {
    std::lock_guard lock(hook_slot().mutex);
    hook = hook_slot().hook;
  }
  if (hook) hook(step);
}

// The line goes out in one write where the system allows, so lines of other threads do not
// cut into it.
void write_error_line(std::string line) {
  line += '\n';
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool spawn_detached(void (*body)()) {
  try {
    std::thread(body).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A thread that cannot be started ends the program as a failed start does: the reason on
// standard error and status 101. Nothing is torn down under the threads still running.
[[noreturn]] void spawn_failed() {
  write_error_line("failed to spawn thread");
  _exit(101);
}

// ---- the worker ----

// The token file is read while the status lock is held (the one file read under that lock), so
// signedIn tells whether the token is there at the moment the failure is shown.
void show_failed_pass(const std::string& text) {
  patch_status([&](DesktopStatus& s) {
    s.signed_in = read_token().has_value();
    s.phase = "error";
    s.message = text;
    s.active.clear();
    s.pending = 0;
  });
}

void report_failed_pass(const std::string& text) {
  write_error_line("MERIDALE sync: " + text);
  show_failed_pass(text);
  folder::paint_icon("plain");
}

// Passes back to back while requests came in; any number of them during one pass give exactly
// one more.
void run_requested_passes() {
  do {
    dirty_flag::DIRTY.store(false);
    run_hook(WorkerStep::BeforePass);
    if (auto pass = run_sync(); !pass) report_failed_pass(pass.error());
  } while (dirty_flag::DIRTY.exchange(false));
  run_hook(WorkerStep::BeforeRelease);
}

// BUSY as the worker holds it: cleared when the worker unwinds while holding it, never after the
// worker let go (another worker may hold it by then).
class BusyHold {
 public:
  BusyHold() = default;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() {
    if (held_) busy_flag::BUSY.store(false);
  }

  // Clears BUSY, then takes the work back when DIRTY was set after the worker's last look at
  // it: that request saw BUSY still set and started no worker, and must not be lost. True when
  // this worker holds BUSY again; false when it ends (no request, STOP, or a newer worker).
  bool release_or_take_back() {
    held_ = false;
    busy_flag::BUSY.store(false);
    if (!dirty_flag::DIRTY.load() || stop_flag::STOP.load()) return false;
    held_ = !busy_flag::BUSY.exchange(true);
    return held_;
  }

 private:
  bool held_ = true;
};

void sync_worker() {
  try {
    BusyHold busy;
    do {
      run_requested_passes();
    } while (busy.release_or_take_back());
  } catch (...) {
    // A pass that failed abnormally: BUSY was cleared while unwinding, nothing is reported, and
    // DIRTY keeps its value so that the next request starts a fresh worker.
  }
}

// ---- the live watch ----

void show_offline(const std::string& text) {
  patch_status([&](DesktopStatus& s) {
    s.phase = "error";
    s.message = text;
  });
}

void probe(const std::string& remembered) {
  auto peek = peek_remote();
  if (!peek) {
    if (peek.error().kind == ProbeFailure::not_connected) show_offline(peek.error().text);
    return;
  }
  apply_notices(peek->notices);
  if (peek->revision != remembered) start_sync();
}

// A burst of changes is one request: after its first event the folder gets time to settle,
// then whatever arrived meanwhile is dropped without waiting for more.
bool folder_changed(platform::TreeWatcher& watcher, const WatchTimings& timings) {
  if (watcher.wait(timings.quiet).events == 0) return false;
  std::this_thread::sleep_for(timings.settle);
  watcher.wait(0ms);
  return true;
}

// The sync folder was removed or replaced, or never watched: watched again once it exists.
// The watch never makes the folder: a folder that vanished must not come back empty, where
// every file would look deleted; the next pass decides.
void rewatch_if_needed(platform::TreeWatcher& watcher) {
  if (watcher.watching()) return;
  auto dir = folder::sync_dir();
  if (dir && folder_identity(*dir)) (void)watcher.watch(*dir);
}

void request_or_probe(bool changed) {
  const std::string remembered = current_revision();
  if (changed || remembered.empty()) {
    start_sync();
  } else {
    probe(remembered);
  }
}

void watch_cycles(platform::TreeWatcher& watcher) {
  for (;;) {
    rewatch_if_needed(watcher);
    // Past the watch limit events are incomplete, so every cycle counts as a change.
    const bool changed =
        folder_changed(watcher, watch_timings().copy()) || watcher.limit_reached();
    if (stop_flag::STOP.load()) return;
    // Signed out: neither probes nor requests.
    if (!read_token()) continue;
    request_or_probe(changed);
  }
}

}  // namespace

void start_sync() {
  if (stop_flag::STOP.load()) return;
  // DIRTY goes up before BUSY is tested: a worker that is just ending then either sees it in its
  // last look or has already let go of BUSY, and this request starts a new worker.
  dirty_flag::DIRTY.store(true);
  if (busy_flag::BUSY.exchange(true)) return;
  if (!spawn_detached(sync_worker)) {
    busy_flag::BUSY.store(false);
    spawn_failed();
  }
}

void live_watch() {
  try {
    auto root = folder::ensure_sync_dir();
    if (!root) return;
    platform::TreeWatcher watcher;
    // A pass's own scratch files are no change; were they one, a pass that compares a file by a
    // scratch download would request the next pass, and so on without end.
    watcher.set_quiet_names(is_own_file_name);
    // Not reported: without a watch the cycles still wait and probe, and retry the watch.
    (void)watcher.watch(*root);
    watch_cycles(watcher);
  } catch (...) {
    // The live watch ends; passes still come from the user, sign-in and restores.
  }
}

namespace {

// A live-watch thread of start_live() or resume_syncing() runs.
std::atomic<bool> live_running{false};
// How often syncing was allowed again after a stop.
std::atomic<uint64_t> resumes{0};

// The live watch, and again when syncing was allowed again while it was stopping: either
// resume_syncing() sees this thread let go of live_running and starts a new one, or this
// thread sees the resume and takes over.
void live_thread() {
  for (;;) {
    const uint64_t began = resumes.load();
    live_watch();
    live_running.store(false);
    if (resumes.load() == began || stop_flag::STOP.load()) return;
    if (live_running.exchange(true)) return;
  }
}

void start_live_thread() {
  if (!spawn_detached(live_thread)) spawn_failed();
}

}  // namespace

void start_live() {
  live_running.store(true);
  start_live_thread();
}

void resume_syncing() {
  stop_flag::STOP.store(false);
  resumes.fetch_add(1);
  if (!live_running.exchange(true)) start_live_thread();
}

bool live_watch_running() { return live_running.load(); }

Result<DesktopStatus> sync_now() {
  if (!read_token()) return fail(kSignIn);
  manual_flag::MANUAL.store(true);
  patch_status([](DesktopStatus& s) { s.notice.clear(); });
  start_sync();
  return snapshot();
}

void set_watch_timings(WatchTimings timings) {
  watch_timings().update([&](WatchTimings& t) { t = timings; });
}

void set_worker_hook(std::function<void(WorkerStep)> hook) {
  std::lock_guard lock(hook_slot().mutex);
  hook_slot().hook = std::move(hook);
}

}  // namespace cloud
