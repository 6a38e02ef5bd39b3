#include "service/transport.h"

#include <gtest/gtest.h>

TEST(Transport, OnlyHttpsOrLoopbackHttpOriginsAreAccepted) {
  const std::pair<const char*, bool> cases[] = {
      {"https://files.example.com", true},
      {"https://files.example.com:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:9000", true},
      {"http://[::1]:9000", true},
      {"http://files.example.com", false},   // plain http off the machine
      {"http://127.0.0.1.example.com", false},
      {"http://10.0.0.1", false},
      {"ftp://files.example.com", false},
      {"https://", false},
      {"https://user@files.example.com", false},
      {"https://files.example.com/path", false},
      {"https://files.example.com?x=1", false},
      {"files.example.com", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(cloud::acceptable_origin(origin), ok) << origin;

  EXPECT_TRUE(cloud::set_service_origin("http://127.0.0.1:1234/").has_value());
  EXPECT_EQ(cloud::service_origin(), "http://127.0.0.1:1234");
  EXPECT_FALSE(cloud::set_service_origin("http://example.com").has_value());
  EXPECT_EQ(cloud::service_origin(), "http://127.0.0.1:1234");
}

TEST(Transport, JsonObjectsAreWrittenInKeyOrder) {
  cloud::JsonObject o;
  o.add("password", "p\"w").add("email", "a@b").add("action", "login").add("device", "Desk");
  EXPECT_EQ(o.text(), R"({"action":"login","device":"Desk","email":"a@b","password":"p\"w"})");

  cloud::JsonObject g;
  g.add("id", "").add("folderIds", std::vector<std::string>{"f1", "f2"}).add("accessAll", true);
  g.add("accessMode", "files").add("action", "group");
  EXPECT_EQ(g.text(),
            R"({"accessAll":true,"accessMode":"files","action":"group","folderIds":["f1","f2"],"id":""})");
}

TEST(Transport, ErrorRepliesGiveTheServiceTextOrTheGenericOne) {
  const std::string generic = "Not connected. Wait some minutes.";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"error":"Name taken"})", "Name taken"},
      {R"({"error":""})", ""},
      {R"( {"code":4,"error":"x\u00e9","more":{"a":[1]}} )", "x\xC3\xA9"},
      {R"({"error":5})", generic},
      {R"({"error":{"text":"no"}})", generic},
      {R"({"message":"no"})", generic},
      {R"(["error"])", generic},
      {"<html>Bad gateway</html>", generic},
      {"", generic},
      {R"({"error":"a"} trailing)", generic},
  };
  for (const auto& [body, text] : cases) {
    platform::HttpReply reply;
    reply.status = 400;
    reply.body = body;
    EXPECT_EQ(cloud::error_message(reply), text) << body;
  }
}
