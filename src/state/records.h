// Wire records: every JSON record the service sends, and every record answered to the page.
//
// Replies are read strictly (see read_reply). Answers are written compactly with all keys in
// declared order. Records own their texts and lists; copies are deep. Nothing here holds shared
// state, so every function runs on its caller's thread.
//
// These records sit in the state layer because the store and the status record embed them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cloud {

// The account holder. JSON: "name", "email", "plan" (all required).
struct UserBody {
  std::string name;
  std::string email;
  std::string plan;
};

// A node's content hash as the service gives it: nothing, or a text, with the reading side of
// std::optional<std::string> (test it, take *hash, ->, value_or, compare with texts and
// nothing). The usual text, 64 lower-case hexadecimal digits, is held as its 32 bytes, so the
// hash of each of an account's files costs no allocation; any other text (which the service
// should never send) is kept as it came, so every hash reads back exactly as received.
// Taking the text (*, ->, value_or) makes a std::string; compare with == to spare that.
class NodeHash {
 public:
  NodeHash() = default;
  NodeHash(std::nullopt_t) {}
  NodeHash(std::string_view text) { assign(text); }
  NodeHash(const std::string& text) { assign(text); }
  NodeHash(const char* text) { assign(text); }
  NodeHash(const std::optional<std::string>& text) {
    if (text) assign(*text);
  }
  NodeHash(const NodeHash& other);
  NodeHash(NodeHash&& other) noexcept;
  NodeHash& operator=(const NodeHash& other);
  NodeHash& operator=(NodeHash&& other) noexcept;
  ~NodeHash() { reset(); }

  void reset() noexcept;
  void assign(std::string_view text);
  bool has_value() const { return held_ != Held::nothing; }
  explicit operator bool() const { return has_value(); }

  // The text; only when there is one.
  std::string operator*() const;
  // Holds the text for `hash->member`.
  struct Arrow {
    std::string text;
    const std::string* operator->() const { return &text; }
  };
  Arrow operator->() const { return {**this}; }
  std::string value_or(std::string_view otherwise) const;

  // Equal to a text when it holds that text; nothing equals only nothing.
  bool operator==(std::string_view text) const;
  bool operator==(const std::string& text) const { return *this == std::string_view(text); }
  bool operator==(const char* text) const { return *this == std::string_view(text); }
  bool operator==(std::nullopt_t) const { return !has_value(); }
  bool operator==(const NodeHash& other) const;
  // How test failures show it: the text in quotes, or nothing.
  friend void PrintTo(const NodeHash& hash, std::ostream* out);

 private:
  enum class Held : unsigned char { nothing, digest, text };
  union {
    unsigned char digest_[32];
    std::string* text_;  // owned
  };
  Held held_ = Held::nothing;
};

// A node's kind: "folder", "file", or any other text the service sends, kept as it came. It
// reads as the const std::string it holds (and compares with texts); the usual kinds and the
// empty one are texts shared by every node, so a kind costs 8 bytes and, as a rule, no
// allocation.
class NodeKind {
 public:
  NodeKind() : text_(shared({})) {}
  NodeKind(std::string_view text);
  NodeKind(const std::string& text) : NodeKind(std::string_view(text)) {}
  NodeKind(const char* text) : NodeKind(std::string_view(text)) {}
  NodeKind(const NodeKind& other) : NodeKind(other.str()) {}
  NodeKind(NodeKind&& other) noexcept : text_(std::exchange(other.text_, shared({}))) {}
  NodeKind& operator=(NodeKind other) noexcept {
    std::swap(text_, other.text_);
    return *this;
  }
  ~NodeKind();

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }
  operator std::string_view() const { return *text_; }
  bool empty() const { return text_->empty(); }
  size_t size() const { return text_->size(); }

  bool operator==(std::string_view text) const { return *text_ == text; }
  bool operator==(const std::string& text) const { return *text_ == text; }
  // A literal's length is known here: most kinds differ from it by length alone.
  template <size_t N>
  bool operator==(const char (&text)[N]) const {
    return text_->size() == N - 1 && text_->compare(0, N - 1, text, N - 1) == 0;
  }
  bool operator==(const NodeKind& other) const { return *text_ == *other.text_; }
  friend void PrintTo(const NodeKind& kind, std::ostream* out);

 private:
  // The shared text equal to `text`, or null.
  static const std::string* shared(std::string_view text);
  bool owned() const;

  const std::string* text_;  // a shared text, or one of its own
};

// One file or folder of the account. JSON keys in order: "id", "parentId", "name", "kind",
// "size", "sha256", "updatedAt", "shared", "writable", "preview".
struct RemoteNode {
  std::string id;
  std::optional<std::string> parent_id;  // nothing at the top level; "" is a (pathless) parent
  std::string name;
  NodeKind kind;  // "folder" or "file"
  uint64_t size = 0;
  NodeHash sha256;                    // lower-case hex; nothing for folders
  int64_t updated_at = 0;             // ms since 1970
  bool shared = false;
  bool writable = true;
  bool preview = false;
};

// JSON: "kind", "label", "seenAt", "current" (all required).
struct AccountDevice {
  std::string kind;
  std::string label;
  int64_t seen_at = 0;
  bool current = false;
};

// JSON: "usedBytes", "quotaBytes" (both required).
struct SpaceInfo {
  uint64_t used_bytes = 0;
  uint64_t quota_bytes = 0;
};

// JSON: "id", "parentId" (optional, null allowed), "name".
struct GroupFolder {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
};

// JSON: "id", "name", "email", "role", "you", "color", "spacePercent", "accessMode",
// "accessAll", "folderIds".
struct GroupMember {
  std::string id;
  std::string name;
  std::string email;
  std::string role;
  bool you = false;
  std::string color;
  uint32_t space_percent = 0;
  std::string access_mode;
  bool access_all = false;
  std::vector<std::string> folder_ids;
};

// JSON: "maxUsers" (required), "members", "folders".
struct WorkGroup {
  uint32_t max_users = 0;
  std::vector<GroupMember> members;
  std::vector<GroupFolder> folders;
};

// JSON: "folderId", "name", "actor" (all default to "").
struct ShareNotice {
  std::string folder_id;
  std::string name;
  std::string actor;
};

// The whole account: "user", "nodes" (required), "devices", "space", "group", "revision",
// "notices".
struct TreeBody {
  UserBody user;
  std::vector<RemoteNode> nodes;
  std::vector<AccountDevice> devices;
  SpaceInfo space;
  WorkGroup group;
  std::string revision;
  std::vector<ShareNotice> notices;
};

// Answer to a sign-in: "token", "user".
struct LoginBody {
  std::string token;
  UserBody user;
};

// Answer to the change probe: "revision", "notices".
struct PeekBody {
  std::string revision;
  std::vector<ShareNotice> notices;
};

// One item after a change: "node".
struct NodeWrap {
  RemoteNode node;
};

// Answer to one part of a resumable upload: "offset", "done", "node" (optional, null allowed).
struct PartReply {
  uint64_t offset = 0;
  bool done = false;
  std::optional<RemoteNode> node;
};

// One item in the trash: "id", "name", "kind", "size", "trashedAt" (all required). Read from
// the service and written to the page unchanged.
struct TrashedFile {
  std::string id;
  std::string name;
  std::string kind;
  uint64_t size = 0;
  int64_t trashed_at = 0;
};

// The trash: "items".
struct TrashBody {
  std::vector<TrashedFile> items;
};

// Answer to a share-link request: "url", "expiresAt", "mailError" (optional, null allowed).
struct LinkBody {
  std::string url;
  int64_t expires_at = 0;
  std::optional<std::string> mail_error;
};

// Answer to a work-group change: "space", "group" (required), "password_note".
struct GroupReply {
  SpaceInfo space;
  WorkGroup group;
  std::string password_note;
};

// One row of the file list answered to the page (written only). Keys in order: "id",
// "parentId" (null at the top level), "name", "kind", "size", "updatedAt", "localPath",
// "present", "shared", "preview".
struct ListedFile {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string kind;
  uint64_t size = 0;
  int64_t updated_at = 0;
  std::string local_path;
  bool present = false;
  bool shared = false;
  bool preview = false;
};

// A share link answered to the page (written only): "url", "expiresAt", "mailError" (never
// null; "" when there was none).
struct FileLink {
  std::string url;
  int64_t expires_at = 0;
  std::string mail_error;
};

// Reads a whole 2xx reply body into one of the eight top-level reply records: TreeBody,
// LoginBody, PeekBody, NodeWrap, PartReply, TrashBody, LinkBody, GroupReply.
//
// Strict: exactly one JSON value with optional white space around it, no byte-order mark; a
// record is an object (keys in any order, unknown keys skipped, a repeated known key fails,
// missing required keys fail, null only for the optional fields) or an array of its fields in
// declared order (missing trailing fields take their defaults; extra elements fail); integers
// only from integer tokens within the field's range; booleans only true/false. One failure
// anywhere fails the whole reply. The error text says what went wrong, with line and column;
// no user sees it.
template <class T>
Result<T> read_reply(std::string_view body);

// Appends a record's compact JSON text to `out`, all keys in declared order.
void write_json(std::string& out, const ListedFile& value);
void write_json(std::string& out, const TrashedFile& value);
void write_json(std::string& out, const FileLink& value);
void write_json(std::string& out, const AccountDevice& value);
void write_json(std::string& out, const GroupMember& value);
void write_json(std::string& out, const GroupFolder& value);

// A list as a JSON array of its records.
template <class T>
void write_json(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_json(out, list[i]);
  }
  out += ']';
}

}  // namespace cloud
