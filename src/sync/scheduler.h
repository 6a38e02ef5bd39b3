// When passes run: the sync worker (at most one, running passes back to back while more were
// requested) and the live-watch thread (file-system events and the periodic change probe).
//
// start_sync never waits for a pass and may be called from any thread any number of times;
// requests made while a pass runs collapse into one more pass, and no request is ever lost.
#pragma once

#include <atomic>
#include <chrono>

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

// Starts the live-watch thread (once per process, at start-up).
void start_live();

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

}  // namespace cloud
