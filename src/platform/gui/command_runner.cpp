#include "platform/gui/command_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/gui/main_loop.h"

namespace gui {

struct CommandRunner::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Work> queue;
  bool stopped = false;
};

namespace {

// The thread owns a reference to the shared queue, so it outlives the runner safely.
void serve(const std::shared_ptr<CommandRunner::Shared>& shared) {
  for (;;) {
    CommandRunner::Work work;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopped || !shared->queue.empty(); });
      if (shared->stopped) return;
      work = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    std::function<void()> then;
    try {
      then = work();
    } catch (...) {
      continue;  // the work reports its own failures; a throw leaves its caller unanswered
    }
    if (then) on_main_loop(std::move(then));
  }
}

}  // namespace

CommandRunner::CommandRunner() : shared_(std::make_shared<Shared>()) {
  std::thread([shared = shared_] { serve(shared); }).detach();
}

CommandRunner::~CommandRunner() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    shared_->queue.clear();
  }
  shared_->wake.notify_all();
}

void CommandRunner::post(Work work) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->queue.push_back(std::move(work));
  }
  shared_->wake.notify_one();
}

}  // namespace gui
