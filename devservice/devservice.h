// DevService: a working stand-in of the MERIDALE service API, served on 127.0.0.1.
//
// A test tool, not part of the product. It answers "/api/desktop.php" and
// "/api/desktop-update.php" the way the real service does as far as a client can tell: stored
// bytes and their SHA-256, revisions, trash and restore, resumable parts, sessions. Tests use it
// in process on an ephemeral port; `meridale-devservice` runs it as a program for local runs.
//
// What callers may rely on:
// - One account space (items, trash, revision, notices, devices, work group) shared by every
//   account of the settings; the "user" of a reply is the account of the request's token.
//   Accounts come from the settings or add_account(), never from the service itself.
// - Every change of the items or the work group raises the revision to "r" + a counter, whether
//   a request or a test made it. Sign-in, sign-out and share links do not.
// - Ids made here are "n"/"m" + a zero-padded counter: 5 or more characters of [A-Za-z0-9_].
// - A connection stays open after a reply for the client's next request, as a real service's
//   does (see Settings::requests_per_connection). stop() closes every connection, idle or not,
//   and cuts short delays and streaming downloads that are under way.
// - What one request costs does not grow with the number of items held, but for the replies
//   that list them all (the tree; the group's folders).
// - Without a state folder all contents stay in memory. With one, the metadata is kept in
//   STATE/state.json and STATE/journal.jsonl (session tokens only as their SHA-256, passwords
//   never) and every content and every unfinished resumable upload as a file of its own, so a
//   restart keeps them.
// - Downloads stream from the stored content: a replacement during a download does not change
//   the bytes of that download.
//
// Threads: every public member may be called from any thread, also from inside a transfer hook.
// Requests are served on the HTTP library's worker threads; one mutex guards all state, and hooks
// run without it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devservice {

struct Account {
  std::string email;
  std::string password;
  std::string name;
  std::string plan;
};

struct Settings {
  std::vector<Account> accounts;
  std::optional<std::filesystem::path> state_dir;  // none: everything in memory
  int port = 0;                                    // 0: an ephemeral port
  uint32_t max_users = 5;                          // of a work group not loaded from state
  uint64_t quota_bytes = 10ull << 30;
  // Requests one connection serves before it closes. More than 1 keeps a connection open after
  // a reply (at most a second while idle), so a client can send its next request on it; 1
  // closes every connection after its reply.
  size_t requests_per_connection = 1000;
};

// One file or folder of the account, as the tree reply shows it.
struct Node {
  std::string id{};
  std::optional<std::string> parent_id{};  // none: top level ("" is a parent id of its own)
  std::string name{};
  std::string kind = "file";               // "folder" or "file"
  uint64_t size = 0;
  std::optional<std::string> sha256{};     // lower-case hex of the content; none for folders
  int64_t updated_at = 0;                // ms since 1970-01-01 UTC
  bool shared = false;
  bool writable = true;
  bool preview = false;
  bool trashed = false;                  // in the trash, directly or with a trashed folder
  int64_t trashed_at = 0;
};

struct TrashedItem {
  std::string id, name, kind;
  uint64_t size = 0;                     // a folder: the bytes of the files trashed with it
  int64_t trashed_at = 0;
};

struct Device {
  std::string kind = "desktop";          // "web" for a browser
  std::string label;
  int64_t seen_at = 0;
  std::string session;                   // token hash of its session; "" for none
};

// A device session: what a token opens. `token` is empty for sessions loaded from a state folder.
struct Session {
  std::string token_hash;                // lower-case hex SHA-256 of the token
  std::string token;
  std::string email;
  std::string device;
};

struct Member {
  std::string id, name, email, role;
  std::string color;
  uint32_t space_percent = 0;
  std::string access_mode;               // "files", "folders" or "pick"
  bool access_all = false;
  std::vector<std::string> folder_ids;
};

struct GroupFolder {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
};

struct Group {
  uint32_t max_users = 0;
  std::vector<Member> members{};  // "you" is the member with the signed-in e-mail address
  std::optional<std::vector<GroupFolder>> folders{};  // none: every live folder
};

struct Space {
  uint64_t used_bytes = 0;
  uint64_t quota_bytes = 0;
};

struct Notice {
  std::string folder_id, name, actor;
};

// The held state of one resumable upload.
struct PartUpload {
  std::string upload_id;
  uint64_t total = 0;
  std::string mode;                      // "new" or "replace"
  std::string name;
  std::string parent_id;                 // "" for the top level and for replacements
  std::string id;                        // the replaced file
  uint64_t held = 0;
};

struct Link {
  std::string id, email, url;
  int64_t expires_at = 0;
};

// The reply of "/api/desktop-update.php".
struct UpdateInfo {
  std::string version = "0.1.21";
  std::string title;
  std::vector<std::string> notes;
  std::string url;
  std::string windows_version = "0.1.21";
  std::string windows_title;
  std::vector<std::string> windows_notes;
  std::string windows_url;
};

// A release of the program for the update endpoint to offer, with its download file.
struct Release {
  std::string version;
  std::string title;
  std::vector<std::string> notes;
  std::string file_name;  // the download's name; "" for a release whose download is not out yet
  std::string bytes;      // the download's content
};

// The address path of a release's download file.
inline std::string release_path(std::string_view file_name) {
  return "/releases/" + std::string(file_name);
}

// ---- Test hooks ----

struct FormField {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string value;
};

// One request as it arrived. `action` is the name used by the hooks: "tree" (GET without action),
// "trash", "ping", "thumb", "download", "login", "logout", "delete", "restore", "mkdir",
// "rename", "link", "group", "upload" (new file), "replace", "part", "update" (the update
// endpoint), "release" (the release's download file), "static" (an added file or one of the web
// pages), "unknown" (any other path), or what the request named when it is none of these. Every request is logged, refused ones included.
struct LoggedRequest {
  std::string action;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, sorted by name
  int client_port = 0;  // the far end's port: requests on one connection share it
  std::string body;                                          // raw
  std::vector<FormField> form;                               // in order; multipart only
  int status = 0;                                            // of the reply; 0 while under way

  std::optional<std::string> header(std::string_view name) const;  // any case
  std::optional<std::string> query_value(std::string_view name) const;
  const FormField* field(std::string_view name) const;
};

inline constexpr int kAlways = -1;

// A reply sent in place of the action's own; the state does not change.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Ways to spoil the JSON of a 2xx reply (the state still changes as usual).
enum class Malformed {
  DuplicateKey,     // the first member of the top-level object comes twice
  ByteOrderMark,    // the body starts with EF BB BF
  FractionInteger,  // the first integer of the body is written with ".0"
  NullWritable,     // every node of the reply carries "writable": null
};

// The "x-content-sha256" header of downloads: the body's hash, none, the hash in upper case,
// another hash of the same form, or a text of the test's choosing.
enum class HashHeader { Correct, Missing, UpperCase, Wrong, Custom };

// A thumbnail reply. No content type sends an empty Content-Type header (the HTTP library always
// writes one).
struct Thumbnail {
  std::optional<std::string> content_type = "image/png";
  std::string bytes;
};

// Faults of the "part" action.
struct PartFault {
  uint64_t keep_fewer = 0;         // keep this many bytes fewer of each part than were sent
  bool done_without_node = false;  // answer done with no node, store nothing, forget the upload
};

enum class TransferPoint {
  DownloadHead,    // the download's headers are sent, no byte of its body yet
  DownloadMiddle,  // half of the download's body is sent
  UploadReceived,  // an upload ("upload", "replace", "part") is received and not yet stored
};

struct Transfer {
  TransferPoint point;
  std::string action;
  std::string id;  // the node id, or the upload id of a part; "" for a new file
  std::string name;
};

// Runs on the server thread that serves the transfer, with no lock held: it may change the
// service's state, but must not call stop().
using TransferHook = std::function<void(const Transfer&)>;

class DevService {
 public:
  // Loads the state folder, when given, at once; a folder that does not load makes start() fail.
  explicit DevService(Settings settings);
  ~DevService();  // stops the server
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. Returns the port, or 0 when the state
  // folder did not load or the port could not be bound (then error() says why).
  int start();
  void stop();  // for good: a stopped service does not start again
  int port() const;
  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::string error() const;

  // ---- Accounts and sessions ----
  void add_account(Account account);
  std::vector<Account> accounts() const;
  // A token for an account without a login request, with a device session labelled so.
  // Returns "" when no account has that e-mail address.
  std::string mint_token(std::string_view email, std::string device_label = "Test computer");
  std::vector<Session> sessions() const;
  void revoke_sessions();  // every token stops working; their devices go

  // ---- Items ----
  // Make a live item and return its id; the parent is not checked.
  std::string add_folder(std::optional<std::string> parent_id, std::string name);
  std::string add_file(std::optional<std::string> parent_id, std::string name,
                       std::string content);
  // Stores the node's fields as given (size and sha256 too, so a tree may lie about content)
  // and keeps the content of an existing node of that id. With `content`, that becomes the
  // stored bytes and size and sha256 follow them.
  void put_node(const Node& node, std::optional<std::string> content = std::nullopt);
  // New content for a file: size, sha256 and updatedAt follow it. False for an unknown id.
  bool set_content(std::string_view id, std::string content);
  bool remove_node(std::string_view id);   // gone for good, with its subtree
  bool trash_node(std::string_view id);    // as the "delete" action, without its checks
  bool restore_node(std::string_view id);  // as the "restore" action
  std::optional<Node> node(std::string_view id) const;       // live or trashed
  std::optional<Node> find(std::string_view path) const;     // live item by "a/b/c"
  std::vector<Node> nodes() const;                            // live items, in tree order
  std::optional<std::string> content(std::string_view id) const;
  std::vector<TrashedItem> trash() const;                     // as the trash reply

  // ---- Account state ----
  std::string revision() const;
  void set_revision(std::string revision);
  std::vector<Notice> notices() const;
  void set_notices(std::vector<Notice> notices);
  std::vector<Device> devices() const;
  void set_devices(std::vector<Device> devices);
  Group group() const;
  void set_group(Group group);
  Space space() const;
  void set_space(std::optional<Space> space);  // none: used bytes counted from the files
  std::vector<PartUpload> parts() const;
  void put_part(PartUpload upload, std::string bytes);  // held = bytes.size()
  std::vector<Link> links() const;
  // The update endpoint's reply as given (no release file is served then).
  void set_update(UpdateInfo info);
  // The update endpoint offers `release`: "version", "title" and "notes" are the release's,
  // "url" is origin() + release_path(file_name) ("" without a file name), the "windows" keys
  // keep the values of the last set_update(). GET of that address answers the bytes (action
  // "release"). Replaces the reply of an earlier set_update() or set_release().
  void set_release(Release release);
  // A file served at `path` (GET, action "static"). The service serves three small web pages
  // from the start: "/terms.html", "/privacy.html" and the web app "/app/".
  void add_static(std::string path, std::string content_type, std::string bytes);
  void set_clock(std::function<int64_t()> now_ms);  // for updatedAt, trashedAt, seenAt, expiresAt

  // ---- Hooks; `times` counts the requests of that action it serves, kAlways never ends ----
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view action) const;
  void clear_requests();
  void keep_bodies(bool keep);  // false: the log leaves out bodies and field values
  // The action "*" stands for every request of both endpoints.
  void force(std::string action, Reply reply, int times = kAlways);
  void malform(std::string action, Malformed how, int times = kAlways);
  void delay(std::string action, std::chrono::milliseconds wait, int times = kAlways);
  void hash_header(HashHeader how, std::string custom = {}, int times = kAlways);
  // Downloads announce their whole length, send this many bytes and drop the connection.
  void cut_download(uint64_t after_bytes, int times = kAlways);
  void set_thumbnail(std::string id, Thumbnail thumbnail);        // "" for every id
  void part_fault(PartFault fault, int times = kAlways);
  // The request is read and logged (and, with `carry_out`, carried out as usual), then its
  // connection is closed before a byte of the reply: what a client meets when a kept-open
  // connection is closed by the far end just as its request arrives. The log shows status 0.
  void drop_connection(std::string action, bool carry_out, int times = kAlways);
  void on_transfer(TransferHook hook);
  // Forced replies, malformations, delays, hash, cuts, part faults, dropped connections, hook.
  void clear_faults();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
