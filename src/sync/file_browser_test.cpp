/*
 * Runs the file view's operations against the fixture's service and home folder. Each test puts
 * nodes in the service and, where it matters, files or links in the sync folder, then calls an
 * operation and checks both its answer and the requests the service recorded. Forced replies play
 * refusals and broken bodies, and a stopped service plays a lost connection. Stopping comes last
 * in a test, since later calls would get no reply.
 */
#include "sync/file_browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/base64.h"
#include "service/transport.h"
#include "tests/support/pass_wait.h"
#include "tests/support/service_fixture.h"

namespace fs = std::filesystem;
using FileBrowser = testing_support::ServiceFixture;
using testing_support::wait_for_pass;
using testing_support::write_file;

namespace {

// Success gives the empty text, so an operation that should fail but succeeds shows up as a
// mismatch with the expected error.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "" : result.error();
}

// Only the node is made here; the image bytes and their type are set separately through
// set_thumbnail.
devservice::Node picture(std::string id) {
  return {.id = std::move(id), .name = "pic.png", .kind = "file", .preview = true};
}

}  // namespace

TEST_F(FileBrowser, ListsEveryNodeWithItsLocalPlace) {
  const std::string docs = service.add_folder(std::nullopt, "Docs");
  const std::string note = service.add_file(docs, "note.txt", "hi");
  const std::string later = service.add_file(docs, "later.txt", "later");
  const std::string gone = service.add_file(std::nullopt, "gone.txt", "x");
  service.put_node({.id = "nTeam01", .name = "Team", .kind = "folder", .shared = true});
  service.put_node({.id = "nShare1", .parent_id = docs, .name = "s.txt", .shared = true});
  service.put_node({.id = "nDots01", .name = "..", .kind = "folder"});
  const fs::path sync = home.sync_dir();
  write_file(sync / "Docs" / "note.txt", "hi");
  // The link itself exists but its target does not. Presence follows links, so this row keeps its
  // local path and still reads as not present.
  fs::create_symlink(home.path() / "nowhere", sync / "gone.txt");

  auto rows = cloud::list_files();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  const auto nodes = service.nodes();
  ASSERT_EQ(rows->size(), nodes.size());
  std::map<std::string, cloud::ListedFile> by_id;
  // Rows must come in the order of the service's nodes. Checking the ids by index also proves that
  // every id looked up in the map below was really listed.
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ((*rows)[i].id, nodes[i].id);
    by_id[(*rows)[i].id] = (*rows)[i];
  }

  // An empty `local` means that the node has no place in the sync folder, which is different from
  // a place where nothing lies yet.
  struct Expect {
    std::string id;
    fs::path local;
    bool present, shared;
  };
  const Expect expected[] = {
      {docs, sync / "Docs", true, false},
      {note, sync / "Docs/note.txt", true, false},
      {later, sync / "Docs/later.txt", false, false},
      {gone, sync / "gone.txt", false, false},     // a link to nothing
      {"nTeam01", sync / "Team", false, true},
      {"nShare1", sync / "Docs/s.txt", false, false},  // shared, but not a folder
      {"nDots01", "", false, false},               // no usable path: not on this computer
  };
  for (const Expect& e : expected) {
    const cloud::ListedFile& row = by_id[e.id];
    EXPECT_EQ(row.local_path, e.local.string()) << e.id;
    EXPECT_EQ(row.present, e.present) << e.id;
    EXPECT_EQ(row.shared, e.shared) << e.id;
  }
  const cloud::ListedFile& row = by_id[note];
  const auto node = service.node(note);
  EXPECT_EQ(row.parent_id, docs);
  EXPECT_EQ(row.name, "note.txt");
  EXPECT_EQ(row.kind, "file");
  // The two bytes of "hi".
  EXPECT_EQ(row.size, 2u);
  EXPECT_EQ(row.updated_at, node->updated_at);
  // Docs was added at the top level, so its parent stays unset rather than becoming an empty id.
  EXPECT_FALSE(by_id[docs].parent_id.has_value());
  EXPECT_TRUE(service.requests("tree").front().header("X-Meridale-Token").has_value());
}

// A node that can have no place in the sync folder is listed as not on this computer, never
// as the sync folder itself (which exists, so it would read as present and be opened).
TEST_F(FileBrowser, RowsWithoutAPlaceHereHaveNoPathAndAreNotPresent) {
  const fs::path sync = home.sync_dir();
  fs::create_directories(sync);
  // The control byte makes the name unusable; the escape ends at "n", which is not a hex digit.
  service.put_node({.id = "nCtrl01", .name = "bad\x01name.txt"});
  // One byte over the 255 that Linux file systems commonly allow for a single name.
  service.put_node({.id = "nLong01", .name = std::string(256, 'n')});
  service.put_node({.id = "nOrph01", .parent_id = "nMissing", .name = "orphan.txt"});
  // Each folder names the other as its parent, so following the parents never reaches the top
  // level.
  service.put_node({.id = "nLoopA1", .parent_id = "nLoopB1", .name = "A", .kind = "folder"});
  service.put_node({.id = "nLoopB1", .parent_id = "nLoopA1", .name = "B", .kind = "folder"});
  // Seventeen folders of 250-byte names: the chain outgrows the longest local path.
  std::optional<std::string> parent;
  // Each name fits on its own, but 17 names of 250 bytes and the 16 slashes between them make 4266
  // bytes, over Linux's PATH_MAX of 4096 even before the sync folder's own path is added.
  for (int level = 0; level < 17; ++level) {
    const std::string id = "nDeep" + std::to_string(100 + level);
    service.put_node({.id = id, .parent_id = parent, .name = std::string(250, 'd'),
                      .kind = "folder"});
    parent = id;
  }
  service.put_node({.id = "nDeepFile", .parent_id = parent, .name = "deep.txt"});
  const std::string fine = service.add_file(std::nullopt, "fine.txt", "ok");
  write_file(sync / "fine.txt", "ok");

  auto rows = cloud::list_files();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::map<std::string, cloud::ListedFile> by_id;
  for (const auto& row : *rows) by_id[row.id] = row;
  for (const char* id : {"nCtrl01", "nLong01", "nOrph01", "nLoopA1", "nLoopB1", "nDeepFile"}) {
    // Indexing the map with an absent id would insert a default row, and its empty path would pass
    // the next check. The row must therefore be shown to exist first.
    ASSERT_TRUE(by_id.contains(id)) << id;
    EXPECT_EQ(by_id[id].local_path, "") << id;
    EXPECT_FALSE(by_id[id].present) << id;
  }
  // The top folder of the deep chain still has its path: a chain that grows too long costs only
  // the items too deep to fit, not the whole branch.
  EXPECT_EQ(by_id["nDeep100"].local_path, (sync / std::string(250, 'd')).string());
  EXPECT_EQ(by_id[fine].local_path, (sync / "fine.txt").string());
  EXPECT_TRUE(by_id[fine].present);
}

TEST_F(FileBrowser, FileListAnswersTheSyncFolderLookupsText) {
  fs::create_directory(home.path() / "My MERIDALE Files");
  fs::create_symlink(home.path() / "nowhere", home.sync_dir());  // the legacy folder cannot move here
  auto rows = cloud::list_files();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), "Not a directory");
  // The tree was requested once although the call failed, because the sync folder is looked up
  // only after the tree has arrived.
  EXPECT_EQ(service.requests("tree").size(), 1u);
}

// Takes the same operations through four failures: a refusal, an unreadable body, a missing token
// and no connection. The order matters, since each stage undoes what the one before it set up.
TEST_F(FileBrowser, FailuresAnswerTheirTexts) {
  const std::string file = service.add_file(std::nullopt, "a.txt", "a");
  service.trash_node(file);
  struct Op {
    const char* name;
    std::function<std::string()> error;
    // False for restore_trash, which judges a reply by its status alone. A 200 with a broken body
    // would count as a success there and start a pass.
    bool reads_body;
  };
  const Op ops[] = {
      {"list_files", [] { return error_of(cloud::list_files()); }, true},
      {"list_trash", [] { return error_of(cloud::list_trash()); }, true},
      {"file_link", [&] { return error_of(cloud::file_link(file, "")); }, true},
      {"restore_trash", [&] { return error_of(cloud::restore_trash(file)); }, false},
  };

  service.force("*", {403, R"({"error":"Your session has ended"})"});
  for (const Op& op : ops) EXPECT_EQ(op.error(), "Your session has ended") << op.name;

  // The status is a success but the JSON is cut short, so the operations that parse the body
  // report it as a failed connection.
  service.force("*", {200, "[1"});
  for (const Op& op : ops) {
    if (!op.reads_body) continue;
    EXPECT_EQ(op.error(), cloud::kNotConnected) << op.name;
  }

  service.clear_faults();
  // Forgets the requests of the earlier stages, so that the empty list checked below proves that
  // nothing is sent without a token.
  service.clear_requests();
  sign_out_locally();
  for (const Op& op : ops) EXPECT_EQ(op.error(), cloud::kSignIn) << op.name;
  // The id has six allowed characters and passes the id rule, so it is the missing token that ends
  // this call. Unlike the others, it answers the empty text and no sign-in error.
  EXPECT_EQ(cloud::cloud_thumb("n00001"), "");
  EXPECT_TRUE(service.requests().empty());

  // The token goes back first; otherwise the operations would stop at the sign-in error and never
  // try to connect.
  write_file(home.support_dir() / "device.token", token());
  service.stop();
  for (const Op& op : ops) EXPECT_EQ(op.error(), cloud::kNotConnected) << op.name;
}

TEST_F(FileBrowser, TrashListsTheServicesItems) {
  // An empty trash is a success with no items, not an error.
  auto empty = cloud::list_trash();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  const std::string folder = service.add_folder(std::nullopt, "Old");
  service.add_file(folder, "a.txt", "abc");
  const std::string file = service.add_file(std::nullopt, "b.txt", "bb");
  service.trash_node(folder);
  service.trash_node(file);
  auto items = cloud::list_trash();
  ASSERT_TRUE(items.has_value()) << items.error();
  // The expected items come from the service itself, so the test does not depend on whether a file
  // inside a trashed folder is listed separately.
  const auto trash = service.trash();
  ASSERT_EQ(items->size(), trash.size());
  for (size_t i = 0; i < trash.size(); ++i) {
    EXPECT_EQ((*items)[i].id, trash[i].id);
    EXPECT_EQ((*items)[i].name, trash[i].name);
    EXPECT_EQ((*items)[i].kind, trash[i].kind);
    EXPECT_EQ((*items)[i].size, trash[i].size);
    EXPECT_EQ((*items)[i].trashed_at, trash[i].trashed_at);
  }
  EXPECT_EQ(service.requests("trash").back().query_value("action"), "trash");
}

TEST_F(FileBrowser, RestoreStartsAPassOnlyWhenItSucceeds) {
  const std::string file = service.add_file(std::nullopt, "a.txt", "a");
  service.trash_node(file);

  // The count of 1 limits the forced refusal to the first restore; the second one reaches the
  // service's real trash.
  service.force("restore", {404, R"({"error":"This item is not in the trash"})"}, 1);
  auto refused = cloud::restore_trash(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "This item is not in the trash");
  EXPECT_FALSE(cloud::busy_flag::BUSY);
  // restore_trash never fetches the tree itself, so a tree request here could only come from a
  // pass.
  EXPECT_TRUE(service.requests("tree").empty());

  auto restored = cloud::restore_trash(file);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(service.requests("restore").back().body, R"({"action":"restore","id":")" + file + "\"}");
  EXPECT_FALSE(service.node(file)->trashed);
  // The restore returns without waiting for the pass it asked for, so the test waits for it here.
  wait_for_pass(service);
}

TEST_F(FileBrowser, LinkSendsTheAddressUnchangedAndFillsMailError) {
  const std::string file = service.add_file(std::nullopt, "a.txt", "a");
  auto link = cloud::file_link(file, " Bo@Example.com ");
  ASSERT_TRUE(link.has_value()) << link.error();
  // The whole body is compared as text, which fixes the order of the keys as well as the spaces
  // and capitals of the address.
  EXPECT_EQ(service.requests("link").back().body,
            R"({"action":"link","email":" Bo@Example.com ","id":")" + file + "\"}");
  EXPECT_EQ(link->url, service.links().back().url);
  EXPECT_EQ(link->expires_at, service.links().back().expires_at);
  EXPECT_EQ(link->mail_error, "");

  // A mail problem does not fail the call: the link is still made, and the problem is told in
  // mail_error.
  link = cloud::file_link(file, "nobody");
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(link->mail_error, "This email address is not valid");

  // An explicit null must read as no mail error, giving the empty text.
  service.force("link", {200, R"({"url":"https://x/s/1","expiresAt":7,"mailError":null})"});
  link = cloud::file_link(file, "");
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(link->url, "https://x/s/1");
  EXPECT_EQ(link->mail_error, "");
}

TEST_F(FileBrowser, ThumbnailIdsOutsideTheRuleSendNothing) {
  struct Case {
    std::string id;
    bool sent;
  };
  // The accepted ids include both ends of the range, 4 and 40 characters; 3 and 41 fall just
  // outside. The accented id is five bytes long in UTF-8, so its characters and not its length
  // rule it out.
  const Case cases[] = {
      {"abcd", true},  {std::string(40, 'Z'), true}, {"a_9Z", true},
      {"abc", false},  {std::string(41, 'a'), false}, {"ab-cd", false},
      {"ab.cd", false}, {"abc\u00e9", false}, {"ab cd", false}, {"", false},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    EXPECT_EQ(cloud::cloud_thumb(c.id), "") << c.id;  // the service knows none of them
    // Accepted and refused ids both answer the empty text here, so only the number of requests
    // tells them apart.
    EXPECT_EQ(service.requests("thumb").size(), c.sent ? 1u : 0u) << c.id;
  }
}

TEST_F(FileBrowser, ThumbnailNeedsAnImageTypeAndABodyWithinTheLimit) {
  service.put_node(picture("nPic01"));
  struct Case {
    const char* what;
    std::optional<std::string> type;
    std::string bytes;
    bool shown;
  };
  // The limit itself, 1,500,000 bytes, is still shown, while one byte more is cut off and dropped.
  // The accented type starts with "image/" but fails because its UTF-8 bytes are not printable
  // ASCII.
  const Case cases[] = {
      {"PNG in capitals", "IMAGE/PNG", "png", true},
      {"parameters and a tab", "image/jpeg;\tq=1", "jpg", true},
      {"exactly the limit", "image/png", std::string(cloud::kMaxThumbBytes, 'x'), true},
      {"one byte over", "image/png", std::string(cloud::kMaxThumbBytes + 1, 'x'), false},
      {"empty body", "image/png", "", false},
      {"plain text", "text/plain", "png", false},
      {"no type", std::nullopt, "png", false},
      {"not ASCII", "image/p\u00e9ng", "png", false},
  };
  for (const Case& c : cases) {
    service.set_thumbnail("nPic01", {c.type, c.bytes});
    auto thumb = cloud::cloud_thumb("nPic01");
    // An image that is not shown is still a success, with an empty text.
    ASSERT_TRUE(thumb.has_value()) << c.what << ": " << thumb.error();
    // The prefix says JPEG whatever type the service sent, even for the PNG cases.
    EXPECT_EQ(*thumb, c.shown ? "data:image/jpeg;base64," + thumbs::base64(c.bytes) : "") << c.what;
  }
  const auto request = service.requests("thumb").back();
  EXPECT_EQ(request.query, (std::vector<std::pair<std::string, std::string>>{
                               {"action", "thumb"}, {"id", "nPic01"}, {"make", "1"}}));
  EXPECT_EQ(request.header("X-Meridale-Token"), token());

  // The body and type would do for a thumbnail, so the 404 status alone makes the answer empty.
  service.force("thumb", {404, "png", "image/png"});
  EXPECT_EQ(cloud::cloud_thumb("nPic01"), "");

  // Without any reply the call returns an error, unlike the refusal above.
  service.stop();
  auto failed = cloud::cloud_thumb("nPic01");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), cloud::kNotConnected);
}
