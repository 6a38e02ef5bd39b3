// When passes run: the sync worker (at most one, running passes back to back while more were
// requested) and the live-watch thread (file-system events and the periodic change probe).
//
// start_sync never waits for a pass and may be called from any thread any number of times;
// requests made while a pass runs collapse into one more pass, and no request is ever lost.
// BUSY and DIRTY are touched only by atomic swaps, loads and stores; no lock guards them, and no
// lock is held across a pass, a probe or a wait. A thread that cannot be started is fatal: the
// calling thread writes "failed to spawn thread" to standard error and the process ends with
// status 101, whichever thread asked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "base/result.h"
#include "state/status.h"

namespace cloud {

namespace busy_flag {
// A sync worker thread exists.
inline std::atomic<bool> BUSY{false};
}
namespace dirty_flag {
// A pass was requested while a worker existed.
inline std::atomic<bool> DIRTY{false};
}

// Requests a pass: starts the worker when none runs, else marks one more pass as wanted.
// Does nothing once stop_flag::STOP is set.
void start_sync();

// Starts the live-watch thread (once per process, at start-up), detached.
void start_live();

// Allows syncing again after an uninstall that failed: clears stop_flag::STOP and starts the
// live watch again when its thread has ended (or is ending) for the stop. Passes are then
// requested as before.
void resume_syncing();

// A live-watch thread started by start_live() or resume_syncing() runs.
bool live_watch_running();

// The body of the live-watch thread, on the calling thread: watches the sync folder and probes
// the service, turning both into pass requests. Returns when it sees stop_flag::STOP after a
// cycle's wait, or at once when the sync folder cannot be made. When the system's watch limit
// leaves part of the folder unwatched, every cycle requests a pass instead of relying on
// events. A pass's changes to the user's files are events (one more pass follows, which finds
// them in step); its own scratch files (the folder mark, partial downloads) are not, so passes
// never request each other without end. Tests run it on a thread of their own.
void live_watch();

// The user's request for a pass: "Sign in to MERIDALE Desktop" without a token; otherwise
// marks the next pass as the user's, empties the notice, requests the pass and answers the
// status as it is right after the request.
Result<DesktopStatus> sync_now();

// Timings of the live watch; tests shorten them.
struct WatchTimings {
  std::chrono::milliseconds quiet{12000};  // wait for an event before probing
  std::chrono::milliseconds settle{1000};  // after an event, before the queue is drained
};
void set_watch_timings(WatchTimings timings);

// Test seam: the worker calls the hook (none by default) before each pass and between its last
// look at DIRTY and clearing BUSY. A hook that throws ends the worker abnormally, as a pass that
// throws would: BUSY is cleared and nothing is reported.
enum class WorkerStep { BeforePass, BeforeRelease };
void set_worker_hook(std::function<void(WorkerStep)> hook);

}  // namespace cloud
