#include "base/work_lanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A signal between the test and its pieces. Copies share one state, and pieces capture copies,
// so a piece still finishing after the test has gone on never touches a freed value. wait()
// gives up after 10 s, so a fault fails the test instead of hanging it.
class Gate {
 public:
  void open() const { std::call_once(*once_, [this] { promise_->set_value(); }); }
  bool wait() const { return opened_.wait_for(10s) == std::future_status::ready; }
  bool is_open() const { return opened_.wait_for(0s) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<void>> promise_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::once_flag> once_ = std::make_shared<std::once_flag>();
  std::shared_future<void> opened_ = promise_->get_future().share();
};

TEST(WorkLanes, OneLaneKeepsItsOrderWhileASlowLaneWaits) {
  base::WorkLanes lanes;
  Gate slow_started, slow_gate;
  ASSERT_TRUE(lanes.post("download", [=] {
    slow_started.open();
    slow_gate.wait();
  }));
  ASSERT_TRUE(slow_started.wait());

  // The quick lane's pieces all run, in their order, while the slow one still waits.
  struct Seen {
    std::mutex mutex;
    std::vector<int> order;
  };
  auto seen = std::make_shared<Seen>();
  Gate all_done;
  constexpr int kPieces = 40;
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(lanes.post("status", [=] {
      std::lock_guard lock(seen->mutex);
      seen->order.push_back(i);
      if (i == kPieces - 1) all_done.open();
    }));
  }
  ASSERT_TRUE(all_done.wait());
  std::vector<int> expected;
  for (int i = 0; i < kPieces; ++i) expected.push_back(i);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->order, expected);
  slow_gate.open();
}

TEST(WorkLanes, APieceWaitsForTheEarlierPieceOfItsLane) {
  base::WorkLanes lanes;
  Gate first_gate, second_ran;
  ASSERT_TRUE(lanes.post("account", [=] { first_gate.wait(); }));
  ASSERT_TRUE(lanes.post("account", [=] { second_ran.open(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second_ran.is_open());
  first_gate.open();
  EXPECT_TRUE(second_ran.wait());
}

TEST(WorkLanes, TheUnnamedLaneRunsEachPieceAtOnce) {
  base::WorkLanes lanes;
  // Two pieces that each wait for the other: they can only end if they run side by side.
  Gate a_gate, b_gate, a_done, b_done;
  ASSERT_TRUE(lanes.post("", [=] {
    b_gate.open();
    if (a_gate.wait()) a_done.open();
  }));
  ASSERT_TRUE(lanes.post("", [=] {
    a_gate.open();
    if (b_gate.wait()) b_done.open();
  }));
  EXPECT_TRUE(a_done.wait());
  EXPECT_TRUE(b_done.wait());
}

TEST(WorkLanes, AThrowingPieceLeavesItsLaneWorking) {
  base::WorkLanes lanes;
  Gate after;
  ASSERT_TRUE(lanes.post("lane", [] { throw std::runtime_error("broken"); }));
  ASSERT_TRUE(lanes.post("lane", [=] { after.open(); }));
  EXPECT_TRUE(after.wait());
}

TEST(WorkLanes, DestroyedLanesFinishThePieceUnderWayAndDropTheRest) {
  Gate gate, started, finished, queued_ran;
  auto dropped = std::make_shared<int>(0);
  {
    base::WorkLanes lanes;
    ASSERT_TRUE(lanes.post("lane", [=] {
      started.open();
      gate.wait();
      finished.open();
    }));
    // Its captured value is destroyed unrun when the lanes go.
    auto witness = std::shared_ptr<int>(dropped.get(), [dropped](int* n) { ++*n; });
    ASSERT_TRUE(lanes.post("lane", [queued_ran, witness] {
      (void)witness;
      queued_ran.open();
    }));
    witness.reset();
    ASSERT_TRUE(started.wait());
  }
  EXPECT_EQ(*dropped, 1);
  gate.open();
  EXPECT_TRUE(finished.wait());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued_ran.is_open());
}

}  // namespace
