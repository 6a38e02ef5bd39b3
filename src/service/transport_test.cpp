/*
 * Checks the rules that requests to the service rest on: which origins are accepted, how JSON
 * bodies and error texts come out, when a request may be repeated, and that settings stay readable
 * during exit. The first tests compare return values without sending anything; the connection test
 * drives a real client against a DevService, and the last runs in a child process. The origin is
 * shared by the whole process and is not put back afterwards, so a test that sends requests must
 * set its own first.
 */
#include "service/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "devservice/devservice.h"
#include "service/download.h"
#include "tests/support/temp_home.h"

using namespace std::chrono_literals;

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
  // The streamed origin names the failing row, since every row shares this one line.
  for (const auto& [origin, ok] : cases) EXPECT_EQ(cloud::acceptable_origin(origin), ok) << origin;

  // The trailing slash is accepted here but gone when the origin is read back, so appending
  // "/api/desktop.php" gives a single slash.
  EXPECT_TRUE(cloud::set_service_origin("http://127.0.0.1:1234/").has_value());
  EXPECT_EQ(cloud::service_origin(), "http://127.0.0.1:1234");
  // A refused origin must leave the earlier one in force, which the next line reads back.
  EXPECT_FALSE(cloud::set_service_origin("http://example.com").has_value());
  EXPECT_EQ(cloud::service_origin(), "http://127.0.0.1:1234");
}

TEST(Transport, JsonObjectsAreWrittenInKeyOrder) {
  cloud::JsonObject o;
  // Added as password, email, action, device, but written as action, device, email, password. The
  // quote inside the password must come out escaped.
  o.add("password", "p\"w").add("email", "a@b").add("action", "login").add("device", "Desk");
  EXPECT_EQ(o.text(), R"({"action":"login","device":"Desk","email":"a@b","password":"p\"w"})");

  cloud::JsonObject g;
  // These keys share prefixes, so later bytes decide: "accessAll" precedes "accessMode" because
  // 'A' sorts before 'M', and both precede "action" because 'c' sorts before 't'.
  g.add("id", "").add("folderIds", std::vector<std::string>{"f1", "f2"}).add("accessAll", true);
  g.add("accessMode", "files").add("action", "group");
  EXPECT_EQ(g.text(),
            R"({"accessAll":true,"accessMode":"files","action":"group","folderIds":["f1","f2"],"id":""})");
}

TEST(Transport, ErrorRepliesGiveTheServiceTextOrTheGenericOne) {
  const std::string generic = "Not connected. Wait some minutes.";
  // An empty error string is still the service's own text and is kept. Text after the closing
  // brace spoils the whole body, so "a" in the last row is not used.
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

// The service closes a kept-open connection just as a request arrives on it, after reading (and
// carrying out) the request. libcurl would send it again on a new connection: a read may go
// again, a change must not, since the service may have made it already.
TEST(Transport, AChangeIsNeverSentTwiceWhenAKeptConnectionCloses) {
  testing_support::TempHome home;
  devservice::Settings settings;
  settings.accounts = {{"ann@example.com", "secret", "Ann", "Team"}};
  settings.requests_per_connection = 100;
  devservice::DevService service(settings);
  ASSERT_NE(service.start(), 0) << service.error();
  // The origin is asked for only after start() has succeeded, and must be set before any client
  // call below.
  ASSERT_TRUE(cloud::set_service_origin(service.origin()));
  const std::string token = service.mint_token("ann@example.com");
  const std::filesystem::path file = home.path() / "a.txt";
  testing_support::write_file(file, "abc");

  using Send = std::function<Result<platform::HttpReply>(platform::HttpClient&)>;
  auto field = [](std::string name, std::string value) {
    platform::FormPart part;
    part.name = std::move(name);
    part.value = std::move(value);
    return part;
  };
  // Opened once and only lent to the upload row, so it has to outlive the loop that runs the rows.
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // Each row holds the action, the call that sends it, and whether a second sending is expected.
  // The calls capture locals by reference and run only in the loop below.
  const std::tuple<const char*, Send, bool> cases[] = {
      {"ping", [&](auto& c) { return cloud::get(c, token, {{"action", "ping"}}, 5s); }, true},
      {"mkdir",
       [&](auto& c) {
         cloud::JsonObject body;
         body.add("action", "mkdir").add("name", "New").add("parentId", "");
         return cloud::post_json(c, token, body, 5s);
       },
       false},
      {"upload",  // the file part streamed from a descriptor
       [&](auto& c) {
         ::lseek(fd.get(), 0, SEEK_SET);
         platform::FormPart part = field("file", "");
         part.filename = "a.txt";
         part.fd = fd.get();
         // Matches the three bytes of "abc" written to the file above.
         part.length = 3;
         return cloud::post_form(c, token, {field("parentId", ""), field("name", "a.txt"), part},
                                 cloud::transfer_limits());
       },
       false},
      {"part",  // the file part held in memory
       [&](auto& c) {
         platform::FormPart part = field("file", "abc");
         part.filename = "b.txt";
         return cloud::post_form(
             c, token,
             {field("action", "part"), field("uploadId", std::string(32, 'a')),
              field("offset", "0"), field("total", "6"), field("name", "b.txt"),
              field("mode", "new"), field("parentId", ""), part},
             platform::HttpLimits::whole(5s));
       },
       false},
  };
  for (const auto& [action, send, resent] : cases) {
    // A new client for each row keeps one row's broken connection from affecting the next.
    platform::HttpClient client = cloud::http_client();
    ASSERT_TRUE(cloud::get(client, token, {{"action", "ping"}}, 5s));  // the connection to reuse
    // Forgets the warm-up ping; otherwise the "ping" row would count three requests instead of
    // two.
    service.clear_requests();
    service.drop_connection(action, true, 1);
    const auto sent = send(client);
    // Two means the first sending and its repeat; one means the change reached the service and was
    // not sent again.
    EXPECT_EQ(service.requests(action).size(), resent ? 2u : 1u) << action;
    EXPECT_EQ(sent.has_value(), resent) << action;
    // After a lost connection the same client must still be able to make a new request.
    EXPECT_TRUE(cloud::get(client, token, {{"action", "ping"}}, 5s)) << action;
  }
}

// A sync worker may still be sending while the process exits: the service's address and time
// limits that it reads stay in place through the exit.
TEST(TransportDeathTest, TheSettingsOutliveTheProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Long enough to be kept outside the text object itself.
        (void)cloud::set_service_origin("http://127.0.0.1:49152/a-service-behind-a-long-path");
        std::atomic<bool> reading{false};
        std::thread([&reading] {
          // Never returns, so the reads go on while std::exit destroys static objects. Settings
          // destroyed by then could crash the child, and the expected exit code 0 would not
          // appear.
          for (;;) {
            (void)cloud::service_origin();
            (void)cloud::timeouts();
            // Set only after both getters have run once, so the exit begins with the reader
            // already at work. std::exit does not unwind this stack, so the captured flag stays
            // valid.
            reading = true;
          }
        }).detach();
        while (!reading) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
