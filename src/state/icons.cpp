#include "state/icons.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "state/folders.h"
#include "state/helper_tool.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace folder {
namespace {

// A hung helper must not hold the painter for ever.
constexpr auto kHelperLimit = 60s;

std::string normalise(std::string_view mode) {
  if (mode == "working" || mode == "synced") return std::string(mode);
  return "plain";
}

// ---- The paints themselves, run on the painter thread ----

// True when `mode` is the last one painted, or when a paint failed within the retry time, of
// whichever mode. A poisoned record counts as no record, so the paint goes ahead.
bool skipped(const std::string& mode) {
  if (icon_state::STATE.read([&](const std::string& last) { return last == mode; })
          .value_or(false))
    return true;
  const auto now = std::chrono::steady_clock::now();
  return icon_state::FAILED
      .read([&](const std::optional<icon_state::FailedPaint>& failed) {
        return failed && now - failed->at < kRetryFailedPaint;
      })
      .value_or(false);
}

// The helper (found or built) started on `target` with `mode`; true only for exit status 0.
bool run_helper(const fs::path& target, const std::string& mode) {
  auto support = support_dir();
  if (!support) return false;
  auto helper = icon_tool(*support);
  if (!helper) return false;
  auto status = platform::run_and_wait({helper->string(), target.string(), mode}, kHelperLimit,
                                       platform::ChildGroup::own);
  return status && *status == 0;
}

bool paint_now(const std::string& mode) {
  auto sync = ensure_sync_dir();
  return sync && run_helper(*sync, mode);
}

void remember_outcome(const std::string& mode, bool painted) {
  if (painted) {
    icon_state::STATE.update([&](std::string& last) { last = mode; });
    icon_state::FAILED.update([](std::optional<icon_state::FailedPaint>& f) { f.reset(); });
  } else {
    icon_state::FAILED.update([](std::optional<icon_state::FailedPaint>& f) {
      f = icon_state::FailedPaint{std::chrono::steady_clock::now()};
    });
  }
}

void paint_sync_folder(const std::string& mode) {
  try {
    // A poisoned lock skips the paint: update() does not run the change.
    icon_lock::LOCK.update([&](std::monostate&) {
      if (skipped(mode)) return;
      remember_outcome(mode, paint_now(mode));
    });
  } catch (...) {
    // Painting reports nothing; the lock is now poisoned and later paints are skipped.
  }
}

void paint_shared_folder(const fs::path& folder) {
  try {
    run_helper(folder, "shared");
  } catch (...) {
    // Painting reports nothing.
  }
}

// True when the key was not yet recorded (now it is), or when the record is poisoned.
bool first_time_shared(const std::string& key) {
  bool first = true;
  shared_icons::PAINTED.update([&](std::set<std::string>& done) {
    first = done.insert(key).second;
  });
  return first;
}

// ---- The painter: what is asked for, and the one thread that paints it ----

// One piece of work for the painter: a mode for the sync folder, or a shared folder.
using Paint = std::variant<std::string, fs::path>;

// What is asked for and not yet taken, and whether the painter is at work. Made once and never
// destroyed, like the process-wide values, since the painter outlives main().
struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> mode;  // the sync folder's latest mode; earlier ones are overtaken
  std::deque<fs::path> shared;
  bool painting = false;
  // The process whose painter serves these: a child made by fork() has no painter of its own
  // until it asks for a paint.
  pid_t painter = 0;

  bool idle() const { return !mode && shared.empty() && !painting; }
};

Requests& requests() {
  static auto& r = *new Requests();
  return r;
}

// Blocks until there is work, takes it and marks the painter busy.
Paint take_work() {
  Requests& r = requests();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&] { return r.mode || !r.shared.empty(); });
  r.painting = true;
  if (r.mode) return *std::exchange(r.mode, std::nullopt);
  fs::path folder = std::move(r.shared.front());
  r.shared.pop_front();
  return folder;
}

void work_done() {
  Requests& r = requests();
  {
    std::lock_guard lock(r.mutex);
    r.painting = false;
  }
  r.changed.notify_all();
}

[[noreturn]] void painter_loop() {
  for (;;) {
    Paint work = take_work();
    if (auto* mode = std::get_if<std::string>(&work)) paint_sync_folder(*mode);
    else paint_shared_folder(std::get<fs::path>(work));
    work_done();
  }
}

// Puts a request in with `add` (run under the queue lock), starting the painter when this
// process has none. When no thread can be started the request is dropped: painting reports
// nothing.
template <class Add>
void ask(Add&& add) {
  Requests& r = requests();
  {
    std::lock_guard lock(r.mutex);
    if (r.painter != ::getpid()) {
      try {
        std::thread(painter_loop).detach();
      } catch (...) {
        return;
      }
      r.painter = ::getpid();
    }
    std::forward<Add>(add)(r);
  }
  r.changed.notify_all();
}

}  // namespace

void paint_icon(std::string_view mode) {
  try {
    ask([m = normalise(mode)](Requests& r) mutable { r.mode = std::move(m); });
  } catch (...) {
    // Painting reports nothing.
  }
}

void paint_shared_icon(const fs::path& folder) {
  try {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    // Recorded before the helper runs, so a failed paint is not retried in this process.
    if (!first_time_shared(text::lossy_utf8(folder.native()))) return;
    ask([&](Requests& r) { r.shared.push_back(folder); });
  } catch (...) {
    // Painting reports nothing.
  }
}

void wait_for_paints() {
  Requests& r = requests();
  std::unique_lock lock(r.mutex);
  if (r.painter != ::getpid()) return;  // nothing was ever asked for in this process
  r.changed.wait(lock, [&] { return r.idle(); });
}

}  // namespace folder
