/*
 * Holds the compact hash and kind values used in records, and converts records from and to JSON. A
 * Schema table for each record lists its members with their keys, and the templates walk that
 * table, so adding a field means adding a row and not parsing code. Reading starts in read_reply
 * and recurses through read_record and read_value, with errors kept in the one Reader until
 * read_reply returns them. Writing starts in write_json and recurses through write_record and
 * write_value, appending to the caller's string.
 */
#include "state/records.h"

#include <array>
#include <cstring>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

#include "base/json_read.h"
#include "base/json_write.h"

namespace cloud {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of each byte as a lower-case hexadecimal digit, or -1.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> table{};
  // Zero is the value of the digit '0', so bytes that are not digits need -1. Upper-case letters
  // stay at -1 too.
  table.fill(-1);
  for (int i = 0; i < 16; ++i) table[static_cast<unsigned char>(kHexDigits[i])] = static_cast<signed char>(i);
  return table;
}();

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

}  // namespace

// Both constructors delegate to assignment, which reads held_ before storing anything. held_ must
// therefore already be Held::nothing when the body runs, or reset() would delete an indeterminate
// pointer.
NodeHash::NodeHash(const NodeHash& other) { *this = other; }

NodeHash::NodeHash(NodeHash&& other) noexcept { *this = std::move(other); }

NodeHash& NodeHash::operator=(const NodeHash& other) {
  // Without this check, copying a digest to itself would lose it: reset() sets held_ to nothing,
  // and the last line would then copy that nothing back.
  if (this == &other) return *this;
  if (other.held_ == Held::text) {
    assign(*other.text_);
  } else {
    reset();
    if (other.held_ == Held::digest) std::memcpy(digest_, other.digest_, sizeof digest_);
    held_ = other.held_;
  }
  return *this;
}

NodeHash& NodeHash::operator=(NodeHash&& other) noexcept {
  // Moving a text onto itself would otherwise delete the string before its pointer is taken.
  if (this == &other) return *this;
  reset();
  // The string changes owner. Leaving null and Held::nothing behind keeps the source from deleting
  // it as well, while a digest is simply copied.
  if (other.held_ == Held::text) text_ = std::exchange(other.text_, nullptr);
  else if (other.held_ == Held::digest) std::memcpy(digest_, other.digest_, sizeof digest_);
  held_ = std::exchange(other.held_, Held::nothing);
  return *this;
}

// Only the text form owns memory. The digest bytes may stay as they are, because held_ decides
// whether they are read.
void NodeHash::reset() noexcept {
  if (held_ == Held::text) delete text_;
  held_ = Held::nothing;
}

// Stores text in one of two forms: exactly two lower-case hexadecimal digits for each digest byte
// become raw bytes, and anything else, the empty string included, is kept as a string. Upper-case
// digits count as text because the digest form would give them back in lower case. Equality relies
// on this choice being the same for equal texts.
void NodeHash::assign(std::string_view text) {
  // Decoded into a local first, so the current value stays untouched until the whole text has
  // proved to be digits, and text is no longer needed when reset() frees the old string.
  unsigned char digest[sizeof digest_];
  bool usual = text.size() == 2 * sizeof digest_;
  if (usual) {
    int spoiled = 0;  // negative once any digit is not one
    for (size_t i = 0; i < sizeof digest_; ++i) {
      const int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
      // Digits are 0 to 15 and keep the sign bit clear. A single -1 sets it for good, so one test
      // after the loop is enough.
      spoiled |= high | low;
      // "af" gives 10 and 15, and 10 << 4 | 15 is 175, or 0xAF. The mask keeps a low value of -1
      // from spreading over the high digit; such a result is discarded anyway.
      digest[i] = static_cast<unsigned char>(high << 4 | (low & 0xF));
    }
    usual = spoiled >= 0;
  }
  if (usual) {
    reset();
    std::memcpy(digest_, digest, sizeof digest_);
    held_ = Held::digest;
  } else if (held_ == Held::text) {
    // Reuses the string already owned, where a new one would leak it.
    text_->assign(text);
  } else {
    text_ = new std::string(text);
    held_ = Held::text;
  }
}

// Returns a new string, since a digest has no text in memory to refer to. With nothing held the
// result is "", so has_value() or value_or() is needed to tell that from an empty text.
std::string NodeHash::operator*() const {
  if (held_ == Held::text) return *text_;
  std::string out;
  if (held_ == Held::digest) {
    out.resize(2 * sizeof digest_);
    for (size_t i = 0; i < sizeof digest_; ++i) {
      out[2 * i] = kHexDigits[digest_[i] >> 4];
      out[2 * i + 1] = kHexDigits[digest_[i] & 0xF];
    }
  }
  return out;
}

std::string NodeHash::value_or(std::string_view otherwise) const {
  return has_value() ? **this : std::string(otherwise);
}

// Compares without building the digest's text. Nothing held is unequal to every text, even "".
bool NodeHash::operator==(std::string_view text) const {
  switch (held_) {
    case Held::nothing: return false;
    case Held::text: return *text_ == text;
    case Held::digest: break;
  }
  if (text.size() != 2 * sizeof digest_) return false;
  for (size_t i = 0; i < sizeof digest_; ++i) {
    if (text[2 * i] != kHexDigits[digest_[i] >> 4] ||
        text[2 * i + 1] != kHexDigits[digest_[i] & 0xF])
      return false;
  }
  return true;
}

bool NodeHash::operator==(const NodeHash& other) const {
  // Different forms mean different values: assign() turns each text that fits into a digest, so
  // the same text cannot be held as a string on one side and as bytes on the other.
  if (held_ != other.held_) return false;
  switch (held_) {
    case Held::nothing: return true;
    case Held::text: return *text_ == *other.text_;
    case Held::digest: break;
  }
  return std::memcmp(digest_, other.digest_, sizeof digest_) == 0;
}

// Gives the address of the one static string for a common kind, or null for other texts. Nodes of
// these kinds then share a string instead of allocating one each.
const std::string* NodeKind::shared(std::string_view text) {
  static const std::string kShared[] = {"", "folder", "file"};
  for (const std::string& kind : kShared)
    if (kind == text) return &kind;
  return nullptr;
}

// Ownership is not stored but found by address. For "folder" the lookup returns text_ itself, so
// it is shared; for an uncommon kind it returns null, so the string is owned. This holds only
// while shared texts enter through shared() and the string is not changed in place.
bool NodeKind::owned() const { return shared(*text_) != text_; }

NodeKind::NodeKind(std::string_view text) : text_(shared(text)) {
  if (!text_) text_ = new std::string(text);
}

NodeKind::~NodeKind() {
  if (owned()) delete text_;
}

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show these values in
// failure messages.
void PrintTo(const NodeKind& kind, std::ostream* out) { *out << '"' << kind.str() << '"'; }

void PrintTo(const NodeHash& hash, std::ostream* out) {
  if (hash) *out << '"' << *hash << '"';
  else *out << "nothing";
}

namespace {

// One field of a record: its JSON key, whether a reply must give it, and how its value is read
// and written. A record's fields stand in a Schema<T>::fields table in declared order, which is
// the order of the array form and of written keys. Fields left out of a reply keep the value
// that T{} gives them, which is the documented default; null is accepted exactly where the
// member is a std::optional.
template <class T>
struct Field {
  // A view, so the key must outlive the table; the rows below pass string literals.
  std::string_view key;
  bool required;
  bool (*read)(json::Reader&, T&);
  void (*write)(std::string&, const T&);
};

constexpr bool kRequired = true;
constexpr bool kDefaulted = false;

// Declared without a definition: using a record that has no table is a compile error.
template <class T>
struct Schema;

template <class V>
constexpr bool kIsOptional = false;
template <class V>
constexpr bool kIsOptional<std::optional<V>> = true;
template <class V>
constexpr bool kIsList = false;
template <class V>
constexpr bool kIsList<std::vector<V>> = true;

// Declared ahead because read_value and read_record call each other for nested records, as do the
// writers.
template <class T>
bool read_record(json::Reader& r, T& out);
template <class T>
void write_record(std::string& out, const T& value);

// Picks the reader from the member's type at compile time. On false, out may be partly filled;
// callers pass the failure up, and read_reply drops the value.
template <class V>
bool read_value(json::Reader& r, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<V, NodeKind>) {
    std::string_view text;
    if (!r.read_string_view(text)) return false;
    out = NodeKind(text);
    return true;
  } else if constexpr (std::is_same_v<V, bool>) {
    // Must come before the unsigned branch, because std::is_unsigned_v<bool> is true.
    return r.read_bool(out);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return r.read_signed(out);
  } else if constexpr (std::is_unsigned_v<V>) {
    uint64_t wide = 0;
    // The member type's own maximum is the limit, so that the cast below does not drop high bits.
    if (!r.read_unsigned(std::numeric_limits<V>::max(), wide)) return false;
    out = static_cast<V>(wide);
    return true;
  } else if constexpr (kIsOptional<V> || std::is_same_v<V, NodeHash>) {
    if (r.peek() != json::Kind::null) {
      if constexpr (kIsOptional<V>) {
        // The optional is filled with a default value first and then read in place, which avoids a
        // move.
        return read_value(r, out.emplace());
      } else {
        // The hash's text goes through the reader's own buffer, never a string of its own.
        std::string_view text;
        if (!r.read_string_view(text)) return false;
        out.assign(text);
        return true;
      }
    }
    out.reset();
    return r.read_null();
  } else if constexpr (kIsList<V>) {
    // Room for every element at once: a list that grows by doubling would hold up to twice
    // its size while it moves, and the tree's node list is the biggest thing a pass reads.
    out.clear();
    out.reserve(r.count_elements());
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      if (!read_value(r, out.emplace_back())) return false;
    }
    // next_element() gives false both at the end of the list and on an error, so the two are told
    // apart here.
    return !r.failed();
  } else {
    return read_record(r, out);
  }
}

template <class V>
void write_value(std::string& out, const V& value) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, NodeKind>) {
    json::write_string(out, value);
  } else if constexpr (std::is_same_v<V, bool>) {
    json::write_bool(out, value);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    json::write_int(out, value);
  } else if constexpr (std::is_unsigned_v<V>) {
    json::write_uint(out, value);
  } else if constexpr (kIsOptional<V> || std::is_same_v<V, NodeHash>) {
    // An empty value is written as null rather than left out, so a written record has all its
    // keys.
    if (value) write_value(out, *value);
    else out += "null";
  } else if constexpr (kIsList<V>) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      write_value(out, value[i]);
    }
    out += ']';
  } else {
    write_record(out, value);
  }
}

// Takes a pointer-to-member type apart to find its record, which lets field<> be written with the
// member alone.
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Owner = C;
};

// field<&Record::member>("key", kRequired): the row of one member.
template <auto Member, class C = typename MemberOf<decltype(Member)>::Owner>
constexpr Field<C> field(std::string_view key, bool required) {
  // Member is a template argument, so the lambdas capture nothing and convert to plain function
  // pointers. That is what lets the tables be constexpr.
  return {key, required,
          [](json::Reader& r, C& record) { return read_value(r, record.*Member); },
          [](std::string& out, const C& record) { write_value(out, record.*Member); }};
}

// The tables, nested records before the records that hold them.

template <>
struct Schema<UserBody> {
  static constexpr std::array fields{
      field<&UserBody::name>("name", kRequired),
      field<&UserBody::email>("email", kRequired),
      field<&UserBody::plan>("plan", kRequired),
  };
};

template <>
struct Schema<RemoteNode> {
  // The required size is the fifth field, so the array form needs at least five elements, with
  // parentId holding its place although it has a default.
  static constexpr std::array fields{
      field<&RemoteNode::id>("id", kRequired),
      field<&RemoteNode::parent_id>("parentId", kDefaulted),
      field<&RemoteNode::name>("name", kRequired),
      field<&RemoteNode::kind>("kind", kRequired),
      field<&RemoteNode::size>("size", kRequired),
      field<&RemoteNode::sha256>("sha256", kDefaulted),
      field<&RemoteNode::updated_at>("updatedAt", kDefaulted),
      field<&RemoteNode::shared>("shared", kDefaulted),
      field<&RemoteNode::writable>("writable", kDefaulted),
      field<&RemoteNode::preview>("preview", kDefaulted),
  };
};

template <>
struct Schema<AccountDevice> {
  // Used in both directions: read inside TreeBody and written by write_json. A changed key here
  // changes both formats, which is also true of GroupFolder, GroupMember and TrashedFile.
  static constexpr std::array fields{
      field<&AccountDevice::kind>("kind", kRequired),
      field<&AccountDevice::label>("label", kRequired),
      field<&AccountDevice::seen_at>("seenAt", kRequired),
      field<&AccountDevice::current>("current", kRequired),
  };
};

template <>
struct Schema<SpaceInfo> {
  static constexpr std::array fields{
      field<&SpaceInfo::used_bytes>("usedBytes", kRequired),
      field<&SpaceInfo::quota_bytes>("quotaBytes", kRequired),
  };
};

template <>
struct Schema<GroupFolder> {
  static constexpr std::array fields{
      field<&GroupFolder::id>("id", kRequired),
      field<&GroupFolder::parent_id>("parentId", kDefaulted),
      field<&GroupFolder::name>("name", kRequired),
  };
};

template <>
struct Schema<GroupMember> {
  // accessAll is required and stands ninth, so an array may leave out only folderIds. In an
  // object, color, spacePercent and accessMode may be missing as well.
  static constexpr std::array fields{
      field<&GroupMember::id>("id", kRequired),
      field<&GroupMember::name>("name", kRequired),
      field<&GroupMember::email>("email", kRequired),
      field<&GroupMember::role>("role", kRequired),
      field<&GroupMember::you>("you", kRequired),
      field<&GroupMember::color>("color", kDefaulted),
      field<&GroupMember::space_percent>("spacePercent", kDefaulted),
      field<&GroupMember::access_mode>("accessMode", kDefaulted),
      field<&GroupMember::access_all>("accessAll", kRequired),
      field<&GroupMember::folder_ids>("folderIds", kDefaulted),
  };
};

template <>
struct Schema<WorkGroup> {
  static constexpr std::array fields{
      field<&WorkGroup::max_users>("maxUsers", kRequired),
      field<&WorkGroup::members>("members", kDefaulted),
      field<&WorkGroup::folders>("folders", kDefaulted),
  };
};

template <>
struct Schema<ShareNotice> {
  // With no required field, {} and [] both read as a notice with default values; notice_line then
  // skips it if its name is empty.
  static constexpr std::array fields{
      field<&ShareNotice::folder_id>("folderId", kDefaulted),
      field<&ShareNotice::name>("name", kDefaulted),
      field<&ShareNotice::actor>("actor", kDefaulted),
  };
};

template <>
struct Schema<TreeBody> {
  // Only user and nodes are needed: an array of two elements is a complete reply, and the other
  // five fields keep their defaults.
  static constexpr std::array fields{
      field<&TreeBody::user>("user", kRequired),
      field<&TreeBody::nodes>("nodes", kRequired),
      field<&TreeBody::devices>("devices", kDefaulted),
      field<&TreeBody::space>("space", kDefaulted),
      field<&TreeBody::group>("group", kDefaulted),
      field<&TreeBody::revision>("revision", kDefaulted),
      field<&TreeBody::notices>("notices", kDefaulted),
  };
};

template <>
struct Schema<LoginBody> {
  static constexpr std::array fields{
      field<&LoginBody::token>("token", kRequired),
      field<&LoginBody::user>("user", kRequired),
  };
};

template <>
struct Schema<PeekBody> {
  // Both fields have defaults, so an empty object is a valid reply.
  static constexpr std::array fields{
      field<&PeekBody::revision>("revision", kDefaulted),
      field<&PeekBody::notices>("notices", kDefaulted),
  };
};

template <>
struct Schema<NodeWrap> {
  static constexpr std::array fields{
      field<&NodeWrap::node>("node", kRequired),
  };
};

template <>
struct Schema<PartReply> {
  // node may be missing, so a caller has to check it before use, whatever done says.
  static constexpr std::array fields{
      field<&PartReply::offset>("offset", kRequired),
      field<&PartReply::done>("done", kRequired),
      field<&PartReply::node>("node", kDefaulted),
  };
};

template <>
struct Schema<TrashedFile> {
  static constexpr std::array fields{
      field<&TrashedFile::id>("id", kRequired),
      field<&TrashedFile::name>("name", kRequired),
      field<&TrashedFile::kind>("kind", kRequired),
      field<&TrashedFile::size>("size", kRequired),
      field<&TrashedFile::trashed_at>("trashedAt", kRequired),
  };
};

template <>
struct Schema<TrashBody> {
  static constexpr std::array fields{
      field<&TrashBody::items>("items", kRequired),
  };
};

template <>
struct Schema<LinkBody> {
  static constexpr std::array fields{
      field<&LinkBody::url>("url", kRequired),
      field<&LinkBody::expires_at>("expiresAt", kDefaulted),
      field<&LinkBody::mail_error>("mailError", kDefaulted),
  };
};

// The one key of the protocol in snake_case; a reply that spells it otherwise carries no note.
template <>
struct Schema<GroupReply> {
  static constexpr std::array fields{
      field<&GroupReply::space>("space", kRequired),
      field<&GroupReply::group>("group", kRequired),
      field<&GroupReply::password_note>("password_note", kDefaulted),
  };
};

// Records written only: their required flags are never consulted.
template <>
struct Schema<ListedFile> {
  static constexpr std::array fields{
      field<&ListedFile::id>("id", kRequired),
      field<&ListedFile::parent_id>("parentId", kRequired),
      field<&ListedFile::name>("name", kRequired),
      field<&ListedFile::kind>("kind", kRequired),
      field<&ListedFile::size>("size", kRequired),
      field<&ListedFile::updated_at>("updatedAt", kRequired),
      field<&ListedFile::local_path>("localPath", kRequired),
      field<&ListedFile::present>("present", kRequired),
      field<&ListedFile::shared>("shared", kRequired),
      field<&ListedFile::preview>("preview", kRequired),
  };
};

template <>
struct Schema<FileLink> {
  static constexpr std::array fields{
      field<&FileLink::url>("url", kRequired),
      field<&FileLink::expires_at>("expiresAt", kRequired),
      field<&FileLink::mail_error>("mailError", kRequired),
  };
};

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Object form: keys in any order, each known key at most once, unknown keys skipped.
template <class T>
bool read_object(json::Reader& r, T& out) {
  constexpr auto& fields = Schema<T>::fields;
  // One bit for each field. A table with more than 32 rows would shift past the mask, so it is
  // stopped at compile time.
  static_assert(fields.size() <= 32, "the given-keys mask is 32 bits wide");
  uint32_t given = 0;
  std::string_view key;
  size_t next = 0;  // keys mostly come in declared order: the field after the last one is tried first
  if (!r.begin_object()) return false;
  while (r.next_key(key)) {
    // Reading quotaBytes before usedBytes in SpaceInfo shows the fallback: the first key misses at
    // 0 and is found at 1, next becomes 2, and the second key is searched from 0 again. An unknown
    // key also sends the following search back to the start.
    size_t i = next < fields.size() && fields[next].key == key ? next : 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    next = i + 1;
    if (i == fields.size()) {
      // The value must be consumed even though it is unused, or the reader would not stand at the
      // next key.
      if (!r.skip_value()) return false;
      continue;
    }
    if (given & (1u << i)) return r.fail("repeated key " + quoted(key));
    given |= 1u << i;
    if (!fields[i].read(r, out)) return false;
  }
  // Checked before the required fields, so that a syntax error is not reported as a missing key.
  if (r.failed()) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(given & (1u << i))) {
      return r.fail("missing key " + quoted(fields[i].key));
    }
  }
  return true;
}

// Array form: the fields in declared order; an array that ends early leaves the rest to their
// defaults, unless one of them is required.
template <class T>
bool read_array(json::Reader& r, T& out) {
  constexpr auto& fields = Schema<T>::fields;
  if (!r.begin_array()) return false;
  size_t given = 0;
  while (r.next_element()) {
    // Stricter than the object form: an unknown key can be skipped, but an extra element is an
    // error. A field added at the end of the array form therefore has to be added to the table
    // too.
    if (given == fields.size()) {
      r.peek();
      return r.fail("more elements than the record's " + std::to_string(fields.size()) + " fields");
    }
    if (!fields[given++].read(r, out)) return false;
  }
  if (r.failed()) return false;
  // For TrashedFile, an array of three elements stops before size, which is required, and fails
  // with that key. For WorkGroup, one element is enough.
  for (size_t i = given; i < fields.size(); ++i) {
    if (fields[i].required) return r.fail("missing element for " + quoted(fields[i].key));
  }
  return true;
}

template <class T>
bool read_record(json::Reader& r, T& out) {
  switch (r.peek()) {
    case json::Kind::object: return read_object(r, out);
    case json::Kind::array: return read_array(r, out);
    // Adds no message of its own, because read_reply reports what the reader holds.
    case json::Kind::invalid: return false;
    default: return r.mismatch("an object or an array");
  }
}

// Writes the object form, with keys in table order, whichever form the record was read from.
template <class T>
void write_record(std::string& out, const T& value) {
  out += '{';
  bool first = true;
  for (const auto& f : Schema<T>::fields) {
    // first is true only for the first field, so commas fall between fields and not before them.
    if (!std::exchange(first, false)) out += ',';
    json::write_key(out, f.key);
    f.write(out, value);
  }
  out += '}';
}

}  // namespace

template <class T>
Result<T> read_reply(std::string_view body) {
  json::Reader reader(body);
  // Value-initialized because fields missing from the reply are not touched later; their defaults
  // come from here.
  T value{};
  // finish() runs only after the record was read, so an earlier error is the one returned. A
  // complete record is still refused if finish() fails.
  if (!read_record(reader, value) || !reader.finish()) return fail(reader.error());
  return value;
}

// The template's body is visible only in this source file, so each reply type used elsewhere needs
// an instantiation here; without one, its callers do not link.
template Result<TreeBody> read_reply<TreeBody>(std::string_view);
template Result<LoginBody> read_reply<LoginBody>(std::string_view);
template Result<PeekBody> read_reply<PeekBody>(std::string_view);
template Result<NodeWrap> read_reply<NodeWrap>(std::string_view);
template Result<PartReply> read_reply<PartReply>(std::string_view);
template Result<TrashBody> read_reply<TrashBody>(std::string_view);
template Result<LinkBody> read_reply<LinkBody>(std::string_view);
template Result<GroupReply> read_reply<GroupReply>(std::string_view);

// These overloads append to out without clearing it, so a caller can build a larger document
// around several records. They also keep the tables private to this source file.
void write_json(std::string& out, const ListedFile& value) { write_record(out, value); }
void write_json(std::string& out, const TrashedFile& value) { write_record(out, value); }
void write_json(std::string& out, const FileLink& value) { write_record(out, value); }
void write_json(std::string& out, const AccountDevice& value) { write_record(out, value); }
void write_json(std::string& out, const GroupMember& value) { write_record(out, value); }
void write_json(std::string& out, const GroupFolder& value) { write_record(out, value); }

}  // namespace cloud
