// A blocking HTTP client over libcurl, one easy handle per client.
//
// A client serves one top-level operation (or one sync pass) on one thread; reusing it keeps its
// connections alive between requests. Peer verification stays on, redirects are never followed
// (a token must not travel to another host), only https is spoken (plain http only to this
// machine), header values cannot add headers, and no "100-continue" round trip is made. A request
// other than a GET reaches the far end at most once: when a reused connection closes before the
// reply, it fails rather than go again (the first may have been carried out). Nothing here logs
// a header or a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

// One part of a multipart/form-data body, sent in the order given.
struct FormPart {
  std::string name;
  std::string value;                        // a text field's value, or an in-memory file's bytes
  std::optional<std::string> filename;      // set for file parts
  std::optional<std::string> content_type;  // file parts only; none sends no type
  // When fd >= 0 the part is streamed from this descriptor: `length` bytes from offset `start`
  // (-1: from the descriptor's position when the form is sent), read by position, so the
  // descriptor's own offset is left as it is and one descriptor can be sent more than once.
  int fd = -1;
  uint64_t length = 0;
  // When not empty, sent in place of `value` without being copied: the bytes must stay valid and
  // unchanged until the send returns.
  std::string_view borrowed{};
  int64_t start = -1;
};

// Time limits of one request. A total limit bounds the whole exchange; long transfers instead
// bound the connection, the wait for the reply's head once the request body has gone, and any
// stall (no byte moving) of the body in either direction.
struct HttpLimits {
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds head{0};
  std::chrono::milliseconds stall{0};

  static HttpLimits whole(std::chrono::milliseconds total) { return {total, {}, {}, {}}; }
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // sent when `form` is empty and the method is POST
  std::string content_type;  // of `body`
  std::vector<FormPart> form;
  std::optional<HttpLimits> limits;  // none: the client's default total limit
  // Receives the reply body piece by piece; returning false stops the transfer (the send then
  // fails and the caller reports its own reason). When unset, the body is collected in the reply,
  // at most max_body bytes: a longer body stops the transfer and marks the reply truncated.
  std::function<bool(std::string_view)> on_body;
  size_t max_body = SIZE_MAX;
  // How many bytes of the reply libcurl reads from the connection at once (and so the largest
  // piece on_body gets); 0: libcurl's default. A large body goes faster with larger reads.
  size_t receive_buffer = 0;
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool truncated = false;

  // The value of the first header of that name (compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails only when libcurl cannot make a handle.
  static Result<HttpClient> create(std::string user_agent, std::chrono::milliseconds timeout);
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  ~HttpClient();

  // Sends one request and waits for the whole reply. A failure to connect, send or receive
  // (timeouts included) gives libcurl's description of it; any reply status is a success here.
  Result<HttpReply> send(const HttpRequest& request);

  // How many sends failed because the exchange itself failed (no connection, timeout, a broken
  // transfer), not counting transfers the caller's on_body stopped.
  int transport_failures() const { return transport_failures_; }
  // How many requests this client has sent, and the status of the last one's reply (0 when it
  // got none).
  uint64_t sends() const { return sends_; }
  long last_status() const { return last_status_; }

 private:
  HttpClient(void* handle, std::string user_agent, std::chrono::milliseconds timeout);
  void* handle_ = nullptr;
  std::string user_agent_;
  std::chrono::milliseconds timeout_;
  int transport_failures_ = 0;
  uint64_t sends_ = 0;
  long last_status_ = 0;
};

// True for "localhost", "[::1]" and dotted 127.x.x.x addresses.
bool is_loopback_host(std::string_view host);
// The host of an "scheme://host[:port]/..." address ("" when there is none or it has a user part).
std::string_view url_host(std::string_view url);

// Form encoding of query pairs: "a=b&c=d", with space as "+" and every byte other than
// letters, digits and "-", ".", "_", "*" percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace platform
