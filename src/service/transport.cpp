/*
 * Builds requests for the service's single endpoint, sends them and reduces failures to texts for
 * the user. The address and the timeouts sit in one shared object behind a mutex; the accessors
 * hold the lock briefly and return copies, so a request already built keeps the values it began
 * with. JsonObject stores its values already encoded and joins them in key order when the body is
 * needed.
 */
#include "service/transport.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json_read.h"
#include "base/json_write.h"

#ifndef MERIDALE_SERVICE_URL
#define MERIDALE_SERVICE_URL "https://meridale.invalid"
#endif

namespace cloud {
namespace {

struct Settings {
  std::mutex mutex;
  // Empty until the address is first asked for or set; setting it first means the environment is
  // not consulted.
  std::optional<std::string> origin;
  Timeouts timeouts;
};

// Made once and never destroyed: a sync worker may still be sending while the process exits.
Settings& settings() {
  // The language runs this initialisation once even if several threads arrive together.
  static auto& s = *new Settings();
  return s;
}

std::string initial_origin() {
  const char* env = std::getenv("MERIDALE_SERVICE_URL");
  // A variable that is set but empty counts as not set. Trailing slashes are removed because
  // endpoint_request appends a path that begins with one.
  std::string origin = env && *env ? env : MERIDALE_SERVICE_URL;
  while (origin.ends_with('/')) origin.pop_back();
  // An unacceptable address from the environment is passed over silently in favour of the built-in
  // one.
  return acceptable_origin(origin) ? origin : MERIDALE_SERVICE_URL;
}

// Checks the characters only. As "/", "?", "#" and "@" are not among them, an address with a path,
// a query or a user part is refused.
bool valid_host_port(std::string_view authority) {
  if (authority.empty()) return false;
  for (char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view host_of(std::string_view authority) {
  // The brackets stay: "[::1]:8080" has "]" at index 4, so the first 5 characters, "[::1]", are
  // returned. Without a "]", npos + 1 wraps to 0 and the host is empty, which acceptable_origin
  // refuses.
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  // Without a colon, find gives npos and the whole text is the host; ":80" gives an empty one.
  return authority.substr(0, authority.find(':'));
}

// The string member "error" of a JSON object body; nothing for any other body (not JSON, not an
// object, no such member, a member of another type, or the member given twice).
std::optional<std::string> error_text_of(std::string_view body) {
  json::Reader reader(body);
  std::optional<std::string> error;
  if (!reader.begin_object()) return std::nullopt;
  std::string_view key;
  while (reader.next_key(key)) {
    if (key != "error") {
      reader.skip_value();
      continue;
    }
    std::string value;
    // A text already found means the member is repeated, so neither value is used.
    if (error || !reader.read_string(value)) return std::nullopt;
    error = std::move(value);
  }
  // The loop can also end on malformed input, so a text found earlier counts only if the rest of
  // the body was read properly too.
  if (reader.failed() || !reader.finish()) return std::nullopt;
  return error;
}

platform::HttpRequest endpoint_request(const std::string& method) {
  platform::HttpRequest r;
  r.method = method;
  r.url = service_origin() + "/api/desktop.php";
  return r;
}

}  // namespace

// Plain http is accepted for a loopback host only, because requests carry the token in a header
// and would otherwise send it unencrypted over the network. The scheme must be in lower case.
bool acceptable_origin(std::string_view origin) {
  std::string_view authority;
  bool secure;
  if (origin.starts_with("https://")) {
    authority = origin.substr(8);
    secure = true;
  } else if (origin.starts_with("http://")) {
    authority = origin.substr(7);
    secure = false;
  } else {
    return false;
  }
  if (!valid_host_port(authority)) return false;
  const std::string_view host = host_of(authority);
  if (host.empty()) return false;
  return secure || platform::is_loopback_host(host);
}

std::string service_origin() {
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  // Runs with the lock held, so initial_origin must not call anything that locks the settings: the
  // mutex is not recursive.
  if (!s.origin) s.origin = initial_origin();
  return *s.origin;
}

Result<void> set_service_origin(std::string origin) {
  while (origin.ends_with('/')) origin.pop_back();
  // Checked before anything is stored, so a refused address leaves the current one in use.
  if (!acceptable_origin(origin)) return fail("The service address is not acceptable");
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  s.origin = std::move(origin);
  return {};
}

Timeouts timeouts() {
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  return s.timeouts;
}

void set_timeouts(Timeouts t) {
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  s.timeouts = t;
}

platform::HttpLimits transfer_limits() {
  // One copy serves all three limits, so they belong together even if set_timeouts runs meanwhile.
  const Timeouts t = timeouts();
  return platform::HttpLimits{{}, t.connect, t.head, t.stall};
}

// Returns a client, not a Result, so callers have no failure to handle: if none can be created,
// the process ends here.
platform::HttpClient http_client() {
  auto client = platform::HttpClient::create(kUserAgent, timeouts().client);
  if (!client) {
    std::fputs("HTTP client\n", stderr);
    std::abort();
  }
  return std::move(*client);
}

std::optional<std::string> service_error_text(const platform::HttpReply& reply) {
  return error_text_of(reply.body);
}

std::string error_message(const platform::HttpReply& reply) {
  auto text = service_error_text(reply);
  // An "error" that is present but empty is returned as it is; the general text stands in only
  // when there is none.
  return text ? *text : std::string(kNotConnected);
}

// The transport's own description is dropped, so failed sends all read the same to the user.
std::string send_error_text(const std::string&) { return kNotConnected; }

std::string io_error_text(const std::error_code& error) { return error.message(); }

// The value is encoded here, once, so text() can copy it as it stands. Adding a key again replaces
// its value.
JsonObject& JsonObject::add(std::string key, std::string_view text) {
  std::string value;
  json::write_string(value, text);
  members_[std::move(key)] = std::move(value);
  return *this;
}

JsonObject& JsonObject::add(std::string key, bool value) {
  members_[std::move(key)] = value ? "true" : "false";
  return *this;
}

// The texts keep the caller's order, and an empty list becomes [].
JsonObject& JsonObject::add(std::string key, const std::vector<std::string>& texts) {
  std::string value = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) value += ',';
    json::write_string(value, texts[i]);
  }
  value += ']';
  members_[std::move(key)] = std::move(value);
  return *this;
}

std::string JsonObject::text() const {
  std::string out = "{";
  for (const auto& [key, value] : members_) {  // std::map orders keys by byte value
    // The opening brace alone has length 1, so anything longer means a member came before and a
    // comma is due.
    if (out.size() > 1) out += ',';
    json::write_key(out, key);
    out += value;
  }
  out += '}';
  return out;
}

Result<platform::HttpReply> get(platform::HttpClient& client, const std::string& token,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                std::chrono::milliseconds timeout, size_t max_body) {
  platform::HttpRequest r = endpoint_request("GET");
  // The query {"action", "ping"} makes the address end in "/api/desktop.php?action=ping"; without
  // a query there is no "?".
  if (!query.empty()) {
    r.url += '?';
    r.url += platform::form_encode(query);
  }
  r.headers = {{"X-Meridale-Token", token}};
  r.limits = platform::HttpLimits::whole(timeout);
  r.max_body = max_body;
  return client.send(r);
}

Result<platform::HttpReply> post_json(platform::HttpClient& client,
                                      const std::optional<std::string>& token,
                                      const JsonObject& body, std::chrono::milliseconds timeout) {
  platform::HttpRequest r = endpoint_request("POST");
  // Without a token the header is left out, not sent empty.
  if (token) r.headers = {{"X-Meridale-Token", *token}};
  r.body = body.text();
  r.content_type = "application/json";
  r.limits = platform::HttpLimits::whole(timeout);
  return client.send(r);
}

// The caller chooses the limits, whereas get and post_json build theirs from a single timeout.
Result<platform::HttpReply> post_form(platform::HttpClient& client, const std::string& token,
                                      std::vector<platform::FormPart> form,
                                      const platform::HttpLimits& limits) {
  platform::HttpRequest r = endpoint_request("POST");
  r.headers = {{"X-Meridale-Token", token}};
  r.form = std::move(form);
  r.limits = limits;
  return client.send(r);
}

// Only builds the request; sending it and receiving the content are left to the caller. It takes
// the connect, head and stall limits of transfer_limits instead of a single timeout.
platform::HttpRequest download_request(const std::string& token, const std::string& remote_id) {
  platform::HttpRequest r = endpoint_request("GET");
  r.url += '?';
  r.url += platform::form_encode({{"action", "download"}, {"id", remote_id}});
  r.headers = {{"X-Meridale-Token", token}};
  r.limits = transfer_limits();
  return r;
}

}  // namespace cloud
