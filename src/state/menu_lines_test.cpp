/*
 * Checks the pure parts of the menu text against tables of inputs and expected strings, then the
 * path through the shared status once. The format cases sit on rounding ties and unit boundaries.
 * The line cases each begin with the same signed-in record, apply one change and compare the four
 * lines and the flag. The last test writes that record with patch_status and expects menu_lines()
 * to read it back.
 */
#include "state/menu_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using cloud::DesktopStatus;

// A copy of the bytes, because the constant in menu_lines.cpp has internal linkage and cannot be
// reached from here.
constexpr char kDash[] = "\xE2\x80\x94";

TEST(FormatBytes, DecimalUnitsOneCorrectlyRoundedDigit) {
  struct Case { uint64_t bytes; const char* text; };
  // Trimming must stop at the point: 9999 becomes 9.999, rounds to "10.0", loses one zero and then
  // the point, and leaves "10" rather than "1". TB is the last unit, so larger values keep growing
  // in it, as 1000 TB shows.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1049, "1 KB"},
      {1050, "1.1 KB"},  // 1.05 as a double lies just above the tie
      {1150, "1.1 KB"},  // 1.15 as a double lies just below the tie
      {1250, "1.2 KB"},  // an exact tie goes to the even digit
      {1350, "1.4 KB"},
      {9999, "10 KB"},
      {999949, "999.9 KB"},
      {999999, "1000 KB"},  // the unit is chosen before rounding
      {1000000, "1 MB"},
      {123456789, "123.5 MB"},
      {1500000000000, "1.5 TB"},
      {1000000000000000, "1000 TB"},
      {UINT64_MAX, "18446744.1 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::format_bytes(c.bytes), c.text) << c.bytes;
}

// A signed-in record in phase "ready" with a plan and a known quota; each case changes it.
DesktopStatus signed_in_record() {
  DesktopStatus s;
  s.signed_in = true;
  s.email = "ann@example.com";
  s.plan = "Team";
  s.phase = "ready";
  s.message = "Synced";
  // 1500 / 1000 gives "1.5 KB", and 2000000000 divided three times by 1000 gives "2.0", trimmed to
  // "2 GB". Cases that leave both numbers alone expect "1.5 KB of 2 GB".
  s.used_bytes = 1500;
  s.quota_bytes = 2000000000;
  return s;
}

TEST(MenuLines, LinesFollowTheRecord) {
  struct Case {
    const char* what;
    std::function<void(DesktopStatus&)> change;
    std::string account, plan, space, status;
  };
  // Progress is tested on both sides of 1 to 99, the range that shows a percentage. The signed-out
  // case keeps its plan and space, since those lines depend on their own fields and not on
  // signed_in.
  const Case cases[] = {
      {"ready", [](DesktopStatus&) {}, "ann@example.com", "Team", "1.5 KB of 2 GB", "100% Sync"},
      {"empty plan, unknown quota",
       [](DesktopStatus& s) { s.plan.clear(); s.quota_bytes = 0; },
       "ann@example.com", kDash, kDash, "100% Sync"},
      {"share notice", [](DesktopStatus& s) { s.share_notice = "Bo shared Plans"; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Bo shared Plans"},
      {"signed out, any phase",
       [](DesktopStatus& s) { s.signed_in = false; s.email.clear(); s.phase = "syncing"; },
       "Not signed in", "Team", "1.5 KB of 2 GB", "Not signed in"},
      {"error, service unreachable",
       [](DesktopStatus& s) { s.phase = "error"; s.message = "Not connected. Wait some minutes."; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Not connected"},
      {"error, text inside",
       [](DesktopStatus& s) { s.phase = "error"; s.message = "Stopped: Not connected (proxy)"; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Not connected"},
      {"error, own text", [](DesktopStatus& s) { s.phase = "error"; s.message = "Disk full"; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Disk full"},
      {"error, case counts",
       [](DesktopStatus& s) { s.phase = "error"; s.message = "not connected"; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "not connected"},
      {"syncing 0%", [](DesktopStatus& s) { s.phase = "syncing"; s.progress = 0; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Synchronizing"},
      {"syncing 1%", [](DesktopStatus& s) { s.phase = "syncing"; s.progress = 1; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Synchronizing 1%"},
      {"deleting 99%", [](DesktopStatus& s) { s.phase = "deleting"; s.progress = 99; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Synchronizing 99%"},
      {"syncing 100%", [](DesktopStatus& s) { s.phase = "syncing"; s.progress = 100; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "Synchronizing"},
      {"signedout phase while signed in", [](DesktopStatus& s) { s.phase = "signedout"; },
       "ann@example.com", "Team", "1.5 KB of 2 GB", "100% Sync"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that one case's change cannot leak into the next.
    DesktopStatus s = signed_in_record();
    c.change(s);
    const cloud::MenuLines lines = cloud::menu_lines_of(s);
    EXPECT_EQ(lines.account, c.account) << c.what;
    EXPECT_EQ(lines.plan, c.plan) << c.what;
    EXPECT_EQ(lines.space, c.space) << c.what;
    EXPECT_EQ(lines.status, c.status) << c.what;
    EXPECT_EQ(lines.signed_in, s.signed_in) << c.what;
  }
}

TEST(MenuLines, ReadsTheSharedRecord) {
  // Replaces the whole record, so the result does not depend on what another test left in the
  // shared status.
  cloud::patch_status([](DesktopStatus& s) { s = signed_in_record(); });
  const cloud::MenuLines lines = cloud::menu_lines();
  EXPECT_EQ(lines.account, "ann@example.com");
  EXPECT_EQ(lines.status, "100% Sync");
  EXPECT_TRUE(lines.signed_in);
}

}  // namespace
