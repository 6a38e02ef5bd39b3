/*
 * Exercises the remote operations over HTTP against the fixture's service. Request bodies are read
 * back from the service's log, and failures are produced by forcing replies, delaying an action or
 * stopping the service. Forced replies stay in place until clear_faults, so the tables clear them
 * after each row.
 */
#include "service/remote_items.h"

#include <gtest/gtest.h>

#include "service/transport.h"
#include "tests/support/service_fixture.h"

using devservice::Reply;
using RemoteItems = testing_support::ServiceFixture;

namespace {
// Spelled out here so that a change to the program's wording makes these tests fail.
const std::string kGeneric = "Not connected. Wait some minutes.";
}

TEST_F(RemoteItems, RequestsCarryTheirMembersInKeyOrderWithTheToken) {
  auto client = cloud::http_client();
  const std::string docs = service.add_folder(std::nullopt, "Docs");
  const std::string file = service.add_file(docs, "a.txt", "a");

  auto top = cloud::mkdir_remote(client, token(), std::nullopt, "New");
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_EQ(top->name, "New");
  EXPECT_FALSE(top->parent_id.has_value());
  // The name stays the same and no parent is given, so the file leaves Docs for the top level.
  auto moved = cloud::rename_remote(client, token(), file, "a.txt", std::nullopt);  // a pure move
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_FALSE(service.node(file)->parent_id.has_value());
  // Docs is already at the top level, so giving no parent leaves it there and only the name
  // changes.
  auto renamed = cloud::rename_remote(client, token(), docs, "Papers", std::nullopt);
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  ASSERT_TRUE(cloud::trash_remote(client, token(), file).has_value());
  EXPECT_TRUE(service.node(file)->trashed);

  const auto log = service.requests();
  // The folder and file set up above were added to the service directly and are not in the log;
  // only the four client calls are.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].body, R"({"action":"mkdir","name":"New","parentId":""})");
  EXPECT_EQ(log[1].body, R"({"action":"rename","id":")" + file + R"(","name":"a.txt","parentId":""})");
  EXPECT_EQ(log[2].body, R"({"action":"rename","id":")" + docs + R"(","name":"Papers","parentId":""})");
  EXPECT_EQ(log[3].body, R"({"action":"delete","id":")" + file + R"("})");
  for (const auto& r : log) {
    EXPECT_EQ(r.header("X-Meridale-Token"), token());
    EXPECT_EQ(r.header("User-Agent"), "MERIDALE-Desktop/0.1.21");
    EXPECT_EQ(r.path, "/api/desktop.php");
  }
}

TEST_F(RemoteItems, RepliesMapToTheirTexts) {
  auto client = cloud::http_client();
  struct Case {
    std::string action;
    Reply reply;
    // One forced reply serves all three calls, so a row shows how their handling differs.
    std::string mkdir, rename, trash;  // "" = success
  };
  // The first three rows are successes without a node: mkdir and rename fail with their own texts,
  // while trash succeeds because the 2xx status is enough. In the 409 row the service's text wins
  // over those fallbacks, and the HTML error page, having no such text, gives the general one.
  const Case cases[] = {
      {"*", {200, "not json", "text/plain"}, "Folder is not available",
       "The file could not be renamed", ""},
      {"*", {200, "{}"}, "Folder is not available", "The file could not be renamed", ""},
      {"*", {204, ""}, "Folder is not available", "The file could not be renamed", ""},
      {"*", {409, R"({"error":"That name is taken"})"}, "That name is taken", "That name is taken",
       "That name is taken"},
      {"*", {500, "<html>oops</html>", "text/html"}, kGeneric, kGeneric, kGeneric},
  };
  const std::string id = service.add_file(std::nullopt, "x.txt", "x");
  for (const auto& c : cases) {
    service.force(c.action, c.reply);
    auto made = cloud::mkdir_remote(client, token(), std::nullopt, "F");
    auto renamed = cloud::rename_remote(client, token(), id, "y.txt", std::nullopt);
    auto trashed = cloud::trash_remote(client, token(), id);
    EXPECT_EQ(made ? "" : made.error(), c.mkdir) << c.reply.body;
    EXPECT_EQ(renamed ? "" : renamed.error(), c.rename) << c.reply.body;
    EXPECT_EQ(trashed ? "" : trashed.error(), c.trash) << c.reply.body;
    service.clear_faults();
  }
}

TEST_F(RemoteItems, TransportFailureAndTimeoutAreNotConnected) {
  auto client = cloud::http_client();
  // This tests the timeout only while the limit for changes is below 3000 ms.
  service.delay("mkdir", std::chrono::milliseconds(3000));
  auto made = cloud::mkdir_remote(client, token(), std::nullopt, "Slow");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), kGeneric);
  service.clear_faults();
  // With the service stopped there is no reply at all, unlike the slow case above; the same client
  // is used again after its timeout.
  service.stop();
  auto trashed = cloud::trash_remote(client, token(), "n00001");
  ASSERT_FALSE(trashed.has_value());
  EXPECT_EQ(trashed.error(), kGeneric);
}

TEST_F(RemoteItems, ProbeNeedsATokenAndReadsRevisionAndNotices) {
  service.set_notices({{"f1", "Plans", "ann"}});
  auto peek = cloud::peek_remote();
  ASSERT_TRUE(peek.has_value()) << peek.error().text;
  EXPECT_EQ(peek->revision, service.revision());
  ASSERT_EQ(peek->notices.size(), 1u);
  EXPECT_EQ(peek->notices[0].actor, "ann");
  EXPECT_EQ(service.requests().back().query_value("action"), "ping");

  // An object without the known members is still a valid probe reply: the revision is empty and
  // there are no notices. A revision of the wrong type is not, as the table in the next test
  // shows.
  service.force("ping", {200, "{}"});
  peek = cloud::peek_remote();
  ASSERT_TRUE(peek.has_value());
  EXPECT_EQ(peek->revision, "");
  EXPECT_TRUE(peek->notices.empty());

  // The earlier pings are dropped so that an empty log proves the signed-out probe sent nothing.
  service.clear_requests();
  sign_out_locally();
  peek = cloud::peek_remote();
  ASSERT_FALSE(peek.has_value());
  EXPECT_EQ(peek.error().kind, cloud::ProbeFailure::signed_out);
  EXPECT_EQ(peek.error().text, "Sign in to MERIDALE Desktop");
  EXPECT_TRUE(service.requests().empty());
}

// The live watch shows a probe's failure only when the service was not reached; the kind says
// so, whatever the text holds (the service's own words may read like the program's).
TEST_F(RemoteItems, ProbeFailuresCarryTheirKindBesideTheText) {
  using cloud::ProbeFailure;
  struct Case {
    Reply reply;
    ProbeFailure kind;
    std::string text;
  };
  // The kind depends on whether an "error" string is present, not on the status or the wording. A
  // 503 with only "message" counts as not connected, while an empty "error" is a refusal with an
  // empty text. The 409 text begins like the program's own message and must still come out as
  // refused.
  const Case cases[] = {
      {{500, "<html>proxy error</html>"}, ProbeFailure::not_connected, kGeneric},
      {{503, R"({"message":"down"})"}, ProbeFailure::not_connected, kGeneric},
      {{200, "not a reply"}, ProbeFailure::not_connected, kGeneric},
      {{200, R"({"revision":7})"}, ProbeFailure::not_connected, kGeneric},
      {{403, R"({"error":"Not allowed"})"}, ProbeFailure::refused, "Not allowed"},
      {{409, R"({"error":"Not connected to this work group"})"}, ProbeFailure::refused,
       "Not connected to this work group"},
      {{500, R"({"error":""})"}, ProbeFailure::refused, ""},
  };
  for (const Case& k : cases) {
    service.force("ping", k.reply);
    const auto peek = cloud::peek_remote();
    ASSERT_FALSE(peek.has_value()) << k.reply.body;
    EXPECT_EQ(peek.error().kind, k.kind) << k.reply.body;
    EXPECT_EQ(peek.error().text, k.text) << k.reply.body;
    service.clear_faults();
  }

  // The rows above all had a reply; here the send itself fails and must give the same kind and
  // text.
  service.stop();
  const auto peek = cloud::peek_remote();
  ASSERT_FALSE(peek.has_value());
  EXPECT_EQ(peek.error().kind, ProbeFailure::not_connected);
  EXPECT_EQ(peek.error().text, kGeneric);
}
