// ServiceFixture: a temporary home, a signed-in device token and the service stand-in on
// loopback, for tests that cross the network.
//
// The origin points at the stand-in, time limits are short, and the token of the account
// "ann@example.com" (password "secret") is in the token file, as after a sign-in. The folder-icon
// helper is a stand-in that paints nothing (see icon_standin.h), so passes start no helper, and
// sync cache changes left unsaved by an earlier test are dropped.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devservice/devservice.h"
#include "tests/support/icon_standin.h"
#include "tests/support/temp_home.h"

namespace testing_support {

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture();
  ~ServiceFixture() override;

  // Removes the token file (signed out).
  void sign_out_locally();
  // The pass-style client and token.
  std::string token() const { return token_; }

  TempHome home;
  StandInIconHelper icon_standin;
  devservice::DevService service;

 private:
  std::string token_;
};

}  // namespace testing_support
