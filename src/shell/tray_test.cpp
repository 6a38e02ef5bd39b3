/*
 * Checks the tray's spinner pictures, the decisions made on each menu cycle and the order of the
 * menu entries, all on returned values. The cycle tests pass one SpinnerMemory through a chain of
 * spinner_cycle() calls and judge each result against what the earlier calls left in it, so a call
 * cannot be moved or dropped without changing later expectations.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

// Four bytes a pixel with alpha last: column 10, row 3 of a 22-wide image is byte (3 * 22 + 10) *
// 4 + 3 = 307. Bounds are not checked, so the caller asserts the image's size first.
int alpha(const gui::Image& image, int column, int row) {
  return image.rgba[(row * image.width + column) * 4 + 3];
}

// The top-left pixel of each dot's 3 x 3 block, dots 0 to 7.
constexpr int kBlocks[8][2] = {{10, 3}, {15, 5}, {17, 10}, {15, 15},
                               {10, 17}, {5, 15}, {3, 10}, {5, 5}};

TEST(SpinnerFrames, EightDotsOfNinePixelsFadingBehindTheBrightOne) {
  const auto& frames = spinner_frames();
  const int frame0[8] = {255, 59, 87, 115, 143, 171, 199, 227};
  for (int f = 0; f < 8; ++f) {
    const gui::Image& image = frames[f];
    ASSERT_EQ(image.width, 22);
    ASSERT_EQ(image.height, 22);
    ASSERT_EQ(image.rgba.size(), 1936u);
    int set = 0;
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
      EXPECT_EQ(image.rgba[i] | image.rgba[i + 1] | image.rgba[i + 2], 0);  // alpha only
      set += image.rgba[i + 3] != 0;
    }
    // With the block checks below, which expect a nonzero alpha at 72 separate places, this count
    // shows that nothing outside the blocks is drawn.
    EXPECT_EQ(set, 72) << "frame " << f;
    // A negative number's remainder is negative in C++, hence the added 8: in frame 1, dot 0 gives
    // -1, then index 7 and alpha 227, while dot 1 gets index 0 and 255.
    for (int dot = 0; dot < 8; ++dot) {
      // Frame f is frame 0 turned f positions clockwise.
      int expected = frame0[((dot - f) % 8 + 8) % 8];
      for (int dx = 0; dx < 3; ++dx)
        for (int dy = 0; dy < 3; ++dy)
          EXPECT_EQ(alpha(image, kBlocks[dot][0] + dx, kBlocks[dot][1] + dy), expected)
              << "frame " << f << " dot " << dot;
    }
  }
}

cloud::MenuLines lines(std::string status, bool signed_in = false, std::string account = "a") {
  return cloud::MenuLines{account, "\u2014", "\u2014", std::move(status), signed_in};
}

TEST(SpinnerCycle, TextsAndTooltipChangeOnlyWithTheirValues) {
  SpinnerMemory memory;
  // The first cycle sets everything, as nothing was remembered; signed out, "Sign out" is left.
  CycleCalls first = spinner_cycle(memory, lines("Not signed in"), "signedout");
  EXPECT_EQ(first.account, "a");
  EXPECT_EQ(first.plan, "\u2014");
  EXPECT_EQ(first.space, "\u2014");
  EXPECT_EQ(first.status, "Not signed in");
  EXPECT_EQ(first.tooltip, "MERIDALE \u00b7 Not signed in");
  EXPECT_FALSE(first.sign_out_enabled);
  EXPECT_EQ(first.icon, CycleCalls::Icon::Keep);

  CycleCalls same = spinner_cycle(memory, lines("Not signed in"), "signedout");
  EXPECT_FALSE(same.account || same.plan || same.space || same.status || same.tooltip ||
               same.sign_out_enabled);

  // The tooltip is made from the status, not the account, so a new account alone leaves it unset.
  CycleCalls account_only = spinner_cycle(memory, lines("Not signed in", false, "b"), "signedout");
  EXPECT_EQ(account_only.account, "b");
  EXPECT_FALSE(account_only.tooltip);

  CycleCalls signed_in = spinner_cycle(memory, lines("100% Sync", true, "b"), "ready");
  EXPECT_EQ(signed_in.tooltip, "MERIDALE \u00b7 100% Sync");
  EXPECT_EQ(signed_in.sign_out_enabled, true);
  CycleCalls signed_out = spinner_cycle(memory, lines("Not signed in", false, "b"), "signedout");
  EXPECT_EQ(signed_out.sign_out_enabled, false);
}

TEST(SpinnerCycle, SpinsOnlyWhileSyncingOrDeletingAndKeepsCountingFrames) {
  SpinnerMemory memory;
  std::vector<int> shown;
  auto step = [&](std::string_view phase) {
    CycleCalls calls = spinner_cycle(memory, lines("x"), phase);
    if (calls.icon == CycleCalls::Icon::Frame) shown.push_back(calls.frame);
    return calls.icon;
  };
  // Nothing has spun yet, so an idle phase keeps the icon instead of asking for the normal one.
  for (const char* idle : {"signedout", "ready", "error"})
    EXPECT_EQ(step(idle), CycleCalls::Icon::Keep) << idle;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(step("syncing"), CycleCalls::Icon::Frame);
  EXPECT_EQ(step("ready"), CycleCalls::Icon::Normal);  // back to the normal icon once
  EXPECT_EQ(step("ready"), CycleCalls::Icon::Keep);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step("deleting"), CycleCalls::Icon::Frame);
  EXPECT_EQ(step("error"), CycleCalls::Icon::Normal);
  step("syncing");  // 11 frames shown before it, in two spins: the next is frame 3
  // The first spin shows 0 to 5 and the second goes on with 6, 7, 0, 1, 2; the idle cycles between
  // them do not advance the count.
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3}));
}

TEST(TrayMenu, ThirteenEntriesWithTheirIdsInOrder) {
  std::vector<std::string> ids;
  for (const auto& entry : menu_entries()) ids.push_back(entry.separator ? "-" : entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"account-email", "account-plan", "account-space", "-",
                                           "online", "open-folder", "sync-status", "-", "show",
                                           "sign-out", "uninstall", "-", "quit"}));
}

}  // namespace
}  // namespace tray
