/*
 * Runs member changes against the fixture's service and checks the exact request bodies and the
 * resulting status. The first test takes one member through adding, updating and removal, using
 * the id found in the status. The second provokes a refusal, an incomplete reply and a missing
 * token.
 */
#include "service/group.h"

#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"

using WorkGroupAdmin = testing_support::ServiceFixture;

TEST_F(WorkGroupAdmin, SaveSendsTheMembersInKeyOrderAndAppliesTheReply) {
  // Two spaces count as a blank id, so the op is "add", yet they are sent as given. The folder ids
  // keep their order, f2 before f1.
  auto status = cloud::save_member("  ", "Bo", "bo@example.com", "Collaborator", "files",
                                   {"f2", "f1"}, "pw");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(service.requests().back().body,
            R"({"accessAll":true,"accessMode":"files","action":"group","email":"bo@example.com",)"
            R"("folderIds":["f2","f1"],"id":"  ","name":"Bo","op":"add","password":"pw",)"
            R"("role":"Collaborator"})");
  EXPECT_EQ(status->password_note, "Password set for bo@example.com.");
  ASSERT_FALSE(status->members.empty());
  EXPECT_EQ(status->members.back().email, "bo@example.com");
  EXPECT_EQ(cloud::snapshot().members.size(), status->members.size());

  const std::string id = status->members.back().id;
  // The access mode is compared with case, so "Files" gives accessAll false.
  status = cloud::save_member(id, "Bo", "bo@example.com", "Read only", "Files", {}, "");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(service.requests().back().body.find(R"("accessAll":false)"), std::string::npos);
  EXPECT_NE(service.requests().back().body.find(R"("op":"update")"), std::string::npos);
  EXPECT_EQ(status->password_note, "");

  status = cloud::remove_member(id);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(service.requests().back().body, R"({"action":"group","id":")" + id + R"(","op":"remove"})");
}

TEST_F(WorkGroupAdmin, RefusalsLeaveTheStatusAsItWas) {
  ASSERT_TRUE(cloud::save_member("", "Bo", "bo@example.com", "Collaborator", "pick", {}, ""));
  const auto before = cloud::snapshot();

  service.force("group", {409, R"({"error":"That person is already in the group"})"});
  auto refused = cloud::save_member("", "Bo", "bo@example.com", "Collaborator", "pick", {}, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "That person is already in the group");

  // A 200 reply without "group" cannot be read as a group reply, so its space figures must not
  // reach the status either.
  service.force("group", {200, R"({"space":{"usedBytes":1,"quotaBytes":2}})"});
  refused = cloud::remove_member("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not connected. Wait some minutes.");

  // Comparing the written JSON covers the written status at once, not chosen fields.
  std::string a, b;
  cloud::write_json(a, before);
  cloud::write_json(b, cloud::snapshot());
  EXPECT_EQ(a, b);

  service.clear_faults();
  // The log is emptied so that the last check speaks of the signed-out call alone.
  service.clear_requests();
  sign_out_locally();
  refused = cloud::remove_member("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Sign in to MERIDALE Desktop");
  EXPECT_TRUE(service.requests().empty());
}
