/*
 * Sends requests through the HTTP client to a real server on the loopback address, so they cross
 * an actual socket. A test registers handlers on its LocalServer, fills in an HttpRequest, sends
 * it, then compares the reply and whatever the handlers wrote into the test's own locals. Handlers
 * run on the server's threads, so those locals are read only after send() has returned. Failure
 * counts belong to one client object, which is why tests that check transport_failures() keep the
 * client in a variable.
 */
#include "platform/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/process.h"
#include "tests/support/temp_home.h"

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpLimits;
using platform::HttpRequest;

namespace {

// A loopback server on an ephemeral port, running on its own thread for one test.
class LocalServer {
 public:
  LocalServer() {
    // Binding comes before the thread starts, so port_ has its final value before another thread
    // exists, and the system picks a free port.
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    // The server library makes a table of its own on the first request it reads, in code built
    // without ThreadSanitizer, which then sees two requests served at once read that table
    // unordered with its making. One request served before the test's own makes it first.
    httplib::Client("127.0.0.1", port_).Get("/");
  }
  ~LocalServer() {
    // stop() makes listen_after_bind() return, which lets join() finish; destroying a thread that
    // is still joinable would terminate the program.
    server.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server server;

 private:
  int port_;
  std::thread thread_;
};

// Each call builds a new client whose failure count starts at 0, so successive client().send()
// calls share no state through the client.
HttpClient client() { return *HttpClient::create("MERIDALE-Desktop/0.1.21", 5s); }

}  // namespace

TEST(Http, GetCarriesUserAgentHeadersAndQueryAndReadsTheReply) {
  LocalServer s;
  s.server.Get("/api", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Sha256", "abc");
    // Echoing everything into one string lets a single comparison check the headers and the
    // decoded query. The parameters are looked up by name, so id comes before action here although
    // it is sent after it.
    res.set_content(req.get_header_value("User-Agent") + "|" +
                        req.get_header_value("X-Meridale-Token") + "|" +
                        req.get_param_value("id") + "|" + req.get_param_value("action"),
                    "text/plain");
    res.status = 201;
  });
  HttpRequest r;
  // The id holds the characters that separate parameters: sent raw, "a b&c=d" would end at "&" and
  // start another parameter named c.
  r.url = s.url("/api?") + platform::form_encode({{"action", "download"}, {"id", "a b&c=d"}});
  r.headers = {{"X-Meridale-Token", "tok"}};
  auto reply = client().send(r);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "MERIDALE-Desktop/0.1.21|tok|a b&c=d|download");
  // HTTP field names ignore case, so both spellings must find the header sent as X-Content-Sha256.
  EXPECT_EQ(reply->header("x-content-sha256"), "abc");
  EXPECT_EQ(reply->header("X-CONTENT-SHA256"), "abc");
  EXPECT_FALSE(reply->header("missing").has_value());
}

TEST(Http, FormEncoding) {
  EXPECT_EQ(platform::form_encode({{"action", "ping"}}), "action=ping");
  // This is the form encoding, not general URL encoding: a space becomes "+", so a real "+" must
  // become %2B, and "~" is escaped while "-._*" stay. The two UTF-8 bytes of one letter are
  // escaped separately, as %C3%A9.
  EXPECT_EQ(platform::form_encode({{"a", "x y"}, {"b", "1/2?&=+%\xC3\xA9"}, {"c", "-._*~"}}),
            "a=x+y&b=1%2F2%3F%26%3D%2B%25%C3%A9&c=-._*%7E");
  EXPECT_EQ(platform::form_encode({}), "");
}

TEST(Http, PostSendsJsonAndMultipartFormsInOrder) {
  LocalServer s;
  std::string seen_type, seen_body, seen_expect;
  std::vector<std::string> parts;  // "name|filename|type|content" in arrival order
  // Taking a ContentReader leaves the body unread until the handler asks for it, so the parts are
  // seen in the order they arrive; req.files would sort them by field name.
  s.server.Post("/api", [&](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) {
    seen_type = req.get_header_value("Content-Type");
    seen_expect = req.get_header_value("Expect");
    // The JSON request and the form both arrive here, so what the first left behind must not mix
    // with the second.
    seen_body.clear();
    parts.clear();
    if (req.is_multipart_form_data()) {
      // The first callback opens an entry for each part and the second appends content to the
      // newest one, so a part that arrives in several pieces still ends as one string.
      read(
          [&](const httplib::MultipartFormData& f) {
            parts.push_back(f.name + "|" + f.filename + "|" + f.content_type + "|");
            return true;
          },
          [&](const char* data, size_t n) {
            parts.back().append(data, n);
            return true;
          });
    } else {
      read([&](const char* data, size_t n) {
        seen_body.append(data, n);
        return true;
      });
    }
    res.set_content("{}", "application/json");
  });

  HttpRequest json;
  json.method = "POST";
  json.url = s.url("/api");
  json.body = R"({"action":"ping"})";
  json.content_type = "application/json";
  ASSERT_TRUE(client().send(json).has_value());
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, json.body);

  testing_support::TempHome home;
  testing_support::write_file(home.path() / "f.bin", "0123456789");
  const int fd = open((home.path() / "f.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A file part is read from the descriptor's current offset: skipping 4 bytes of "0123456789" and
  // asking for 5 must send "45678", without the final "9".
  lseek(fd, 4, SEEK_SET);
  HttpRequest form;
  form.method = "POST";
  form.url = s.url("/api");
  // Bytes the caller holds go as they lie, in place of the part's value.
  const std::string held = "held " + std::string(100000, 'h') + " bytes";
  // The parts cover an empty value, a plain value, a slice of an open file and bytes held by the
  // caller. The held text has distinct ends, so losing its first or last piece shows in the
  // comparison, and "not sent" must not appear at all.
  form.form = {{"parentId", "", {}, {}},
               {"name", "n.txt", {}, {}},
               {"file", "", "n.txt", "text/plain", fd, 5},
               {"chunk", "not sent", "c.bin", {}, -1, 0, held}};
  ASSERT_TRUE(client().send(form).has_value());
  // The descriptor stays the caller's: it must be open until send() returns, and closing it is
  // left to the test.
  close(fd);
  // An "Expect: 100-continue" header would make the client wait for the server's go-ahead before
  // sending a large body.
  EXPECT_EQ(seen_expect, "");
  EXPECT_TRUE(seen_type.starts_with("multipart/form-data; boundary=")) << seen_type;
  EXPECT_EQ(parts, (std::vector<std::string>{"parentId|||", "name|||n.txt",
                                               "file|n.txt|text/plain|45678",
                                               "chunk|c.bin||" + held}));
}

TEST(Http, AFileNameCannotBreakTheMultipartHeader) {
  LocalServer s;
  std::vector<std::string> names;
  s.server.Post("/api", [&](const httplib::Request& req, httplib::Response&) {
    for (const auto& [field, file] : req.files) names.push_back(field + "=" + file.filename);
  });
  HttpRequest form;
  form.method = "POST";
  form.url = s.url("/api");
  // Written raw, the quote would end the filename parameter and the line break would start a
  // second Content-Type line in the part's header.
  form.form = {{"file", "body", "a\"b\r\nContent-Type: evil\\x.txt", {}, -1, 0}};
  auto reply = client().send(form);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // Quotes and line breaks travel percent-encoded, as browsers send them; the header stays whole.
  EXPECT_EQ(names, std::vector<std::string>{"file=a%22b%0D%0AContent-Type: evil\\x.txt"});
}

TEST(Http, AnInMemoryFilePartWithoutATypeCarriesNone) {
  LocalServer s;
  std::vector<std::string> parts;
  s.server.Post("/api", [&](const httplib::Request& req, httplib::Response&) {
    for (const auto& [field, file] : req.files)
      parts.push_back(field + "|" + file.filename + "|" + file.content_type + "|" + file.content);
  });
  HttpRequest form;
  form.method = "POST";
  form.url = s.url("/api");
  form.form = {{"action", "part", {}, {}, -1, 0},
               {"file", "jpeg bytes", "holiday \"1\".jpg", {}, -1, 0}};
  HttpClient c = client();
  ASSERT_TRUE(c.send(form).has_value());
  // The name ends in ".jpg", yet no type may be guessed from it: the third field stays empty.
  // req.files is ordered by field name, so "action" comes before "file" here.
  EXPECT_EQ(parts, (std::vector<std::string>{"action|||part",
                                             "file|holiday %221%22.jpg||jpeg bytes"}));
  // The handler only appends, so without this the size check below would find four entries instead
  // of two.
  parts.clear();
  form.form[1].value = std::string(5 << 20, 'x');  // large parts go whole too
  auto sent = c.send(form);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(parts.size(), 2u);
  // Only sizes are compared, so a mismatch does not print 5 MiB of text.
  EXPECT_EQ(parts[1].size(), std::string("file|holiday %221%22.jpg||").size() + (5 << 20));
}

TEST(Http, HeaderValuesCannotAddHeaders) {
  LocalServer s;
  bool reached = false;
  s.server.Get("/api", [&](const httplib::Request&, httplib::Response&) { reached = true; });
  HttpRequest r;
  r.url = s.url("/api");
  // Sent as it is, the line break would end the token's line and make "X-Evil: 1" a header of its
  // own.
  r.headers = {{"X-Meridale-Token", "abc\r\nX-Evil: 1"}};
  EXPECT_FALSE(client().send(r).has_value());
  // The request must be refused before it is sent, not merely answered with an error. The server's
  // warm-up request asks for "/", so it cannot set this flag.
  EXPECT_FALSE(reached);
}

TEST(Http, RedirectsAreNotFollowed) {
  LocalServer s;
  s.server.Get("/api", [&](const httplib::Request&, httplib::Response& res) {
    // The target is on the same server, so a client that followed the redirect would set the flag
    // below.
    res.set_redirect(s.url("/elsewhere"));
  });
  bool followed = false;
  s.server.Get("/elsewhere", [&](const httplib::Request&, httplib::Response&) { followed = true; });
  HttpRequest r;
  r.url = s.url("/api");
  auto reply = client().send(r);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 302);
  EXPECT_FALSE(followed);
}

TEST(Http, BodyLimitsAndStreaming) {
  LocalServer s;
  s.server.Get("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "application/octet-stream");
  });
  HttpClient c = client();
  HttpRequest limited;
  limited.url = s.url("/api");
  limited.max_body = 1000;
  auto reply = c.send(limited);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Going over max_body is not an error: send() succeeds with a shortened body, so a caller that
  // needs the whole body has to look at truncated.
  EXPECT_TRUE(reply->truncated);
  EXPECT_LE(reply->body.size(), 1000u);

  size_t streamed = 0;
  HttpRequest streaming;
  streaming.url = s.url("/api");
  // With on_body set, the pieces go to the callback and the reply's body stays empty. Returning
  // true asks for more.
  streaming.on_body = [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  reply = c.send(streaming);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(streamed, 100000u);
  EXPECT_TRUE(reply->body.empty());

  // Returning false at the first piece ends the transfer, and send() reports that as an error.
  streaming.on_body = [](std::string_view) { return false; };
  EXPECT_FALSE(c.send(streaming).has_value());
  EXPECT_EQ(c.transport_failures(), 0);  // stopped by the caller, not by the network
}

TEST(Http, TimeLimitsEndSlowExchanges) {
  LocalServer s;
  // "/held" answers only once the client has given up (or after 10 s): only a limit ends it.
  std::atomic<bool> given_up{false};
  s.server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 1000 && !given_up; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  // "/slow" sends its head after 1.5 s and its body 0.1 s after the head.
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    // The provider is called again until done(): the call at offset 0 writes 4 bytes, and the
    // next, at offset 4, ends the body after another 0.1 s. Chunked encoding lets the head go out
    // before the body's length is known.
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      std::this_thread::sleep_for(100ms);
      if (offset == 0) sink.write("late", 4);
      else sink.done();
      return true;
    });
  });
  HttpClient c = client();
  HttpRequest total;
  total.url = s.url("/held");
  total.limits = HttpLimits::whole(200ms);
  EXPECT_FALSE(c.send(total).has_value());

  HttpRequest head = total;
  // The third value limits the wait for the head and the fourth is the stall limit, set to 10 s so
  // that it cannot be what ends this request. The leading 0 sets no limit: the "/slow" exchange
  // below takes about 1.7 s with it and succeeds.
  head.limits = HttpLimits{0ms, 1000ms, 200ms, 10000ms};
  EXPECT_FALSE(c.send(head).has_value());
  // Both held requests are over, so their handlers may return; otherwise the server's shutdown
  // would wait for them to run out their 10 s.
  given_up = true;

  // Waiting for the head is no stall, and the stall clock starts when the head arrives: a head
  // within its limit, then a body within the stall limit, pass a stall limit shorter than the
  // wait for the head.
  head.url = s.url("/slow");
  // The head takes 1.5 s of the 5 s allowed, then each step of the body takes 0.1 s of the 300 ms
  // allowed. A stall clock started with the request would cut it off at 0.3 s.
  head.limits = HttpLimits{0ms, 1000ms, 5000ms, 300ms};
  auto late = c.send(head);
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(late->body, "late");
}

TEST(Http, ABodyThatStopsMovingIsCutAtTheStallLimit) {
  LocalServer s;
  s.server.Get("/stalls", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // The first 5 bytes go out at once and the next only after
                                       // 3 s, far beyond the 500 ms stall limit.
                                       if (offset > 0) std::this_thread::sleep_for(3000ms);
                                       sink.write("first", 5);
                                       return true;
                                     });
  });
  HttpRequest r;
  r.url = s.url("/stalls");
  r.limits = HttpLimits{0ms, 1000ms, 1000ms, 500ms};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client().send(r).has_value());
  // The server sends nothing more before 3 s, so failing earlier than 2.5 s shows that the limit
  // ended the exchange. The time is taken before the server's destructor, which may still wait for
  // the sleeping handler.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(Http, PlainHttpGoesOnlyToThisComputer) {
  HttpRequest r;
  r.url = "http://files.example.com/api";
  HttpClient c = client();
  auto refused = c.send(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Plain http is used only on this computer");
  // A request refused by the client's own rule says nothing about the network, so it is not
  // counted.
  EXPECT_EQ(c.transport_failures(), 0);
  // An address with a user name before the host yields no host at all, so it cannot pass as a
  // loopback address.
  EXPECT_EQ(platform::url_host("http://user@127.0.0.1/x"), "");
  EXPECT_EQ(platform::url_host("https://[::1]:8/x"), "[::1]");
  EXPECT_TRUE(platform::is_loopback_host("127.0.0.1"));
  EXPECT_FALSE(platform::is_loopback_host("127.0.0.1.example.com"));
}

TEST(Http, AFileThatShrinksWhileSentIsNoNetworkFailure) {
  LocalServer s;
  s.server.Post("/api", [](const httplib::Request&, httplib::Response&) {});
  testing_support::TempHome home;
  testing_support::write_file(home.path() / "f.bin", "short");
  const int fd = open((home.path() / "f.bin").c_str(), O_RDONLY);
  HttpRequest form;
  form.method = "POST";
  form.url = s.url("/api");
  // The file holds 5 bytes, so the upload runs dry 995 bytes before the announced length.
  form.form = {{"file", "", "f.bin", {}, fd, 1000}};  // announces more than the file holds
  HttpClient c = client();
  auto sent = c.send(form);
  close(fd);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "The file changed while it was sent");
  EXPECT_EQ(c.transport_failures(), 0);
}

TEST(Http, ConnectionFailureIsATransportError) {
  HttpRequest r;
  // Nothing normally listens on port 1, so the connection is refused at once, without waiting for
  // a time limit.
  r.url = "http://127.0.0.1:1/api";
  HttpClient c = client();
  EXPECT_FALSE(c.send(r).has_value());
  EXPECT_EQ(c.transport_failures(), 1);
  r.url = "ftp://127.0.0.1/file";
  EXPECT_FALSE(client().send(r).has_value());
}

// A sync worker may still be downloading (hashing) or connecting while the process exits, after
// the exit's clean-up has run: the crypto library that the HTTP client and the digests started
// has none of its own then, and still works (crypto_exit_probe tells).
TEST(Http, TheCryptoLibraryOutlivesTheProcessExit) {
  // The behaviour shows only while a process is exiting, so a separate program goes through a real
  // exit and reports by its exit status.
  const auto status = platform::run_and_wait({MERIDALE_CRYPTO_EXIT_PROBE}, 60s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << "the probe's exchange or digest after the exit's clean-up failed";
}
