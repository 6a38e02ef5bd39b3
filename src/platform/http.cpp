#include "platform/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "platform/sha256.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    start_crypto();  // before libcurl starts the crypto library its own way
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// What one transfer needs in libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpReply reply{};
  bool head_done = false;
  bool body_stopped = false;  // the caller's on_body said stop
  bool source_failed = false;  // a file part could not be read
  int attempts = 0;            // times libcurl was about to send the request
  bool resend_refused = false;
  HttpLimits limits{};
  // The last time a byte went either way. Progress callbacks come as rarely as once a second,
  // so the head and the body callbacks set it too, the moment their bytes arrive.
  Clock::time_point moved_at = Clock::now();
  curl_off_t moved = -1;                       // bytes moved, both directions, at that time
  std::optional<Clock::time_point> sent_at{};  // when the request body was all out
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->reply.headers.clear();  // a new status line: an interim reply's headers are dropped
    t->head_done = false;
  } else if (line == "\r\n" || line == "\n") {
    t->head_done = true;
    t->moved_at = Clock::now();  // the head is progress: the stall clock starts from here
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->reply.headers.emplace_back(text::ascii_lower(line.substr(0, colon)),
                                  std::string(text::trim_ascii(line.substr(colon + 1))));
  }
  return size * count;
}

// A body held in memory gets the room its announced length asks for at once, instead of
// growing by doubling (which briefly holds the old and the new copy: the tree reply is the
// largest text the program reads). The length is the far end's word, so it is only a hint:
// never more than the request accepts, nor than kMaxReserve.
constexpr size_t kMaxReserve = size_t{256} << 20;
void reserve_announced(Transfer& t) {
  for (const auto& [name, value] : t.reply.headers) {
    if (name != "content-length") continue;
    size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size())
      t.reply.body.reserve(std::min({length, t.request->max_body, kMaxReserve}));
    return;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->moved_at = Clock::now();
  const HttpRequest& r = *t->request;
  if (r.on_body) {
    if (r.on_body(std::string_view(data, n))) return n;
    t->body_stopped = true;
    return 0;
  }
  if (t->reply.body.size() + n > r.max_body) {
    t->reply.truncated = true;
    return 0;
  }
  if (t->reply.body.empty()) reserve_announced(*t);
  t->reply.body.append(data, n);
  return n;
}

// libcurl sends a request again on a fresh connection when a reused one closed before any byte
// of the reply came. The far end may have read and carried out the first one, so only a read
// (GET) may go again; any other request fails instead, and the caller decides what to do.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1 && t->request->method != "GET") {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Enforces the limits of a long transfer: the reply's head must come within `head` once the
// request body is out, and while the request body goes out or the reply body comes in, bytes
// must not stop moving for longer than `stall`. (libcurl's own low-speed check would also count
// the wait for the head as a stall.)
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t up_total,
                curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  const curl_off_t moved = down_now + up_now;
  if (moved != t->moved) {
    t->moved = moved;
    t->moved_at = now;
  }
  const bool body_out = up_total <= 0 || up_now >= up_total;
  if (body_out && !t->sent_at) t->sent_at = now;
  const bool waiting_for_head = body_out && !t->head_done;
  if (waiting_for_head) {
    t->moved_at = now;  // a stall is counted only once bytes are due
    return t->limits.head.count() > 0 && now - *t->sent_at > t->limits.head ? 1 : 0;
  }
  return t->limits.stall.count() > 0 && now - t->moved_at > t->limits.stall ? 1 : 0;
}

// A file part's bytes: `length` bytes of `fd` from `start`; never more, even when the file grew.
struct StreamSource {
  int fd;
  off_t start;
  uint64_t length;
  bool* failed;  // set when the file cannot give its announced bytes
  uint64_t sent = 0;
};

size_t read_stream(char* buffer, size_t size, size_t count, void* arg) {
  auto* s = static_cast<StreamSource*>(arg);
  const size_t want = std::min<uint64_t>(size * count, s->length - s->sent);
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(s->fd, buffer, want, s->start + static_cast<off_t>(s->sent));
  } while (n < 0 && errno == EINTR);
  // A file that shrank below its announced length cannot fill the body: abort, never pad.
  if (n <= 0) {
    *s->failed = true;
    return CURL_READFUNC_ABORT;
  }
  s->sent += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

int seek_stream(void* arg, curl_off_t offset, int origin) {
  auto* s = static_cast<StreamSource*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > s->length)
    return CURL_SEEKFUNC_CANTSEEK;
  s->sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void free_stream(void* arg) { delete static_cast<StreamSource*>(arg); }

// A part's bytes held by the caller, handed to libcurl piece by piece as it sends them.
struct MemorySource {
  std::string_view bytes;
  size_t sent = 0;
};

size_t read_memory(char* buffer, size_t size, size_t count, void* arg) {
  auto* s = static_cast<MemorySource*>(arg);
  const size_t n = std::min(size * count, s->bytes.size() - s->sent);
  std::memcpy(buffer, s->bytes.data() + s->sent, n);
  s->sent += n;
  return n;
}

int seek_memory(void* arg, curl_off_t offset, int origin) {
  auto* s = static_cast<MemorySource*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > s->bytes.size())
    return CURL_SEEKFUNC_CANTSEEK;
  s->sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void free_memory(void* arg) { delete static_cast<MemorySource*>(arg); }

// A text inside a quoted multipart parameter, encoded as browsers and libcurl do: quotation mark,
// carriage return and line feed percent-encoded, so the header line cannot be broken.
std::string escape_quoted(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// A header line must stay one line: CR, LF and NUL would let a value add headers of its own.
bool header_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::unique_ptr<curl_mime, MimeFree> build_form(CURL* curl, const std::vector<FormPart>& form,
                                                bool* source_failed) {
  std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init(curl));
  for (const FormPart& p : form) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, p.name.c_str());
    if (p.fd >= 0) {
      const off_t start = p.start >= 0 ? static_cast<off_t>(p.start) : lseek(p.fd, 0, SEEK_CUR);
      auto* source = new StreamSource{p.fd, start, p.length, source_failed};
      curl_mime_data_cb(part, static_cast<curl_off_t>(p.length), read_stream, seek_stream,
                        free_stream, source);
    } else if (!p.borrowed.empty()) {
      curl_mime_data_cb(part, static_cast<curl_off_t>(p.borrowed.size()), read_memory,
                        seek_memory, free_memory, new MemorySource{p.borrowed});
    } else {
      curl_mime_data(part, p.value.data(), p.value.size());
    }
    if (p.filename) {
      // Our own Content-Disposition line: one escaping rule for every file name, and libcurl
      // guesses no type from the name for a part that must carry none.
      curl_slist* disposition = curl_slist_append(
          nullptr, ("Content-Disposition: form-data; name=\"" + escape_quoted(p.name) +
                    "\"; filename=\"" + escape_quoted(*p.filename) + "\"")
                       .c_str());
      curl_mime_headers(part, disposition, 1);
    }
    if (p.content_type) curl_mime_type(part, p.content_type->c_str());
  }
  return mime;
}

void set_limits(CURL* curl, const HttpLimits& limits, Transfer& t) {
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  t.limits = limits;
  if (limits.head.count() > 0 || limits.stall.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
}

// Plain http only to this machine: anything else must be https, so nothing leaves the machine
// unencrypted.
bool acceptable_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  return is_loopback_host(url_host(url));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::string_view url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {};
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (n == wanted) return v;
  return std::nullopt;
}

Result<HttpClient> HttpClient::create(std::string user_agent, std::chrono::milliseconds timeout) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("HTTP client");
  return HttpClient(curl, std::move(user_agent), timeout);
}

HttpClient::HttpClient(void* handle, std::string user_agent, std::chrono::milliseconds timeout)
    : handle_(handle), user_agent_(std::move(user_agent)), timeout_(timeout) {}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      user_agent_(std::move(other.user_agent_)),
      timeout_(other.timeout_),
      transport_failures_(other.transport_failures_),
      sends_(other.sends_),
      last_status_(other.last_status_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    user_agent_ = std::move(other.user_agent_);
    timeout_ = other.timeout_;
    transport_failures_ = other.transport_failures_;
    sends_ = other.sends_;
    last_status_ = other.last_status_;
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpReply> HttpClient::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (!header_safe(name) || !header_safe(value)) return fail("A request header is not valid");
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_reset(curl);  // keeps the live connections
  if (!acceptable_url(request.url)) return fail("Plain http is used only on this computer");
  Transfer t{.request = &request};
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (request.receive_buffer > 0)
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  set_limits(curl, request.limits.value_or(HttpLimits::whole(timeout_)), t);

  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers)
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  std::unique_ptr<curl_mime, MimeFree> mime;
  if (request.method == "POST") {
    if (!request.form.empty()) {
      mime = build_form(curl, request.form, &t.source_failed);
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
    } else {
      headers.reset(curl_slist_append(headers.release(),
                                      ("Content-Type: " + request.content_type).c_str()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  ++sends_;
  last_status_ = 0;
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.reply.truncated)) {
    if (t.source_failed) return fail("The file changed while it was sent");
    if (!t.body_stopped) ++transport_failures_;
    if (t.resend_refused) return fail("The connection closed before the reply came");
    return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.reply.status);
  last_status_ = t.reply.status;
  return std::move(t.reply);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (const unsigned char c : s) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (alnum || c == '-' || c == '.' || c == '_' || c == '*') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace platform
