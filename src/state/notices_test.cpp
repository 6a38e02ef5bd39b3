#include "state/notices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "state/status.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using cloud::ShareNotice;
using testing_support::read_file;

namespace {

// Puts a stand-in notify-send first on PATH that appends its arguments, one line per call.
class FakeNotifier {
 public:
  FakeNotifier() : old_path_(std::getenv("PATH")) {
    const fs::path bin = home_.path() / "bin";
    // Each call's line goes out in one printf, so calls made at the same time never mix.
    testing_support::write_file(bin / "notify-send",
                                "#!/bin/sh\nline=$(printf '%s|' \"$@\")\n"
                                "printf '%s\\n' \"$line\" >> \"$HOME/notified\"\n");
    fs::permissions(bin / "notify-send", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeNotifier() { setenv("PATH", old_path_.c_str(), 1); }

  // Every call so far, once `count` calls have arrived (or after 5 s).
  std::string calls(size_t count) {
    std::string seen;
    for (int i = 0; i < 500; ++i) {
      seen = read_file(home_.path() / "notified");
      if (static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n')) >= count) break;
      usleep(10000);
    }
    return seen;
  }

 private:
  testing_support::TempHome home_;
  std::string old_path_;
};

}  // namespace

TEST(Notices, LineFromTheNotices) {
  struct Case { std::vector<ShareNotice> notices; std::string line; };
  const Case cases[] = {
      {{}, ""},
      {{{"f1", "", "ann"}, {"f2", "", ""}}, ""},
      {{{"f1", "Plans", ""}}, "Plans has changes"},
      {{{"f1", "Plans", "team lead"}}, "team lead changed Plans"},
      {{{"f0", "", "x"}, {"f1", "Plans", "ann"}}, "ann changed Plans"},
      {{{"a", "A", "ann"}, {"b", "B", ""}, {"c", "C", "cy"}, {"d", "D", "dee"}},
       "A \xC2\xB7 ann, B, C \xC2\xB7 cy"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::notice_line(c.notices), c.line);
}

TEST(Notices, NotificationTextDropsQuotesAndBreaksAndKeeps180Characters) {
  EXPECT_EQ(cloud::notification_text("ann changed \"Q'4\"\r\nplans"), "ann changed Q4plans");
  const std::string long_line = std::string(150, 'a') + std::string(50, '\'') +
                                std::string(50, 'b');  // 200 characters after the removal
  EXPECT_EQ(cloud::notification_text(long_line), std::string(150, 'a') + std::string(30, 'b'));
  // Characters, not bytes: 200 two-byte characters keep 180 of them.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(cloud::notification_text(accents).size(), 360u);
}

TEST(Notices, NotifiesOncePerNewLineAndAlwaysSetsTheStatus) {
  FakeNotifier notifier;
  const std::vector<ShareNotice> plans{{"f1", "Plans", "<b>ann</b>"}};
  cloud::apply_notices(plans);
  cloud::apply_notices(plans);  // the same line from the probe and the pass: once
  EXPECT_EQ(cloud::snapshot().share_notice, "<b>ann</b> changed Plans");

  cloud::apply_notices({});  // cleared, then the same line notifies again
  EXPECT_EQ(cloud::snapshot().share_notice, "");
  cloud::apply_notices(plans);

  const std::string line = "--|MERIDALE|&lt;b&gt;ann&lt;/b&gt; changed Plans|\n";
  EXPECT_EQ(notifier.calls(2), line + line);
}

TEST(Notices, PoisonedSignatureSuppressesTheNotificationOnly) {
  FakeNotifier notifier;
  EXPECT_ANY_THROW(cloud::notice_sig::SIG.update([](std::string&) { throw 1; }));
  cloud::apply_notices({{"f1", "Plans", ""}});
  EXPECT_EQ(cloud::snapshot().share_notice, "Plans has changes");
  usleep(300000);  // a notification, had one been started, would be there by now
  EXPECT_EQ(notifier.calls(0), "");
}
