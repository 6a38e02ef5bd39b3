// Running whole sync passes until the sync folder and the account are in step.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "state/status.h"

namespace testing_support {

// Runs `pass` (one sync pass: "" or its error text) until a pass does no work, at most five
// times. Every pass must succeed; a failing one, or five that all work, fail the calling test.
inline void settle(const std::function<std::string()>& pass) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(pass(), "");
    if (cloud::work_count::WORK.load() == 0) return;
  }
  FAIL() << "the sync never settled";
}

}  // namespace testing_support
