#include "shell/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "service/transport.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/thumbs.h"
#include "state/status.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/pass_wait.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::wait_for_pass;
using testing_support::write_file;

namespace {

// The fields are window, web view and origin, in the order Caller declares them. Calls made with
// this value pass the permission check, so a refusal seen through call() is about the command's
// name and not the caller.
const shell::Caller kPage{"main", "main", shell::kAppOrigin};

class Commands : public testing_support::ServiceFixture {
 protected:
  // The status is shared by the whole process, so a notice or a member list left by an earlier
  // test would show up in the next. The body runs after the base fixture and desktop are built,
  // and replaces the entire record with its defaults.
  Commands() {
    cloud::patch_status([](cloud::DesktopStatus& s) { s = {}; });
  }

  // Passes no AppHandle, so the default one applies and no command run from here can end the test
  // process. An omitted argument text is an empty object, not an empty text.
  Result<std::string> call(std::string_view command, std::string_view args = "{}") {
    return shell::invoke(command, args, kPage);
  }
  // The answer of a call that must succeed, parsed.
  json value(std::string_view command, std::string_view args = "{}") {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns json. The streamed error() is evaluated only when the expectation
    // fails, so it is not touched on success.
    const auto answer = call(command, args);
    EXPECT_TRUE(answer.has_value()) << command << ": " << answer.error();
    // A failed call yields JSON null, which would equal the null expected from restore_trash or
    // reveal_sync_folder. The expectation above is what still marks such a test as failed.
    return answer ? json::parse(*answer) : json();
  }

  testing_support::FakeDesktop desktop;
};

// The first call has three possible faults at once: a foreign origin, unreadable arguments and,
// had it run, a sign-in without credentials. Getting the ACL text shows which check comes first.
TEST_F(Commands, RefusalsComeBeforeTheTableAndTheArguments) {
  // Bad arguments from a refused caller: the refusal, and nothing reaches the service.
  const auto refused = shell::invoke("sign_in", "not json", {"main", "main", "http://app"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command sign_in not allowed by ACL");
  // A name that is no command is refused by the check, never answered "not found".
  EXPECT_EQ(call("sign_inn").error(), "Command sign_inn not allowed by ACL");
  // Checked after both calls, so it covers the foreign caller as well as the unknown name.
  EXPECT_TRUE(service.requests().empty());
}

// Holds two lists together: the names the table answers and the names the first permission allows.
// A command added to one of them must be added to the other, and the counts here changed with it.
TEST_F(Commands, TheTableAnswersThePermittedCommandsOfThisBuild) {
  const auto& grant = shell::config::app().permissions.at(0).allow;
  const std::set<std::string> permitted(grant.begin(), grant.end());
  std::set<std::string> table;
  for (auto name : shell::command_names()) table.emplace(name);
  // The set drops repeats, so this asks for 17 distinct names, not merely 17 entries.
  EXPECT_EQ(table.size(), 17u);
  for (const auto& name : table) EXPECT_TRUE(permitted.contains(name)) << name;
  // Permitted, but their operations are not built yet: unknown to the table, never a stub.
  for (const char* later : {"check_update", "open_update", "quit_app", "uninstall"}) {
    EXPECT_FALSE(table.contains(later)) << later;
    EXPECT_TRUE(permitted.contains(later)) << later;
    // The argument object is well formed, and the answer must still be "not found": the name is
    // looked up before the arguments are read.
    EXPECT_EQ(call(later, R"({"url":"x","deleteFiles":false})").error(),
              "Command " + std::string(later) + " not found");
  }
  // The 17 table names and the 4 later ones are all permitted and do not overlap, so 21 leaves no
  // permitted name unaccounted for.
  EXPECT_EQ(permitted.size(), 21u);
}

// The rows also fix the reading order. For file_link, {"email":"","id":{}} complains about id
// although email comes first in the text, and {"id":"n00001"} then reaches email: the command's
// order counts, not the page's.
TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommandAndRunNothing) {
  // Holds the save_member keys other than id and folderIds. Rows that add a good id can therefore
  // fail only on folderIds.
  const std::string member_rest =
      R"("name":"Bo","email":"bo@example.com","role":"Member","accessMode":"pick","password":"")";
  // An empty text acts as {} and so fails on the first key, whereas "[]" and "null" are valid JSON
  // but no object. A cut-off object and one followed by a second value get that same "not a JSON
  // object" text, before any key is examined.
  const struct {
    const char* command;
    std::string args;
    std::string error;
  } cases[] = {
      {"sign_in", R"({"email":"ann@example.com"})",
       R"(Command sign_in: the argument "password" is missing)"},
      {"sign_in", R"({"email":"ann@example.com","password":5})",
       R"(Command sign_in: the argument "password" must be a string)"},
      {"sign_in", R"({"email":null,"password":"secret"})",
       R"(Command sign_in: the argument "email" must be a string)"},
      {"sign_in", R"({"email":["ann@example.com"],"password":"secret"})",
       R"(Command sign_in: the argument "email" must be a string)"},
      {"sign_in", "{}", R"(Command sign_in: the argument "email" is missing)"},
      {"sign_in", "", R"(Command sign_in: the argument "email" is missing)"},
      {"restore_trash", R"({"id":7})", R"(Command restore_trash: the argument "id" must be a string)"},
      {"cloud_thumb", R"({"id":true})", R"(Command cloud_thumb: the argument "id" must be a string)"},
      {"cloud_thumb", R"({"ID":"n00001"})", R"(Command cloud_thumb: the argument "id" is missing)"},
      {"file_link", R"({"id":"n00001"})", R"(Command file_link: the argument "email" is missing)"},
      {"file_link", R"({"email":"","id":{}})", R"(Command file_link: the argument "id" must be a string)"},
      {"open_item", R"({"path":["a"]})", R"(Command open_item: the argument "path" must be a string)"},
      {"file_thumbs", "{}", R"(Command file_thumbs: the argument "paths" is missing)"},
      {"file_thumbs", R"({"paths":"a"})",
       R"(Command file_thumbs: the argument "paths" must be a list of strings)"},
      {"file_thumbs", R"({"paths":["a",1]})",
       R"(Command file_thumbs: the argument "paths" must be a list of strings)"},
      {"reveal_item", "{}", R"(Command reveal_item: the argument "path" is missing)"},
      {"remove_member", R"({"id":1.5})", R"(Command remove_member: the argument "id" must be a string)"},
      {"save_member", "{}", R"(Command save_member: the argument "id" is missing)"},
      {"save_member", R"({"id":"",)" + member_rest + "}",
       R"(Command save_member: the argument "folderIds" is missing)"},
      {"save_member", R"({"id":"","folderIds":"n1",)" + member_rest + "}",
       R"(Command save_member: the argument "folderIds" must be a list of strings)"},
      {"save_member", R"({"id":"","folderIds":["n1",2],)" + member_rest + "}",
       R"(Command save_member: the argument "folderIds" must be a list of strings)"},
      {"save_member", R"({"id":"","folderIds":[],"name":"Bo"})",
       R"(Command save_member: the argument "email" is missing)"},
      // The argument object itself must be one.
      {"list_files", "[]", "Command list_files: the arguments are not a JSON object"},
      {"list_files", "null", "Command list_files: the arguments are not a JSON object"},
      {"sign_in", R"({"email":"a")", "Command sign_in: the arguments are not a JSON object"},
      {"sign_in", R"({"email":"a"} {})", "Command sign_in: the arguments are not a JSON object"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    // Stops the test here, since error() below needs a failed result. The answer is dereferenced
    // only in the failure message, when there is one.
    ASSERT_FALSE(answer.has_value()) << c.command << " " << c.args << " -> " << *answer;
    EXPECT_EQ(answer.error(), c.error) << c.args;
  }
  // Looked at once after the loop, because neither record may have gained an entry from any row.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(desktop.calls().empty());
}

TEST_F(Commands, ExtraKeysAreIgnoredAndARepeatedKeyKeepsItsLastValue) {
  // The id is first 5, then "x". Had the first value been kept, the call would fail with "must be
  // a string"; the nested extra value also has to be skipped whole to reach the second id.
  const auto answer =
      call("cloud_thumb", R"({"id":5,"extra":{"deep":[1,null]},"id":"x","more":null})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, R"("")");  // an id the rule refuses: no request, no thumbnail
}

TEST_F(Commands, VersionAndStatus) {
  // The version is held in several places: this literal, kVersion, the configuration text and the
  // user agent. A new version has to change them together, or one of these three lines fails.
  EXPECT_EQ(value("app_version"), "0.1.21");
  EXPECT_EQ(std::string(shell::config::kVersion), shell::config::app().identity.version);
  EXPECT_EQ(std::string(cloud::kUserAgent), "MERIDALE-Desktop/" + std::string(shell::config::kVersion));

  const json status = value("desktop_status");
  std::vector<std::string> keys;
  for (const auto& [key, _] : status.items()) keys.push_back(key);
  // A field added to or removed from the status answer changes this count, and the same number in
  // SyncNowRequestsAPass.
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["phase"], "ready");
  EXPECT_EQ(status["folder"], home.sync_dir().string());
}

// Starts with the sign-out because the fixture begins signed in. The wrong password is tried while
// signed out, so the later signedIn can only come from the good sign-in.
TEST_F(Commands, SignInAndSignOutAnswerTheStatus) {
  EXPECT_EQ(value("sign_out")["signedIn"], false);
  EXPECT_EQ(service.requests("logout").size(), 1u);

  const auto wrong = call("sign_in", R"({"email":"ann@example.com","password":"nope"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Wrong email or password");

  const json status =
      value("sign_in", R"({"password":"secret","email":" Ann@Example.com","remember":true})");
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["email"], "ann@example.com");
  // The successful sign-in sets off a sync pass against the fake service; waiting keeps it from
  // running on into the fixture's teardown.
  wait_for_pass(service);
}

TEST_F(Commands, SyncNowRequestsAPass) {
  // Plants a notice so that the empty one expected below proves the command cleared it, rather
  // than that none was ever set.
  cloud::patch_status([](cloud::DesktopStatus& s) { s.notice = "Your files are already synchronized."; });
  const json status = value("sync_now");
  EXPECT_EQ(status["notice"], "");
  EXPECT_EQ(status.size(), 21u);
  wait_for_pass(service);
  // Comes after the wait, so the running pass does not lose its account midway. The second
  // sync_now then has to fail with its own text.
  sign_out_locally();
  EXPECT_EQ(call("sync_now").error(), "Sign in to MERIDALE Desktop");
}

// One node stays and one goes to the trash, so each list must hold exactly one entry and a mix-up
// between them would show.
TEST_F(Commands, FileBrowserCommandsAnswerTheirRecords) {
  const auto kept = service.add_file(std::nullopt, "kept.txt", "k");
  const auto gone = service.add_file(std::nullopt, "gone.txt", "g");
  service.trash_node(gone);

  const json files = value("list_files");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["id"], kept);
  // The local path is expected even though the test has put no such file on disk.
  EXPECT_EQ(files[0]["localPath"], (home.sync_dir() / "kept.txt").string());

  const json trash = value("list_trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["name"], "gone.txt");

  // This is a copy of the service's node, so the preview flag counts only once put_node() has
  // stored it back.
  auto node = *service.node(kept);
  node.preview = true;
  service.put_node(node);
  service.set_thumbnail(kept, {"image/png", "PNG"});
  // The bytes P, N, G are "UE5H" in base64. The expected label is image/jpeg although the fake
  // serves image/png, so the label does not follow the service's type.
  EXPECT_EQ(value("cloud_thumb", R"({"id":")" + kept + R"("})"), "data:image/jpeg;base64,UE5H");

  const json link = value("file_link", R"({"id":")" + kept + R"(","email":""})");
  EXPECT_TRUE(link["url"].get<std::string>().starts_with(service.origin() + "/s/"));

  // Restoring the only trashed node empties the trash and also sets off a sync pass, hence the
  // wait at the end.
  EXPECT_EQ(value("restore_trash", R"({"id":")" + gone + R"("})"), nullptr);
  EXPECT_TRUE(service.trash().empty());
  wait_for_pass(service);
}

TEST_F(Commands, WorkGroupCommandsAnswerTheStatus) {
  // The blank id " " adds a new member instead of naming an existing one. Mode "files" with no
  // folders must come back as access to everything.
  json status = value("save_member",
                      R"({"id":" ","name":"Bo","email":"bo@example.com","role":"Member",)"
                      R"("accessMode":"files","folderIds":[],"password":""})");
  ASSERT_EQ(status["members"].size(), 1u);
  // The id is made during the save, so the removal has to take it from the answer.
  const std::string id = status["members"][0]["id"];
  EXPECT_EQ(status["members"][0]["accessAll"], true);

  status = value("remove_member", R"({"id":")" + id + R"("})");
  EXPECT_TRUE(status["members"].empty());
  EXPECT_EQ(call("remove_member", R"({"id":"nobody"})").has_value(), false);
}

TEST_F(Commands, SyncFolderIsCreatedAndNamed) {
  // Makes sure the folder is absent first; otherwise the check below could not tell that
  // sync_folder created it.
  ASSERT_FALSE(fs::exists(home.sync_dir()));
  EXPECT_EQ(value("sync_folder"), home.sync_dir().string());
  EXPECT_TRUE(fs::is_directory(home.sync_dir()));

  EXPECT_EQ(value("reveal_sync_folder"), nullptr);
  // The opener's call may be recorded after the command has answered, so the test waits for it
  // instead of reading the list at once.
  const auto opened = desktop.wait_for_calls(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::vector<std::string>{home.sync_dir().string()});
}

TEST_F(Commands, OpenAndRevealTakeOnlyPathsInsideTheSyncFolder) {
  const fs::path dir = home.sync_dir();
  write_file(dir / "docs/report one.txt", "r");
  // A name that starts with a dash could be taken for an option by the opener; the rows expect it
  // to be passed as a full path.
  write_file(dir / "-rf", "dash");
  write_file(home.path() / "outside.txt", "o");
  // The link lies inside the folder but leads out of it. Comparing path prefixes alone would
  // accept "way-out/outside.txt", so these rows require the path to be resolved first.
  fs::create_directory_symlink(home.path(), dir / "way-out");
  const struct {
    const char* command;
    std::string path;
    std::optional<std::string> error;
    std::vector<std::string> opened;  // xdg-open's arguments
  } cases[] = {
      {"open_item", (dir / "docs/report one.txt").string(), {}, {(dir / "docs/report one.txt").string()}},
      {"open_item", (dir / "docs/../-rf").string(), {}, {(dir / "-rf").string()}},
      {"open_item", dir.string(), {}, {dir.string()}},
      {"open_item", (dir / "missing.txt").string(), "This file is not on this Mac yet.", {}},
      {"open_item", (home.path() / "outside.txt").string(), "That file is outside the Meridale folder.", {}},
      {"open_item", (dir / "way-out/outside.txt").string(), "That file is outside the Meridale folder.", {}},
      // Without a file manager on the bus, the folder that holds the item is opened.
      {"reveal_item", (dir / "docs/report one.txt").string(), {}, {(dir / "docs").string()}},
      {"reveal_item", (dir / "-rf").string(), {}, {dir.string()}},
      {"reveal_item", "", "This file is not on this Mac yet.", {}},
      {"reveal_item", (dir / "way-out").string(), "That file is outside the Meridale folder.", {}},
  };
  // The desktop's record grows over the whole loop, so the count is a running total. A refused row
  // adds nothing; a stray call from one would upset the next successful row.
  size_t expected_calls = 0;
  for (const auto& c : cases) {
    // Built as JSON and dumped, so that whatever the path contains is escaped properly.
    const json args = {{"path", c.path}};
    const auto answer = call(c.command, args.dump());
    if (c.error) {
      ASSERT_FALSE(answer.has_value()) << c.path;
      EXPECT_EQ(answer.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
    EXPECT_EQ(*answer, "null");
    const auto calls = desktop.wait_for_calls(++expected_calls);
    ASSERT_EQ(calls.size(), expected_calls);
    EXPECT_EQ(calls.back(), c.opened) << c.command << " " << c.path;
  }
}

// Puts a picture into the cache beforehand, so an answer needs no thumbnail to be made.
TEST_F(Commands, FileThumbsAnswersCachedPicturesByTheGivenPath) {
  const fs::path dir = home.sync_dir();
  write_file(dir / "a.jpg", "a");
  write_file(home.path() / "outside.jpg", "o");
  // The cache key is taken from the resolved path, which can differ from sync_dir() when the
  // temporary home is itself reached through a link.
  const fs::path resolved = fs::canonical(dir / "a.jpg");
  // The key also contains the modification time, so it can be worked out only after a.jpg has been
  // written; touching the file later would make this picture miss.
  write_file(home.support_dir() / "thumbs" /
                 (thumbs::thumb_key(resolved.native(), thumbs::modified_ms(resolved)) + ".png"),
             "png");
  // The "." in the middle makes this text differ from the resolved path, so the answer shows which
  // of the two is echoed.
  const std::string given = (dir / "." / "a.jpg").string();
  const json args = {{"paths", {given, (home.path() / "outside.jpg").string()}}};
  // The outside picture is left out without an error, and "cG5n" is the base64 of the three bytes
  // "png".
  EXPECT_EQ(value("file_thumbs", args.dump()),
            json::parse(R"([{"path":")" + given + R"(","image":"data:image/png;base64,cG5n"}])"));
  EXPECT_EQ(value("file_thumbs", R"({"paths":[]})"), json::array());
}

// The file exists inside the folder, so the path checks pass and only starting the opener can
// fail. Each command must then give its own text.
TEST_F(Commands, AnOpenerThatCannotStartHasItsOwnTexts) {
  write_file(home.sync_dir() / "a.txt", "a");
  desktop.remove_opener();
  const json args = {{"path", (home.sync_dir() / "a.txt").string()}};
  EXPECT_EQ(call("open_item", args.dump()).error(), "This file could not be opened");
  EXPECT_EQ(call("reveal_item", args.dump()).error(), "This file could not be shown");
}

}  // namespace

namespace {

// Lanes decide which calls wait for which (commands.h). Every permitted command has a lane of
// the table's own choosing, and a name the table does not know cannot make a new lane.
TEST(CommandLanes, PermittedCommandsHaveTheirLanesAndOtherNamesShareOne) {
  // Takes the permitted names rather than the table's, so the four commands not yet answered must
  // have lanes too. The empty lane of open_update passes, as it differs from "other".
  const auto& grant = shell::config::app().permissions.at(0).allow;
  for (const auto& name : grant) EXPECT_NE(shell::lane_of(name), "other") << name;
  // Matching is exact: an empty name, other capitals and a trailing space each count as unknown.
  for (const char* name : {"", "x", "sign_in2", "SIGN_IN", "desktop_status "})
    EXPECT_EQ(shell::lane_of(name), "other") << name;

  // The status poll and the ways out never share a lane with a call that may wait on the
  // network or a child; the account's calls keep one order.
  const std::set<std::string_view> slow = {
      shell::lane_of("sign_in"),     shell::lane_of("check_update"),
      shell::lane_of("cloud_thumb"), shell::lane_of("file_thumbs"),
      shell::lane_of("reveal_item"), shell::lane_of("open_update")};
  // The set includes open_update's empty lane name, so the quick commands may not be given that
  // one either.
  for (const char* quick : {"desktop_status", "app_version", "quit_app"})
    EXPECT_FALSE(slow.contains(shell::lane_of(quick))) << quick;
  // Compared with sign_in's lane rather than a literal, so the lane may be renamed but not split.
  for (const char* account : {"sign_out", "sync_now", "list_files", "list_trash",
                              "restore_trash", "file_link", "save_member", "remove_member",
                              "uninstall"})
    EXPECT_EQ(shell::lane_of(account), shell::lane_of("sign_in")) << account;
}

}  // namespace
