#include "base/work_lanes.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace base {

struct WorkLanes::Shared {
  struct Lane {
    std::deque<Work> queue;
    bool running = false;  // a thread is draining this lane
  };
  std::mutex mutex;
  std::map<std::string, Lane, std::less<>> lanes;
  bool stopped = false;
};

namespace {

void run_guarded(const WorkLanes::Work& work) {
  try {
    work();
  } catch (...) {
    // A piece reports its own failures; nothing may unwind out of a lane's thread.
  }
}

// Runs the lane's pieces until it is empty (or the lanes are gone), then lets the lane go idle.
void drain(const std::shared_ptr<WorkLanes::Shared>& shared, const std::string& name) {
  for (;;) {
    WorkLanes::Work work;
    {
      std::lock_guard lock(shared->mutex);
      auto& lane = shared->lanes[name];
      if (shared->stopped || lane.queue.empty()) {
        lane.running = false;
        return;
      }
      work = std::move(lane.queue.front());
      lane.queue.pop_front();
    }
    run_guarded(work);
  }
}

Result<void> start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return fail(std::string("A thread for the command could not be started: ") + error.what());
  }
}

}  // namespace

WorkLanes::WorkLanes() : shared_(std::make_shared<Shared>()) {}

WorkLanes::~WorkLanes() {
  std::map<std::string, Shared::Lane, std::less<>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    for (auto& [name, lane] : shared_->lanes) dropped[name].queue.swap(lane.queue);
  }
  // The dropped pieces are destroyed here, outside the lock.
}

Result<void> WorkLanes::post(std::string_view lane_name, Work work) {
  if (lane_name.empty()) {
    return start_thread([work = std::move(work)] { run_guarded(work); });
  }
  std::string name(lane_name);
  // The thread starts under the lock, so a failed start takes back exactly this piece.
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopped) return {};
  auto& lane = shared_->lanes[name];
  lane.queue.push_back(std::move(work));
  if (lane.running) return {};
  auto started = start_thread([shared = shared_, name] { drain(shared, name); });
  if (started) {
    lane.running = true;
  } else {
    lane.queue.pop_back();
  }
  return started;
}

}  // namespace base
