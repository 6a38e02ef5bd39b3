// Work lanes: pieces of work run off the caller's thread, in order within a lane and side by
// side across lanes. The window and the test bridge run the page's commands on them, so that a
// slow command holds back only the commands of its own lane.
//
// - Pieces posted to one lane run one at a time, in the order they were posted, each to its end
//   before the next starts.
// - Pieces of different lanes never wait for each other. A lane has a thread while it has work;
//   the thread ends when the lane is empty, so idle lanes cost nothing.
// - The empty lane name means "a thread of its own": such a piece starts at once whatever else
//   is under way.
//
// Threads: post() is safe from any thread, a piece's own included. The lanes' threads are
// detached; they hold the shared queue alive, so destroying WorkLanes while a piece runs is safe:
// that piece finishes, queued pieces that never started are dropped (destroyed unrun), and
// nothing posted afterwards runs. A piece that throws is ended there; its lane goes on.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace base {

class WorkLanes {
 public:
  using Work = std::function<void()>;

  WorkLanes();
  ~WorkLanes();
  WorkLanes(const WorkLanes&) = delete;
  WorkLanes& operator=(const WorkLanes&) = delete;

  // Queues `work` on `lane`. Fails with a text, and drops `work` unrun, when a thread is needed
  // and cannot be started.
  Result<void> post(std::string_view lane, Work work);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace base
