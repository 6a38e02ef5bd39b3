// What every request to the service endpoint shares: the origin setting, the client, the
// request shapes, the per-action time limits, and the mapping of replies to the user's texts.
//
// The endpoint is ORIGIN + "/api/desktop.php". Reads are GETs with form-encoded query pairs,
// changes POST a compact JSON object whose keys are written in ascending byte order, uploads
// POST multipart forms. Every request but "login" carries "X-Meridale-Token". A client serves
// one top-level operation (or a whole sync pass) on one thread. Nothing here logs or stores a
// token or a password.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/http.h"
#include "state/records.h"

namespace cloud {

inline constexpr char kNotConnected[] = "Not connected. Wait some minutes.";
inline constexpr char kSignIn[] = "Sign in to MERIDALE Desktop";
inline constexpr char kUserAgent[] = "MERIDALE-Desktop/0.1.21";

// The service origin ("https://host[:port]"): the MERIDALE_SERVICE_URL environment variable
// when set, else the build's default, read once. http:// is accepted only for loopback hosts.
// An origin that breaks these rules is replaced by the build's default.
std::string service_origin();
// Replaces the origin (tests and local runs); refuses what service_origin() would not accept.
Result<void> set_service_origin(std::string origin);
// True for "https://host[:port]", and for "http://" with a loopback host (127.x.x.x,
// localhost, [::1]); no path, query, fragment or user part.
bool acceptable_origin(std::string_view origin);

// Time limits of the service's actions; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds client{20000};    // the client's default
  std::chrono::milliseconds tree_pass{60000};
  std::chrono::milliseconds tree_list{45000};
  std::chrono::milliseconds change{45000};    // login, delete, restore, mkdir, rename, link, group
  std::chrono::milliseconds trash{30000};
  std::chrono::milliseconds thumb{40000};
  std::chrono::milliseconds part{180000};     // one part of a resumable upload
  // Downloads and whole-file uploads: bounded by stalls, not by their length.
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds head{120000};
  std::chrono::milliseconds stall{60000};
};
Timeouts timeouts();
void set_timeouts(Timeouts t);

// The limits of a long transfer (download, whole-file upload).
platform::HttpLimits transfer_limits();

// A new client with the user agent and the 20 s default. A client that cannot be made ends the
// process with "HTTP client".
platform::HttpClient http_client();

// The text for a reply outside 200-299: its JSON "error" string verbatim (even ""), else
// "Not connected. Wait some minutes.".
std::string error_message(const platform::HttpReply& reply);
// The reply's own JSON "error" string (even ""), when its body carries one.
std::optional<std::string> service_error_text(const platform::HttpReply& reply);
// Any failure to send a request or read its reply.
std::string send_error_text(const std::string& transport_error);
// A file-system error's own text.
std::string io_error_text(const std::error_code& error);

// A JSON request object. Members come out in ascending byte order of their keys, whatever the
// order they were added in; adding a key again replaces its value.
class JsonObject {
 public:
  JsonObject& add(std::string key, std::string_view text);
  // Without this, a string literal would pick the bool overload.
  JsonObject& add(std::string key, const char* text) { return add(std::move(key), std::string_view(text)); }
  JsonObject& add(std::string key, bool value);
  JsonObject& add(std::string key, const std::vector<std::string>& texts);
  std::string text() const;

 private:
  std::map<std::string, std::string> members_;  // key -> the value's JSON text
};

// GET ORIGIN/api/desktop.php?<query> with the token header.
Result<platform::HttpReply> get(platform::HttpClient& client, const std::string& token,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                std::chrono::milliseconds timeout, size_t max_body = SIZE_MAX);
// POST a JSON object; no token header when `token` is nothing.
Result<platform::HttpReply> post_json(platform::HttpClient& client,
                                      const std::optional<std::string>& token,
                                      const JsonObject& body, std::chrono::milliseconds timeout);
// POST a multipart form with the token header.
Result<platform::HttpReply> post_form(platform::HttpClient& client, const std::string& token,
                                      std::vector<platform::FormPart> form,
                                      const platform::HttpLimits& limits);
// The request for a streamed download; the caller sets on_body.
platform::HttpRequest download_request(const std::string& token, const std::string& remote_id);

inline bool is_success(const platform::HttpReply& reply) {
  return reply.status >= 200 && reply.status <= 299;
}

// The common ending of a request whose 2xx body is a reply record T: a transport failure gives
// "Not connected. Wait some minutes.", another status error_message(), an unreadable body the
// action's own text.
template <class T>
Result<T> read_outcome(const Result<platform::HttpReply>& sent, std::string_view unreadable) {
  if (!sent) return fail(send_error_text(sent.error()));
  if (!is_success(*sent)) return fail(error_message(*sent));
  auto record = read_reply<T>(sent->body);
  if (!record) return fail(std::string(unreadable));
  return record;
}

}  // namespace cloud
