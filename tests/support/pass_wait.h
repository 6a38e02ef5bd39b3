// Waiting for a sync pass that an operation under test asked for, so that no worker outlives
// the test's home folder and service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devservice/devservice.h"
#include "sync/scheduler.h"

namespace testing_support {

// Waits until the service has served more than `trees_before` tree requests and no sync worker
// exists any more; fails the test when that does not happen within a generous bound.
inline void wait_for_pass(const devservice::DevService& service, size_t trees_before = 0) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto ended = [&] {
    return service.requests("tree").size() > trees_before && !cloud::busy_flag::BUSY;
  };
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended()) << "no sync pass ran to its end";
}

}  // namespace testing_support
