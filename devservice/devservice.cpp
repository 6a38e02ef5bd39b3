// The server and the request pipeline of DevService, and its public members.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "devservice/service_impl.h"

namespace devservice {

namespace {

constexpr char kLoopback[] = "127.0.0.1";
// The largest piece pump() sends in one call, 65536 bytes. It checks for a stop before each piece,
// so this also limits how much goes out before a stop is noticed.
constexpr size_t kChunk = 1 << 16;

// Headers the HTTP library adds to a request for its own use; no client sent them.
bool library_header(std::string_view name) {
  return name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
         name == "REMOTE_PORT";
}

// The library would parse a multipart body on its own, into a map sorted by field name; the
// raw bytes are wanted instead, so the content type is hidden from it while the body is read.
std::string read_body(const httplib::Request& req, const httplib::ContentReader& reader) {
  // The library hands the request out as const, but its reader consults these same headers, so
  // hiding the type means changing them in place.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  std::optional<std::string> type;
  if (auto found = headers.find("Content-Type"); found != headers.end()) {
    type = found->second;
    headers.erase(found);
  }
  std::string body;
  reader([&](const char* data, size_t length) {
    body.append(data, length);
    return true;
  });
  // Must be put back before returning: read_request() looks at the type again to choose between a
  // form and JSON.
  if (type) headers.emplace("Content-Type", *type);
  return body;
}

// Calls `each` with the descriptor and the far end's port of every connected IPv4 socket of
// this process whose own port is `local_port`: the connections the server serves. The library
// does not hand out its sockets, so they are found among the process's descriptors.
template <class Each>
void for_each_connection(int local_port, Each&& each) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    // Entries in this folder are named by descriptor number.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in here{}, there{};
    socklen_t here_size = sizeof here, there_size = sizeof there;
    // Descriptors that are not sockets fail getsockname, and the listening socket fails
    // getpeername because it has no far end. The family is checked before the port, as the address
    // is laid out as IPv4 only then.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &here_size) != 0 ||
        here.sin_family != AF_INET || ntohs(here.sin_port) != local_port ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &there_size) != 0) {
      continue;
    }
    // The callback returns false to end the search and true to go on.
    if (!each(fd, ntohs(there.sin_port))) return;
  }
}

// Closes the served connection between these two loopback ports before any reply is written:
// the socket's descriptor is pointed at /dev/null, so the socket itself closes and the library
// writes its reply into nothing instead of into a closed socket.
void cut_connection(int local_port, int remote_port) {
  for_each_connection(local_port, [&](int fd, int far_port) {
    if (far_port != remote_port) return true;
    // dup2 replaces the socket under the same number in one step. Closing it first would let
    // another thread's new file take the number while the library still writes to it.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    ::dup2(null, fd);
    ::close(null);
    return false;
  });
}

// Ends every connection the server holds, idle ones included: each worker then sees the end of
// its stream and returns at once, where an idle one would wait out the keep-alive time.
void shut_connections(int local_port) {
  // The sockets are shut down rather than closed, because the descriptors still belong to the
  // library, which closes them itself.
  for_each_connection(local_port, [](int fd, int) {
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

}  // namespace

// ---- LoggedRequest ----

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  // Header names are compared without regard to case, and the first match wins; query_value() and
  // field() compare exactly.
  for (auto& [key, value] : headers)
    if (ascii_lower(key) == ascii_lower(name)) return value;
  return std::nullopt;
}

std::optional<std::string> LoggedRequest::query_value(std::string_view name) const {
  for (auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

// The pointer leads into this request's own form, so it holds only as long as the request lives
// and its form is not changed.
const FormField* LoggedRequest::field(std::string_view name) const {
  for (auto& f : form)
    if (f.name == name) return &f;
  return nullptr;
}

// ---- Pipeline ----

DevService::Impl::Impl(Settings s) : settings(std::move(s)), store(settings) {
  // A constructor has no result to give, so a failed load is kept as text and start() refuses to
  // run while it is set.
  if (auto loaded = store.load(); !loaded) error = loaded.error();
}

// Takes no lock itself. port is written under mu, so the caller holds it, as DevService::origin()
// does.
std::string DevService::Impl::origin() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(port);
}

// Gathers what the later steps need in one Incoming. The action is worked out last, because
// action_of() looks at the path, query, form and JSON filled in before it.
Incoming DevService::Impl::read_request(const httplib::Request& req,
                                        const httplib::ContentReader* reader) {
  Incoming in;
  LoggedRequest& r = in.request;
  r.method = req.method;
  r.path = req.path;
  r.query = parse_query(req.target);
  r.client_port = req.remote_port;
  for (auto& [key, value] : req.headers)
    if (!library_header(key)) r.headers.emplace_back(key, value);
  if (reader) r.body = read_body(req, *reader);
  std::string type = req.get_header_value("Content-Type");
  if (req.method == "POST" && is_multipart(type)) {
    // A form that does not parse leaves r.form empty; the request is still logged and answered.
    if (auto fields = parse_multipart(r.body, type)) r.form = std::move(*fields);
  } else if (req.method == "POST") {
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value. It
    // is made null here, and later is_object() checks simply fail on it.
    in.json = Json::parse(r.body, nullptr, false);
    if (in.json.is_discarded()) in.json = nullptr;
  }
  in.token = req.get_header_value("X-Meridale-Token");
  r.action = action_of(req, in);
  return in;
}

// Names the request for the log and for the armed faults, which are looked up by this text. On the
// desktop.php path the client chooses the name; elsewhere the path decides it.
std::string DevService::Impl::action_of(const httplib::Request& req, const Incoming& in) const {
  const LoggedRequest& r = in.request;
  if (r.path == "/api/desktop-update.php") return "update";
  if (r.path == "/api/desktop.php") {
    if (r.method == "GET") return r.query_value("action").value_or("tree");
    // A form without an action field counts as an upload, while a JSON body without a text action
    // gets an empty name.
    if (!r.form.empty()) {
      const FormField* f = r.field("action");
      return f ? f->value : "upload";
    }
    if (in.json.is_object() && in.json.contains("action") && in.json["action"].is_string())
      return in.json["action"].get<std::string>();
    return "";
  }
  // The checks above read only the request. The ones below read the store's release and pages,
  // which the public setters can change from other threads.
  std::lock_guard lock(mu);
  if (req.method == "GET" && store.release && !store.release->file_name.empty() &&
      r.path == release_path(store.release->file_name))
    return "release";
  if (req.method == "GET" && store.statics.contains(r.path)) return "static";
  return "unknown";
}

// Returns a running number rather than a position, so it keeps its meaning when clear_requests()
// empties the log: with log_base at 5, the first new entry gets 5.
size_t DevService::Impl::log_request(const Incoming& in) {
  // A copy, so that clearing the bodies here leaves the request whole for dispatch(). Field names
  // and filenames stay in the log even then.
  LoggedRequest entry = in.request;
  std::lock_guard lock(mu);
  if (!keep_bodies) {
    entry.body.clear();
    for (auto& f : entry.form) f.value.clear();
  }
  log.push_back(std::move(entry));
  return log_base + log.size() - 1;
}

void DevService::Impl::wait_delay(const std::string& action) {
  std::unique_lock lock(mu);
  auto wait = take(delays, action);
  // The wait gives up mu, so other requests go on meanwhile, and stop() ends it early through the
  // flag.
  if (wait) stop_cv.wait_for(lock, *wait, [&] { return stopping.load(); });
}

// The request is logged before any delay, so a test can see it while it is still held up. After
// the delay a drop is tried first, then a forced reply, and only then the normal answer.
void DevService::Impl::serve(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  Incoming in = read_request(req, reader);
  const std::string action = in.request.action;
  size_t entry = log_request(in);
  wait_delay(action);
  std::optional<Reply> forced_reply;
  std::optional<bool> drop;
  {
    std::lock_guard lock(mu);
    drop = take(drops, action);
    // Looked up only when nothing is dropped; otherwise a forced reply would be used up by a
    // request whose client never sees it.
    if (!drop) forced_reply = take(forced, action);
  }
  if (drop) {
    // With true the action takes effect and only its reply is lost; with false nothing is carried
    // out. Either way no status is written to the log.
    if (*drop) (void)dispatch(in);
    return cut_connection(req.local_port, req.remote_port);
  }
  if (forced_reply) {
    res.status = forced_reply->status;
    res.set_content(forced_reply->body, forced_reply->content_type);
  } else {
    send(dispatch(in), action, res);
  }
  std::lock_guard lock(mu);
  // The log may have been cleared while this request was served. Its number is then below log_base
  // and is skipped, so no newer entry gets the wrong status.
  if (entry >= log_base && entry - log_base < log.size()) log[entry - log_base].status = res.status;
}

// An answer is a download, a ready-made text or a JSON value, tested in that order. Only the JSON
// kind can be malformed.
void DevService::Impl::send(Answer a, const std::string& action, httplib::Response& res) {
  res.status = a.status;
  for (auto& [key, value] : a.headers) res.set_header(key, value);
  if (a.download) return stream(a.download, res);
  if (a.raw) {
    // What set_content() does, without copying a long reply.
    res.body = std::move(*a.raw);
    // set_header() adds a header instead of replacing it, so an existing type has to go first or
    // the reply would carry two.
    res.headers.erase("Content-Type");
    return res.set_header("Content-Type", a.content_type);
  }
  std::optional<Malformed> how;
  // An error reply does not use up an armed malformation, which stays for the next successful JSON
  // reply to this action.
  if (a.status >= 200 && a.status <= 299) {
    std::lock_guard lock(mu);
    how = take(malformed, action);
  }
  res.set_content(write_json(a.json, how), a.content_type);
}

void DevService::Impl::stream(std::shared_ptr<DownloadStream> s, httplib::Response& res) {
  if (s->size == 0) {
    // The library sends no body and calls no provider for an empty reply.
    run_hook({TransferPoint::DownloadHead, "download", s->id, s->name});
    run_hook({TransferPoint::DownloadMiddle, "download", s->id, s->name});
    return res.set_content("", "application/octet-stream");
  }
  // The library calls the provider after serve() has returned, so the lambda holds the shared_ptr
  // to keep the stream alive until the transfer is over.
  res.set_content_provider(
      s->size, "application/octet-stream",
      [this, s](size_t offset, size_t length, httplib::DataSink& sink) {
        return pump(*s, offset, length, sink);
      });
}

// Sends the next piece of a download. Pieces end at the middle of the body, so the middle
// hook runs with exactly half of it sent.
bool DevService::Impl::pump(DownloadStream& s, size_t offset, size_t length,
                            httplib::DataSink& sink) {
  if (!s.head_done) {
    s.head_done = true;
    run_hook({TransferPoint::DownloadHead, "download", s.id, s.name});
  }
  // Rounds down, so 5 bytes give 2. A body of one byte gives 0, and its middle hook runs right
  // after the head hook, before anything is sent.
  const uint64_t middle = s.size / 2;
  if (!s.middle_done && offset >= middle) {
    s.middle_done = true;
    run_hook({TransferPoint::DownloadMiddle, "download", s.id, s.name});
  }
  if (stopping) return false;
  size_t n = std::min(length, kChunk);
  // For 200000 bytes the pieces are 65536 and 34464, then the hook runs at 100000, then 65536 and
  // 34464 again.
  if (!s.middle_done) n = std::min<uint64_t>(n, middle - offset);
  if (s.cut_after) {
    // Returning false makes the library give up the reply short of its announced size. A cut
    // exactly at the middle still runs the middle hook above; an earlier cut never reaches it.
    if (offset >= *s.cut_after) return false;
    n = std::min<uint64_t>(n, *s.cut_after - offset);
  }
  if (s.bytes) return sink.write(s.bytes->data() + offset, n);
  s.buffer.resize(n);
  // pread() takes its own offset and may return fewer bytes than asked; the next call then
  // continues from where the sent bytes end. An error, or a file that ends early, stops the
  // download.
  ssize_t got = ::pread(s.fd, s.buffer.data(), n, static_cast<off_t>(offset));
  return got > 0 && sink.write(s.buffer.data(), static_cast<size_t>(got));
}

void DevService::Impl::run_hook(Transfer transfer) {
  TransferHook copy;
  {
    std::lock_guard lock(mu);
    // The hook is called on a copy with mu released, so it can use the public methods, which take
    // mu, and a slow hook does not hold up other requests.
    copy = hook;
  }
  if (!copy) return;
  try {
    copy(transfer);
  } catch (...) {
    // A failing test hook must not take the server thread down.
  }
}

// ---- Lifecycle ----

namespace {

// The service's web pages that the program opens in the browser: small, but real pages.
std::string web_page(std::string_view title, std::string_view text) {
  // Title and text go into the page without escaping, so callers pass text that is already fit for
  // HTML.
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         std::string(title) + "</title></head>\n<body><h1>" + std::string(title) + "</h1><p>" +
         std::string(text) + "</p></body></html>\n";
}

}  // namespace

DevService::DevService(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  const char* kHtml = "text/html; charset=utf-8";
  // A later add_static() for one of these paths replaces the built-in page.
  add_static("/terms.html", kHtml,
             web_page("Terms of service", "The terms of the service stand-in for local runs."));
  add_static("/privacy.html", kHtml,
             web_page("Privacy notice", "The stand-in keeps what it is sent on this computer."));
  add_static("/app/", kHtml, web_page("Meridale web app", "The stand-in has no web app."));
}

DevService::~DevService() { stop(); }

// Returns the port, or 0 with the reason in error(). A second call while running gives the same
// port, and after stop() the service does not start again.
int DevService::start() {
  Impl& d = *impl_;
  if (d.thread.joinable()) return d.port;
  {
    std::lock_guard lock(d.mu);
    if (d.stopping) {
      d.error = "The service was stopped";
      return 0;
    }
    if (!d.error.empty()) return 0;  // the state folder did not load
  }
  d.server.set_keep_alive_max_count(std::max<size_t>(1, d.settings.requests_per_connection));
  d.server.set_keep_alive_timeout(1);
  // A reply's head and body go out in separate writes: without this the body of a reply on a
  // kept-open connection waits for the client's delayed acknowledgement of the head.
  d.server.set_tcp_nodelay(true);
  d.server.set_read_timeout(std::chrono::seconds(60));
  d.server.set_write_timeout(std::chrono::seconds(60));
  // A worker stays with its connection, so 16 connections are served at once and a delayed request
  // occupies its worker for the whole wait. The server takes ownership of the pool.
  d.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  d.server.set_exception_handler([](const auto&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(R"({"error":"Internal error"})", "application/json");
  });
  d.server.Get(".*", [&d](const httplib::Request& req, httplib::Response& res) {
    d.serve(req, res, nullptr);
  });
  d.server.Post(".*", [&d](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { d.serve(req, res, &reader); });
  // A configured port is taken exactly or the start fails; zero or less lets the system choose.
  // Binding here, before the thread starts, lets a failure be reported to the caller.
  int port = d.settings.port > 0
                 ? (d.server.bind_to_port(kLoopback, d.settings.port) ? d.settings.port : -1)
                 : d.server.bind_to_any_port(kLoopback);
  if (port <= 0) {
    std::lock_guard lock(d.mu);
    d.error = "The port could not be bound on " + std::string(kLoopback);
    return 0;
  }
  {
    std::lock_guard lock(d.mu);
    d.port = port;
  }
  // Set once listening has ended. If listen_after_bind() fails at once, is_running() may never be
  // seen as true, and this flag is what ends the wait below.
  auto listened = std::make_shared<std::atomic<bool>>(false);
  d.thread = std::thread([&d, listened] {
    d.server.listen_after_bind();
    *listened = true;
  });
  // The library ignores stop() until its accept loop runs; wait for it, so an early stop()
  // cannot leave the loop running forever.
  while (!d.server.is_running() && !*listened)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// Can be called twice, or without a start. The flag is never reset, so it also rules out a later
// start().
void DevService::stop() {
  Impl& d = *impl_;
  d.stopping = true;
  {
    std::lock_guard lock(d.mu);  // a delay between its check and its wait must see the flag
  }
  d.stop_cv.notify_all();
  if (d.thread.joinable()) {
    d.server.stop();  // no new connection from here on
    // Comes after the server stops accepting and before the join, which waits for the workers.
    // port() takes mu itself, so it is called outside the locked block above.
    shut_connections(port());
    d.thread.join();
  }
}

int DevService::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string DevService::origin() const {
  std::lock_guard lock(impl_->mu);
  return impl_->origin();
}

std::string DevService::error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

// ---- Accounts and sessions ----

void DevService::add_account(Account account) {
  std::lock_guard lock(impl_->mu);
  impl_->store.accounts.push_back(std::move(account));
}

std::vector<Account> DevService::accounts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.accounts;
}

// An unknown email gives an empty string instead of an error, and no session is opened.
std::string DevService::mint_token(std::string_view email, std::string device_label) {
  std::lock_guard lock(impl_->mu);
  const Account* account = impl_->store.account(email);
  return account ? impl_->store.open_session(*account, std::move(device_label)) : "";
}

std::vector<Session> DevService::sessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Session> out;
  for (auto& [hash, s] : impl_->store.sessions) out.push_back({hash, s.token, s.email, s.device});
  return out;
}

void DevService::revoke_sessions() {
  std::lock_guard lock(impl_->mu);
  Store& store = impl_->store;
  store.sessions.clear();
  // Device entries tied to a session go with it; those with an empty session stay.
  std::erase_if(store.devices, [](const Device& d) { return !d.session.empty(); });
  store.save();
}

// ---- Items ----

std::string DevService::add_folder(std::optional<std::string> parent_id, std::string name) {
  std::lock_guard lock(impl_->mu);
  Store& store = impl_->store;
  Node node;
  node.id = store.new_id('n');
  node.parent_id = std::move(parent_id);
  node.name = std::move(name);
  node.kind = "folder";
  node.updated_at = store.now();
  store.put(node, std::nullopt);
  return node.id;
}

// Size and hash are read from the blob before it is moved into the store, and the node is kept
// unmoved because its id is returned at the end.
std::string DevService::add_file(std::optional<std::string> parent_id, std::string name,
                                 std::string content) {
  std::lock_guard lock(impl_->mu);
  Store& store = impl_->store;
  Blob blob = store.make_blob(std::move(content));
  Node node;
  node.id = store.new_id('n');
  node.parent_id = std::move(parent_id);
  node.name = std::move(name);
  node.size = blob.size;
  node.sha256 = blob.sha256;
  node.updated_at = store.now();
  store.put(node, std::move(blob));
  return node.id;
}

// Without content the node is stored as given, its size and hash included. With content both are
// taken from the new blob, so that record and bytes agree.
void DevService::put_node(const Node& node, std::optional<std::string> content) {
  std::lock_guard lock(impl_->mu);
  Store& store = impl_->store;
  if (!content) return store.put(node, std::nullopt);
  Node stored = node;
  Blob blob = store.make_blob(std::move(*content));
  stored.size = blob.size;
  stored.sha256 = blob.sha256;
  store.put(std::move(stored), std::move(blob));
}

// Keeps the id, name and parent and renews the size, hash and time. An unknown id gives false and
// changes nothing.
bool DevService::set_content(std::string_view id, std::string content) {
  std::lock_guard lock(impl_->mu);
  Store& store = impl_->store;
  auto found = store.items.find(id);
  if (found == store.items.end()) return false;
  Node node = found->second.node;
  Blob blob = store.make_blob(std::move(content));
  node.size = blob.size;
  node.sha256 = blob.sha256;
  node.updated_at = store.now();
  store.put(std::move(node), std::move(blob));
  return true;
}

bool DevService::remove_node(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->store.items.contains(id)) return false;
  impl_->store.remove(id);
  return true;
}

bool DevService::trash_node(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  return impl_->store.trash(id, false).has_value();
}

bool DevService::restore_node(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  return impl_->store.restore(id).has_value();
}

std::optional<Node> DevService::node(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  auto found = impl_->store.items.find(id);
  if (found == impl_->store.items.end()) return std::nullopt;
  return found->second.node;
}

std::optional<Node> DevService::find(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::optional<std::string> parent;
  std::optional<Node> at;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    const Item* item = impl_->store.named(parent, name);
    if (!item) return std::nullopt;
    at = item->node;
    parent = at->id;
  }
  return at;
}

std::vector<Node> DevService::nodes() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Node> out;
  for (auto* item : impl_->store.live_items()) out.push_back(item->node);
  return out;
}

// Nothing comes back both for an unknown id and for an item that has no blob; a file with no bytes
// in its blob is a different case.
std::optional<std::string> DevService::content(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  auto found = impl_->store.items.find(id);
  if (found == impl_->store.items.end() || !found->second.blob) return std::nullopt;
  return impl_->store.read_blob(*found->second.blob);
}

std::vector<TrashedItem> DevService::trash() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.trash_list();
}

// ---- Account state ----

std::string DevService::revision() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.revision;
}

void DevService::set_revision(std::string revision) {
  std::lock_guard lock(impl_->mu);
  impl_->store.revision = std::move(revision);
  impl_->store.save();
}

std::vector<Notice> DevService::notices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.notices;
}

void DevService::set_notices(std::vector<Notice> notices) {
  std::lock_guard lock(impl_->mu);
  impl_->store.notices = std::move(notices);
  impl_->store.save();
}

std::vector<Device> DevService::devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.devices;
}

void DevService::set_devices(std::vector<Device> devices) {
  std::lock_guard lock(impl_->mu);
  impl_->store.devices = std::move(devices);
  impl_->store.save();
}

Group DevService::group() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.group;
}

void DevService::set_group(Group group) {
  std::lock_guard lock(impl_->mu);
  impl_->store.group = std::move(group);
  // Goes through bump(), where the setters around it call save().
  impl_->store.bump();
}

Space DevService::space() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.space();
}

void DevService::set_space(std::optional<Space> space) {
  std::lock_guard lock(impl_->mu);
  impl_->store.space_override = space;
  impl_->store.save();
}

std::vector<PartUpload> DevService::parts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PartUpload> out;
  for (auto& [id, part] : impl_->store.parts) out.push_back(part.meta);
  return out;
}

void DevService::put_part(PartUpload upload, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  Store& store = impl_->store;
  // Creates the entry for a new id and reuses the existing one otherwise. The id must be read
  // here, before upload is moved from on the next line.
  PartState& state = store.parts[upload.upload_id];
  state.meta = std::move(upload);
  store.put_part_bytes(state, std::move(bytes));
  store.save();
}

std::vector<Link> DevService::links() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.links;
}

// Drops any release set earlier, so set_release() has to be called after this.
void DevService::set_update(UpdateInfo info) {
  std::lock_guard lock(impl_->mu);
  impl_->store.update = std::move(info);
  impl_->store.release.reset();
}

void DevService::set_release(Release release) {
  std::lock_guard lock(impl_->mu);
  impl_->store.release = std::move(release);
}

void DevService::add_static(std::string path, std::string content_type, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->store.statics[std::move(path)] = StaticFile{std::move(content_type), std::move(bytes)};
}

void DevService::set_clock(std::function<int64_t()> now_ms) {
  std::lock_guard lock(impl_->mu);
  impl_->store.clock = std::move(now_ms);
}

// ---- Hooks ----

std::vector<LoggedRequest> DevService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> DevService::requests(std::string_view action) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (auto& r : impl_->log)
    if (r.action == action) out.push_back(r);
  return out;
}

void DevService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Has to happen before the log is emptied: requests still being served compare their number with
  // log_base to learn that their entry is gone.
  impl_->log_base += impl_->log.size();
  impl_->log.clear();
}

// Applies to requests logged from now on; entries already in the log keep what they have.
void DevService::keep_bodies(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_bodies = keep;
}

// Holds one reply per action, so arming an action again replaces both the reply and the count. A
// request that gets it is not dispatched and has no other effect.
void DevService::force(std::string action, Reply reply, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->forced[std::move(action)] = {std::move(reply), times};
}

void DevService::malform(std::string action, Malformed how, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->malformed[std::move(action)] = {how, times};
}

void DevService::delay(std::string action, std::chrono::milliseconds wait, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[std::move(action)] = {wait, times};
}

void DevService::hash_header(HashHeader how, std::string custom, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->hash = Armed<std::pair<HashHeader, std::string>>{{how, std::move(custom)}, times};
}

// A single setting for all downloads, not one per action; a second call replaces the first.
void DevService::cut_download(uint64_t after_bytes, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->cut = Armed<uint64_t>{after_bytes, times};
}

void DevService::set_thumbnail(std::string id, Thumbnail thumbnail) {
  std::lock_guard lock(impl_->mu);
  impl_->thumbs[std::move(id)] = std::move(thumbnail);
}

void DevService::part_fault(PartFault fault, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->part_fault = Armed<PartFault>{fault, times};
}

void DevService::drop_connection(std::string action, bool carry_out, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->drops[std::move(action)] = {carry_out, times};
}

// A hook already running finishes undisturbed, since run_hook() works on its own copy.
void DevService::on_transfer(TransferHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

// Leaves thumbnails, the log and the choice about bodies alone. A request already waiting keeps
// waiting, because it took its delay beforehand.
void DevService::clear_faults() {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  d.forced.clear();
  d.malformed.clear();
  d.delays.clear();
  d.hash.reset();
  d.cut.reset();
  d.part_fault.reset();
  d.drops.clear();
  d.hook = nullptr;
}

}  // namespace devservice
