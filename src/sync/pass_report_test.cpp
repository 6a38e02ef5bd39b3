#include "sync/pass_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "state/helper_tool.h"
#include "state/icons.h"
#include "sync/pass.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Stands in for a folder-icon helper that cannot paint (no session bus, say): it appends its
// mode to $ICON_PROBE_DIR/log, waits while "hold" exists there (10 s at most) and fails.
const std::string kFailingHelper = R"(#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string dir = std::getenv("ICON_PROBE_DIR");
  if (FILE* f = std::fopen((dir + "/log").c_str(), "a")) {
    std::fprintf(f, "%s\n", argv[2]);
    std::fclose(f);
  }
  for (int i = 0; i < 1000 && access((dir + "/hold").c_str(), F_OK) == 0; ++i) usleep(10000);
  return 1;
}
)";

// Passes shown as the running program shows them (live_report), with the failing helper built
// in the support folder beforehand, so that no pass meets the compiler.
class PassIcons : public testing_support::ServiceFixture {
 protected:
  void SetUp() override {
    folder::set_icon_helper({"failing-icon", kFailingHelper, "no icon", {}});
    folder::icon_state::STATE.update([](std::string& s) { s.clear(); });
    folder::icon_state::FAILED.update([](auto& f) { f.reset(); });
    fs::create_directories(probe_dir_);
    ASSERT_TRUE(folder::icon_tool(home.support_dir()));
  }

  // The helper's runs so far, once every paint asked for has ended: one mode each.
  std::vector<std::string> runs() const {
    folder::wait_for_paints();
    std::vector<std::string> lines;
    std::istringstream in(read_file(probe_dir_ / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void add_remote_files(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i)
      service.add_file(std::nullopt, prefix + std::to_string(i) + ".txt", prefix);
  }

  fs::path probe_dir_ = home.path() / "probe";
  testing_support::ScopedEnv probe_env_{"ICON_PROBE_DIR", probe_dir_.string()};
};

// A helper that fails runs once, not once per file sent or received, nor at every change between
// "working" and a pass's end mode: after it failed, nothing is painted until the retry time has
// gone by.
TEST_F(PassIcons, AFailingHelperRunsOnceUntilTheRetryTimeHasGoneBy) {
  add_remote_files("down", 150);
  ASSERT_TRUE(cloud::run_sync(cloud::live_report()));
  const auto first = runs();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(cloud::run_sync(cloud::live_report()));
  EXPECT_EQ(runs(), first) << "a pass with nothing to do";
  for (int i = 0; i < 100; ++i) write_file(home.sync_dir() / ("up" + std::to_string(i)), "up");
  ASSERT_TRUE(cloud::run_sync(cloud::live_report()));
  EXPECT_EQ(runs(), first) << "a pass that sends files";
  const auto nodes = service.nodes();
  EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(), [](auto& n) { return n.kind == "file"; }),
            250);

  folder::icon_state::FAILED.update([](auto& failed) {
    ASSERT_TRUE(failed.has_value());
    failed->at -= folder::kRetryFailedPaint + std::chrono::seconds(1);
  });
  write_file(home.sync_dir() / "late", "late");
  ASSERT_TRUE(cloud::run_sync(cloud::live_report()));
  const auto all = runs();
  EXPECT_EQ(all.size(), 2u) << "the retry time has gone by";
}

// The pass goes on while the helper runs: here it is held until the pass has ended.
TEST_F(PassIcons, NoTransferWaitsForThePaint) {
  add_remote_files("down", 20);
  write_file(probe_dir_ / "hold", "");
  ASSERT_TRUE(cloud::run_sync(cloud::live_report()));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(read_file(home.sync_dir() / ("down" + std::to_string(i) + ".txt")), "down");
  EXPECT_TRUE(fs::exists(probe_dir_ / "hold")) << "the pass ended before the helper";
  fs::remove(probe_dir_ / "hold");
  EXPECT_FALSE(runs().empty());
}

}  // namespace
