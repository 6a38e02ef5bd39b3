#include "sync/scheduler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "state/helper_tool.h"
#include "state/icons.h"
#include "state/status.h"
#include "sync/pass.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::write_file;

namespace {

constexpr char kSignIn[] = "Sign in to MERIDALE Desktop";
constexpr char kNotConnected[] = "Not connected. Wait some minutes.";

// Polls until `done` holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool busy() { return cloud::busy_flag::BUSY.load(); }

class Scheduler : public testing_support::ServiceFixture {
 protected:
  void SetUp() override {
    cloud::stop_flag::STOP.store(false);
    cloud::busy_flag::BUSY.store(false);
    cloud::dirty_flag::DIRTY.store(false);
    cloud::manual_flag::MANUAL.store(false);
    cloud::revision_lock::REV.update([](std::string& r) { r.clear(); });
    cloud::status_lock::STATUS.update([](cloud::DesktopStatus& s) { s = cloud::DesktopStatus{}; });
    cloud::set_watch_timings({40ms, 10ms});
    fs::create_directories(home.sync_dir());
    saved_icon_helper_ = folder::icon_helper();
  }

  // Every thread a test started ends before the next test: STOP ends the live watch after its
  // wait, and any further pass of the worker returns at once.
  void TearDown() override {
    cloud::stop_flag::STOP.store(true);
    if (live_.joinable()) live_.join();
    EXPECT_TRUE(eventually([] { return !busy(); }));
    cloud::set_worker_hook(nullptr);
    cloud::set_watch_timings({});
    folder::set_icon_helper(saved_icon_helper_);
    cloud::stop_flag::STOP.store(false);
  }

  void start_live_watch() { live_ = std::thread(cloud::live_watch); }

  // Runs the live watch until `done` holds, then ends it and waits for the worker.
  void live_watch_until(const std::function<bool()>& done) {
    start_live_watch();
    EXPECT_TRUE(eventually(done));
    cloud::stop_flag::STOP.store(true);
    live_.join();
    EXPECT_TRUE(eventually([] { return !busy(); }));
    cloud::stop_flag::STOP.store(false);
  }

  size_t passes() const { return service.requests("tree").size(); }
  size_t probes() const { return service.requests("ping").size(); }

  // The service and the program agree on the revision, so probes request nothing.
  void remember_service_revision() {
    service.set_revision("r7");
    cloud::remember_revision("r7");
  }

  std::thread live_;
  folder::HelperTool saved_icon_helper_;
};

TEST_F(Scheduler, RequestsDuringAPassGiveExactlyOneMorePass) {
  service.delay("tree", 300ms, 1);
  cloud::start_sync();
  ASSERT_TRUE(eventually([&] { return passes() == 1; }));
  for (int i = 0; i < 3; ++i) cloud::start_sync();
  ASSERT_TRUE(eventually([] { return !busy(); }));
  EXPECT_EQ(passes(), 2u);
  EXPECT_FALSE(cloud::dirty_flag::DIRTY.load());
}

TEST_F(Scheduler, NoWorkerAfterStop) {
  cloud::stop_flag::STOP.store(true);
  cloud::start_sync();
  EXPECT_FALSE(busy());
  EXPECT_FALSE(cloud::dirty_flag::DIRTY.load());
  EXPECT_EQ(passes(), 0u);
}

TEST_F(Scheduler, RequestBetweenLastCheckAndReleaseStillGetsAPass) {
  std::atomic<int> releases{0};
  cloud::set_worker_hook([&](cloud::WorkerStep step) {
    if (step == cloud::WorkerStep::BeforeRelease && releases++ == 0) cloud::start_sync();
  });
  cloud::start_sync();
  ASSERT_TRUE(eventually([&] { return releases == 2 && !busy(); }));
  EXPECT_EQ(passes(), 2u);
  EXPECT_FALSE(cloud::dirty_flag::DIRTY.load());
}

TEST_F(Scheduler, WorkerEndingAbnormallyClearsBusyAndReportsNothing) {
  cloud::patch_status([](cloud::DesktopStatus& s) { s.phase = "ready"; });
  cloud::set_worker_hook([](cloud::WorkerStep step) {
    if (step == cloud::WorkerStep::BeforePass) throw std::runtime_error("pass broke");
  });
  testing::internal::CaptureStderr();
  cloud::start_sync();
  ASSERT_TRUE(eventually([] { return !busy(); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cloud::snapshot().phase, "ready");

  // The next request starts a fresh worker.
  cloud::set_worker_hook(nullptr);
  cloud::start_sync();
  EXPECT_TRUE(eventually([&] { return passes() == 1 && !busy(); }));
}

TEST_F(Scheduler, FailedPassIsReported) {
  // A stand-in folder-icon helper that always succeeds, already "built" in the support folder.
  folder::set_icon_helper({"scheduler-icon", "// stand-in\n", "no icon", {}});
  write_file(home.support_dir() / "scheduler-icon.cpp", "// stand-in\n");
  write_file(home.support_dir() / "scheduler-icon", "#!/bin/sh\nexit 0\n");
  ::chmod((home.support_dir() / "scheduler-icon").c_str(), 0755);
  folder::icon_state::STATE.update([](std::string& s) { s = "synced"; });
  cloud::patch_status([](cloud::DesktopStatus& s) {
    s.signed_in = true;
    s.phase = "syncing";
    s.active = "a.txt";
    s.pending = 3;
    s.errors = {"b.txt: refused"};
  });

  sign_out_locally();
  testing::internal::CaptureStderr();
  cloud::start_sync();
  ASSERT_TRUE(eventually([] { return !busy(); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("MERIDALE sync: ") + kSignIn + "\n");
  const cloud::DesktopStatus s = cloud::snapshot();
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, kSignIn);
  EXPECT_EQ(s.active, "");
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.errors, std::vector<std::string>{"b.txt: refused"});
  folder::wait_for_paints();
  EXPECT_EQ(folder::icon_state::STATE.copy(), "plain");
}

TEST_F(Scheduler, SyncNowMarksTheUsersPassAndEmptiesTheNotice) {
  cloud::patch_status([](cloud::DesktopStatus& s) { s.notice = "Already done."; });
  // A worker stands in as running, so the request only marks one more pass.
  cloud::busy_flag::BUSY.store(true);
  auto answer = cloud::sync_now();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->notice, "");
  EXPECT_EQ(cloud::snapshot().notice, "");
  EXPECT_TRUE(cloud::manual_flag::MANUAL.load());
  EXPECT_TRUE(cloud::dirty_flag::DIRTY.load());
  cloud::busy_flag::BUSY.store(false);
  cloud::dirty_flag::DIRTY.store(false);
}

TEST_F(Scheduler, SyncNowSignedOutDoesNothing) {
  cloud::patch_status([](cloud::DesktopStatus& s) { s.notice = "kept"; });
  sign_out_locally();
  auto answer = cloud::sync_now();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kSignIn);
  EXPECT_FALSE(cloud::manual_flag::MANUAL.load());
  EXPECT_FALSE(busy());
  EXPECT_EQ(cloud::snapshot().notice, "kept");
}

TEST_F(Scheduler, SignedOutLiveWatchNeitherProbesNorRequests) {
  sign_out_locally();
  int round = 0;
  live_watch_until([&] {
    write_file(home.sync_dir() / "a" / (std::to_string(round) + ".txt"), "x");
    return ++round == 40;  // several cycles, each with changes
  });
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(cloud::snapshot().phase, "signedout");  // no pass even failed
}

TEST_F(Scheduler, WithoutRememberedRevisionEveryCycleRequestsAPass) {
  // Failing passes never remember a revision.
  service.force("tree", devservice::Reply{500, "down"});
  testing::internal::CaptureStderr();
  live_watch_until([&] { return passes() >= 3; });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(cloud::snapshot().message, kNotConnected);
}

TEST_F(Scheduler, ProbeWithTheRememberedRevisionAppliesNoticesOnly) {
  remember_service_revision();
  service.set_notices({{"f1", "Plans", "Bo"}});
  live_watch_until([&] { return probes() >= 3; });
  EXPECT_EQ(passes(), 0u);
  EXPECT_EQ(cloud::snapshot().share_notice, "Bo changed Plans");
}

TEST_F(Scheduler, ProbeWithAnotherRevisionRequestsAPassUntilItIsRemembered) {
  service.set_revision("r7");
  cloud::remember_revision("r6");
  // A probe made while that pass runs may ask once more, so passes are counted once the watch
  // and the worker have ended.
  live_watch_until([] { return cloud::current_revision() == "r7"; });
  const size_t passes_then = passes();
  EXPECT_GE(passes_then, 1u);
  // Probes now find the remembered revision and ask for nothing.
  const size_t probes_then = probes();
  live_watch_until([&] { return probes() >= probes_then + 3; });
  EXPECT_EQ(passes(), passes_then);
}

// A pass writes the folder mark, downloads a file (its events ask for one more pass, which finds
// everything in step) and, on every pass, compares a file the account lists without a hash
// through a scratch download. Only the download of the user's file counts as a change: the
// passes end and quiet probes follow.
TEST_F(Scheduler, APassesOwnWritesEndInQuietProbes) {
  remember_service_revision();
  service.add_file(std::nullopt, "kept.txt", "k");
  devservice::Node bare = *service.node(service.add_file(std::nullopt, "bare.txt", "b"));
  bare.sha256.reset();
  service.put_node(bare);
  bool requested = false;
  size_t passes_then = 0, probes_then = 0;
  live_watch_until([&] {
    if (probes() == 0) return false;  // the watch is in place once the first cycle ran
    if (!requested) cloud::start_sync();
    requested = true;
    if (passes() < 2 || busy()) return false;
    if (passes() != passes_then) std::tie(passes_then, probes_then) = std::pair(passes(), probes());
    return probes() >= probes_then + 3;
  });
  EXPECT_EQ(passes(), passes_then);
  EXPECT_GE(service.requests("download").size(), passes()) << "bare.txt compared on every pass";
  EXPECT_EQ(testing_support::read_file(home.sync_dir() / "kept.txt"), "k");
}

TEST_F(Scheduler, ProbeWithEmptyRevisionRequestsAPassEachTime) {
  service.set_revision("");
  cloud::remember_revision("r6");
  live_watch_until([&] { return passes() >= 2; });
}

TEST_F(Scheduler, ProbeFailures) {
  struct Case {
    devservice::Reply reply;
    std::string phase, message;
  };
  // The unreachable service comes last: the check after the table starts from its status.
  const Case cases[] = {
      {{403, R"({"error":"Not allowed"})"}, "ready", "Up to date"},
      // The service's own words, however they read, are no failure to reach it.
      {{409, R"({"error":"Not connected to this work group"})"}, "ready", "Up to date"},
      {{200, "not a probe reply"}, "error", kNotConnected},
      {{500, "no json here"}, "error", kNotConnected},
  };
  remember_service_revision();
  for (const Case& k : cases) {
    cloud::patch_status([](cloud::DesktopStatus& s) {
      s.phase = "ready";
      s.message = "Up to date";
    });
    service.clear_faults();
    service.force("ping", k.reply);
    const size_t before = probes();
    live_watch_until([&] { return probes() >= before + 2; });
    EXPECT_EQ(cloud::snapshot().phase, k.phase) << k.reply.body;
    EXPECT_EQ(cloud::snapshot().message, k.message) << k.reply.body;
  }

  // Back online with the same revision: the error stays until a pass ends.
  service.clear_faults();
  const size_t before = probes();
  live_watch_until([&] { return probes() >= before + 2; });
  EXPECT_EQ(cloud::snapshot().phase, "error");
  EXPECT_EQ(cloud::snapshot().message, kNotConnected);
  EXPECT_EQ(passes(), 0u);
}

TEST_F(Scheduler, ChangesInTheSyncFolderRequestAPass) {
  remember_service_revision();
  fs::create_directories(home.sync_dir() / "deep/er");
  live_watch_until([&] {
    if (probes() == 0) return false;  // the watch is in place once the first cycle ran
    write_file(home.sync_dir() / "deep/er/new.txt", "x");
    return passes() >= 1;
  });
}

TEST_F(Scheduler, RemovedSyncFolderIsWatchedAgain) {
  remember_service_revision();
  int round = 0;
  live_watch_until([&] {
    if (probes() == 0) return false;
    if (round++ == 0) fs::remove_all(home.sync_dir());
    if (passes() == 0 || busy()) return false;  // the removal was seen
    // Made again by the pass or the live watch, then watched: a new file is an event.
    write_file(home.sync_dir() / ("f" + std::to_string(round) + ".txt"), "x");
    return passes() >= 2;
  });
}

// From here on no thread can start: a stack larger than any address space cannot be mapped.
void refuse_new_threads() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 50);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

TEST(SchedulerStart, AThreadThatCannotStartEndsTheProgramWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    void (*start)();
  } cases[] = {{"sync worker", cloud::start_sync}, {"live watch", cloud::start_live}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          refuse_new_threads();
          c.start();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), "^failed to spawn thread\n$")
        << c.what;
  }
}

}  // namespace

namespace {

TEST_F(Scheduler, ResumingAfterAStopStartsTheEndedLiveWatchAgain) {
  cloud::start_live();
  ASSERT_TRUE(cloud::live_watch_running());
  cloud::stop_flag::STOP.store(true);
  ASSERT_TRUE(eventually([] { return !cloud::live_watch_running(); }));
  cloud::start_sync();
  EXPECT_FALSE(busy()) << "no pass while stopped";

  cloud::resume_syncing();
  EXPECT_FALSE(cloud::stop_flag::STOP.load());
  EXPECT_TRUE(cloud::live_watch_running());
  // The watch works again: once its first pass has caught up with the account, a change
  // there brings the next one.
  ASSERT_TRUE(eventually([&] { return cloud::current_revision() == service.revision() && !busy(); }));
  const size_t before = passes();
  service.set_revision("r-after-resume");
  EXPECT_TRUE(eventually([&] { return passes() > before; }));

  // A resume while the watch runs keeps it running; a stop ends it again.
  cloud::resume_syncing();
  cloud::stop_flag::STOP.store(true);
  EXPECT_TRUE(eventually([] { return !cloud::live_watch_running(); }));
}

}  // namespace
