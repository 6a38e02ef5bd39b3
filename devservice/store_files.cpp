// The state folder: STATE/state.json holds the metadata, STATE/journal.jsonl the changes made
// since it was written (one JSON record a line, read in order on top of it), STATE/blobs one file
// per stored content, STATE/parts one file per unfinished resumable upload. Without a state
// folder blobs and parts live in memory and nothing here writes.
//
// A journal record is {"item": ITEM} (the item as it now is), {"gone": ID} (removed for good)
// or {"meta": META} (everything but the items, as in the state file). A line cut short by a
// crash while it was written is the last one and is passed over.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

#include "devservice/codec.h"
#include "devservice/store.h"

namespace devservice {

namespace fs = std::filesystem;

namespace {

constexpr char kStateFile[] = "state.json";

std::string errno_text(int err) { return std::strerror(err); }
constexpr char kJournal[] = "journal.jsonl";
// The journal is folded into the state file once it holds more records than this beyond the
// number of items, so a save costs the same however many items there are.
constexpr size_t kJournalSlack = 1000;

Json opt_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::optional<std::string> read_opt_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

Json node_json(const Item& item) {
  const Node& n = item.node;
  Json blob = nullptr;
  if (item.blob) blob = {{"file", item.blob->file}, {"size", item.blob->size},
                         {"sha256", item.blob->sha256}};
  return {{"id", n.id}, {"parentId", opt_text(n.parent_id)}, {"name", n.name},
          {"kind", n.kind}, {"size", n.size}, {"sha256", opt_text(n.sha256)},
          {"updatedAt", n.updated_at}, {"shared", n.shared}, {"writable", n.writable},
          {"preview", n.preview}, {"trashed", n.trashed}, {"trashedAt", n.trashed_at},
          {"seq", item.seq}, {"trashRoot", item.trash_root}, {"trashBatch", item.trash_batch},
          {"blob", blob}};
}

Item item_from(const Json& j) {
  Item item;
  Node& n = item.node;
  n.id = j.at("id");
  n.parent_id = read_opt_text(j.at("parentId"));
  n.name = j.at("name");
  n.kind = j.at("kind");
  n.size = j.at("size");
  n.sha256 = read_opt_text(j.at("sha256"));
  n.updated_at = j.at("updatedAt");
  n.shared = j.at("shared");
  n.writable = j.at("writable");
  n.preview = j.at("preview");
  n.trashed = j.at("trashed");
  n.trashed_at = j.at("trashedAt");
  item.seq = j.at("seq");
  item.trash_root = j.at("trashRoot");
  item.trash_batch = j.at("trashBatch");
  if (const Json& b = j.at("blob"); !b.is_null())
    item.blob = Blob{nullptr, b.at("file"), b.at("size"), b.at("sha256")};
  return item;
}

Json member_json(const Member& m) {
  return {{"id", m.id}, {"name", m.name}, {"email", m.email}, {"role", m.role},
          {"color", m.color}, {"spacePercent", m.space_percent}, {"accessMode", m.access_mode},
          {"accessAll", m.access_all}, {"folderIds", m.folder_ids}};
}

Member member_from(const Json& j) {
  return Member{j.at("id"), j.at("name"), j.at("email"), j.at("role"), j.at("color"),
                j.at("spacePercent"), j.at("accessMode"), j.at("accessAll"),
                j.at("folderIds").get<std::vector<std::string>>()};
}

Json group_json(const Group& g) {
  Json members = Json::array();
  for (auto& m : g.members) members.push_back(member_json(m));
  Json folders = nullptr;
  if (g.folders) {
    folders = Json::array();
    for (auto& f : *g.folders)
      folders.push_back({{"id", f.id}, {"parentId", opt_text(f.parent_id)}, {"name", f.name}});
  }
  return {{"maxUsers", g.max_users}, {"members", members}, {"folders", folders}};
}

Group group_from(const Json& j) {
  Group g;
  g.max_users = j.at("maxUsers");
  for (auto& m : j.at("members")) g.members.push_back(member_from(m));
  if (const Json& f = j.at("folders"); !f.is_null()) {
    g.folders.emplace();
    for (auto& e : f)
      g.folders->push_back({e.at("id"), read_opt_text(e.at("parentId")), e.at("name")});
  }
  return g;
}

Json part_json(const PartUpload& p) {
  return {{"uploadId", p.upload_id}, {"total", p.total}, {"mode", p.mode}, {"name", p.name},
          {"parentId", p.parent_id}, {"id", p.id}, {"held", p.held}};
}

PartUpload part_from(const Json& j) {
  return {j.at("uploadId"), j.at("total"), j.at("mode"), j.at("name"), j.at("parentId"),
          j.at("id"), j.at("held")};
}

// Everything of the state file but the items.
Json meta_json(const Store& s) {
  Json sessions = Json::array(), parts = Json::array();
  Json notices = Json::array(), devices = Json::array(), links = Json::array();
  for (auto& [hash, session] : s.sessions)
    sessions.push_back({{"hash", hash}, {"email", session.email}, {"device", session.device}});
  for (auto& [id, part] : s.parts) parts.push_back(part_json(part.meta));
  for (auto& n : s.notices)
    notices.push_back({{"folderId", n.folder_id}, {"name", n.name}, {"actor", n.actor}});
  for (auto& d : s.devices)
    devices.push_back({{"kind", d.kind}, {"label", d.label}, {"seenAt", d.seen_at},
                       {"session", d.session}});
  for (auto& l : s.links)
    links.push_back({{"id", l.id}, {"email", l.email}, {"url", l.url},
                     {"expiresAt", l.expires_at}});
  Json space = nullptr;
  if (s.space_override)
    space = {{"usedBytes", s.space_override->used_bytes},
             {"quotaBytes", s.space_override->quota_bytes}};
  return {{"revision", s.revision}, {"revisionCounter", s.revision_counter},
          {"nextId", s.next_id}, {"nextSeq", s.next_seq}, {"nextBatch", s.next_batch},
          {"nextBlob", s.next_blob}, {"sessions", sessions},
          {"parts", parts}, {"notices", notices}, {"devices", devices},
          {"group", group_json(s.group)}, {"space", space}, {"links", links}};
}

Json state_json(const Store& s) {
  Json items = Json::array();
  for (auto& [id, item] : s.items) items.push_back(node_json(item));
  Json state = meta_json(s);
  state["items"] = std::move(items);
  return state;
}

// Reads what meta_json() writes, in place of what the store held.
void read_meta(Store& s, const Json& j) {
  s.sessions.clear();
  s.parts.clear();
  s.notices.clear();
  s.devices.clear();
  s.links.clear();
  s.space_override.reset();
  s.revision = j.at("revision");
  s.revision_counter = j.at("revisionCounter");
  s.next_id = j.at("nextId");
  s.next_seq = j.at("nextSeq");
  s.next_batch = j.at("nextBatch");
  s.next_blob = j.at("nextBlob");
  for (auto& e : j.at("sessions"))
    s.sessions[e.at("hash")] = SessionState{"", e.at("email"), e.at("device")};
  for (auto& e : j.at("parts")) {
    PartUpload meta = part_from(e);
    s.parts[meta.upload_id] = PartState{meta, {}};
  }
  for (auto& e : j.at("notices")) s.notices.push_back({e.at("folderId"), e.at("name"),
                                                        e.at("actor")});
  for (auto& e : j.at("devices"))
    s.devices.push_back({e.at("kind"), e.at("label"), e.at("seenAt"), e.at("session")});
  s.group = group_from(j.at("group"));
  if (const Json& sp = j.at("space"); !sp.is_null())
    s.space_override = Space{sp.at("usedBytes"), sp.at("quotaBytes")};
  for (auto& e : j.at("links"))
    s.links.push_back({e.at("id"), e.at("email"), e.at("url"), e.at("expiresAt")});
}

void read_item(Store& s, const Json& j) {
  Item item = item_from(j);
  std::string id = item.node.id;
  s.items.insert_or_assign(std::move(id), std::move(item));
}

void read_state(Store& s, const Json& j) {
  read_meta(s, j);
  for (auto& e : j.at("items")) read_item(s, e);
}

// Applies one journal record; false when it is not one.
bool read_record(Store& s, const Json& j) {
  if (!j.is_object() || j.size() != 1) return false;
  if (j.contains("item")) {
    read_item(s, j.at("item"));
  } else if (j.contains("gone")) {
    s.items.erase(j.at("gone").get<std::string>());
  } else if (j.contains("meta")) {
    read_meta(s, j.at("meta"));
  } else {
    return false;
  }
  return true;
}

bool append_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// Writes `bytes` beside `path` and renames it into place, so a reader never sees half a file.
bool write_atomically(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += ".tmp";
  std::error_code ec;
  if (!write_whole(temp, bytes)) return false;
  fs::rename(temp, path, ec);
  return !ec;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hash;
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  return hash.hex();
}

// Upload ids come from clients: the file of a part is named by a hash of the id, never by it.
fs::path part_path(const fs::path& dir, const PartState& state) {
  std::string name = "p";
  name += sha256_hex(state.meta.upload_id).substr(0, 32);
  return dir / "parts" / name;
}

// The file name of a new content file: "b" and a number.
std::string blob_name(uint64_t number) {
  std::string name = "b";
  name += std::to_string(number);
  return name;
}

}  // namespace

Result<void> Store::lock_state_folder() {
  const fs::path path = *dir / "lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("The state folder's lock could not be opened: " + errno_text(errno));
  state_lock_ = std::shared_ptr<const int>(new int(fd), [](const int* held) {
    ::close(*held);  // closing the only descriptor lets the lock go
    delete held;
  });
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  const int err = errno;
  state_lock_.reset();
  if (err == EWOULDBLOCK)
    return fail("Another stand-in is using the state folder " + dir->string() + "; stop it first");
  return fail("The state folder could not be locked: " + errno_text(err));
}

Result<void> Store::load() {
  if (!dir) return {};
  std::error_code ec;
  fs::create_directories(*dir / "blobs", ec);
  fs::create_directories(*dir / "parts", ec);
  if (ec) return fail("The state folder could not be made: " + ec.message());
  if (auto locked = lock_state_folder(); !locked) return locked;
  if (fs::exists(*dir / kStateFile)) {
    auto text = read_whole(*dir / kStateFile);
    if (!text) return fail("The state file could not be read");
    try {
      read_state(*this, Json::parse(*text));
    } catch (const std::exception& e) {
      return fail(std::string("The state file could not be read: ") + e.what());
    }
  }
  if (auto replayed = replay_journal(); !replayed) return replayed;
  for (auto& [id, item] : items) link(item);
  return {};
}

Result<void> Store::replay_journal() {
  if (!fs::exists(*dir / kJournal)) return {};
  auto text = read_whole(*dir / kJournal);
  if (!text) return fail("The state journal could not be read");
  std::string_view rest = *text;
  // Only whole lines: a last line without its end was cut short while it was written.
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    try {
      if (!read_record(*this, Json::parse(rest.substr(0, end))))
        return fail("The state journal holds an unknown record");
    } catch (const std::exception& e) {
      return fail(std::string("The state journal could not be read: ") + e.what());
    }
    ++journal_records_;
  }
  return {};
}

void Store::save() {
  if (!dir) return touched_.clear();
  std::string lines;
  for (const std::string& id : touched_) {
    auto found = items.find(id);
    lines += write_json(found == items.end() ? Json{{"gone", id}}
                                             : Json{{"item", node_json(found->second)}});
    lines += '\n';
  }
  lines += write_json(Json{{"meta", meta_json(*this)}});
  lines += '\n';
  journal_records_ += touched_.size() + 1;
  touched_.clear();
  if (!append_whole(*dir / kJournal, lines))
    std::cerr << "devservice: the state journal could not be written\n";
  if (journal_records_ >= items.size() + kJournalSlack) write_snapshot();
}

// The state file with everything, then an empty journal. The journal already ends in the state
// written, so a crash between the two leaves records that, read in order on top of the new
// file, end in that same state.
void Store::write_snapshot() {
  if (!write_atomically(*dir / kStateFile, write_json(state_json(*this)))) {
    std::cerr << "devservice: the state file could not be written\n";
    return;
  }
  if (!write_atomically(*dir / kJournal, ""))
    std::cerr << "devservice: the state journal could not be emptied\n";
  journal_records_ = 0;
}

Blob Store::make_blob(std::string bytes) {
  Blob blob;
  blob.size = bytes.size();
  blob.sha256 = sha256_hex(bytes);
  if (!dir) {
    blob.bytes = std::make_shared<const std::string>(std::move(bytes));
    return blob;
  }
  blob.file = blob_name(next_blob++);
  if (!write_atomically(blob_path(blob), bytes))
    std::cerr << "devservice: a content file could not be written\n";
  return blob;
}

fs::path Store::blob_path(const Blob& blob) const { return *dir / "blobs" / blob.file; }

std::optional<std::string> Store::read_blob(const Blob& blob) const {
  if (blob.bytes) return *blob.bytes;
  if (!dir || blob.file.empty()) return std::nullopt;
  return read_whole(blob_path(blob));
}

void Store::drop_blob(const Blob& blob) const {
  std::error_code ec;
  if (dir && !blob.file.empty()) fs::remove(blob_path(blob), ec);
}

void Store::part_resize(PartState& state, uint64_t size) {
  if (size == state.meta.held) return;
  if (dir) {
    std::error_code ec;
    fs::resize_file(part_path(*dir, state), size, ec);
  } else {
    state.bytes.resize(size);
  }
  state.meta.held = size;
}

void Store::part_append(PartState& state, std::string_view bytes) {
  if (dir) {
    std::ofstream out(part_path(*dir, state), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) std::cerr << "devservice: a part could not be written\n";
  } else {
    state.bytes.append(bytes);
  }
  state.meta.held += bytes.size();
}

Blob Store::part_blob(PartState& state) {
  if (!dir) return make_blob(std::move(state.bytes));
  Blob blob;
  blob.file = blob_name(next_blob++);
  fs::path from = part_path(*dir, state);
  std::error_code ec;
  if (!fs::exists(from)) write_whole(from, "");
  fs::rename(from, blob_path(blob), ec);
  blob.size = state.meta.held;
  blob.sha256 = file_sha256(blob_path(blob));
  return blob;
}

void Store::part_drop(const PartState& state) {
  std::error_code ec;
  if (dir) fs::remove(part_path(*dir, state), ec);
}

void Store::put_part_bytes(PartState& state, std::string bytes) {
  part_drop(state);
  state.meta.held = 0;
  state.bytes.clear();
  if (dir) write_whole(part_path(*dir, state), "");
  part_append(state, bytes);
}

}  // namespace devservice
