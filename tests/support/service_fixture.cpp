#include "tests/support/service_fixture.h"

#include <filesystem>
#include <stdexcept>

#include "service/transport.h"
#include "state/store.h"

using namespace std::chrono_literals;

namespace testing_support {
namespace {

devservice::Settings settings() {
  devservice::Settings s;
  s.accounts = {{"ann@example.com", "secret", "Ann", "Team"}};
  return s;
}

}  // namespace

ServiceFixture::ServiceFixture() : service(settings()) {
  // Sync cache changes another test left unsaved must not reach this test's store.
  cloud::drop_unsaved_sync_cache();
  if (service.start() == 0) throw std::runtime_error("devservice: " + service.error());
  if (!cloud::set_service_origin(service.origin())) throw std::runtime_error("origin refused");
  cloud::Timeouts t;
  t.client = 2000ms;
  t.tree_pass = t.tree_list = t.change = t.trash = t.thumb = t.part = 2000ms;
  t.connect = 2000ms;
  t.head = 2000ms;
  t.stall = 2000ms;
  cloud::set_timeouts(t);
  token_ = service.mint_token("ann@example.com");
  write_file(home.support_dir() / "device.token", token_);
}

ServiceFixture::~ServiceFixture() {
  service.stop();
  // Time limits outlive the fixture, so default ones are put back for later tests.
  cloud::set_timeouts(cloud::Timeouts{});
}

void ServiceFixture::sign_out_locally() {
  std::filesystem::remove(home.support_dir() / "device.token");
}

}  // namespace testing_support
