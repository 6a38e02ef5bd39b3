// The page's commands run here, off the main loop: a command may wait on the network or on a
// child process for many seconds, and the window must keep drawing and answering meanwhile.
//
// One thread runs the queued work one piece at a time, in the order it was queued, so commands
// still run one at a time and in the page's order. What a piece of work returns is a
// continuation that runs on the main loop (where the answer goes back to the page), again in the
// same order. The thread never touches GTK or WebKit.
#pragma once

#include <functional>
#include <memory>

namespace gui {

class CommandRunner {
 public:
  // Runs on the runner's thread; the function it returns runs on the main loop.
  using Work = std::function<std::function<void()>()>;

  // Starts the thread; throws std::system_error when it cannot be started.
  CommandRunner();
  // Takes no more work. The thread ends after the piece in hand, whose continuation still runs;
  // queued pieces that never started are dropped.
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Safe from any thread.
  void post(Work work);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace gui
