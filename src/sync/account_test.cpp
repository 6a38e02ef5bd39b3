/*
 * Runs sign-in and sign-out against a test service and compares three places after each: the
 * requests the service received, the token file and profile on disk, and the status record.
 * Replies can be forced per action, which reaches the branches the service would not take by
 * itself. A successful sign-in also starts a sync pass, so the tests that succeed wait for that
 * pass before they go on. The computer name's fallback chain is tested apart, without the service.
 */
#include "sync/account.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_write.h"
#include "service/transport.h"
#include "state/store.h"
#include "state/token.h"
#include "tests/support/pass_wait.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::wait_for_pass;
using testing_support::write_file;

namespace {

// Each test starts with a token file that already holds token(), so a sign-in here replaces an old
// token unless the test removes the file first.
class Account : public testing_support::ServiceFixture {
 protected:
  Account() {
    // The status record outlives a single test, so it is set back to its defaults before each one.
    cloud::patch_status([](cloud::DesktopStatus& s) { s = {}; });
  }
  fs::path token_file() const { return home.support_dir() / "device.token"; }

  // Nothing of a failed sign-in may remain: the old token as it was, no profile, no status
  // change, no pass, no temporary file.
  void expect_nothing_kept(const std::string& old_token) {
    // A token file that is gone reads as empty text here, which is why callers that expect none
    // pass "".
    EXPECT_EQ(read_file(token_file()), old_token);
    EXPECT_FALSE(cloud::load_profile().has_value());
    EXPECT_FALSE(cloud::snapshot().signed_in);
    // A pass shows itself by its "tree" request; none recorded is taken to mean that sign-in never
    // got as far as start_sync.
    EXPECT_TRUE(service.requests("tree").empty());
    for (const auto& entry : fs::directory_iterator(home.support_dir()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".device.token")) << entry.path();
  }
};

// The token goes through the JSON writer because some cases put a line break or a control
// character in it. The reply must still parse, so that the token check refuses it and not the JSON
// reader.
std::string login_reply(const std::string& token) {
  std::string body = R"({"token":)";
  json::write_string(body, token);
  return body + R"(,"user":{"name":"Ann","email":"ann@example.com","plan":"Team"}})";
}

}  // namespace

TEST_F(Account, SignInSendsTheNormalisedAddressWithoutTheOldTokenAndKeepsTheNewOne) {
  // The old file is made readable by everyone. Finding it owner-only at the end shows that the
  // rename put a new file in its place, since writing into the old one would have kept its mode.
  fs::permissions(token_file(), fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
  cloud::patch_status([](cloud::DesktopStatus& s) { s.errors = {"old: error"}; });

  auto status = cloud::sign_in(" \tAnn@Example.COM \n", "secret");
  ASSERT_TRUE(status.has_value()) << status.error();

  const auto logins = service.requests("login");
  ASSERT_EQ(logins.size(), 1u);
  std::string expected = R"({"action":"login","device":)";
  json::write_string(expected, cloud::computer_name());
  expected += R"(,"email":"ann@example.com","password":"secret"})";
  // The whole body is compared, so the order of the fields and the absence of further ones are
  // checked as well.
  EXPECT_EQ(logins[0].body, expected);
  EXPECT_FALSE(logins[0].header("X-Meridale-Token").has_value());

  const std::string token = read_file(token_file());
  // The local variable hides the fixture's token(), hence this->.
  EXPECT_NE(token, this->token());
  EXPECT_EQ(cloud::read_token(), token);
  EXPECT_EQ(fs::status(token_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto profile = cloud::load_profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->email, "ann@example.com");
  EXPECT_EQ(profile->name, "Ann");
  EXPECT_EQ(profile->plan, "Team");

  EXPECT_TRUE(status->signed_in);
  EXPECT_EQ(status->email, "ann@example.com");
  EXPECT_EQ(status->name, "Ann");
  EXPECT_EQ(status->plan, "Team");
  EXPECT_EQ(status->phase, "syncing");
  EXPECT_EQ(status->message, "Synchronizing files");
  EXPECT_TRUE(status->errors.empty());
  // The status above still says "syncing"; the pass is awaited so that it does not run on while
  // the fixture is torn down.
  wait_for_pass(service);
}

TEST_F(Account, RefusesEmptyFieldsAndAnotherAccountBeforeAnyRequest) {
  struct Case {
    std::optional<std::string> stored;
    std::string email, password, error;
  };
  // The cases without a stored profile come first, because a profile saved by one case stays in
  // the store for those after it.
  const Case cases[] = {
      {std::nullopt, "", "secret", cloud::kFieldsRequired},
      {std::nullopt, " \t\u00a0", "secret", cloud::kFieldsRequired},
      {std::nullopt, "ann@example.com", "", cloud::kFieldsRequired},
      {"bo@example.com", "ann@example.com", "secret", cloud::kOtherAccount},
      {" Bo@Example.com ", "ann@example.com", "secret", cloud::kOtherAccount},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(cloud::save_profile({"Bo", *c.stored, "Free"}));
    }
    auto status = cloud::sign_in(c.email, c.password);
    ASSERT_FALSE(status.has_value()) << c.email;
    EXPECT_EQ(status.error(), c.error) << c.email;
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(read_file(token_file()), token());
}

TEST_F(Account, StoredAddressComparesTrimmedAndLowerCased) {
  // An empty stored address names no account, so it refuses nobody, as if there were no profile.
  for (const std::string stored : {"Ann@Example.COM", " ann@example.com\t", ""}) {
    ASSERT_TRUE(cloud::save_profile({"Ann", stored, "Team"}));
    // Counted before the sign-in, so that the wait below is for this round's pass and is not met
    // by the pass of an earlier round.
    const size_t trees = service.requests("tree").size();
    auto status = cloud::sign_in("ANN@example.com", "secret");
    ASSERT_TRUE(status.has_value()) << stored << ": " << status.error();
    wait_for_pass(service, trees);
  }
}

TEST_F(Account, RefusedOrUnusableRepliesKeepNothing) {
  struct Case {
    const char* what;
    std::optional<devservice::Reply> reply;
    std::string password;
    std::string error;
  };
  // One more byte makes 64, so the cases that add a space, a line break or 0x7F have the right
  // length and fail on the character alone. So does the last case: 62 letters and a two-byte
  // letter.
  const std::string a63(63, 'a');
  const Case cases[] = {
      {"wrong password of spaces", std::nullopt, "   ", "Wrong email or password"},
      {"refusal without a text", devservice::Reply{500, "oops"}, "secret", cloud::kNotConnected},
      {"unreadable reply", devservice::Reply{200, "{\"token\":"}, "secret", cloud::kNotConnected},
      {"63-byte token", devservice::Reply{200, login_reply(a63)}, "secret", cloud::kNotConnected},
      {"65-byte token", devservice::Reply{200, login_reply(a63 + "aa")}, "secret",
       cloud::kNotConnected},
      {"token ending in a space", devservice::Reply{200, login_reply(a63 + " ")}, "secret",
       cloud::kNotConnected},
      {"token ending in a line break", devservice::Reply{200, login_reply(a63 + "\n")}, "secret",
       cloud::kNotConnected},
      {"token with a control character", devservice::Reply{200, login_reply(a63 + "\x7f")},
       "secret", cloud::kNotConnected},
      {"64 bytes, not ASCII", devservice::Reply{200, login_reply(std::string(62, 'a') + "\u00e9")},
       "secret", cloud::kNotConnected},
  };
  for (const Case& c : cases) {
    // Drops the reply forced by the case before. A case without a reply of its own gets the
    // service's real answer.
    service.clear_faults();
    if (c.reply) service.force("login", *c.reply);
    auto status = cloud::sign_in("ann@example.com", c.password);
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
  }
  // The first case's password is three spaces: it is not empty, so it passes the field check, and
  // it must reach the service untrimmed, unlike the address.
  EXPECT_NE(service.requests("login").front().body.find(R"("password":"   ")"), std::string::npos);

  // Nothing is expected to listen at this origin, so the request ends without any reply, which
  // must read the same as an unusable one.
  ASSERT_TRUE(cloud::set_service_origin("http://127.0.0.1:1"));
  auto status = cloud::sign_in("ann@example.com", "secret");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), cloud::kNotConnected);
  // One check covers all ten attempts, since anything kept by one of them would still be there.
  expect_nothing_kept(token());
}

TEST_F(Account, TokenFileThatCannotBeWrittenFailsTheSignIn) {
  fs::remove(token_file());
  // A folder at the token file's path lets the temporary file be written and makes only the final
  // rename fail, so this also covers the removal of the temporary file.
  fs::create_directory(token_file());
  auto status = cloud::sign_in("ann@example.com", "secret");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(token_file()));
  fs::remove(token_file());
  expect_nothing_kept("");
}

TEST_F(Account, ProfileThatCannotBeStoredTakesTheTokenFileWithIt) {
  // A folder in place of the database makes the store fail. The profile check before the request
  // takes an unreadable profile as none, so the sign-in goes on until save_profile, when the new
  // token has already replaced the old one.
  fs::create_directory(home.support_dir() / "sync.db");
  auto status = cloud::sign_in("ann@example.com", "secret");
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().empty());
  // The text is the store's own, so only its source is checked: it must not be the one for a
  // failed request.
  EXPECT_NE(status.error(), cloud::kNotConnected);
  EXPECT_FALSE(fs::exists(token_file()));
  expect_nothing_kept("");
}

TEST_F(Account, SignOutGivesTheTokenBackAndResetsOnlyTheListedFields) {
  cloud::DesktopStatus full;
  full.signed_in = true;
  full.email = "ann@example.com";
  full.name = "Ann";
  full.plan = "Team";
  full.phase = "ready";
  full.message = "Up to date";
  full.pending = 3;
  full.active = "a.txt";
  full.errors = {"a.txt: failed"};
  full.done = {"b.txt"};
  full.folder = "/home/ann/Meridale";
  full.devices = {{"desktop", "Desk", 1, true}};
  full.used_bytes = 5;
  full.quota_bytes = 9;
  full.max_users = 4;
  full.members = {{"m1", "Ann", "ann@example.com", "Owner", true, "#fff", 50, "files", true, {}}};
  full.folders = {{"f1", std::nullopt, "Docs"}};
  full.password_note = "note";
  full.notice = "notice";
  full.share_notice = "shared";
  full.progress = 42;
  // Signed out is the default record with the account, folder, share notice and progress kept.
  cloud::DesktopStatus expected;
  expected.email = full.email;
  expected.name = full.name;
  expected.plan = full.plan;
  expected.folder = full.folder;
  expected.share_notice = full.share_notice;
  expected.progress = full.progress;
  // Both records are compared as JSON, so a field wrongly kept or wrongly reset shows up without a
  // check of its own. The phase and message that sign_out sets must therefore equal the defaults.
  std::string expected_json;
  cloud::write_json(expected_json, expected);

  struct Case {
    const char* what;
    bool token;
    std::optional<devservice::Reply> logout;
  };
  const Case cases[] = {
      {"with a token", true, std::nullopt},
      {"logout refused", true, devservice::Reply{500, "down"}},
      {"without a token", false, std::nullopt},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    service.clear_faults();
    if (c.logout) service.force("logout", *c.logout);
    // Each round needs a new token, because the sign-out before it deleted the file and may have
    // ended the session.
    const std::string token = c.token ? service.mint_token("ann@example.com") : "";
    if (c.token) write_file(token_file(), token);
    else fs::remove(token_file());
    cloud::patch_status([&](cloud::DesktopStatus& s) { s = full; });

    const cloud::DesktopStatus status = cloud::sign_out();

    std::string json;
    cloud::write_json(json, status);
    EXPECT_EQ(json, expected_json) << c.what;
    EXPECT_FALSE(fs::exists(token_file())) << c.what;
    const auto logouts = service.requests("logout");
    // Counts requests of every kind: signing out sends one "logout" and nothing else, or nothing
    // at all without a token.
    EXPECT_EQ(service.requests().size(), c.token ? 1u : 0u) << c.what;
    if (!c.token) continue;
    ASSERT_EQ(logouts.size(), 1u) << c.what;
    EXPECT_EQ(logouts[0].body, R"({"action":"logout"})");
    EXPECT_EQ(logouts[0].header("X-Meridale-Token"), token);
    // With a forced refusal the service did not handle the logout itself, so nothing is expected
    // of its sessions.
    if (c.logout) continue;
    for (const auto& session : service.sessions()) EXPECT_NE(session.token, token) << c.what;
  }
}

TEST(ComputerName, FallsBackToComputerNameThenMac) {
  struct Case {
    std::optional<std::string> platform;
    std::optional<std::string> env;
    std::string name;
  };
  // An empty platform name counts as none. The variable is trimmed, Unicode spaces included, and
  // is passed over when it is blank or not valid UTF-8.
  const Case cases[] = {
      {"Ann's Desk", "Other", "Ann's Desk"},
      {std::nullopt, " \tBox\u2003", "Box"},
      {"", "Box", "Box"},
      {std::nullopt, "  ", "Mac"},
      {std::nullopt, "Bad\xff", "Mac"},
      {std::nullopt, std::nullopt, "Mac"},
  };
  const char* saved = std::getenv("COMPUTERNAME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.env) setenv("COMPUTERNAME", c.env->c_str(), 1);
    else unsetenv("COMPUTERNAME");
    // The platform's answer is passed in, so the name of the machine running the test plays no
    // part.
    EXPECT_EQ(cloud::computer_name(c.platform), c.name);
  }
  if (old) setenv("COMPUTERNAME", old->c_str(), 1);
  else unsetenv("COMPUTERNAME");
}
