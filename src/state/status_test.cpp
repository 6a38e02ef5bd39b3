/*
 * Exercises the process-wide status record through its public setters and checks the result
 * through snapshot copies and the JSON text. The fixture resets the record and the change counter
 * before each test, because both outlive a single test. Refresh tests put a token or profile on
 * disk, call remember_folder and look at what moved. The remaining tests cover the limits on
 * progress and the lists, the replacement of group data, and a poisoned lock. That last case must
 * stay at the end, since the reset itself goes through patch_status, which drops its change once
 * the lock is poisoned.
 */
#include "state/status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "state/store.h"
#include "tests/support/icon_standin.h"
#include "tests/support/temp_home.h"

namespace {

using cloud::DesktopStatus;
using testing_support::TempHome;

// Each test starts from the default record and a zero counter, whatever ran before it.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::patch_status([](DesktopStatus& s) { s = DesktopStatus{}; });
    cloud::work_count::WORK = 0;
  }
  // The refresh asks only whether read_token yields a value, so the content matters just as far as
  // read_token accepts it.
  void write_token() {
    testing_support::write_file(home_.support_dir() / "device.token", std::string(64, 'a'));
  }
  // Sets the three fields a refresh may change through the token, in one update, and leaves the
  // rest of the record alone.
  void set_phase(const std::string& phase, const std::string& message, bool signed_in) {
    cloud::patch_status([&](DesktopStatus& s) {
      s.phase = phase;
      s.message = message;
      s.signed_in = signed_in;
    });
  }

  TempHome home_;
  // The activity setters paint the folder icon; no helper is run for it here.
  testing_support::StandInIconHelper icon_standin_;
};

// Compared byte for byte, so it must follow the key order of write_json. The poisoned-lock test
// expects this same text.
constexpr char kDefaultJson[] =
    R"({"signedIn":false,"email":"","name":"","plan":"","phase":"signedout",)"
    R"("message":"Not connected","pending":0,"active":"","errors":[],"done":[],"folder":"",)"
    R"("devices":[],"usedBytes":0,"quotaBytes":0,"maxUsers":0,"members":[],"folders":[],)"
    R"("passwordNote":"","notice":"","shareNotice":"","progress":100})";

TEST_F(Status, DefaultRecordJson) {
  std::string out = "x";  // appends, never replaces
  cloud::write_json(out, cloud::snapshot());
  EXPECT_EQ(out, std::string("x") + kDefaultJson);
}

TEST_F(Status, FilledRecordJsonKeepsKeyOrderAndEscapes) {
  DesktopStatus s;
  s.signed_in = true;
  s.email = "ann@example.com";
  s.message = "say \"hi\"\n";
  // The largest 32-bit value, and below the largest 64-bit one for usedBytes: both must come out
  // as full unsigned decimals, with no sign and no rounding.
  s.pending = 4294967295u;
  s.errors = {"a: b", "c: d"};
  s.done = {"x"};
  s.devices = {{"laptop", "Ann's", 5, true}};
  s.used_bytes = 18446744073709551615u;
  s.max_users = 3;
  s.folders = {{"f1", std::nullopt, "Team"}};
  // A uint8_t that number_field widens to uint64_t, so it is written as the digit 7 and not as a
  // character.
  s.progress = 7;
  std::string out;
  cloud::write_json(out, s);
  EXPECT_EQ(out,
            R"({"signedIn":true,"email":"ann@example.com","name":"","plan":"","phase":"signedout",)"
            R"("message":"say \"hi\"\n","pending":4294967295,"active":"","errors":["a: b","c: d"],)"
            R"("done":["x"],"folder":"","devices":[{"kind":"laptop","label":"Ann's","seenAt":5,)"
            R"("current":true}],"usedBytes":18446744073709551615,"quotaBytes":0,"maxUsers":3,)"
            R"("members":[],"folders":[{"id":"f1","parentId":null,"name":"Team"}],)"
            R"("passwordNote":"","notice":"","shareNotice":"","progress":7})");
}

TEST_F(Status, RefreshFollowsTokenAndPhase) {
  struct Case {
    std::string phase, message;
    bool token;
    bool want_signed_in;
    std::string want_phase, want_message;
  };
  const Case cases[] = {
      {"signedout", "Not connected", true, true, "ready", "Signed in"},
      {"ready", "Synced", true, true, "ready", "Synced"},
      {"syncing", "Synchronizing files", true, true, "syncing", "Synchronizing files"},
      {"deleting", "Deleting files", true, true, "deleting", "Deleting files"},
      {"error", "Disk full", true, true, "error", "Disk full"},
      {"signedout", "Not connected", false, false, "signedout", "Not connected"},
      {"ready", "Synced", false, false, "signedout", "Not connected"},
      // A pass in progress keeps its state, signed in included, until it ends.
      {"syncing", "Synchronizing files", false, true, "syncing", "Synchronizing files"},
      {"deleting", "Deleting files", false, false, "signedout", "Not connected"},
      {"error", "Disk full", false, false, "signedout", "Not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + (c.token ? " with token" : " without token"));
    // The home lasts for the whole test, so the token of the previous case has to go first.
    // Removing a file that is not there is no error.
    std::filesystem::remove(home_.support_dir() / "device.token");
    if (c.token) write_token();
    set_phase(c.phase, c.message, !c.token);  // the refresh must set signedIn itself
    cloud::remember_folder();
    const DesktopStatus s = cloud::snapshot();
    EXPECT_EQ(s.signed_in, c.want_signed_in);
    EXPECT_EQ(s.phase, c.want_phase);
    EXPECT_EQ(s.message, c.want_message);
    EXPECT_EQ(s.folder, home_.sync_dir().string());
  }
}

TEST_F(Status, RefreshAfterPassSignsOut) {
  write_token();
  set_phase("syncing", "Synchronizing files", true);
  std::filesystem::remove(home_.support_dir() / "device.token");
  // With phase "syncing" and no token, neither branch of apply_disk_state applies, so signed_in
  // stays true. Once the phase is "ready", the same missing token signs the record out.
  cloud::remember_folder();
  EXPECT_TRUE(cloud::snapshot().signed_in);
  set_phase("ready", "Synced", true);
  cloud::remember_folder();
  EXPECT_FALSE(cloud::snapshot().signed_in);
  EXPECT_EQ(cloud::activity_phase(), "signedout");
}

TEST_F(Status, RefreshTakesStoredProfileOnlyWhenThere) {
  cloud::patch_status([](DesktopStatus& s) { s.email = "kept@example.com"; });
  // No profile has been saved yet, so load_profile returns nothing and the email already in the
  // record is kept.
  cloud::remember_folder();
  EXPECT_EQ(cloud::snapshot().email, "kept@example.com");

  // The profile outlives sign-out: it shows without a token too.
  ASSERT_TRUE(cloud::save_profile({"Ann", "ann@example.com", "Team"}));
  cloud::remember_folder();
  const DesktopStatus s = cloud::snapshot();
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(s.name, "Ann");
  EXPECT_EQ(s.plan, "Team");
  EXPECT_FALSE(s.signed_in);
}

TEST_F(Status, ActivityAndDeleting) {
  cloud::set_active("report.pdf", 12);
  DesktopStatus s = cloud::snapshot();
  EXPECT_EQ(s.active, "report.pdf");
  EXPECT_EQ(s.pending, 12u);
  EXPECT_EQ(s.phase, "syncing");
  EXPECT_EQ(s.message, "Synchronizing files");

  cloud::set_deleting("old.txt");
  s = cloud::snapshot();
  EXPECT_EQ(s.active, "old.txt");
  // set_deleting does not touch pending, so the count from set_active remains.
  EXPECT_EQ(s.pending, 12u);
  EXPECT_EQ(s.phase, "deleting");
  EXPECT_EQ(s.message, "Deleting files");
  EXPECT_EQ(cloud::activity_phase(), "deleting");
}

TEST_F(Status, Progress) {
  struct Case { uint32_t done, total; uint8_t want; };
  // Division truncates and the result is capped at 99: 1 of 3 gives 33, while 3 of 3 gives 100 and
  // becomes 99. A done count above the total is capped the same way.
  const Case cases[] = {
      {1, 3, 33}, {3, 3, 99}, {0, 5, 0}, {2, 3, 66},
      {4294967295u, 4294967295u, 99},  // would wrap in 32 bits
      {4294967295u, 4294967294u, 99},
      {42949672u, 100000000u, 42},
  };
  for (const auto& c : cases) {
    cloud::set_progress(c.done, c.total);
    EXPECT_EQ(cloud::snapshot().progress, c.want) << c.done << "/" << c.total;
  }
  // A total of 0 returns before any division or update, so the 42 from the last case must still be
  // there.
  cloud::set_progress(7, 0);
  EXPECT_EQ(cloud::snapshot().progress, 42);
}

TEST_F(Status, ErrorListKeepsTheFirstThirty) {
  // The 31st error is appended and then cut off by the resize, which leaves f1 to f30.
  for (int i = 1; i <= 31; ++i) cloud::note_error("f" + std::to_string(i), "failed");
  const DesktopStatus s = cloud::snapshot();
  ASSERT_EQ(s.errors.size(), 30u);
  EXPECT_EQ(s.errors.front(), "f1: failed");
  EXPECT_EQ(s.errors.back(), "f30: failed");
}

TEST_F(Status, DoneListKeepsTheNewestFortyAndCounts) {
  // Each name goes in at the front, so the 41st pushes f1 off the end. The counter is separate
  // from the list and still reaches 41.
  for (int i = 1; i <= 41; ++i) cloud::note_done("f" + std::to_string(i));
  const DesktopStatus s = cloud::snapshot();
  ASSERT_EQ(s.done.size(), 40u);
  EXPECT_EQ(s.done.front(), "f41");
  EXPECT_EQ(s.done.back(), "f2");
  EXPECT_EQ(cloud::work_count::WORK.load(), 41u);
}

TEST_F(Status, ApplySpaceReplacesGroupAndClearsNote) {
  cloud::WorkGroup group;
  group.max_users = 5;
  group.members = {{"m1", "Ann", "ann@example.com", "owner", true, "#f00", 50, "all", true, {}}};
  group.folders = {{"f1", std::nullopt, "Team"}};
  // apply_space takes no lock itself, so it runs inside the change, on the record already held.
  cloud::patch_status([&](DesktopStatus& s) {
    s.password_note = "old note";
    // Two old folders against one new one show that the list is replaced, not merged.
    s.folders = {{"f0", "p", "Gone"}, {"f9", "p", "Gone too"}};
    cloud::apply_space(s, 10, 20, group);
  });
  const DesktopStatus s = cloud::snapshot();
  EXPECT_EQ(s.used_bytes, 10u);
  EXPECT_EQ(s.quota_bytes, 20u);
  EXPECT_EQ(s.max_users, 5u);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0].email, "ann@example.com");
  ASSERT_EQ(s.folders.size(), 1u);
  EXPECT_EQ(s.folders[0].id, "f1");
  EXPECT_EQ(s.password_note, "");
}

TEST_F(Status, PoisonedLockWritersSkipReadersGetDefault) {
  // With a token on disk, a refresh that got through would turn the phase to "ready", so the
  // default JSON below also proves that remember_folder skipped its change.
  write_token();
  // The exception leaves patch_status after the email was already set. Readers must then get the
  // default record, never this half-made one.
  EXPECT_THROW(cloud::patch_status([](DesktopStatus& s) {
                 s.email = "half-written@example.com";
                 throw std::runtime_error("writer failed");
               }),
               std::runtime_error);

  cloud::set_active("a", 1);
  cloud::set_deleting("b");
  cloud::set_progress(1, 2);
  cloud::note_error("c", "d");
  cloud::note_done("e");
  cloud::remember_folder();

  std::string out;
  cloud::write_json(out, cloud::snapshot());
  EXPECT_EQ(out, kDefaultJson);
  EXPECT_EQ(cloud::activity_phase(), "signedout");
  // note_done adds to the atomic counter before it tries the lock, so the count rises although the
  // list change is dropped.
  EXPECT_EQ(cloud::work_count::WORK.load(), 1u);
}

}  // namespace
