// One function per action of "/api/desktop.php": read the request, apply the store's rule,
// write the reply record. Every handler takes the mutex itself, so that upload hooks can run
// between receiving a body and storing it.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "devservice/service_impl.h"

namespace devservice {

namespace {

constexpr char kBadRequest[] = "The request is not valid";
constexpr char kNoSession[] = "Sign in again";
// Seven days, 604,800,000 in milliseconds. link() adds it to store.now(), so the two must stay in
// the same unit.
constexpr int64_t kLinkLifeMs = 7LL * 24 * 3600 * 1000;

// A 1x1 PNG, served for previews nobody chose a thumbnail for.
constexpr unsigned char kDefaultPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
    0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0x77, 0xcd, 0x72, 0xb6, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

Answer ok(Json json) {
  Answer a;
  a.json = std::move(json);
  return a;
}

// Passes on the status and text the store chose, so the handlers need no table of their own from
// store failures to HTTP replies.
Answer refused(const Failure& f) { return error_answer(f.status, f.error); }

// An absent value becomes JSON null, so the key still appears in the record.
Json opt_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The address is lowered in the reply alone; the account keeps its spelling. The password is
// deliberately not among the fields.
Json user_json(const Account& a) {
  return {{"name", a.name}, {"email", ascii_lower(a.email)}, {"plan", a.plan}};
}

Json space_json(const Space& s) {
  return {{"usedBytes", s.used_bytes}, {"quotaBytes", s.quota_bytes}};
}

Json notices_json(const std::vector<Notice>& notices) {
  // Starts as an array because a default Json is null: with no notices the reply must hold [] and
  // not null.
  Json out = Json::array();
  for (auto& n : notices) out.push_back({{"folderId", n.folder_id}, {"name", n.name},
                                         {"actor", n.actor}});
  return out;
}

// "you" marks the viewer's own entry. Both addresses are lowered for the comparison, so "Ann@x"
// matches "ann@x", while "email" goes out as stored.
Json member_json(const Member& m, std::string_view viewer_email) {
  return {{"id", m.id}, {"name", m.name}, {"email", m.email}, {"role", m.role},
          {"you", ascii_lower(m.email) == ascii_lower(viewer_email)}, {"color", m.color},
          {"spacePercent", m.space_percent}, {"accessMode", m.access_mode},
          {"accessAll", m.access_all}, {"folderIds", m.folder_ids}};
}

// Reads the store without locking, so the caller must hold mu. The viewer's address decides which
// member is marked as "you".
Json group_json(const Store& store, std::string_view viewer_email) {
  Json members = Json::array(), folders = Json::array();
  for (auto& m : store.group.members) members.push_back(member_json(m, viewer_email));
  for (auto& f : store.group_folders())
    folders.push_back({{"id", f.id}, {"parentId", opt_text(f.parent_id)}, {"name", f.name}});
  return {{"maxUsers", store.group.max_users}, {"members", members}, {"folders", folders}};
}

// Sessions are compared by hash, so the token is hashed once before the loop. A device without a
// session is never the current one. The caller must hold mu.
Json devices_json(const Store& store, std::string_view token) {
  std::string hash = token_hash(token);
  Json out = Json::array();
  for (auto& d : store.devices)
    out.push_back({{"kind", d.kind}, {"label", d.label}, {"seenAt", d.seen_at},
                   {"current", !d.session.empty() && d.session == hash}});
  return out;
}

// ---- Request fields ----

std::optional<std::string> json_text(const Json& body, const char* key) {
  // The order matters: body[key] is reached only for an object that has the key, and a request
  // without JSON, whose body is null, ends at the first test. An empty text counts as present, so
  // a handler that tests just the optional passes it on to the store.
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

std::optional<std::string> query_text(const Incoming& in, std::string_view key) {
  return in.request.query_value(key);
}

const FormField* form_field(const Incoming& in, std::string_view key) {
  return in.request.field(key);
}

std::optional<std::string> form_text(const Incoming& in, std::string_view key) {
  const FormField* f = form_field(in, key);
  return f ? std::optional<std::string>(f->value) : std::nullopt;
}

bool is_upload_id(std::string_view id) {
  // The length test is needed beside the character test, since find_first_not_of() finds nothing
  // wrong with an empty text. Capital A to F are refused: the id must be 32 lower-case hex digits.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// All or nothing: one missing field or one of the wrong type refuses the whole record. That holds
// for "add" as well as "update", so both must send an id and a password, though either text may be
// empty as far as this check goes.
std::optional<MemberInput> member_input(const Json& body) {
  auto text = [&](const char* key) { return json_text(body, key); };
  auto id = text("id"), name = text("name"), email = text("email"), role = text("role"),
       mode = text("accessMode"), password = text("password");
  if (!id || !name || !email || !role || !mode || !password) return std::nullopt;
  if (!body.contains("accessAll") || !body["accessAll"].is_boolean()) return std::nullopt;
  if (!body.contains("folderIds") || !body["folderIds"].is_array()) return std::nullopt;
  // Filled by position. The first six values are all texts, so a swap here or in the order of
  // MemberInput's fields would still compile and put values in the wrong fields.
  MemberInput input{*id, *name, *email, *role, *mode, *password, body["accessAll"].get<bool>(),
                    {}};
  for (auto& f : body["folderIds"]) {
    // A single entry that is not a text spoils the request, rather than being skipped and leaving
    // the member with fewer folders than were sent. An empty list passes.
    if (!f.is_string()) return std::nullopt;
    input.folder_ids.push_back(f.get<std::string>());
  }
  return input;
}

}  // namespace

Answer error_answer(int status, std::string text) {
  Answer a;
  a.status = status;
  a.json = {{"error", std::move(text)}};
  return a;
}

DownloadStream::~DownloadStream() {
  // A descriptor of -1 means the content is held in `bytes` or the open failed. Streams are held
  // by shared_ptr, so this runs when the last holder lets go, also when a transfer ends early.
  if (fd >= 0) ::close(fd);
}

// ---- Dispatch ----

std::optional<Viewer> DevService::Impl::viewer(const Incoming& in) {
  // The lock ends with this call and the handler takes it again, since mu is not recursive. The
  // store may change in between, so the result carries a copy of the account and no pointer into
  // the store.
  std::lock_guard lock(mu);
  const SessionState* session = store.session(in.token);
  if (!session) return std::nullopt;
  // A saved session can outlive its account, because accounts are given anew at each start. Such a
  // session counts as none and leads to 401.
  const Account* account = store.account(session->email);
  if (!account) return std::nullopt;
  return Viewer{*account, in.token};
}

Answer DevService::Impl::dispatch(Incoming& in) {
  const std::string& action = in.request.action;
  // These actions are answered before the session check, so they work without a token.
  if (action == "update") return update();
  if (action == "release") return release_file();
  if (action == "static") return static_file(in);
  if (action == "unknown") return error_answer(404, "Not found");
  // A login that is not a POST with a JSON object is not refused here but falls through: it gets
  // 401 without a session and 400 "Unknown action" with one.
  if (action == "login" && in.request.method == "POST" && in.json.is_object()) return login(in);
  auto who = viewer(in);
  if (!who) return error_answer(401, kNoSession);
  bool get = in.request.method == "GET";
  // Sorts the requests that are not GET: with form fields they can reach the uploads, without any
  // they are taken as JSON actions.
  bool form = !in.request.form.empty();
  if (get) {
    if (action == "tree") return tree(*who);
    if (action == "ping") return ping();
    if (action == "trash") return trash_list();
    if (action == "thumb") return thumb(in);
    if (action == "download") return download(in);
  } else if (form) {
    if (action == "upload") return upload(in);
    if (action == "replace") return replace(in);
    if (action == "part") return part(in);
  } else {
    if (action == "logout") return logout(*who);
    if (action == "delete") return remove(in);
    if (action == "restore") return restore(in);
    if (action == "mkdir") return mkdir(in);
    if (action == "rename") return rename(in);
    if (action == "link") return link(in);
    if (action == "group") return group(in, *who);
  }
  // Also reached by a known action sent the wrong way, for example a GET for "delete" or a form
  // for "mkdir".
  return error_answer(400, "Unknown action");
}

// ---- Reads ----

// Written as text rather than built as one JSON value first: it lists every item. A spoiled
// reply is built the plain way.
Answer DevService::Impl::tree(const Viewer& who) {
  // Held until the whole reply is built, so that the nodes, the space and the revision describe
  // the same moment.
  std::lock_guard lock(mu);
  Json head = {{"user", user_json(who.account)}};
  Json tail = {{"devices", devices_json(store, who.token)},
               {"space", space_json(store.space())},
               {"group", group_json(store, who.account.email)},
               {"revision", store.revision},
               {"notices", notices_json(store.notices)}};
  Answer a;
  // Uses up one request of the fault armed for "tree" or, failing that, for "*". Both ways of
  // building draw on the same head and tail, so a field added to either of those appears in both
  // replies.
  if (auto how = take(malformed, "tree")) {
    Json nodes = Json::array();
    for (auto* item : store.live_items()) nodes.push_back(node_json(item->node));
    Json whole = head;
    whole["nodes"] = std::move(nodes);
    for (auto& [key, value] : tail.items()) whole[key] = value;
    a.raw = write_json(whole, how);
    return a;
  }
  const auto items = store.live_items();
  std::string body = write_json(head);
  body.reserve(body.size() + items.size() * 256);  // what a file's record takes, about
  // Example: {"user":{...}} loses its last brace, gains ,"nodes":[...], and then the tail from its
  // first key on, whose own last brace closes the whole. This relies on write_json() ending an
  // object with the brace and nothing after it.
  body.pop_back();  // the closing brace: the nodes and the tail follow
  body += ",\"nodes\":[";
  // Empty before the first node and a comma from then on, so no items give "nodes":[] and two give
  // one comma between them.
  const char* comma = "";
  for (auto* item : items) {
    body += comma;
    append_node_json(body, item->node);
    comma = ",";
  }
  body += "],";
  // The comma before it is right because the tail always has keys. The temporary text lives until
  // the end of this statement, long enough for the view to be appended.
  body += std::string_view(write_json(tail)).substr(1);  // without its opening brace
  a.raw = std::move(body);
  return a;
}

Answer DevService::Impl::ping() {
  std::lock_guard lock(mu);
  // The notices are read and not removed, so later pings repeat them for as long as the store
  // holds them.
  return ok({{"revision", store.revision}, {"notices", notices_json(store.notices)}});
}

Answer DevService::Impl::trash_list() {
  std::lock_guard lock(mu);
  Json items = Json::array();
  for (auto& t : store.trash_list())
    items.push_back({{"id", t.id}, {"name", t.name}, {"kind", t.kind}, {"size", t.size},
                     {"trashedAt", t.trashed_at}});
  return ok({{"items", items}});
}

Answer DevService::Impl::thumb(const Incoming& in) {
  auto id = query_text(in, "id");
  if (!id) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  const Item* item = store.live(*id);
  if (!item) return error_answer(404, "This item was not found");
  if (!item->node.preview) return error_answer(404, "This item has no preview");
  // Three steps: the thumbnail set for this item, then the shared entry, then the built-in PNG.
  auto chosen = thumbs.find(*id);
  if (chosen == thumbs.end()) chosen = thumbs.find("");
  // A copy, so moving its bytes into the answer below does not empty the entry in `thumbs`.
  Thumbnail t = chosen != thumbs.end()
                    ? chosen->second
                    : Thumbnail{"image/png", std::string(std::begin(kDefaultPng),
                                                         std::end(kDefaultPng))};
  Answer a;
  a.raw = std::move(t.bytes);
  a.content_type = t.content_type.value_or("");
  return a;
}

Answer DevService::Impl::download(const Incoming& in) {
  auto id = query_text(in, "id");
  if (!id) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  auto item = store.downloadable(*id);
  if (!item) return refused(item.error());
  // Shared because the body is sent after this handler has returned and released mu. Everything
  // the transfer needs must therefore be in the stream itself, not reached through `item`.
  auto stream = std::make_shared<DownloadStream>();
  stream->id = *id;
  stream->name = (*item)->node.name;
  // A file node put in place by a test without content downloads as no bytes.
  Blob blob = (*item)->blob ? *(*item)->blob : Blob{std::make_shared<const std::string>(), "", 0,
                                                    sha256_hex("")};
  // Content in memory is shared, not copied, and being const it cannot change under a running
  // download. Otherwise the content is read from the blob's file.
  if (blob.bytes) {
    stream->bytes = blob.bytes;
  } else {
    // Opened under the lock: a replacement may unlink the file, the open descriptor stays.
    stream->fd = ::open(store.blob_path(blob).c_str(), O_RDONLY | O_CLOEXEC);
    if (stream->fd < 0) return error_answer(500, "The file could not be read");
  }
  stream->size = blob.size;
  // Both faults are taken after the last early return, so a refused download does not use up one
  // armed for a limited number of requests.
  stream->cut_after = take(cut);
  // With nothing armed the header carries the true hash.
  auto how = take(hash).value_or(std::pair(HashHeader::Correct, std::string()));
  Answer a;
  a.download = stream;
  a.content_type = "application/octet-stream";
  switch (how.first) {
    case HashHeader::Correct: a.headers.emplace_back("x-content-sha256", blob.sha256); break;
    case HashHeader::Missing: break;
    case HashHeader::UpperCase:
      a.headers.emplace_back("x-content-sha256", ascii_upper(blob.sha256));
      break;
    // The hash of the hash's own hex text: it has the form of a real SHA-256 value but does not
    // match the content.
    case HashHeader::Wrong:
      a.headers.emplace_back("x-content-sha256", sha256_hex(blob.sha256));
      break;
    case HashHeader::Custom: a.headers.emplace_back("x-content-sha256", how.second); break;
  }
  return a;
}

// ---- Sessions ----

Answer DevService::Impl::login(const Incoming& in) {
  auto device = json_text(in.json, "device"), email = json_text(in.json, "email"),
       password = json_text(in.json, "password");
  if (!device || !email || !password) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  const Account* account = store.account(*email);
  // The order guards the comparison: no account ends it first, and CRYPTO_memcmp() reads the same
  // number of bytes from both sides, so the lengths must already agree. An unknown address and a
  // wrong password get the same reply.
  bool match = account && account->password.size() == password->size() &&
               CRYPTO_memcmp(account->password.data(), password->data(), password->size()) == 0;
  if (!match) return error_answer(401, "Wrong email or password");
  std::string token = store.open_session(*account, *device);
  // Hands the client the token that it must send in the X-Meridale-Token header from now on.
  return ok({{"token", token}, {"user", user_json(*account)}});
}

Answer DevService::Impl::logout(const Viewer& who) {
  std::lock_guard lock(mu);
  store.close_session(who.token);
  return ok(Json::object());
}

// ---- Changes ----

Answer DevService::Impl::remove(const Incoming& in) {
  auto id = json_text(in.json, "id");
  if (!id) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  auto done = store.trash(*id, true);
  return done ? ok(Json::object()) : refused(done.error());
}

Answer DevService::Impl::restore(const Incoming& in) {
  auto id = json_text(in.json, "id");
  if (!id) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  auto done = store.restore(*id);
  return done ? ok(Json::object()) : refused(done.error());
}

Answer DevService::Impl::mkdir(const Incoming& in) {
  // The parent must be a text; a JSON null or a missing parentId is refused with 400 before the
  // store is asked.
  auto name = json_text(in.json, "name"), parent = json_text(in.json, "parentId");
  if (!name || !parent) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  auto node = store.mkdir(*parent, *name);
  return node ? ok({{"node", node_json(*node)}}) : refused(node.error());
}

Answer DevService::Impl::rename(const Incoming& in) {
  // Also the way to move an item: name and parent are both required, so a plain rename must send
  // the present parent and a plain move the present name.
  auto id = json_text(in.json, "id"), name = json_text(in.json, "name"),
       parent = json_text(in.json, "parentId");
  if (!id || !name || !parent) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  auto node = store.rename(*id, *name, *parent);
  return node ? ok({{"node", node_json(*node)}}) : refused(node.error());
}

Answer DevService::Impl::link(const Incoming& in) {
  auto id = json_text(in.json, "id"), email = json_text(in.json, "email");
  if (!id || !email) return error_answer(400, kBadRequest);
  std::lock_guard lock(mu);
  // Checked first, so that no link is recorded for an item that is missing or not live.
  if (!store.live(*id)) return error_answer(404, "This item was not found");
  // origin() is called here with mu held, as in update(), so it must not lock mu itself. With
  // now() at 1,000 the link would expire at 604,801,000.
  Link l{*id, *email, origin() + "/s/" + random_hex(12), store.now() + kLinkLifeMs};
  store.links.push_back(l);
  // The list is changed directly and not through a method of the store, so saving is up to this
  // function.
  store.save();
  Json reply = {{"url", l.url}, {"expiresAt", l.expires_at}};
  // A bad address does not undo the link: the reply still has its url, with status 200, and
  // mailError beside it. "bob" gets the error; "bob@x" and an empty address do not.
  if (!email->empty() && email->find('@') == std::string::npos)
    reply["mailError"] = "This email address is not valid";
  return ok(std::move(reply));
}

Answer DevService::Impl::group(const Incoming& in, const Viewer& who) {
  auto op = json_text(in.json, "op");
  if (!op) return error_answer(400, kBadRequest);
  // Stays empty after "remove", so password_note is present in every successful reply.
  std::string note;
  std::lock_guard lock(mu);
  if (*op == "remove") {
    auto id = json_text(in.json, "id");
    if (!id) return error_answer(400, kBadRequest);
    if (auto done = store.remove_member(*id, who.account.email); !done)
      return refused(done.error());
  } else if (*op == "add" || *op == "update") {
    auto input = member_input(in.json);
    if (!input) return error_answer(400, kBadRequest);
    // Both calls give a text on success, which is returned to the client as password_note.
    auto done = *op == "add" ? store.add_member(*input) : store.update_member(*input);
    if (!done) return refused(done.error());
    note = *done;
  } else {
    return error_answer(400, kBadRequest);
  }
  // Built after the change and under the same lock, so the reply shows the group and space as this
  // request left them.
  return ok({{"space", space_json(store.space())},
             {"group", group_json(store, who.account.email)}, {"password_note", note}});
}

// ---- Uploads ----

Answer DevService::Impl::upload(const Incoming& in) {
  auto parent = form_text(in, "parentId"), name = form_text(in, "name");
  const FormField* file = form_field(in, "file");
  if (!parent || !name || !file) return error_answer(400, kBadRequest);
  // Runs after the field check, so an incomplete request never reaches the hook. Whatever the hook
  // changes in the store is already in force when the file is stored below.
  run_hook({TransferPoint::UploadReceived, "upload", "", *name});
  std::lock_guard lock(mu);
  Blob blob = store.make_blob(file->value);
  auto node = store.create_file(*parent, *name, blob);
  // The content is stored before the node is tried. If the store refuses the node, nothing refers
  // to the blob, and it must be dropped here or it would stay behind.
  if (!node) store.drop_blob(blob);
  return node ? ok({{"node", node_json(*node)}}) : refused(node.error());
}

Answer DevService::Impl::replace(const Incoming& in) {
  auto id = form_text(in, "id");
  const FormField* file = form_field(in, "file");
  if (!id || !file) return error_answer(400, kBadRequest);
  // A replacement has no name field, so the hook is given the item's id and the file name from the
  // form, if there is one.
  run_hook({TransferPoint::UploadReceived, "replace", *id, file->filename.value_or("")});
  std::lock_guard lock(mu);
  Blob blob = store.make_blob(file->value);
  auto node = store.replace_file(*id, blob);
  // Drops the new content that was refused; the item was not given it.
  if (!node) store.drop_blob(blob);
  return node ? ok({{"node", node_json(*node)}}) : refused(node.error());
}

Answer DevService::Impl::part(const Incoming& in) {
  PartRequest r;
  auto upload_id = form_text(in, "uploadId"), offset = form_text(in, "offset"),
       total = form_text(in, "total"), name = form_text(in, "name"), mode = form_text(in, "mode"),
       parent = form_text(in, "parentId");
  const FormField* file = form_field(in, "file");
  if (!upload_id || !offset || !total || !name || !mode || !parent || !file)
    return error_answer(400, kBadRequest);
  if (!is_upload_id(*upload_id)) return error_answer(400, "The upload id is not valid");
  // Sent as text, so both must parse. The test below asks whether there is a number, not whether
  // it is zero: an offset of "0" passes.
  auto at = parse_u64(*offset), size = parse_u64(*total);
  if (!at || !size) return error_answer(400, kBadRequest);
  // The id is the one field that may be missing; it is then passed on empty. The values are filled
  // by position, so their order must follow PartRequest.
  r = PartRequest{*upload_id, *mode, *name, *parent, form_text(in, "id").value_or(""),
                  *at, *size, file->value};
  run_hook({TransferPoint::UploadReceived, "part", *upload_id, *name});
  std::lock_guard lock(mu);
  // Taken after the checks and the hook, so a malformed part does not use up the fault. The local
  // copy outlives the call that gets a pointer to it.
  auto fault = take(part_fault);
  auto step = store.part(std::move(r), fault ? &*fault : nullptr);
  if (!step) return refused(step.error());
  Json reply = {{"offset", step->offset}, {"done", step->done}};
  // Present only when this step yielded a node; other replies carry just the offset and the done
  // flag.
  if (step->node) reply["node"] = node_json(*step->node);
  return ok(std::move(reply));
}

// ---- Update endpoint and added files ----

Answer DevService::Impl::update() {
  std::lock_guard lock(mu);
  // A copy, so laying the release over it leaves the stored values as they were. A release
  // replaces the version, title, notes and url, while the windows fields still come from
  // store.update.
  UpdateInfo u = store.update;
  if (const auto& r = store.release) {
    u.version = r->version;
    u.title = r->title;
    u.notes = r->notes;
    // A release without a file name clears the url, even if store.update had one, so that the new
    // version is not paired with an older download.
    u.url = r->file_name.empty() ? "" : origin() + release_path(r->file_name);
  }
  return ok({{"version", u.version}, {"title", u.title}, {"notes", u.notes}, {"url", u.url},
             {"windowsVersion", u.windows_version}, {"windowsTitle", u.windows_title},
             {"windowsNotes", u.windows_notes}, {"windowsUrl", u.windows_url}});
}

Answer DevService::Impl::release_file() {
  std::lock_guard lock(mu);
  // Serves the one current release and does not look at the file name in the request.
  if (!store.release) return error_answer(404, "Not found");
  Answer a;
  a.raw = store.release->bytes;
  a.content_type = "application/octet-stream";
  return a;
}

Answer DevService::Impl::static_file(const Incoming& in) {
  std::lock_guard lock(mu);
  // The path must match an entry exactly; there is no fallback to a folder or index page.
  auto found = store.statics.find(in.request.path);
  if (found == store.statics.end()) return error_answer(404, "Not found");
  Answer a;
  // Copied, since the reply is sent after the lock is released and the entry may have changed by
  // then.
  a.raw = found->second.bytes;
  a.content_type = found->second.content_type;
  return a;
}

}  // namespace devservice
