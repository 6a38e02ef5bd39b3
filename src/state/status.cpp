#include "state/status.h"

#include <algorithm>
#include <optional>

#include "base/json_write.h"
#include "base/text.h"
#include "state/folders.h"
#include "state/store.h"
#include "state/token.h"

namespace cloud {

namespace {

constexpr size_t kMaxErrors = 30;
constexpr size_t kMaxDone = 40;

// What the refresh learns from disk, gathered before the status lock is taken.
struct DiskState {
  std::string folder;
  bool has_token = false;
  std::optional<Profile> profile;
};

DiskState read_disk_state() {
  DiskState disk;
  if (auto dir = folder::sync_dir()) disk.folder = text::lossy_utf8(dir->string());
  disk.has_token = read_token().has_value();
  disk.profile = load_profile();
  return disk;
}

// A token moves only a signed-out record to "ready"; its absence signs the record out, except
// during a pass, which settles the state itself when it ends.
void apply_disk_state(DesktopStatus& s, const DiskState& disk) {
  s.folder = disk.folder;
  if (disk.profile) {
    s.email = disk.profile->email;
    s.name = disk.profile->name;
    s.plan = disk.profile->plan;
  }
  if (disk.has_token) {
    s.signed_in = true;
    if (s.phase == "signedout") {
      s.phase = "ready";
      s.message = "Signed in";
    }
  } else if (s.phase != "syncing") {
    s.signed_in = false;
    s.phase = "signedout";
    s.message = "Not connected";
  }
}

// Members after the first of the record's object: a comma, the key, the value.
void text_field(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  json::write_key(out, key);
  json::write_string(out, value);
}

void number_field(std::string& out, std::string_view key, uint64_t value) {
  out += ',';
  json::write_key(out, key);
  json::write_uint(out, value);
}

void list_field(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  out += ',';
  json::write_key(out, key);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, list[i]);
  }
  out += ']';
}

// Devices, members and folders, each record in its own key order.
template <class T>
void list_field(std::string& out, std::string_view key, const std::vector<T>& list) {
  out += ',';
  json::write_key(out, key);
  write_json(out, list);
}

}  // namespace

DesktopStatus snapshot() { return status_lock::STATUS.copy(); }

std::string activity_phase() {
  auto phase = status_lock::STATUS.read([](const DesktopStatus& s) { return s.phase; });
  return phase ? std::move(*phase) : DesktopStatus{}.phase;
}

void set_active(std::string_view name, uint32_t count) {
  patch_status([&](DesktopStatus& s) {
    s.active = name;
    s.pending = count;
    s.phase = "syncing";
    s.message = "Synchronizing files";
  });
}

void set_deleting(std::string_view name) {
  patch_status([&](DesktopStatus& s) {
    s.phase = "deleting";
    s.message = "Deleting files";
    s.active = name;
  });
}

void set_progress(uint32_t done, uint32_t total) {
  if (total == 0) return;
  // 64-bit so that done * 100 cannot wrap; 100 is left for the end of a pass.
  const auto percent = static_cast<uint8_t>(std::min<uint64_t>(uint64_t{done} * 100 / total, 99));
  patch_status([&](DesktopStatus& s) { s.progress = percent; });
}

void note_error(std::string_view name, std::string_view message) {
  std::string line;
  line.reserve(name.size() + 2 + message.size());
  line.append(name).append(": ").append(message);
  patch_status([&](DesktopStatus& s) {
    s.errors.push_back(std::move(line));
    // The first errors of a pass are the ones kept; later ones fall off the end.
    if (s.errors.size() > kMaxErrors) s.errors.resize(kMaxErrors);
  });
}

void note_done(std::string_view name) {
  work_count::WORK.fetch_add(1);
  patch_status([&](DesktopStatus& s) {
    s.done.insert(s.done.begin(), std::string(name));
    if (s.done.size() > kMaxDone) s.done.resize(kMaxDone);
  });
}

void remember_folder() {
  const DiskState disk = read_disk_state();
  patch_status([&](DesktopStatus& s) { apply_disk_state(s, disk); });
}

void apply_space(DesktopStatus& status, uint64_t used, uint64_t quota, const WorkGroup& group) {
  status.used_bytes = used;
  status.quota_bytes = quota;
  status.max_users = group.max_users;
  status.members = group.members;
  status.folders = group.folders;
  status.password_note.clear();
}

void write_json(std::string& out, const DesktopStatus& s) {
  out += '{';
  json::write_key(out, "signedIn");
  json::write_bool(out, s.signed_in);
  text_field(out, "email", s.email);
  text_field(out, "name", s.name);
  text_field(out, "plan", s.plan);
  text_field(out, "phase", s.phase);
  text_field(out, "message", s.message);
  number_field(out, "pending", s.pending);
  text_field(out, "active", s.active);
  list_field(out, "errors", s.errors);
  list_field(out, "done", s.done);
  text_field(out, "folder", s.folder);
  list_field(out, "devices", s.devices);
  number_field(out, "usedBytes", s.used_bytes);
  number_field(out, "quotaBytes", s.quota_bytes);
  number_field(out, "maxUsers", s.max_users);
  list_field(out, "members", s.members);
  list_field(out, "folders", s.folders);
  text_field(out, "passwordNote", s.password_note);
  text_field(out, "notice", s.notice);
  text_field(out, "shareNotice", s.share_notice);
  number_field(out, "progress", s.progress);
  out += '}';
}

}  // namespace cloud
