#include "sync/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/download.h"
#include "service/names.h"
#include "service/remote_items.h"
#include "service/transport.h"
#include "service/upload.h"
#include "state/store.h"
#include "sync/paths.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;

constexpr char kCopyNote[] = "meridale";
constexpr char kUploadNote[] = "this computer";
constexpr int kLastCopyNumber = 99;

constexpr char kLinkInTheWay[] = "A symbolic link is in the way";
constexpr char kNotAFile[] = "Not a regular file";
constexpr char kNoCopyName[] = "Every name for the conflict copy is taken";

// ---- the local side, never through a symbolic link ----

// What lies at a relative path inside the sync folder.
struct LocalEntry {
  enum class Kind { missing, file, other } kind = Kind::missing;
  platform::FileIdentity identity;  // of a file
};

// The components of a relative path the way join_rel uses them.
std::vector<std::string_view> pieces(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view piece = rel.substr(0, slash);
    if (!piece.empty() && piece != "." && piece != "..") out.push_back(piece);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return out;
}

// An entry that is not a regular file: a link is refused, anything else is named.
Result<LocalEntry> not_a_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(platform::errno_text(errno));
  if (S_ISLNK(info.st_mode)) return fail(kLinkInTheWay);
  if (S_ISDIR(info.st_mode)) return fail(kFolderInTheWay);
  return LocalEntry{LocalEntry::Kind::other, {}};
}

// Looks at `rel` one component at a time without following a link. "Missing" is only what lstat
// reports as not existing (a file where a folder should be counts, as for ENOTDIR); a link on
// the way, or any other error, is the file's error, so nothing is trashed or overwritten on a
// guess.
Result<LocalEntry> look_up(const fs::path& sync_dir, std::string_view rel) {
  const std::vector<std::string_view> parts = pieces(rel);
  fs::path path = sync_dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path /= parts[i];
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (platform::is_missing(errno)) return LocalEntry{};
      return fail(platform::errno_text(errno));
    }
    if (S_ISLNK(info.st_mode)) return fail(kLinkInTheWay);
    if (!S_ISDIR(info.st_mode)) return LocalEntry{};
  }
  if (parts.empty()) return LocalEntry{};
  path /= parts.back();
  const auto identity = platform::identity_of(path);
  if (!identity) {
    if (platform::is_missing(identity.error())) return LocalEntry{};
    return fail(platform::errno_text(identity.error()));
  }
  if (!identity->regular) return not_a_file(path);
  return LocalEntry{LocalEntry::Kind::file, *identity};
}

// Creates the folders above `rel` (0777 before the file-creation mask). A link standing for one
// of them is refused rather than created through.
Result<void> make_parent_folders(const fs::path& sync_dir, std::string_view rel) {
  // The sync folder itself is never made here: a folder that vanished must not come back
  // empty, where every missing file would look deleted.
  std::vector<std::string_view> parts = pieces(rel);
  if (!parts.empty()) parts.pop_back();
  fs::path path = sync_dir;
  for (const std::string_view part : parts) {
    path /= part;
    if (::mkdir(path.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) return fail(platform::errno_text(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(platform::errno_text(errno));
    if (S_ISLNK(info.st_mode)) return fail(kLinkInTheWay);
    if (!S_ISDIR(info.st_mode)) return fail(platform::errno_text(ENOTDIR));
  }
  return {};
}

// The content hash of the regular file at `path`. The last component is opened without
// following a link (look_up vouched for the folders above), and without blocking on a pipe
// planted there in the meantime.
Result<std::string> hash_local(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(platform::errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(platform::errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(kNotAFile);
  Sha256 hash;
  auto read = hash_file_prefix(fd.get(), UINT64_MAX, hash);
  if (!read) return fail(read.error());
  return hash.hex_digest();
}

// The hash of the file at `rel`, or nothing when no regular file lies there (or it cannot be
// read: the caller only uses a match).
std::optional<std::string> hash_if_file(const fs::path& sync_dir, std::string_view rel) {
  auto entry = look_up(sync_dir, rel);
  if (!entry || entry->kind != LocalEntry::Kind::file) return std::nullopt;
  auto hash = hash_local(join_rel(sync_dir, rel));
  if (!hash) return std::nullopt;
  return *hash;
}

// One remote file in hand.
struct FileCase {
  PassState& pass;
  const RemoteNode& node;
  const std::string& rel;
  uint32_t remaining;
  fs::path local;
  std::string remote_sha;        // R: empty when the tree gives none
  std::optional<Record> record;  // the record of the file at `rel`, when there is one
  // A local change was seen and never reached the account (settle_sent_upload): the local file
  // has changed since the record's agreement even when it holds the agreed version again.
  bool unsent_change = false;
};

// After a download the bytes were hashed as they went in; the target's identity right now
// stands for the one before hashing (a write in the instant between the rename and this look
// is the one the cache cannot see).
void remember_download(const FileCase& file, const std::string& sha) {
  const auto now = platform::identity_of(file.local);
  if (now) remember_sync(file.node.id, file.local, *now, sha);
}

// ---- following a remote move ----

// Moves the old local file to the new path when it still holds what was agreed and the new
// path is free. True when it moved.
Result<bool> follow_remote_move(const FileCase& file, const Record& record) {
  const fs::path& sync_dir = file.pass.sync_dir;
  auto old_entry = look_up(sync_dir, record.rel_path);
  if (!old_entry) return fail(old_entry.error());
  if (old_entry->kind != LocalEntry::Kind::file) return false;
  const fs::path old_path = join_rel(sync_dir, record.rel_path);
  auto hash = hash_local(old_path);
  if (!hash) return fail(hash.error());
  if (*hash != record.local_sha) return false;
  auto target = look_up(sync_dir, file.rel);
  if (!target) return fail(target.error());
  if (target->kind != LocalEntry::Kind::missing) return false;
  // Never onto a file that appeared since the look.
  auto moved = rename_no_replace(old_path, file.local);
  if (!moved) return fail(moved.error());
  return true;
}

// The record that speaks for the local file at `rel`. A record of another path speaks for it
// only once follow_remote_move brought the old file here; the record then follows at once, so a
// file made later at the old path is not taken for this one. Otherwise it says nothing about
// whatever now lies at `rel`, and the file counts as having no record: both versions are kept
// rather than one replacing the other.
Result<std::optional<Record>> record_for(FileCase& file) {
  const Record* found = file.pass.saved.record(file.node.id);
  if (!found) return std::nullopt;
  Record record = *found;
  if (record.rel_path == file.rel) return record;
  auto moved = follow_remote_move(file, record);
  if (!moved) return fail(moved.error());
  if (!*moved) return std::nullopt;
  // The walk's list follows too, so the old path is not taken for a new local file.
  std::ranges::replace(file.pass.local_files, record.rel_path, file.rel);
  record.rel_path = file.rel;
  auto saved = file.pass.saved.put_record(file.node.id, record);
  if (!saved) return fail(saved.error());
  return record;
}

// ---- the fast path ----

// Only an agreement vouches for the cache: a frozen record or no record means the file must be
// looked at again.
bool unchanged_since_agreement(const FileCase& file, const platform::FileIdentity& now) {
  if (file.remote_sha.empty() || !file.record || file.record->is_frozen()) return false;
  if (now.mtime_ns <= 0) return false;
  const auto entry = cached_sync(file.node.id);
  return entry && entry->vouches_for(now) && entry->sha256 == file.remote_sha;
}

// ---- no local file ----

// A missing local file is a deletion made here only when the record vouches for the version the
// account still holds: a remote change since then (or a file the move settlement held back)
// brings the file back instead.
bool deleted_here(const FileCase& file) {
  return file.record && file.node.writable && folder_intact(file.pass) && !file.pass.settled_ids.contains(file.node.id) &&
         !file.remote_sha.empty() && file.remote_sha == file.record->remote_sha;
}

// Trashes the remote file. False when the service refused it as read only.
Result<bool> trash_deleted(FileCase& file) {
  PassState& pass = file.pass;
  pass.report.deleting(file.node.name);
  auto trashed = trash_item(pass, file.node.id);
  if (!trashed) {
    if (trashed.error().kind == FailureKind::read_only) return false;
    return fail(trashed.error().text);
  }
  auto forgotten = pass.saved.forget(file.node.id);
  if (!forgotten) return fail(forgotten.error());
  pass.report.done(file.node.name);
  return true;
}

// Brings the remote file down where nothing lies; a file that appears meanwhile is kept.
Result<void> download_missing(FileCase& file) {
  PassState& pass = file.pass;
  pass.report.active(file.node.name, file.remaining);
  auto got = download_to(pass.client, pass.token, file.node.id, file.local, kAbsentTarget);
  if (!got) return fail(got.error());
  remember_download(file, *got);
  auto saved = pass.saved.put_record(file.node.id, Record::agreed(file.rel, *got));
  if (!saved) return saved;
  pass.report.done(file.node.name);
  return {};
}

Result<void> local_missing(FileCase& file) {
  if (deleted_here(file)) {
    auto trashed = trash_deleted(file);
    if (!trashed) return fail(trashed.error());
    if (*trashed) return {};
  }
  return download_missing(file);
}

// ---- both sides present ----

// Only the local side changed: it goes up.
Result<void> upload_change(FileCase& file, const std::string& local_sha,
                           const platform::FileIdentity& before) {
  PassState& pass = file.pass;
  pass.report.active(file.node.name, file.remaining);
  // The record notes the version being sent before it goes. Should the reply be lost, the next
  // pass knows an account holding that version for this upload, not for a change made
  // elsewhere that would come down over the local file.
  // Whether it got there is settled by the next pass from the remote hash (settle_sent_upload).
  if (file.record) {
    if (auto saved = pass.saved.note(file.node.id, file.record->sending(local_sha)); !saved)
      return saved;
  }
  // The upload's own progress rows go through a connection of their own.
  if (auto settled = pass.saved.settle(); !settled) return settled;
  auto sent = replace_remote(pass.client, pass.token, file.node.id, file.local);
  if (!sent) return fail(sent.error());
  const std::string hash = sent->sha256.value_or(local_sha);
  auto saved = pass.saved.put_record(sent->id, Record::agreed(file.rel, hash));
  if (!saved) return saved;
  // A stored hash other than the one read here means the bytes sent were not the bytes hashed.
  if (hash == local_sha) remember_sync(sent->id, file.local, before, hash);
  pass.report.done(sent->name);
  return {};
}

// Only the remote side changed: it comes down. The local file is replaced only while it is
// still the version that was hashed.
Result<void> download_change(FileCase& file, const platform::FileIdentity& before) {
  PassState& pass = file.pass;
  pass.report.active(file.node.name, file.remaining);
  auto got = download_to(pass.client, pass.token, file.node.id, file.local, before);
  if (!got) return fail(got.error());
  auto saved = pass.saved.put_record(file.node.id, Record::agreed(file.rel, *got));
  if (!saved) return saved;
  remember_download(file, *got);
  pass.report.done(file.node.name);
  return {};
}

// The tree gives no remote hash, so a scratch download tells whether the contents differ.
Result<void> compare_download(FileCase& file, const std::string& local_sha) {
  PassState& pass = file.pass;
  const fs::path scratch = part_path(file.local);
  auto got = download_to(pass.client, pass.token, file.node.id, scratch);
  if (!got) return fail(got.error());
  std::error_code ignored;
  fs::remove(scratch, ignored);
  if (*got != local_sha) return keep_both(pass, file.node, file.rel, local_sha, *got);
  return pass.saved.put_record(file.node.id, Record::agreed(file.rel, *got));
}

// Both sides changed since the record's agreement. The record first notes the local change:
// should keeping both end part way, the local file still counts as changed at the next pass,
// even when the user has written it back to the agreed version by then.
Result<void> keep_both_changed(FileCase& file, const std::string& local_sha) {
  if (auto saved = file.pass.saved.note(file.node.id, file.record->changed(local_sha)); !saved)
    return saved;
  return keep_both(file.pass, file.node, file.rel, local_sha, file.remote_sha);
}

Result<void> decide(FileCase& file, const std::string& local_sha,
                    const platform::FileIdentity& before) {
  const std::string& remote_sha = file.remote_sha;
  const std::optional<Record>& record = file.record;
  SavedState& saved = file.pass.saved;
  if (!remote_sha.empty() && local_sha == remote_sha) {
    remember_sync(file.node.id, file.local, before, local_sha);
    return saved.put_record(file.node.id, Record::agreed(file.rel, local_sha));
  }
  if (record && record->is_frozen()) {
    if (record->remote_sha == remote_sha && record->local_sha == local_sha) return {};
    return saved.put_record(file.node.id, Record::frozen(file.rel, remote_sha, local_sha));
  }
  if (remote_sha.empty()) return compare_download(file, local_sha);
  if (!record) return keep_both(file.pass, file.node, file.rel, local_sha, remote_sha);
  const bool remote_same = record->remote_sha == remote_sha;
  const bool local_same = record->local_sha == local_sha;
  if (remote_same && local_same) {
    remember_sync(file.node.id, file.local, before, local_sha);
    return {};
  }
  if (remote_same) return upload_change(file, local_sha, before);
  // A local file written back to the agreed version after a change that never went up is the
  // user's version too: with the remote side changed, both are kept.
  if (local_same && !file.unsent_change) return download_change(file, before);
  return keep_both_changed(file, local_sha);
}

// ---- keeping both versions ----

// `copy_rel` with " n" after the stem of its last component (the platform's split at the last
// ".", none when that is the first character): "a/x (meridale).txt" -> "a/x (meridale) 2.txt".
std::string numbered(const std::string& copy_rel, int n) {
  const size_t slash = copy_rel.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const fs::path name(copy_rel.substr(start));
  return copy_rel.substr(0, start) + name.stem().string() + " " + std::to_string(n) +
         name.extension().string();
}

// The first copy name at which nothing at all exists. When every name is taken the file gets an
// error: a taken name is never reused, so no earlier copy is overwritten.
Result<std::string> free_copy_name(const fs::path& sync_dir, const std::string& rel) {
  const std::string copy = rel_note(rel, kCopyNote);
  for (int n = 1; n <= kLastCopyNumber; ++n) {
    const std::string candidate = n == 1 ? copy : numbered(copy, n);
    const auto taken = platform::identity_of(join_rel(sync_dir, candidate));
    if (!taken && platform::is_missing(taken.error())) return candidate;
    if (!taken) return fail(platform::errno_text(taken.error()));
  }
  return fail(kNoCopyName);
}

// True when the kept copy of this remote version still lies at its recorded path.
bool already_kept(const PassState& pass, const std::string& remote_sha) {
  const Record* found = pass.saved.record(hold_key(remote_sha));
  if (!found) return false;
  return hash_if_file(pass.sync_dir, found->rel_path) == remote_sha;
}

// The remote version as a local copy beside the file. A version kept already is not fetched
// into a second copy; a new copy lands only on a free name (the download is put there without
// replacing anything that appeared meanwhile).
Result<void> keep_remote_copy(PassState& pass, const RemoteNode& node, const std::string& rel,
                              const std::string& remote_sha) {
  if (already_kept(pass, remote_sha)) return {};
  auto copy_rel = free_copy_name(pass.sync_dir, rel);
  if (!copy_rel) return fail(copy_rel.error());
  const fs::path target = join_rel(pass.sync_dir, *copy_rel);
  auto got = download_to(pass.client, pass.token, node.id, target, kAbsentTarget);
  if (!got) return fail(got.error());
  // Keyed by what the copy holds, which is R unless the remote file changed since the tree.
  return pass.saved.put_record(hold_key(*got), Record::agreed(*copy_rel, *got));
}

// The local version goes up beside the remote file under a noted name, and nothing is recorded
// for it. A record at the upload's own path would read to the next pass as a local deletion
// and trash it; one at the conflicted file's path would move the conflicted file onto it. With
// none, the next pass meets the upload as a remote file without a record or a local copy and
// brings it down beside the file (download_missing): the local version then lies twice on this
// computer, never nowhere, and the upload stays in the account.
Result<void> upload_local_version(PassState& pass, const RemoteNode& node,
                                  const std::string& rel) {
  const std::string name = name_of(rel);
  // The upload's own progress rows go through a connection of their own.
  if (auto settled = pass.saved.settle(); !settled) return settled;
  auto sent = upload_new(pass.client, pass.token, node.parent_id, join_rel(pass.sync_dir, rel),
                         note_name(name, kUploadNote), true);
  if (!sent) return fail(sent.error());
  if (const auto component = clean_name(sent->name)) {
    const auto folder = parent_path(rel);
    const std::string at = folder ? *folder + "/" + *component : *component;
    if (!pass.paths.has_path(at)) pass.paths.insert(sent->id, at);
  }
  return {};
}

// A local change noted and not settled by an earlier pass. A replacement whose reply never came
// is the last agreement when the account holds what was sent. Otherwise the record stands as it
// was before, and the local side counts as changed since then whatever it holds now.
void settle_sent_upload(FileCase& file) {
  if (!file.record || !file.record->local_change_unsent()) return;
  if (file.record->sending_sha() == std::string_view(file.remote_sha)) {
    file.record = Record::agreed(file.rel, file.remote_sha);
    return;
  }
  file.record->base_sha = file.record->remote_sha;
  file.unsent_change = true;
}

}  // namespace

Result<void> reconcile_remote(PassState& pass, const RemoteNode& node, const std::string& rel,
                              uint32_t remaining) {
  if (!folder_intact(pass)) return fail(kFolderGone);
  auto made = make_parent_folders(pass.sync_dir, rel);
  if (!made) return made;
  FileCase file{pass, node, rel, remaining, join_rel(pass.sync_dir, rel),
                node.sha256.value_or(""), std::nullopt};
  auto record = record_for(file);
  if (!record) return fail(record.error());
  file.record = std::move(*record);
  settle_sent_upload(file);

  auto entry = look_up(pass.sync_dir, rel);
  if (!entry) return fail(entry.error());
  if (entry->kind == LocalEntry::Kind::missing) return local_missing(file);
  if (entry->kind != LocalEntry::Kind::file) return fail(kNotAFile);
  if (unchanged_since_agreement(file, entry->identity)) return {};
  auto local_sha = hash_local(file.local);
  if (!local_sha) return fail(local_sha.error());
  return decide(file, *local_sha, entry->identity);
}

Result<void> keep_both(PassState& pass, const RemoteNode& node, const std::string& rel,
                       const std::string& local_sha, const std::string& remote_sha) {
  auto copied = keep_remote_copy(pass, node, rel, remote_sha);
  if (!copied) return copied;
  auto uploaded = upload_local_version(pass, node, rel);
  if (!uploaded) return uploaded;
  return pass.saved.put_record(node.id, Record::frozen(rel, remote_sha, local_sha));
}

Result<void> keep_remote_version(PassState& pass, const RemoteNode& node, const std::string& rel,
                                 const std::string& remote_sha) {
  if (!remote_sha.empty()) return keep_remote_copy(pass, node, rel, remote_sha);
  // Without a hash in the tree the version is known only once fetched: it goes to a scratch file
  // first, so that a version kept already (by a pass whose next step failed) gets no second copy.
  auto copy_rel = free_copy_name(pass.sync_dir, rel);
  if (!copy_rel) return fail(copy_rel.error());
  const fs::path target = join_rel(pass.sync_dir, *copy_rel);
  const fs::path scratch = part_path(target);
  auto got = download_to(pass.client, pass.token, node.id, scratch);
  if (!got) return fail(got.error());
  std::error_code ignored;
  if (already_kept(pass, *got)) {
    fs::remove(scratch, ignored);
    return {};
  }
  if (auto moved = rename_no_replace(scratch, target); !moved) {
    fs::remove(scratch, ignored);
    return moved;
  }
  return pass.saved.put_record(hold_key(*got), Record::agreed(*copy_rel, *got));
}

Checked<void> trash_item(PassState& pass, const std::string& id) {
  auto sent = trash_remote(pass.client, pass.token, id);
  if (sent) return {};
  return failure(is_read_only(sent.error()) ? FailureKind::read_only : FailureKind::other,
                 sent.error());
}

bool is_read_only(std::string_view text) {
  // Unicode lower-casing yields the ASCII letters of "read only" only from their ASCII capitals,
  // so ASCII lower-casing finds exactly the same texts.
  return text::ascii_lower(text).find("read only") != std::string::npos;
}

}  // namespace cloud
