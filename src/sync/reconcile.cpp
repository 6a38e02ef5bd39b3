#include "sync/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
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

constexpr char kNotAFile[] = "Not a regular file";
constexpr char kNoCopyName[] = "Every name for the conflict copy is taken";

// ---- the local side ----

// What lies at `rel` for a remote file: nothing, a file or something else. A link at or above
// it and a folder in its place are the file's error, so nothing is trashed or overwritten on a
// guess.
Result<LocalItem> look_up(PassState& pass, std::string_view rel) {
  auto item = pass.local.look(rel);
  if (!item) return item;
  if (item->kind == LocalKind::link) return fail(kBehindLink);
  if (item->kind == LocalKind::folder) return fail(kFolderInTheWay);
  return item;
}

// The file at `rel`, opened through the sync folder, as an upload sends it.
UploadFile upload_file(const SyncFolder::OpenFile& opened, std::string_view rel) {
  return UploadFile{opened.fd.get(), opened.identity.size, opened.identity.mtime_ns,
                    std::string(name_of(rel))};
}

// Brings the remote file into the partial file beside `rel`; answers what it holds.
Result<std::string> fetch(PassState& pass, const std::string& id, std::string_view rel) {
  return pass.local.fetch_partial(rel, [&](const PartialFile& part) {
    return download_partial(pass.client, pass.token, id, part);
  });
}

// A download put in place: what it holds, and the identity of the file looked at right after.
struct Placed {
  std::string sha;
  platform::FileIdentity identity;
};

// Downloads the remote file to `rel`, guarded by `expect` (see SyncFolder::place_partial).
Result<Placed> download_at(PassState& pass, const std::string& id, std::string_view rel,
                           const std::optional<platform::FileIdentity>& expect) {
  auto got = fetch(pass, id, rel);
  if (!got) return fail(got.error());
  auto placed = pass.local.place_partial(rel, expect);
  if (!placed) return fail(placed.error());
  return Placed{std::move(*got), *placed};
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
  // The record notes a change on both sides whose versions were not both kept yet: the remote
  // side counts as changed too, even when it holds the agreed version again (it held another
  // since, which may lie here as a copy by now).
  bool both_changed = false;
  // The record of the item's file at its old place, when that file could not follow the item's
  // move here (record_for): the file stays there, no longer the item's.
  std::optional<Record> left_behind{};
};

// ---- following a remote move ----

// True when the item only leaves its noted name ("b (id)") for its plain one, or its plain name
// for its noted one while another item's file still lies there: no move in the account.
bool only_noted_or_plain(const FileCase& file, const Record& record) {
  return noted_form(file.rel, file.node.id, record.rel_path) ||
         noted_form(record.rel_path, file.node.id, file.rel);
}

// Moves the old local file to the new path when it still holds what was agreed and the new
// path is free. True when it moved. A file that only leaves the noted name it waited under for
// its plain one, or its plain name for the noted one, moves whatever it holds: that is no move in
// the account, so an edit made here meanwhile is this item's change, compared at the new path as
// usual.
Result<bool> follow_remote_move(const FileCase& file, const Record& record) {
  SyncFolder& local = file.pass.local;
  // Behind a link (the user put one where the item's folder lay) the pass touched nothing: no
  // file of the item's lies there to follow it, and it comes down at its new place.
  if (const auto old_link = local.look(record.rel_path);
      old_link && old_link->kind == LocalKind::link)
    return false;
  auto old_entry = look_up(file.pass, record.rel_path);
  if (!old_entry) return fail(old_entry.error());
  if (old_entry->kind != LocalKind::file) return false;
  if (!only_noted_or_plain(file, record)) {
    auto hash = local.hash(record.rel_path);
    if (!hash) return fail(hash.error());
    if (*hash != record.local_sha) return false;
  }
  auto target = look_up(file.pass, file.rel);
  if (!target) return fail(target.error());
  if (target->kind != LocalKind::missing) return false;
  // Never onto a file that appeared since the look.
  auto moved = local.move_file(record.rel_path, file.rel);
  if (!moved) return fail(moved.error());
  return true;
}

// The record that speaks for the local file at `rel`. A record of another path speaks for it
// only once follow_remote_move brought the old file here; the record then follows at once, so a
// file made later at the old path is not taken for this one. Otherwise it says nothing about
// whatever now lies at `rel`, and the file counts as having no record: both versions are kept
// rather than one replacing the other.
Result<std::optional<Record>> record_for(FileCase& file) {
  const std::optional<Record> found = file.pass.saved.record(file.node.id);
  if (!found) return std::nullopt;
  Record record = *found;
  if (record.rel_path == file.rel) return record;
  auto moved = follow_remote_move(file, record);
  if (!moved) return fail(moved.error());
  if (!*moved) {
    file.left_behind = std::move(record);
    return std::nullopt;
  }
  // The walk's list follows too, so the old path is not taken for a new local file.
  std::ranges::replace(file.pass.local_files, record.rel_path, file.rel);
  record.rel_path = file.rel;
  // The seen row moves with the record: a pass that ends before its seen rows are written (a
  // crash, an error) must not leave the old place, now empty, to be taken for a deletion here.
  auto saved = file.pass.saved.move_file(file.node.id, file.rel);
  if (!saved) return fail(saved.error());
  file.pass.report.done(name_of(file.rel));
  return record;
}

// ---- the fast path ----

// Only an agreement vouches for the cache: a frozen record or no record means the file must be
// looked at again.
bool cache_vouches_for(const std::string& id, const NodeHash& remote_sha,
                       const platform::FileIdentity& now) {
  if (!remote_sha || remote_sha == "" || now.mtime_ns <= 0) return false;
  return cache_vouches(id, now, remote_sha);
}

bool unchanged_since_agreement(const FileCase& file, const platform::FileIdentity& now) {
  if (!file.record || file.record->is_frozen()) return false;
  return cache_vouches_for(file.node.id, file.node.sha256, now);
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
  // No cache entry: the bytes were hashed before they were put in place, so the file changed
  // after it was hashed; the next pass hashes it.
  auto got = download_at(pass, file.node.id, file.rel, kAbsentTarget);
  if (!got) return fail(got.error());
  auto saved = pass.saved.put_record(file.node.id, Record::agreed(file.rel, got->sha));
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
  auto opened = pass.local.open_file(file.rel);
  if (!opened) return fail(opened.error());
  const SentChange change(pass.client);
  auto sent = replace_remote(pass.client, pass.token, file.node.id, upload_file(*opened, file.rel));
  if (!sent) {
    if (change.outcome_unknown()) pass.unknown.add_id(file.node.id);
    return fail(sent.error());
  }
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
  auto got = download_at(pass, file.node.id, file.rel, before);
  if (!got) return fail(got.error());
  auto saved = pass.saved.put_record(file.node.id, Record::agreed(file.rel, got->sha));
  if (!saved) return saved;
  pass.report.done(file.node.name);
  return {};
}

// The tree gives no remote hash, so a scratch download tells what the account holds. Measured
// against the record's agreement, a change on one side alone goes the usual way (the local
// change up, the download put in place); only a change on both sides keeps both.
Result<void> compare_download(FileCase& file, const std::string& local_sha,
                              const platform::FileIdentity& before) {
  PassState& pass = file.pass;
  auto got = fetch(pass, file.node.id, file.rel);
  if (!got) return fail(got.error());
  const std::optional<Record>& record = file.record;
  const bool remote_same = record && record->remote_sha == *got;
  const bool local_same = record && record->local_sha == local_sha;
  if (*got != local_sha && local_same && !remote_same && !file.unsent_change) {
    auto placed = pass.local.place_partial(file.rel, before);
    if (!placed) return fail(placed.error());
    if (auto saved = pass.saved.put_record(file.node.id, Record::agreed(file.rel, *got)); !saved)
      return saved;
    pass.report.done(file.node.name);
    return {};
  }
  pass.local.drop_partial(file.rel);
  if (*got == local_sha) return pass.saved.put_record(file.node.id, Record::agreed(file.rel, *got));
  if (remote_same && !local_same && !file.both_changed)
    return upload_change(file, local_sha, before);
  return keep_both(pass, file.node, file.rel, local_sha, *got);
}

// Both sides changed since the record's agreement. The record first notes the local change:
// should keeping both end part way, the local file still counts as changed at the next pass,
// even when the user has written it back to the agreed version by then.
Result<void> keep_both_changed(FileCase& file, const std::string& local_sha) {
  if (auto saved = file.pass.saved.note(file.node.id, file.record->changed(local_sha)); !saved)
    return saved;
  return keep_both(file.pass, file.node, file.rel, local_sha, file.remote_sha);
}

// A frozen conflict whose file the tree lists without a hash, changed here since the record
// noted its local side: only a comparison download tells whether the user's change made the two
// sides agree again. When it did, the conflict ends, as where the tree gives a hash; otherwise
// the record notes the new local side, and nothing more is fetched until the file changes again.
Result<void> compare_frozen(FileCase& file, const std::string& local_sha) {
  PassState& pass = file.pass;
  auto got = fetch(pass, file.node.id, file.rel);
  if (!got) return fail(got.error());
  pass.local.drop_partial(file.rel);
  if (*got == local_sha) return pass.saved.put_record(file.node.id, Record::agreed(file.rel, *got));
  return pass.saved.put_record(file.node.id, Record::frozen(file.rel, file.remote_sha, local_sha));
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
    if (remote_sha.empty() && record->local_sha != local_sha) return compare_frozen(file, local_sha);
    if (record->remote_sha == remote_sha && record->local_sha == local_sha) return {};
    return saved.put_record(file.node.id, Record::frozen(file.rel, remote_sha, local_sha));
  }
  if (remote_sha.empty()) return compare_download(file, local_sha, before);
  if (!record) return keep_both(file.pass, file.node, file.rel, local_sha, remote_sha);
  const bool remote_same = record->remote_sha == remote_sha;
  const bool local_same = record->local_sha == local_sha;
  if (remote_same && local_same) {
    remember_sync(file.node.id, file.local, before, local_sha);
    return {};
  }
  if (remote_same && !file.both_changed) return upload_change(file, local_sha, before);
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

// The path of the item at `rel` without the note it may wait under ("b (id)" while another item
// holds "b"): copies are named after that, never after a name that is this computer's alone.
std::string plain_rel(const RemoteNode& node, const std::string& rel) {
  const std::string name = clean_name(node.name).value_or(name_of(rel));
  const auto folder = parent_path(rel);
  return folder ? *folder + "/" + name : name;
}

// The first copy name at which nothing at all exists. When every name is taken the file gets an
// error: a taken name is never reused, so no earlier copy is overwritten.
Result<std::string> free_copy_name(SyncFolder& local, const std::string& rel) {
  const std::string copy = rel_note(rel, kCopyNote);
  for (int n = 1; n <= kLastCopyNumber; ++n) {
    const std::string candidate = n == 1 ? copy : numbered(copy, n);
    const auto taken = local.look(candidate);
    if (!taken) return fail(taken.error());
    if (taken->kind == LocalKind::missing) return candidate;
  }
  return fail(kNoCopyName);
}

// True when the kept copy of this remote version still lies at its recorded path. A copy the
// user has edited since counts too: the account still holds the version, and a second copy of it
// beside the user's edit is one nobody asked for.
bool already_kept(PassState& pass, const std::string& remote_sha) {
  const std::optional<Record> found = pass.saved.record(hold_key(remote_sha));
  if (!found) return false;
  const auto item = look_up(pass, found->rel_path);
  return item && item->kind == LocalKind::file;
}

// The remote version as a local copy beside the file. A version kept already is not fetched
// into a second copy; a new copy lands only on a free name (the download is put there without
// replacing anything that appeared meanwhile).
Result<void> keep_remote_copy(PassState& pass, const RemoteNode& node, const std::string& rel,
                              const std::string& remote_sha) {
  if (already_kept(pass, remote_sha)) return {};
  auto copy_rel = free_copy_name(pass.local, plain_rel(node, rel));
  if (!copy_rel) return fail(copy_rel.error());
  auto got = download_at(pass, node.id, *copy_rel, kAbsentTarget);
  if (!got) return fail(got.error());
  // Keyed by what the copy holds, which is R unless the remote file changed since the tree.
  return pass.saved.put_record(hold_key(got->sha), Record::agreed(*copy_rel, got->sha));
}

// The local version goes up beside the remote file under a noted name, and nothing is recorded
// for it. A record at the upload's own path would read to the next pass as a local deletion
// and trash it; one at the conflicted file's path would move the conflicted file onto it. With
// none, the next pass meets the upload as a remote file without a record or a local copy and
// brings it down beside the file (download_missing): the local version then lies twice on this
// computer, never nowhere, and the upload stays in the account.
Result<void> upload_local_version(PassState& pass, const RemoteNode& node,
                                  const std::string& rel) {
  const std::string name = name_of(plain_rel(node, rel));
  // The upload's own progress rows go through a connection of their own.
  if (auto settled = pass.saved.settle(); !settled) return settled;
  auto opened = pass.local.open_file(rel);
  if (!opened) return fail(opened.error());
  const SentChange change(pass.client);
  auto sent = upload_new(pass.client, pass.token, node.parent_id, upload_file(*opened, rel),
                         note_name(name, kUploadNote), true);
  if (!sent) {
    if (change.outcome_unknown()) pass.unknown.add_id(node.id);
    return fail(sent.error());
  }
  if (const auto component = clean_name(sent->name)) {
    const auto folder = parent_path(rel);
    const std::string at = folder ? *folder + "/" + *component : *component;
    if (!pass.paths.has_path(at)) pass.paths.insert(sent->id, at);
  }
  return {};
}

// The node where a move sent by this pass (pass.moved_ids) took it: in the folder of `rel`,
// under the name of `rel` without the item's note. The tree fetched at the start still places
// it at its old place, where its conflict's copies do not belong. The node as it is when the
// pass moved nothing of it, or knows no id of the new folder.
RemoteNode where_moved(const PassState& pass, const RemoteNode& node, const std::string& rel) {
  if (!pass.moved_ids.contains(node.id)) return node;
  RemoteNode moved = node;
  moved.parent_id = std::nullopt;
  if (const auto folder = parent_path(rel)) {
    const std::string* id = pass.paths.id_at(*folder);
    if (!id) return node;
    moved.parent_id = *id;
  }
  const std::string name = name_of(rel);
  moved.name = plain_of_noted(name, node.id).value_or(name);
  return moved;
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
  file.both_changed = !file.record->sending_sha();
  file.record->base_sha = file.record->remote_sha;
  file.unsent_change = true;
}

// Removes the file left behind at its item's old place (`old`, record_for) while it still holds
// what was agreed there. `save_rows` first writes what the item's saved rows must say once the
// file is gone; they are committed before the file goes, so that a pass ending in between never
// takes the empty place for a deletion made here.
Result<void> remove_left_behind(PassState& pass, const Record& old,
                                const std::function<Result<void>()>& save_rows) {
  platform::FileIdentity hashed;
  const auto sha = pass.local.hash(old.rel_path, &hashed);
  if (!sha || *sha != old.local_sha) return {};
  if (auto saved = save_rows(); !saved) return saved;
  if (auto settled = pass.saved.settle(); !settled) return settled;
  auto removed = pass.local.remove_file(old.rel_path, hashed);
  if (!removed) return fail(removed.error());
  if (*removed) std::erase(pass.local_files, old.rel_path);
  return {};
}

// A file that could not follow its item's move (record_for) is no item's once the item's record
// lies at the new place. Holding just what was agreed there, it is a copy of a version the item
// has held, and goes; one changed here (or whatever it holds unread) stays, and goes up as new.
// The item's seen row moves to the new place and is saved first, so that no later pass takes
// the empty old place for a deletion made here. An item that only left its noted name for its
// plain one did not move in the account: the file at the plain name was this computer's own,
// matched with the item for what it holds, and the file at the noted name stays beside it.
Result<void> drop_left_behind(FileCase& file) {
  PassState& pass = file.pass;
  if (!file.left_behind) return {};
  const Record& old = *file.left_behind;
  const std::optional<Record> now = pass.saved.record(file.node.id);
  if (!now || now->rel_path != file.rel || old.is_frozen() || old.local_change_unsent() ||
      noted_form(file.rel, file.node.id, old.rel_path) ||
      pass.settled_ids.contains(file.node.id) || pass.paths.has_path(old.rel_path) ||
      RecordedPaths(pass.saved).contains(old.rel_path))
    return {};
  return remove_left_behind(pass, old,
                            [&] { return pass.saved.put_seen(file.node.id, file.rel, "file"); });
}

// A file left at its item's old place (record_for), where the item meets a file of this
// computer's at its new place as a conflict: the account's version is kept here as a copy beside
// that file. The file left behind, holding just that version as last agreed, is one copy more of
// it, and goes. drop_left_behind removes such a file once the item's record lies at the new
// place, but not where the item only left its noted name ("b (id)") for its plain one, nor while
// the conflict's local version cannot go up (a read-only folder refuses it on every pass): the
// file went up as a further copy, or stood here for good, under a name that is this computer's
// alone or where no item lies, the item's record with it. A record still at the old place is
// forgotten with the item's seen row, first: the item then meets its place as one without a
// record does.
Result<void> drop_left_behind_kept_as_copy(FileCase& file) {
  PassState& pass = file.pass;
  if (!file.left_behind) return {};
  const Record& old = *file.left_behind;
  const std::optional<Record> now = pass.saved.record(file.node.id);
  const bool stuck = now && now->rel_path == old.rel_path;
  if ((!stuck && !noted_form(file.rel, file.node.id, old.rel_path)) || old.is_frozen() ||
      old.local_change_unsent() || old.local_sha != file.remote_sha ||
      pass.settled_ids.contains(file.node.id) || left_alone(pass, file.node.id) ||
      pass.paths.has_path(old.rel_path) || pass.unknown.holds_path(old.rel_path) ||
      !already_kept(pass, file.remote_sha))
    return {};
  // Matched with the file at its new place for what both hold, the item leaves its file at the
  // noted name a version of its own (drop_left_behind).
  const auto here = pass.local.hash(file.rel);
  if (!here || *here == file.remote_sha) return {};
  return remove_left_behind(pass, old, [&]() -> Result<void> {
    if (stuck) return pass.saved.forget(file.node.id);
    return {};
  });
}

// Compares the remote file with what lies at its path here and does what follows.
Result<void> reconcile_here(FileCase& file) {
  PassState& pass = file.pass;
  auto entry = look_up(pass, file.rel);
  if (!entry) return fail(entry.error());
  if (entry->kind == LocalKind::missing) return local_missing(file);
  if (entry->kind != LocalKind::file) return fail(kNotAFile);
  if (unchanged_since_agreement(file, entry->identity)) return {};
  platform::FileIdentity hashed;
  auto local_sha = pass.local.hash(file.rel, &hashed);
  if (!local_sha) return fail(local_sha.error());
  return decide(file, *local_sha, hashed);
}

}  // namespace

bool walked_unchanged(const PassState& pass, const RemoteNode& node, ItemNumber number,
                      std::string_view rel) {
  if (!pass.saved.agreed_at(number, rel)) return false;
  const LocalItem* walked = pass.local.walked(rel);
  if (!walked || walked->kind != LocalKind::file) return false;
  return cache_vouches_for(node.id, node.sha256, walked->identity);
}

Result<void> reconcile_remote(PassState& pass, const RemoteNode& node, const std::string& rel,
                              uint32_t remaining) {
  if (walked_unchanged(pass, node, pass.saved.items()->find(node.id), rel)) return {};
  if (!folder_intact(pass)) return fail(kFolderGone);
  if (auto made = pass.local.make_parents(rel); !made) return fail(made.error().text);
  FileCase file{pass, node, rel, remaining, join_rel(pass.sync_dir, rel),
                node.sha256.value_or(""), std::nullopt};
  auto record = record_for(file);
  if (!record) return fail(record.error());
  file.record = std::move(*record);
  settle_sent_upload(file);
  const auto done = reconcile_here(file);
  if (auto dropped = drop_left_behind_kept_as_copy(file); !dropped) return dropped;
  if (!done) return done;
  return drop_left_behind(file);
}

Result<void> keep_both(PassState& pass, const RemoteNode& node, const std::string& rel,
                       const std::string& local_sha, const std::string& remote_sha) {
  const RemoteNode here = where_moved(pass, node, rel);
  auto copied = keep_remote_copy(pass, here, rel, remote_sha);
  if (!copied) return copied;
  auto uploaded = upload_local_version(pass, here, rel);
  if (!uploaded) return uploaded;
  return pass.saved.put_record(node.id, Record::frozen(rel, remote_sha, local_sha));
}

Result<void> keep_remote_version(PassState& pass, const RemoteNode& node, const std::string& rel,
                                 const std::string& remote_sha) {
  if (!remote_sha.empty()) return keep_remote_copy(pass, node, rel, remote_sha);
  // Without a hash in the tree the version is known only once fetched: it goes to a scratch file
  // first, so that a version kept already (by a pass whose next step failed) gets no second copy.
  auto copy_rel = free_copy_name(pass.local, plain_rel(node, rel));
  if (!copy_rel) return fail(copy_rel.error());
  auto got = fetch(pass, node.id, *copy_rel);
  if (!got) return fail(got.error());
  if (already_kept(pass, *got)) {
    pass.local.drop_partial(*copy_rel);
    return {};
  }
  if (auto placed = pass.local.place_partial(*copy_rel, kAbsentTarget); !placed)
    return fail(placed.error());
  return pass.saved.put_record(hold_key(*got), Record::agreed(*copy_rel, *got));
}

Checked<void> trash_item(PassState& pass, const std::string& id) {
  const SentChange change(pass.client);
  auto sent = trash_remote(pass.client, pass.token, id);
  if (sent) return {};
  if (change.outcome_unknown()) {
    pass.unknown.add_id(id);
    if (const std::string* path = pass.paths.path_of(id)) pass.unknown.add_path(*path);
  }
  return failure(is_read_only(sent.error()) ? FailureKind::read_only : FailureKind::other,
                 sent.error());
}

bool is_read_only(std::string_view text) {
  // Unicode lower-casing yields the ASCII letters of "read only" only from their ASCII capitals,
  // so ASCII lower-casing finds exactly the same texts.
  return text::ascii_lower(text).find("read only") != std::string::npos;
}

}  // namespace cloud
