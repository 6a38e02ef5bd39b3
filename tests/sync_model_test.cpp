// The randomized proof that the sync engine loses nothing.
//
// Each scenario is one seed. It makes random changes on both sides of the sync (tiny alphabets of
// names and contents, so clashes, duplicate remote names and equal hashes are common), runs passes
// under faults (refused and spoiled replies, cut downloads, a crash right after the Nth request of
// a pass, local edits while a transfer of the same file is under way), then fault-free passes
// until one changes nothing, and checks:
//   - one more pass changes nothing: no work, no change on this computer (a folder made or
//     moved counts, even when the pass counted no work for it), and no request but the tree,
//     the comparison downloads of files the account lists without a hash (made on every pass by
//     design) and retries that the service refuses as read only;
//   - every live remote item with a path is on this computer with its kind and content, except
//     frozen conflicts, items behind a symbolic link and content changes that a read-only item
//     cannot take;
//   - no two remote ids share a path in the store;
//   - no version of any file that either side ever held is lost (see RoundModel below);
//   - no copy is made that nobody needs (see CopyRules below);
//   - no noted name ("b (n0003)", where the engine parks an item while another holds its name)
//     is in the account, live or trashed, or left here where no live item of the account lies;
//   - the canary folder outside the sync folder, reachable through links inside it, is untouched.
//
// A failure prints its seed and its list of changes; MERIDALE_MODEL_SEED=N replays that seed
// alone, MERIDALE_MODEL_SCENARIOS=N runs seeds 1..N (30 by default) and the seeds that found
// faults (kFoundSeeds); with MERIDALE_MODEL_FIRST=F as well, it runs seeds F..N and nothing else.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devservice/devservice.h"
#include "service/download.h"
#include "state/status.h"
#include "state/store.h"
#include "sync/pass.h"
#include "sync/paths.h"
#include "tests/support/service_fixture.h"
#include "tests/support/settle.h"

namespace {

// Thrown out of a request to abandon the pass in hand, as a crash of the program would.
struct PassCrash {};

// Requests of the running pass left before it crashes; 0 when no crash is armed.
std::atomic<int> crash_countdown{0};
// The armed crash comes before its request is sent, instead of right after its reply.
std::atomic<bool> crash_before_request{false};

}  // namespace

// The pass's HTTP client makes every request through curl_easy_perform. This definition in the
// test program stands in front of libcurl's: the request runs to its end at the service (its
// change is made), and then the armed crash abandons the pass before the reply is used, so the
// service has changed and this computer never heard of it. A crash before the request leaves
// the pass's work up to it done, and the service as it was.
extern "C" CURLcode curl_easy_perform(CURL* handle) {
  using Perform = CURLcode (*)(CURL*);
  static const auto real = reinterpret_cast<Perform>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  const auto crash_now = [] {
    return crash_countdown.load() > 0 && crash_countdown.fetch_sub(1) == 1;
  };
  if (crash_before_request.load() && crash_now()) throw PassCrash{};
  const CURLcode code = real(handle);
  if (!crash_before_request.load() && crash_now()) throw PassCrash{};
  return code;
}

namespace {

namespace fs = std::filesystem;
using devservice::Node;
using testing_support::read_file;
using testing_support::write_file;

constexpr std::array<const char*, 3> kFileNames{"a", "b", "c"};
constexpr std::array<const char*, 2> kFolderNames{"D", "E"};
constexpr std::array<const char*, 4> kContents{"x", "y", "z", ""};
constexpr int kDefaultScenarios = 30;
constexpr int kRounds = 4;
constexpr int kSettlePasses = 8;

// ---- relative paths ----

size_t depth_of(std::string_view rel) { return std::ranges::count(rel, '/'); }

bool at_or_under(std::string_view path, std::string_view top) {
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// ---- what each side holds ----

// The sync folder (or the canary) as the test sees it: links are listed, never followed; names
// the engine never lists (dot names, partial downloads) are left out.
struct LocalTree {
  std::map<std::string, std::string> files;  // relative path -> content
  std::set<std::string> folders;
  std::set<std::string> links;

  bool has(const std::string& rel) const {
    return files.contains(rel) || folders.contains(rel) || links.contains(rel);
  }
  // True when the path or a folder above it is a symbolic link.
  bool behind_link(const std::string& rel) const {
    return std::ranges::any_of(links,
                               [&](const std::string& link) { return at_or_under(rel, link); });
  }
  bool operator==(const LocalTree&) const = default;
};

void scan_into(const fs::path& dir, const std::string& prefix, LocalTree& tree) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || name.ends_with(".meridpart")) continue;
    const std::string rel = join(prefix, name);
    if (entry.is_symlink()) {
      tree.links.insert(rel);
    } else if (entry.is_directory()) {
      tree.folders.insert(rel);
      scan_into(entry.path(), rel, tree);
    } else if (entry.is_regular_file()) {
      tree.files[rel] = read_file(entry.path());
    }
  }
}

LocalTree scan(const fs::path& dir) {
  LocalTree tree;
  scan_into(dir, "", tree);
  return tree;
}

// The live items of the account, with the paths the engine gives them.
struct RemoteView {
  std::vector<Node> live;  // tree order
  std::map<std::string, Node> by_id;
  cloud::PathMap paths;  // id -> relative path, for every live item that has one

  const Node* find(const std::string& id) const {
    auto found = by_id.find(id);
    return found == by_id.end() ? nullptr : &found->second;
  }
  const Node* parent_of(const Node& node) const {
    return node.parent_id ? find(*node.parent_id) : nullptr;
  }
  // Number of folders above the item.
  size_t depth(const Node& node) const {
    size_t d = 0;
    for (const Node* at = parent_of(node); at; at = parent_of(*at)) ++d;
    return d;
  }
  bool below(const Node& node, const std::string& ancestor) const {
    for (const Node* at = parent_of(node); at; at = parent_of(*at))
      if (at->id == ancestor) return true;
    return false;
  }
  // True when the item or a folder above it cannot be changed by this computer.
  bool read_only_area(const Node& node) const {
    for (const Node* at = &node; at; at = parent_of(*at))
      if (!at->writable) return true;
    return false;
  }
  bool has_subfolder(const std::string& id) const {
    return std::ranges::any_of(
        live, [&](const Node& n) { return n.kind == "folder" && n.parent_id == id; });
  }
  std::string describe(const Node& node) const {
    std::string path = node.name;
    for (const Node* at = parent_of(node); at; at = parent_of(*at)) path = at->name + "/" + path;
    return path + " [" + node.id + "]";
  }
};

struct StoreView {
  cloud::SeenMap seen;
  cloud::RecordMap records;
};

std::string sha256_of(const std::string& content) {
  platform::Sha256 hash;
  hash.update(content);
  return hash.hex_digest();
}

// When the record of an agreed (not frozen) file says that exactly one side changed since the
// last agreement, the content of that side; else nothing.
std::optional<std::string> one_side_changed(const StoreView& store, const std::string& id,
                                            const std::string& local, const std::string& remote) {
  auto record = store.records.find(id);
  if (record == store.records.end() || record->second.base_sha == "conflict") return std::nullopt;
  const bool local_same = record->second.local_sha == sha256_of(local);
  const bool remote_same = record->second.remote_sha == sha256_of(remote);
  if (local_same == remote_same) return std::nullopt;
  return local_same ? remote : local;
}

// The version a remote file and the local file at its path hold at the start of a round, and
// its origin (see RoundModel::start_version): 'B' when the two agree. When they differ and only
// one side changed since the last agreement (the other refused the change, or has yet to take
// it), the changed side's content, which only that side ever held ('L' or 'R'): an equal version
// the other side makes later is one of its own, and the two may meet in one synced pair.
// Nothing when both changed.
std::optional<std::pair<char, std::string>> pair_version(const StoreView& store,
                                                         const std::string& id,
                                                         const std::string& local,
                                                         const std::string& remote) {
  if (local == remote) return std::pair('B', local);
  const std::optional<std::string> one = one_side_changed(store, id, local, remote);
  if (!one) return std::nullopt;
  return std::pair(*one == local ? 'L' : 'R', *one);
}

// True when the local file at `rel` is the one an agreed record of a live remote file places
// there and holds only what was last synced, while the account places that file elsewhere (its
// place here behind a link, say). It is no version of its own: the account's file holds that
// version, or the change that replaced it.
bool holds_only_synced(const StoreView& store, const RemoteView& remote, const std::string& rel,
                       const std::string& content) {
  return std::ranges::any_of(store.records, [&](const auto& entry) {
    const auto& [id, record] = entry;
    return record.rel_path == rel && record.base_sha != "conflict" &&
           record.local_sha == sha256_of(content) && record.remote_sha == record.local_sha &&
           remote.by_id.contains(id);
  });
}

// The local file that the agreed record of a live remote file places at its record's path,
// holding `content` (the remote file's now) and what was last synced there, when the account
// places that file elsewhere: a folder moved in the account behind a link here stays where it
// lies as its item's place, and the files in it stay that item's files. The two are one synced
// version, so the user's change of either side replaces it. Nothing for any other file.
std::optional<std::string> synced_file_elsewhere(const StoreView& store, const LocalTree& local,
                                                 const std::string& id,
                                                 const std::string& content) {
  auto record = store.records.find(id);
  if (record == store.records.end() || record->second.base_sha == "conflict") return std::nullopt;
  auto file = local.files.find(record->second.rel_path);
  if (file == local.files.end() || file->second != content) return std::nullopt;
  const std::string sha = sha256_of(content);
  if (record->second.local_sha != sha || record->second.remote_sha != sha) return std::nullopt;
  return file->first;
}

StoreView read_store() {
  StoreView view;
  auto db = cloud::open_db();
  if (!db) return view;
  if (auto seen = cloud::load_seen(db->get())) view.seen = std::move(*seen);
  if (auto records = cloud::load_records(db->get())) view.records = std::move(*records);
  return view;
}

cloud::RemoteNode as_remote_node(const Node& node) {
  return {node.id,     node.parent_id,  node.name,   node.kind,     node.size,
          node.sha256, node.updated_at, node.shared, node.writable, node.preview};
}

// Paths as the pass gives them, from the seen rows and records of the store and the links here.
// A folder that the account moved to a place behind a link here stays where it lies (the pass
// never moves a folder behind a link), and holds that place from the others as a file yet to
// leave it does: a folder of its name waiting at its noted name keeps waiting. Which folders
// lie behind a link hangs on where their parents lie, so the paths are made again until they
// settle, from every folder held where it lies here, each that is placed where it lies or not
// behind a link letting go.
cloud::PathMap placed_paths(const std::vector<cloud::RemoteNode>& nodes, const StoreView& store,
                            const LocalTree& local) {
  cloud::PathMap seen, recorded;
  for (const auto& [id, row] : store.seen) seen[id] = row.rel_path;
  for (const auto& [id, record] : store.records) recorded[id] = record.rel_path;
  cloud::PathMap held;
  for (const cloud::RemoteNode& node : nodes) {
    auto row = seen.find(node.id);
    if (node.kind == "folder" && row != seen.end() && local.folders.contains(row->second))
      held.insert(*row);
  }
  while (true) {
    cloud::PathMap holding = recorded;
    holding.insert(held.begin(), held.end());
    cloud::PathMap paths =
        cloud::build_paths(nodes, seen, cloud::kLongestLocalPath, nullptr, holding, local.links);
    const size_t was = held.size();
    std::erase_if(held, [&](const auto& folder) {
      auto path = paths.find(folder.first);
      return path == paths.end() || path->second == folder.second ||
             !local.behind_link(path->second);
    });
    if (held.size() == was) return paths;
  }
}

RemoteView view_remote(const devservice::DevService& service, const LocalTree& local) {
  RemoteView view;
  view.live = service.nodes();
  std::vector<cloud::RemoteNode> nodes;
  for (const Node& node : view.live) {
    view.by_id[node.id] = node;
    nodes.push_back(as_remote_node(node));
  }
  view.paths = placed_paths(nodes, read_store(), local);
  return view;
}

// Every item of the account, live or in the trash (also those trashed with their folder). Ids
// are "n" and a counter, so they are probed in order until a long run of unknown ones.
std::vector<Node> every_item(const devservice::DevService& service) {
  std::vector<Node> items;
  for (int i = 1, misses = 0; misses < 200; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "n%04d", i);
    auto node = service.node(id);
    if (!node) {
      ++misses;
      continue;
    }
    misses = 0;
    items.push_back(std::move(*node));
  }
  return items;
}

// Every file in the trash, by id.
std::map<std::string, std::string> trashed_files(const devservice::DevService& service) {
  std::map<std::string, std::string> files;
  for (const Node& node : every_item(service))
    if (node.trashed && node.kind == "file")
      files[node.id] = service.content(node.id).value_or("");
  return files;
}

// True when a name holds a note of an item's id: "b (n0003)", or a copy's name made from one,
// "c (n0003) (this computer)". The engine parks an item at such a name here (cloud::rel_note)
// for as long as another item holds its plain name. The users of the scenarios never write one
// (their names are a, b, c, D and E), so one in the account came from the engine.
const std::regex kIdNote(R"( \(n[0-9]{4,}\))");

bool holds_note_of_id(const std::string& name) { return std::regex_search(name, kIdNote); }

// The path with the notes of ids taken out of its last component.
std::string without_note(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, start) + std::regex_replace(path.substr(start), kIdNote, "");
}

// The path with the notes of ids taken out of every component: where an item inside a folder
// at its noted name goes when that folder, kept here after its item was deleted in the account,
// merges into the folder of its plain name.
std::string without_notes(const std::string& path) {
  return std::regex_replace(path, kIdNote, "");
}

// ---- versions: what must not be lost ----

// What a side held at the start of a round, and what the user left in a file by the end of the
// round's changes, are versions. The changes count by their net effect, since that is all the
// engine can see: a local file keeps its identity through moves, and a file written back to what
// it held at the start is unchanged. A version is excused when the user's own change replaced or
// deleted it at one of its places (its local file, its remote id; a remote file in the trash is
// still held there).
//
// At the end of the round each unexcused version must still be held by a group of its own: a
// synced pair (a remote file and the local file at its path, same content), a lone local file, a
// lone live remote file, or a file that went to the trash during the round. A synced pair may
// hold one version from each side, since two equal contents met at one path become one synced
// file; everything else holds one. Contents repeat on purpose, so groups are counted per content.
class RoundModel {
 public:
  using Needed = std::map<std::string, std::map<char, int>>;  // content -> origin -> count

  void clear() { *this = RoundModel(); }

  // ---- the start of the round ----
  size_t start_local(const std::string& rel, const std::string& content) {
    files_.push_back({content, content, true, rel});
    paths_[rel] = files_.size() - 1;
    return files_.size() - 1;
  }
  void start_remote(const std::string& id, const std::string& content) {
    remote_[id] = {content, content, false};
  }
  // origin: 'B' synced on both sides, 'L' this computer only, 'R' the account only.
  void start_version(char origin, const std::string& content, std::optional<size_t> file,
                     std::optional<std::string> id) {
    start_.push_back({content, origin, file, std::move(id)});
  }

  // ---- the user's changes ----
  void write_local(const std::string& rel, const std::string& content) {
    if (auto at = paths_.find(rel); at != paths_.end()) {
      files_[at->second].now = content;
    } else {
      files_.push_back({std::nullopt, content, true, ""});
      paths_[rel] = files_.size() - 1;
    }
  }
  // A file, or a folder with everything in it.
  void delete_local(const std::string& rel) {
    std::erase_if(paths_, [&](const auto& entry) {
      if (!at_or_under(entry.first, rel)) return false;
      files_[entry.second].alive = false;
      return true;
    });
  }
  void move_local(const std::string& from, const std::string& to) {
    std::map<std::string, size_t> moved;
    for (const auto& [rel, file] : paths_)
      moved[at_or_under(rel, from) ? to + rel.substr(from.size()) : rel] = file;
    paths_ = std::move(moved);
  }
  void write_remote(const std::string& id, const std::string& content) {
    remote_.try_emplace(id, RemoteFile{std::nullopt, content, false}).first->second.now = content;
  }
  void move_remote(const std::string& id) { remote_moved_.insert(id); }
  void remove_remote_if(const std::function<bool(const std::string&)>& gone) {
    for (auto& [id, file] : remote_)
      if (gone(id)) file.removed = true;
  }

  // ---- what must survive ----
  // `account`: where the account places its items at the end of the round.
  Needed needed(const cloud::PathMap& account = {}) const {
    Needed out;
    for (const StartVersion& v : start_)
      if (!excused(v))
        ++out[v.content][v.origin == 'B' && parted(v) ? 'S' : v.origin];
    for (size_t i = 0; i < files_.size(); ++i) {
      const LocalFile& file = files_[i];
      if (!file.alive || file.now == file.start) continue;
      if (!file.start && (may_be_moved_file(file.now) || meets_synced_item(i, account))) continue;
      ++out[file.now]['L'];
    }
    for (const auto& [id, file] : remote_)
      if (!file.removed && file.now != file.start) ++out[file.now]['R'];
    return out;
  }

  // The places of the versions of one content that must survive, for a failure message.
  std::string places_of(const std::string& content) const {
    std::ostringstream out;
    for (const StartVersion& v : start_) {
      if (excused(v) || v.content != content) continue;
      out << " " << v.origin << "{";
      if (v.file) out << " " << local_place(*v.file);
      if (v.id) out << " " << *v.id;
      out << " }";
    }
    for (size_t i = 0; i < files_.size(); ++i)
      if (files_[i].alive && files_[i].now == content && files_[i].now != files_[i].start)
        out << " new L{ " << local_place(i) << " }";
    for (const auto& [id, file] : remote_)
      if (!file.removed && file.now == content && file.now != file.start)
        out << " new R{ " << id << " }";
    return out.str();
  }

 private:
  struct LocalFile {
    std::optional<std::string> start;  // none: made during the round
    std::string now;
    bool alive = true;
    std::string start_path;
  };
  struct RemoteFile {
    std::optional<std::string> start;
    std::string now;
    bool removed = false;  // gone for good, not to the trash
  };
  struct StartVersion {
    std::string content;
    char origin;
    std::optional<size_t> file;
    std::optional<std::string> id;
  };

  bool moved(size_t file) const { return local_place(file) != files_[file].start_path; }
  // The user moved one side of a synced version: its local file here, or its remote file there.
  bool parted(const StartVersion& v) const {
    return (v.file && moved(*v.file)) || (v.id && remote_moved_.contains(*v.id));
  }
  bool local_changed(size_t file) const {
    return !files_[file].alive || files_[file].now != files_[file].start;
  }
  bool remote_changed(const std::string& id) const {
    auto found = remote_.find(id);
    return found != remote_.end() &&
           (found->second.removed || found->second.now != found->second.start);
  }
  bool excused(const StartVersion& v) const {
    return (v.file && local_changed(*v.file)) || (v.id && remote_changed(*v.id));
  }
  // The engine matches a synced file missing from its place to the one new local file with its
  // content: a new file with the content of a synced file deleted here (or moved and changed) is,
  // to it, that file moved, and a change of its remote file then lands on it. The user's own
  // remote change excuses it then.
  bool may_be_moved_file(const std::string& content) const {
    return std::ranges::any_of(start_, [&](const StartVersion& v) {
      if (v.origin != 'B' || v.content != content || !v.file || !v.id) return false;
      const LocalFile& file = files_[*v.file];
      const bool gone = !file.alive || (moved(*v.file) && file.now != file.start);
      return gone && remote_changed(*v.id);
    });
  }
  // A new file at the place the account gives a synced version's item, holding what it holds,
  // while that version's own file lies elsewhere here (its folder waiting under a noted name):
  // once the item takes its place here, the two are one file, and the pair holds both.
  bool meets_synced_item(size_t file, const cloud::PathMap& account) const {
    return std::ranges::any_of(start_, [&](const StartVersion& v) {
      if (v.origin != 'B' || v.content != files_[file].now || !v.id || excused(v) || parted(v))
        return false;
      const auto there = account.find(*v.id);
      return there != account.end() && there->second == local_place(file);
    });
  }
  std::string local_place(size_t file) const {
    for (const auto& [rel, at] : paths_)
      if (at == file) return rel;
    return "(deleted here)";
  }

  std::vector<LocalFile> files_;
  std::map<std::string, size_t> paths_;  // the user's local files now, by path
  std::map<std::string, RemoteFile> remote_;
  std::set<std::string> remote_moved_;  // files the user moved in the account (or their folders)
  std::vector<StartVersion> start_;
};

struct Groups {
  std::map<std::string, int> paired, lone;
};

// True when the versions of one content can each have a group (see RoundModel). A synced pair
// takes one version that was synced at the start ('B'), or one version of each side ('L', 'R').
// A synced version whose local file the user moved ('S') may part from its remote file (a new
// local file at its old place takes that over), so it counts as the version of either side. So
// does one whose remote file the user moved in the account: a new local file of its content at
// the new place takes that over, and its old local file, left behind, goes.
bool coverable(std::map<char, int> count, int paired, int lone) {
  for (int both_paired = 0; both_paired <= std::min(count['B'], paired); ++both_paired) {
    const int pairs = paired - both_paired;
    for (int split_local = 0; split_local <= count['S']; ++split_local) {
      const int local = count['L'] + split_local, remote = count['R'] + count['S'] - split_local;
      const int unpaired =
          count['B'] - both_paired + std::max(0, local - pairs) + std::max(0, remote - pairs);
      if (unpaired <= lone) return true;
    }
  }
  return false;
}

// ---- copies: where one may appear ----

// The name an engine's copy is made from: a conflict copy ("N (meridale)", "N (meridale) 2") or
// a version sent up beside another item of its name ("N (this computer)", "N (this computer 2)")
// gives N; any other name gives nothing.
std::optional<std::string> copy_base(const std::string& name) {
  static const std::regex kCopy(R"(^(.+) \((meridale|this computer( [0-9]+)?)\)( [0-9]+)?$)");
  std::smatch match;
  if (!std::regex_match(name, match, kCopy)) return std::nullopt;
  if (match[4].matched && match[2] != "meridale") return std::nullopt;
  return match[1].str();
}

// A copy is needed only where both sides changed the same item, or where the two sides made one
// name for different items, in the round the copy appeared. The rules gather, from the user's
// changes of one round, the relative paths where that happened; a copy made there (its base
// name in the same folder) is needed, any other copy is not. Paths are followed through the
// folder moves of the round, since a copy made before such a move lies at the new place.
class CopyRules {
 public:
  // A new round; what the user wrote under copies' names stays known.
  void clear() {
    std::set<std::string> written = std::move(user_written_);
    *this = CopyRules();
    user_written_ = std::move(written);
  }

  // ---- the start of the round ----
  void start(const RemoteView& view, const LocalTree& local, const cloud::RecordMap& records) {
    for (const Node& node : view.live) start_live_.insert(node.id);
    for (const auto& [id, path] : view.paths) paths_of_[id].insert(path);
    for (const auto& [rel, content] : local.files)
      if (is_conflict_copy(rel)) start_copies_[rel] = content;
    // The local files of synced items, by their records (a kept copy's "hold:" key is none).
    for (const auto& [id, record] : records)
      if (!id.starts_with("hold:") && local.files.contains(record.rel_path))
        recorded_files_[record.rel_path] = id;
  }



  // ---- the user's changes ----
  void touched_here(const std::string& rel) { touched_here_.insert(rel); }
  void made_here(const std::string& rel) { made_here_.insert(rel); }
  void touched_there(const std::string& id) { touched_there_.insert(id); }
  // An item the user made in the account, at the path it has there.
  void made_there(const std::string& id, const std::string& path) {
    made_by_user_.insert(id);
    made_there_[path].insert(id);
  }
  // An item of the account that is not on this computer yet (made there before the round).
  void made_there_before(const std::string& path) { made_there_[path]; }
  // A file here that is not in the account yet (made here before the round, a read-only folder
  // refusing it): still a change of this computer's, which meets what the account does in the
  // round to the folders holding it.
  void waiting_here(const std::string& rel) {
    made_here_.insert(rel);
    touched_here_.insert(rel);
  }
  // An item moved in the account to `path`.
  void moved_there(const std::string& id, const std::string& path, bool folder) {
    paths_of_[id].insert(path);
    made_there_[path].insert(id);
    if (folder) moved_folders_.insert(id);
  }
  // A move here. A folder's files (`inside`, their paths in it) take their names at its new
  // place as files made there do: a folder moved onto a name on both sides brings two sets of
  // names into one folder here.
  void moved_here(const std::string& from, const std::string& to, bool folder,
                  const std::vector<std::string>& inside = {}) {
    if (!folder) return;
    folder_moves_.emplace_back(from, to);
    folder_moves_.emplace_back(to, from);
    for (const std::string& rel : inside) made_here_.insert(join(to, rel));
  }
  // A file the user wrote here, or copied here with a folder: when it has a copy's name, the
  // user made that copy.
  void copied_here(const std::string& rel) { user_copies_.insert(rel); }
  // What the user wrote into a file named `name`: such a file is the user's, in any later round
  // too, wherever it goes.
  void wrote(const std::string& name, const std::string& content) {
    if (copy_base(name)) user_written_.insert(name + '\0' + content);
  }

  // ---- the end of the round ----
  // One line for every copy made in the round that nobody needed, or "".
  std::string needless(const RemoteView& view, const LocalTree& local,
                       const std::function<std::string(const std::string&)>& content_of) {
    for (const auto& [id, path] : view.paths) paths_of_[id].insert(path);
    // Synced files whose items the account no longer holds are left behind here.
    std::set<std::string> left_behind;
    for (const auto& [rel, id] : recorded_files_)
      if (!view.by_id.contains(id)) left_behind.insert(rel);
    const std::set<std::string> needed = where_needed();
    const std::set<std::string> noted_plain = plain_places_of_noted(left_behind);
    std::ostringstream out;
    for (const Node& node : view.live) {
      const auto base = copy_base(node.name);
      if (node.kind != "file" || !base || start_live_.contains(node.id) ||
          made_by_user_.contains(node.id))
        continue;
      const auto parent = node.parent_id ? view.paths.find(*node.parent_id) : view.paths.end();
      if (node.parent_id && parent == view.paths.end()) continue;  // no place here
      const std::string folder = node.parent_id ? parent->second : "";
      // A file the user wrote here under a copy's name goes up as any file does, and so does
      // the local file of an item deleted in the account, under its own name.
      const std::string here = join(folder, node.name);
      const auto file = local.files.find(here);
      const bool holds_here = file != local.files.end() && file->second == content_of(node.id);
      if (user_copies_.contains(here) || noted_copy_here(join(folder, *base)) ||
          noted_moved_and_back(join(folder, *base), content_of(node.id), local) ||
          user_written_.contains(node.name + '\0' + content_of(node.id)) ||
          (holds_here && (left_behind.contains(here) || noted_plain.contains(join(folder, *base)))))
        continue;
      if (!needed_for(needed, folder, node.name))
        out << "a needless copy in the account: " << join(folder, node.name) << " [" << node.id
            << "] = " << in_quotes(content_of(node.id)) << ", a copy of " << join(folder, *base)
            << "\n";
    }
    // A file here at the place of an item the account held at the start of the round, or of one
    // the user made there in the round (a copy of a folder holding a file of a copy's name), is
    // that item's, whatever its name.
    std::set<std::string> places_of_old_items;
    for (const Node& node : view.live)
      if (auto path = view.paths.find(node.id);
          path != view.paths.end() &&
          (start_live_.contains(node.id) || made_by_user_.contains(node.id)))
        places_of_old_items.insert(path->second);
    std::map<std::string, std::string> earlier = start_copies_;
    for (const auto& [rel, content] : local.files) {
      if (!is_conflict_copy(rel) || user_copy_at(rel, local) ||
          user_written_.contains(name_in(rel) + '\0' + content) ||
          places_of_old_items.contains(rel) || kept_from_before(earlier, rel, content, local))
        continue;
      const std::string folder = parent_of(rel);
      const std::string base = join(folder, *copy_base(name_in(rel)));
      if (!needed_for(needed, folder, name_in(rel)))
        out << "a needless conflict copy here: " << rel << " = " << in_quotes(content)
            << ", a copy of " << base << "\n";
    }
    return out.str();
  }

 private:
  static std::string name_in(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
  }
  static std::string parent_of(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
  }
  // True when the file at `rel` is one the user copied here, where it was copied or where a
  // folder holding it went in the round (its copy no longer at the old place): a folder of the
  // account takes what the user put in it to every place it had, its plain one from its noted
  // one included.
  bool user_copy_at(const std::string& rel, const LocalTree& local) const {
    if (user_copies_.contains(rel)) return true;
    for (const auto& [id, paths] : paths_of_) {
      for (const std::string& from : paths) {
        for (const std::string& to : paths) {
          if (from == to || rel == to || !at_or_under(rel, to)) continue;
          const std::string copied = from + rel.substr(to.size());
          if (user_copies_.contains(copied) && !local.files.contains(copied)) return true;
        }
      }
    }
    return false;
  }
  // True when the user copied a file here under a noted name of `plain` ("N (id)", with a
  // folder): it goes up under the item's own name, and under a copy's name when that is taken.
  bool noted_copy_here(const std::string& plain) const {
    return std::ranges::any_of(user_copies_, [&](const std::string& rel) {
      return holds_note_of_id(name_in(rel)) && without_note(rel) == plain;
    });
  }
  // The plain places of the files left behind under noted names ("N (id)"), where they lay and
  // where the round's folder moves here took them. Such a file goes up as new under its item's
  // own name, and under a copy's name when another item holds that, as the item that was the
  // reason for the note may still. So it does when the user edited it and moved its folder: a
  // folder move here is sent only when its files hold what was synced, so the folder is made
  // anew, the old one trashed with the edited file's item, and the file goes up as new. A file
  // left behind in a folder at its noted name goes with that folder into the folder of its
  // plain name, and under a copy's name when its own is taken there.
  std::set<std::string> plain_places_of_noted(const std::set<std::string>& left_behind) const {
    std::set<std::string> plain;
    for (const std::string& rel : left_behind) {
      if (!holds_note_of_id(rel)) continue;
      for (const std::string& at : {without_note(rel), without_notes(rel)}) {
        plain.insert(at);
        for (const auto& [from, to] : folder_moves_)
          if (at_or_under(at, from)) plain.insert(to + at.substr(from.size()));
      }
    }
    return plain;
  }
  // True when a synced file at a noted name ("N (id)"), that a folder move here took to `plain`'s
  // folder, lies at its old place again with `content`: the item's move was held back (its new
  // folder could not be made in the account), so the item came back down there, and the moved
  // file goes up as new, as a copy would, under a copy's name when its plain name is taken.
  bool noted_moved_and_back(const std::string& plain, const std::string& content,
                            const LocalTree& local) const {
    for (const auto& [rel, id] : recorded_files_) {
      const auto back = local.files.find(rel);
      if (!holds_note_of_id(name_in(rel)) || back == local.files.end() || back->second != content)
        continue;
      const std::string at = without_note(rel);
      for (const auto& [from, to] : folder_moves_)
        if (at_or_under(at, from) && to + at.substr(from.size()) == plain) return true;
    }
    return false;
  }
  // A copy of a copy ("N (this computer) (this computer 2)": the upload of a conflict's local
  // version under a name taken) is needed where any of the names it was made from is.
  static bool needed_for(const std::set<std::string>& needed, const std::string& folder,
                         const std::string& name) {
    if (needed.contains(join(folder, name))) return true;
    for (auto base = copy_base(name); base; base = copy_base(*base))
      if (needed.contains(join(folder, *base))) return true;
    return false;
  }
  static bool is_conflict_copy(const std::string& rel) {
    const std::string name = name_in(rel);
    return copy_base(name) && name.find("(meridale)") != std::string::npos;
  }
  // True when a conflict copy at `rel` is one that was here at the start of the round, where it
  // was or moved with its folder (its old place is gone, its name and content the same).
  static bool kept_from_before(std::map<std::string, std::string>& earlier, const std::string& rel,
                               const std::string& content, const LocalTree& local) {
    for (auto it = earlier.begin(); it != earlier.end(); ++it) {
      if (it->second != content || name_in(it->first) != name_in(rel)) continue;
      if (it->first != rel && local.files.contains(it->first)) continue;
      earlier.erase(it);
      return true;
    }
    return false;
  }

  // `path` and the places the folder moves `moves` take it to.
  static std::set<std::string> moved_places(
      const std::string& path, const std::vector<std::pair<std::string, std::string>>& moves) {
    std::set<std::string> places{path};
    for (const auto& [from, to] : moves)
      if (at_or_under(path, from)) places.insert(to + path.substr(from.size()));
    return places;
  }

  // Every place an item had in the round: its paths in the account, and where its synced file
  // lay here at the start, which differs where that was a noted name ("E (n0004)/b", its
  // folder staying here behind a link when the account moved it into "E/D").
  std::set<std::string> places_of(const std::string& id) const {
    std::set<std::string> places;
    if (auto paths = paths_of_.find(id); paths != paths_of_.end()) places = paths->second;
    for (const auto& [rel, recorded] : recorded_files_)
      if (recorded == id) places.insert(rel);
    return places;
  }

  // The places in the account of a name made here at `made`: where the round's folder moves
  // took it, and, for a name made inside a folder at its noted name ("E (n0006)/c"), the same in
  // the folder of the account it stands for ("E/c"), where it meets a name made there.
  static std::set<std::string> places_made_here(
      const std::string& made, const std::vector<std::pair<std::string, std::string>>& moves) {
    std::set<std::string> places = moved_places(made, moves);
    for (const std::string& place : std::set<std::string>(places))
      places.insert(without_notes(place));
    return places;
  }

  // Where a copy may appear. An item changed on both sides needs it at every place it had in
  // the round; a change here inside a folder changed there, only at the place changed here.
  std::set<std::string> where_needed() const {
    std::set<std::string> needed;
    for (const std::string& id : touched_there_) {
      const std::set<std::string> places = places_of(id);
      for (const std::string& there : places) {
        for (const std::string& here : touched_here_) {
          if (at_or_under(there, here)) {
            needed.insert(places.begin(), places.end());
          } else if (at_or_under(here, there)) {
            needed.insert(here);
          }
        }
      }
    }
    // Every place a moved folder had leads to its others; twice, for a move within a move.
    std::vector<std::pair<std::string, std::string>> moves = folder_moves_;
    for (const std::string& id : moved_folders_) {
      if (auto paths = paths_of_.find(id); paths != paths_of_.end())
        for (const std::string& from : paths->second)
          for (const std::string& to : paths->second)
            if (from != to) moves.emplace_back(from, to);
    }
    // One name made on both sides: also the places the item made there had before, since
    // the item that keeps the name may leave the other at its old place. What was made here
    // meets what was made there wherever the round's folder moves took it.
    for (const auto& [there, ids] : made_there_) {
      for (const std::string& made : made_here_) {
        for (const std::string& here : places_made_here(made, moves)) {
          if (!at_or_under(there, here) && !at_or_under(here, there)) continue;
          needed.insert(there.size() > here.size() ? there : here);
          for (const std::string& id : ids)
            if (auto paths = paths_of_.find(id); paths != paths_of_.end())
              needed.insert(paths->second.begin(), paths->second.end());
        }
      }
    }
    for (int round = 0; round < 2; ++round) {
      for (const std::string& path : std::set<std::string>(needed)) {
        for (const auto& [from, to] : moves) {
          if (at_or_under(path, from)) needed.insert(to + path.substr(from.size()));
        }
      }
    }
    // An item at its noted name here has its copies named after its own name; one in a folder
    // at its noted name, in the folder of its plain name, where that folder merges.
    for (const std::string& path : std::set<std::string>(needed)) {
      needed.insert(without_note(path));
      needed.insert(without_notes(path));
    }
    return needed;
  }

  std::set<std::string> start_live_, made_by_user_;
  std::map<std::string, std::string> recorded_files_;  // synced files here at the start -> id
  std::map<std::string, std::set<std::string>> paths_of_;  // id -> every path it had
  std::map<std::string, std::string> start_copies_;        // conflict copies here at the start
  std::set<std::string> user_copies_;
  std::set<std::string> user_written_;  // name and content, joined by a NUL
  std::set<std::string> touched_here_, made_here_, touched_there_;
  std::map<std::string, std::set<std::string>> made_there_;  // path -> the items made there
  std::vector<std::pair<std::string, std::string>> folder_moves_;  // moved here
  std::set<std::string> moved_folders_;                             // moved there
};

// ---- the scenarios ----

std::optional<int> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::atoi(text);
}

// Seeds that found faults of the engine, all mended; every run takes them besides seeds 1..N.
//   18, 36  A local edit is undone while its upload runs, and the upload's reply is lost: the
//        next pass took the engine's own upload for a change made elsewhere and wrote it over
//        the local file.
//   15   A replacement refused by the service must be tried again by the next pass.
//   153  An item deleted remotely behind a link kept its seen row, whose path another item then
//        took.
//   1106 A kept conflict copy was taken for a moved file and overwritten by that file's change.
//   744  A frozen conflict's local file was removed with its remote file.
//   60, 468, 96  A folder that shared its name with another kept its noted path after the other
//        was gone, while its contents lay under the plain one: that plain local folder was
//        created remotely on every pass and refused (with a new folder below it, every pass
//        ended with "Folder is not available").
//   859, 1947  The upload of a conflict's local version was made but its reply lost: every
//        later pass sent it again under a name noted once more, and failed once both were taken.
//   34, 177  What the user made in the noted folder of a second remote folder of one name was
//        built under the plain name: sent as new on every pass and refused.
//   145, 197  A new local folder in such a noted folder: its creation refused on every pass.
//   334  Every remote file of a name kept its noted path once the first was trashed: the local
//        file at the plain name was uploaded on every pass and refused, "(this computer)" too.
//   5291, 3641  The same with folders: the local folder at the plain name was created remotely
//        on every pass and refused.
//   6886, 5067  A local change a read-only file refused, written back to the agreed version, was
//        taken for no change and overwritten by the account's next change.
//   286, 892, 914, 979  A conflict's local version whose name "N (this computer)" and the retry's
//        "N (this computer) (this computer)" both held other content (nested conflicts, a lost
//        reply followed by a local edit): its upload was refused on every pass.
//   1356, 6257  Two remote folders of one name, after passes that made and moved folders on
//        this computer without counting work: they looked settled and were not.
//   1084 A new local file whose upload under the noted name went through in a pass that then
//        crashed.
//   7671 A local file moved onto a synced file's place with the same size and, on a clock that
//        moves in ticks, the same time was taken for the synced file: its content never went up.
// Found again by the copy rule:
//   18, 744  A file listed without a hash and changed on one side only was kept twice.
//   334  A file followed to its new remote name kept its old seen row through a crash, and the
//        next pass trashed it and sent it up again beside another item of that name.
//   1953 A kept conflict copy in a folder renamed here (not as one move) went up as a new file.
// Remote moves onto names that other items hold or held, where the name went to another item
// than the one whose file lay there:
//   2108, 6846  A swap of two names, and a chain (b to c while a to b): each file was taken for
//        the other's changed version.
//   2934, 5540  An item at a noted name took its plain name back while the owner's file had not
//        left it yet (it could not: its new place was behind a link).
//   1277 A file moved into a folder beside a file of its name while the folder was renamed: the
//        name went to the newcomer, not to the file that stayed in its folder.
//   551  The plain name taken back where a file stayed whose item was deleted in the account.
//   1900 A file edited here at its noted name, when it took its plain name back, went up as new.
//   2115 A name freed by a move sent from here in a pass that crashed: the pass that settled the
//        move changed nothing else, and the one waiting for the name looked settled.
//   5979 A conflict copy the user edited was made once more beside the edit.
//   11540 A folder whose move could not be mirrored here (a link stood at its new place) held
//        its old name: another folder of that name never took its local folder, which went up
//        as new on every pass and was refused. Folders hold no name.
//   12801 A new item under the name of a file kept here from a deleted item, with the same
//        content, waited under a noted name while the kept file went up as a copy.
//   5389, 9163  (the copy rule itself) A synced file whose name looks like a copy's, and a file
//        that stayed here under such a name when its item was deleted, were taken for new copies.
// Versions lost past seed 10,000:
//   21480, 13812  A file moved in the account into a folder that is a link here kept its record
//        at its old local file, changed and then deleted here: a new file holding what the
//        record said was taken for it moved, and the item's newer version came down over it.
//   11205, 21588  A file kept here when its item was deleted in the account was taken for
//        another synced file moved there, and that item's change came down over it.
//   24991 A conflict whose local version a read-only folder refused: the account's file went
//        back to the version last agreed on, looked unchanged, and the local version went over it.
//   13056, 27866  (the model itself) A change a read-only item refused, lying here only, and a
//        new remote item of the same content met in one synced pair: the change was counted as
//        a version of both sides, which a pair cannot hold beside another.
//   17117 A remote folder whose place here is a link was taken for a folder moved here: a new
//        local folder of its shape was sent as its move, and its files were kept twice.
// Noted names ("b (id)", where an item waits while another holds "b") that left this computer:
//   53, 132  A conflict on an item at its noted name named its copies after that name: "b (id)
//        (meridale)" here, "b (id) (this computer)" in the account.
//   40, 1312  A folder waiting under its noted name took its name back when the item holding it
//        left in the account, although a link stood there here: its move failed, and its folder
//        went up as new under the noted name. A link holds its name.
//   355, 1200  The same when the folder holding the name moved below the waiting one: the
//        waiting folder stays where it lies while another item's folder lies at its name.
//   291, 2344  The same when a folder no item lies at stood at the name (made by the user, or
//        kept for a change made in it when its item was deleted): the two merge here.
//   402, 2610  A folder at its noted name, kept when its item was deleted in the account for a
//        file the user put in it, went up as new under that name; it merges into its namesake.
//   439  A folder made under its noted name by a pass that crashed before it saved where, its
//        item placed at its plain name by the next pass, went up as new under the noted name.
// Copies and losses past seed 20,000:
//   39235 A folder holding a kept conflict copy, renamed here, was not taken for moved (the
//        copy's name is none of the account's): it was made anew and its files kept twice.
//   22224 A file moved in the account onto a name where a file of this computer's alone stood:
//        its file at the old place could not follow and stayed, went up as new beside the item
//        that took the old name; in a read-only folder, the item was trashed once the user moved
//        the other file away (its empty new place taken for a deletion here).
//   27588 A file moved in the account into a folder that is a link here, then deleted there: its
//        file, kept here at the old place, went up again as new.
//   23637, 34599  A local folder moved onto the place of a folder removed here (or of a link to
//        the account's empty folder there): the place was taken for the removed folder's, and
//        the moved folder's files went into it one by one, a kept copy and others as new. Files
//        matched one by one took a missing file of another name, though one of theirs was missing.
//   40284, 31119  (the model itself) A file left here holding only what was synced, its item
//        lying elsewhere, counted as a version of this computer's; and a conflict copy the user
//        wrote to, moved with its noted folder when that took its plain name, as a new copy.
//   82, 1209  An item at its noted name moved (in the account, or back to its own name) onto a
//        place where a local file lay: its file, left at the noted name, went up as new under
//        it. Holding what was synced, it goes now; 149: changed here, it goes up under the
//        item's own name.
//   1878, 2310  A file at its noted name, changed here while its item was deleted in the account,
//        went up under the noted name; 414, 2941: also when the pass ended before the upload.
//   422  A download under a noted name that a killed pass never recorded went up as new once
//        the item had taken its own name.
//   2723 A folder copied here with "c" and "c (id)" in it: both went up as "c", one taken for
//        the other's upload, and one local file went.
//   1753 (the model itself) An item moved in the account behind a link here keeps its file at
//        its noted name, where its record holds it.
//   8860, 10738, 9052  A file changed here while its item was deleted in the account, the pass
//        ended before it went up: the item at the noted name took the plain name, was matched
//        with the file there for what both held, and its own file at the noted name was removed.
//   3991 A folder copied here with "a" and "a (id)" in it, the pass killed between the uploads:
//        the noted file went up first as "a", and its item then took the place of the other
//        file here, a conflict kept twice. 9072 (the model itself): the file of an item at its
//        noted name, edited here as its folder moved, goes up as new under a copy's name.
//   8380, 11430  A folder moved in the account onto a folder the user made here, the two not
//        merging: it stayed, and the user's folder went up under its name, refused on every
//        pass; 3495, 7873: the same with a folder deleted in the account, a folder in it ending
//        the pass with "Folder is not available".
//   1604 (while mending those) A folder at its noted name took the folder of an item deleted in
//        the account that still held a file moved elsewhere there, and went up under that name.
//   28590 A folder copied here with "b" and "b (id)" in it, the upload of "b" refused: the noted
//        file went up as "b", its item took the place of the other file here, matched with it
//        for what both held, and the noted file was removed as left behind.
//   22838, 16408, 17890, 20053, 20416, 22359, 24509, 27319, 27713, 27776, 28091  A folder
//        holding a noted file ("b (id)") moved here file by file: the item went into the new
//        folder under its noted name.
//   18138 A copy here of the noted file of an item deleted in the account, the pass killed after
//        the item's own file was removed: the item was forgotten, and the copy went up under the
//        noted name.
//   7231, 3534, 27218  A folder at its noted name holding a link, to merge into the folder at its
//        plain name (one left by an item deleted in the account; its twin's, its own item deleted
//        and the link all it held): the link could not move, and the folder went up under its name.
//   1748, 15498, 28130  A folder at its noted name, moved in the account behind a link here (while
//        the user put files in it), was left without an item here and went up as new under its
//        noted name.
//   2452, 9572, 9976, 17228, 17754, 22052, 22580, 28309  A folder kept at its noted name when
//        its item was deleted in the account, for a file or a link in it, that a link kept from
//        its plain name (a link there, or a link of one name in both): it went up as new under
//        its noted name.
//   4852, 5619, 3311, 10568, 19101, 20187, 27297, 27603  A folder kept at its noted name when
//        its item was deleted in the account, holding names its twin at the plain name holds
//        too, could not merge into it and went up under its noted name.
//   9595, 15052, 23057, 29339, 11906  A folder copied or moved here by the user with the folder
//        that held it, under the noted name of an item, went up under that name.
//   17416, 17778, 22348  A folder at a noted name holding only synced files yet to follow their
//        items elsewhere (its item deleted in the account, or gone to a folder it could not
//        merge with) went up under that name before they left, and stayed there empty.
//   3957, 5821  A file under a noted name that a read-only folder refused as new (kept when its
//        item was deleted in the account, or left behind changed when its item moved away) stood
//        here under that name for good.
//   9733, 13304  An item took its plain name where a file of this computer's lay, a conflict
//        whose upload a read-only folder refused: its own file at the noted name, holding the
//        version kept as the conflict's copy, stood here for good. 31772: the same with the file
//        of an item moved in a read-only folder onto the name of a file of this computer's, left
//        at its old place (and, the model itself, a folder moved onto one name on both sides: the
//        names of the files it brought were no names made here).
//   30619 A file moved here and written with what a file deleted here held: taken for that
//        file moved, its own item went to the trash and the account's change of the deleted
//        one came down over the edit. 30321 (the model itself): a file made here meets one made
//        in the account at the place a folder moved there took it, and a copy is needed.
//   31746 (the model itself) A folder moved here whose new folder the account refused: the
//        moves of its files are held back and their items come back down at the old place, so
//        a file at a noted name in it goes up as new, under a copy's name beside its plain one.
//   22740 A folder of the account behind a link here, the link removed and a file of its
//        child's name put into an empty folder of the account: taken for a folder moved onto a
//        folder removed here, the empty one was trashed, the other renamed, both files kept twice.
//   1358 (the model itself) A folder moved in the account behind a link here stays where it
//        lies, and a file in it, moved in it here and edited, is its item's: the edit replaced
//        the account's version, which the model took for a version the account alone held.
//   39454 (the model itself) A file put in a read-only folder at its noted name waits here; when
//        the account deletes the folder rounds later, it merges into its namesake, and the file
//        goes up beside one of its name there under a copy's name, a copy that is needed.
//   31510, 37722, 40478  Two folders of one name, one moved in the account behind a link here
//        (or into its twin, onto a link the user made in it): the twin, waiting for it to leave
//        its name, stayed put, and what lay below was placed as if under the plain name: a file
//        renamed to a noted name for nothing, a folder behind the link kept there for good
//        (and, the model itself, the folder staying behind the link holds its place from the
//        twin, which waits at its noted name).
//   13171, 24781 A folder at its noted name whose item took the folder of its plain name, kept
//        here for what the user put in it when its own item was trashed, and could not merge
//        with it: left to what the user put in it, it went up under its noted name.
//   37851 A folder's file moved here into the empty folder at the noted name of another of its
//        name, and the folder removed: taken for the folder moved into the place of the other,
//        removed here, it was renamed in the account to the other's noted name.
//   16642 A folder holding a file under a noted name, copied by the user into a read-only
//        folder that refused the copy as new: the copied noted file stood here under that name.
//   43728 A folder moved in the account into its twin of one name, whose file the user had
//        edited, while a file of its own held that file's name here: the file's item waited
//        under its noted name, and the edit, left behind, went up as a conflict's copy.
//   49249 A copy the user made of a file under another item's noted name, holding what a file
//        deleted here held: taken for that file moved, its item went up under the noted name.
//   50757 (the model itself) A new file made at the place the account gives a synced file
//        waiting here in a folder at its noted name, of the same content: when the folder takes
//        its plain name the two are one file, which the model took for a loss.
//   45280 A folder deleted in the account stays here for the user's file and new folder; the
//        folder at its noted name could not merge into it and waited for the forgotten item, so
//        the user's folder went up under a taken name and its new folder ended the pass.
//   44298 A kept conflict copy moved by the user into a folder at its noted name, under the name
//        of a file in the folder of its plain name, then the folder's item deleted in the
//        account: the copy kept the folder from merging, and it lay at its noted name for good.
//   66398 (the model itself) A folder copied in the account holding a file of a conflict copy's
//        name, one the user took up with its folder: the file it came down to was taken for a
//        needless conflict copy here.
//   86664, 45041, 64625 A folder at its noted name holding a synced file and a link or folder
//        the user put there, its item gone to a folder here it joins without it (moved in the
//        account, or taking its plain name): the synced file yet to follow its item counted as
//        still lying there, and the folder went up under its noted name.
//   85934 (the model itself) A file moved here into a folder at its noted name, as "c", while
//        the account made a "c" in that folder: both sides made one name, and the copies the
//        clash needs were taken for needless ones.
//   65198 (the model itself) A file in a folder at its noted name, staying behind a link here
//        when the account moved the folder, edited on both sides: the conflict's copies were
//        taken for needless ones, the item's place here not counted as one of its places.
//   92867 A synced folder replaced here by a link, then moved in the account: its file's record
//        named the old place, behind the link, and the file never came down at the new one.
//   90351, 98337 A folder kept at its noted name when its item was deleted in the account, holding
//        a new folder of the name of a link in the folder of its plain name: the walk does not
//        list the link, the merge could not move the folder onto it, and the kept folder lay at
//        its noted name for good, what the user put in it never going up.
//   67756, 84586 A frozen conflict of a file listed without a hash, its local file written back
//        to the account's version: never taken for an agreement, the file went up as new when
//        the account trashed the item.
//   94701 A copy that the file system gave the device and inode of a file deleted just before:
//        taken for that file moved and edited, a conflict with the account's change of it left
//        copies of both versions on both sides.
constexpr std::array<uint64_t, 166> kFoundSeeds{
    18, 36, 15, 153, 1106, 744, 60, 468, 96, 859, 1947, 34, 177, 145, 197, 334, 5291, 3641, 6886,
    5067, 286, 892, 914, 979, 1356, 6257, 1084, 7671, 1953, 2108, 6846, 2934, 5540, 1277, 551, 1900,
    2115, 5979, 9163, 5389, 11540, 12801, 13056, 27866, 21480, 13812, 11205, 21588, 24991, 17117,
    53, 132, 40, 1312, 355, 1200, 291, 2344, 402, 2610, 439, 39235, 22224, 27588, 23637, 34599,
    40284, 31119, 82, 1209, 149, 1878, 2310, 414, 2941, 422, 2723, 1753, 8860, 10738, 9052, 3991,
    9072, 8380, 11430, 3495, 7873, 1604, 28590, 22838, 16408, 17890, 20053, 20416, 22359, 24509,
    27319, 27713, 27776, 28091, 18138, 7231, 3534, 1748, 2452, 9572, 9976, 17228, 17754, 22052,
    22580, 28309, 27218, 15498, 28130, 4852, 5619, 3311, 10568, 19101, 20187, 27297, 27603, 9595,
    15052, 23057, 29339, 11906, 17416, 17778, 22348, 3957, 5821, 9733, 13304, 31772, 30619, 30321,
    31746, 22740, 1358, 39454, 31510, 37722, 40478, 13171, 24781, 37851, 16642, 43728, 49249, 50757,
    45280, 44298, 66398, 86664, 45041, 64625, 85934, 65198, 92867, 90351, 98337, 67756, 84586,
    94701};

std::vector<uint64_t> seeds() {
  if (auto seed = env_number("MERIDALE_MODEL_SEED")) return {static_cast<uint64_t>(*seed)};
  const int count = env_number("MERIDALE_MODEL_SCENARIOS").value_or(kDefaultScenarios);
  const std::optional<int> first = env_number("MERIDALE_MODEL_FIRST");
  std::vector<uint64_t> out;
  for (int i = first.value_or(1); i <= count; ++i) out.push_back(static_cast<uint64_t>(i));
  if (first) return out;  // a range of a long sweep
  for (uint64_t seed : kFoundSeeds)
    if (seed > static_cast<uint64_t>(count)) out.push_back(seed);
  return out;
}

// After a crash, as after a restart of the program: nothing kept in memory survives.
void restart() {
  cloud::sync_cache::CACHE.update([](cloud::sync_cache::CacheMap& cache) { cache.clear(); });
  cloud::drop_unsaved_sync_cache();
  cloud::revision_lock::REV.update([](std::string& revision) { revision.clear(); });
}

// A local edit made by the user while a transfer of the same file is under way.
// The service's hook holds it too: a transfer that the pass gave up on may reach the hook after
// the round has ended. `mutex` puts the hook's write and the round's end one after the other.
struct TransferEdit {
  std::string id, rel, content;
  bool download = true;  // else the upload of a local change
  std::mutex mutex;
  bool done = false;  // under mutex
};

class SyncModel : public testing_support::ServiceFixture,
                  public ::testing::WithParamInterface<uint64_t> {
 protected:
  SyncModel() : rng_(GetParam()) {
    restart();
    write_file(canary_dir() / "a", "canary a");
    write_file(canary_dir() / "D/b", "canary b");
    canary_ = scan(canary_dir());
    fs::create_directories(home.sync_dir());
  }
  ~SyncModel() override {
    crash_countdown = 0;
    service.clear_faults();
  }

  void run_scenario();

 private:
  // ---- randomness and the change list ----
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class C>
  auto one_of(const C& items) -> decltype(*std::begin(items)) {
    return *std::next(std::begin(items), static_cast<long>(pick(std::size(items))));
  }
  std::string some_content() { return one_of(kContents); }
  void note(const std::string& line) {
    if (env_number("MERIDALE_MODEL_TRACE").value_or(0) == 1) std::cerr << line << "\n";
    changes_.push_back(line);
  }
  std::string replay() const;
  std::string state() const;
  bool failed(const std::string& problem);

  fs::path canary_dir() const { return home.path() / "canary"; }
  fs::path local(const std::string& rel) const { return home.sync_dir() / rel; }

  // ---- rounds ----
  void begin_round();
  bool run_round(int round);
  void make_changes(int count);
  void plan_transfer_edit();
  void finish_transfer_edit();
  void arm_fault(bool first_pass);
  std::string run_pass();
  std::string quiet_problem(const LocalTree& before) const;
  bool settle_and_check();

  // ---- invariants ----
  std::string check_remote_on_this_computer(const LocalTree& local, const RemoteView& remote);
  std::string check_unique_paths(const LocalTree& local, const RemoteView& remote);
  std::string check_nothing_lost(const LocalTree& local, const RemoteView& remote);
  std::string check_canary();
  std::string check_no_needless_copy(const LocalTree& local, const RemoteView& remote);
  std::string check_no_noted_name(const LocalTree& local, const RemoteView& remote);

  // ---- the user's changes ----
  void write_local(const std::string& rel, const std::string& content, const std::string& why);
  std::vector<std::string> local_folders_up_to(const LocalTree& tree, size_t max_depth) const;
  bool local_write_new(const LocalTree& tree);
  bool local_edit(const LocalTree& tree);
  bool local_delete(const LocalTree& tree);
  bool local_move_or_copy(const LocalTree& tree, bool copy);
  bool local_mkdir(const LocalTree& tree);
  bool local_link(const LocalTree& tree);
  std::optional<std::string> remote_parent(const RemoteView& view, size_t max_parent_depth,
                                           const Node* moving);
  bool remote_add(const RemoteView& view, bool folder);
  bool remote_edit(const RemoteView& view);
  bool remote_delete(const RemoteView& view, bool for_good);
  bool remote_move(const RemoteView& view);
  bool remote_copy(const RemoteView& view);
  bool remote_strip_hash(const RemoteView& view);
  bool remote_toggle_writable(const RemoteView& view);
  const Node* some_live(const RemoteView& view, const std::string& kind);
  // The relative path of an item named `name` in the folder `parent` (nothing: the top level).
  static std::string place(const RemoteView& view, const std::optional<std::string>& parent,
                           const std::string& name);

  std::mt19937_64 rng_;
  std::vector<std::string> changes_;
  RoundModel model_;
  CopyRules copies_;
  std::map<std::string, std::string> trash_at_start_;
  std::set<std::string> touched_local_, touched_remote_;
  LocalTree canary_;
  int links_made_ = 0;
  std::shared_ptr<TransferEdit> transfer_edit_;
};

std::string SyncModel::replay() const {
  std::ostringstream out;
  out << "seed " << GetParam() << " (replay alone: MERIDALE_MODEL_SEED=" << GetParam()
      << ")\nchanges:\n";
  for (const std::string& line : changes_) out << "  " << line << "\n";
  return out.str();
}

// Both sides now, for a failure message.
std::string SyncModel::state() const {
  std::ostringstream out;
  out << "this computer:";
  const LocalTree tree = scan(home.sync_dir());
  for (const auto& [rel, content] : tree.files) out << " " << rel << "=" << in_quotes(content);
  for (const std::string& rel : tree.links) out << " " << rel << "->canary";
  const RemoteView view = view_remote(service, tree);
  out << "\nthe account:";
  for (const Node& node : view.live) {
    out << " " << view.describe(node);
    if (node.kind == "file") out << "=" << in_quotes(service.content(node.id).value_or(""));
    if (!node.sha256 && node.kind == "file") out << "(no hash)";
    if (!node.writable) out << "(read only)";
  }
  out << "\n";
  return out.str();
}

bool SyncModel::failed(const std::string& problem) {
  if (problem.empty()) return false;
  std::string errors;
  for (const std::string& line : cloud::snapshot().errors) errors += "\n  " + line;
  ADD_FAILURE() << problem
                << "\nerror lines of the last pass:" << (errors.empty() ? " none" : errors) << "\n"
                << state() << replay();
  return true;
}

// ---- rounds ----

void SyncModel::run_scenario() {
  // Round 0 fills both sides without faults; the later rounds change and break things.
  for (int round = 0; round <= kRounds; ++round)
    if (!run_round(round)) return;
}

// The versions at the start of a round: one per synced pair, lone local file and lone remote
// file. Files already in the trash stay there and take no part. A remote file and the local file
// at its path that differ while the record says only one side changed since they last agreed
// (a change that a read-only item cannot take) are one version: the changed side's.
void SyncModel::begin_round() {
  model_.clear();
  touched_local_.clear();
  touched_remote_.clear();
  const LocalTree tree = scan(home.sync_dir());
  const RemoteView view = view_remote(service, tree);
  const StoreView store = read_store();
  copies_.clear();
  copies_.start(view, tree, store.records);
  std::map<std::string, size_t> local_files;
  for (const auto& [rel, content] : tree.files) local_files[rel] = model_.start_local(rel, content);
  std::set<std::string> paired_local, placed;
  for (const auto& [id, rel] : view.paths) placed.insert(rel);
  for (const Node& node : view.live) {
    if (node.kind != "file") continue;
    const std::string content = service.content(node.id).value_or("");
    model_.start_remote(node.id, content);
    auto path = view.paths.find(node.id);
    auto file = path == view.paths.end() ? tree.files.end() : tree.files.find(path->second);
    if (file == tree.files.end()) {
      auto here = synced_file_elsewhere(store, tree, node.id, content);
      if (here && !placed.contains(*here)) {
        paired_local.insert(*here);
        model_.start_version('B', content, local_files.at(*here), node.id);
      } else {
        model_.start_version('R', content, std::nullopt, node.id);
      }
      if (path != view.paths.end()) copies_.made_there_before(path->second);
      continue;
    }
    // A pair out of step (a frozen conflict, a change a read-only item refused) holds a change
    // of this computer's that has not gone up yet.
    if (file->second != content) copies_.touched_here(file->first);
    const auto version = pair_version(store, node.id, file->second, content);
    if (!version) {
      model_.start_version('R', content, std::nullopt, node.id);
      continue;
    }
    paired_local.insert(file->first);
    model_.start_version(version->first, version->second, local_files.at(file->first), node.id);
  }
  for (const auto& [rel, content] : tree.files) {
    if (paired_local.contains(rel)) continue;
    if (holds_only_synced(store, view, rel, content)) continue;
    model_.start_version('L', content, local_files.at(rel), std::nullopt);
    copies_.waiting_here(rel);
  }
  trash_at_start_ = trashed_files(service);
}

bool SyncModel::run_round(int round) {
  note("-- round " + std::to_string(round));
  begin_round();
  make_changes(round == 0 ? 6 : 1 + static_cast<int>(pick(4)));
  if (round > 0) {
    if (chance(30)) plan_transfer_edit();
    const int passes = 1 + static_cast<int>(pick(2));
    for (int i = 0; i < passes; ++i) {
      arm_fault(i == 0);
      const std::string outcome = run_pass();
      note("   pass: " + (outcome.empty() ? std::string("ok") : outcome));
      service.clear_faults();
      crash_countdown = 0;
      if (i == 0) finish_transfer_edit();
    }
  }
  return settle_and_check();
}

void SyncModel::make_changes(int count) {
  for (int made = 0, tries = 0; made < count && tries < 100; ++tries) {
    const LocalTree tree = scan(home.sync_dir());
    const RemoteView view = view_remote(service, tree);
    // Weight and change; a change that does not fit the picked items returns false.
    const std::vector<std::pair<int, std::function<bool()>>> changes{
        {2, [&] { return local_write_new(tree); }},
        {2, [&] { return local_edit(tree); }},
        {1, [&] { return local_delete(tree); }},
        {1, [&] { return local_move_or_copy(tree, false); }},
        {1, [&] { return local_move_or_copy(tree, true); }},
        {1, [&] { return chance(70) ? local_mkdir(tree) : local_link(tree); }},
        {2, [&] { return remote_add(view, false); }},
        {1, [&] { return remote_add(view, true); }},
        {2, [&] { return remote_edit(view); }},
        {1, [&] { return remote_delete(view, chance(10)); }},
        {1, [&] { return remote_move(view); }},
        {1, [&] { return remote_copy(view); }},
        {1, [&] { return chance(50) ? remote_strip_hash(view) : remote_toggle_writable(view); }},
    };
    int total = 0;
    for (const auto& [weight, change] : changes) total += weight;
    int roll = static_cast<int>(pick(static_cast<size_t>(total)));
    for (const auto& [weight, change] : changes) {
      if ((roll -= weight) >= 0) continue;
      if (change()) ++made;
      break;
    }
  }
}

// Picks a top-level file that is in step on both sides and untouched in this round, changes one
// side of it now, and edits the local file again while the transfer that follows is under way
// (or right after the first pass, when no transfer came).
void SyncModel::plan_transfer_edit() {
  const LocalTree tree = scan(home.sync_dir());
  const RemoteView view = view_remote(service, tree);
  std::vector<const Node*> candidates;
  for (const Node& node : view.live) {
    auto path = view.paths.find(node.id);
    if (node.kind != "file" || !node.sha256 || view.read_only_area(node) ||
        path == view.paths.end() || depth_of(path->second) != 0 ||
        touched_remote_.contains(node.id) || touched_local_.contains(path->second))
      continue;
    auto file = tree.files.find(path->second);
    if (file != tree.files.end() && file->second == service.content(node.id))
      candidates.push_back(&node);
  }
  if (candidates.empty()) return;
  const Node& node = *one_of(candidates);
  const std::string rel = view.paths.at(node.id);
  const std::string now = tree.files.at(rel);
  std::string first = some_content();
  while (first == now) first = some_content();
  auto edit = std::make_shared<TransferEdit>();
  edit->id = node.id;
  edit->rel = rel;
  edit->download = chance(50);
  // The edit during the transfer changes what the file holds at that moment.
  const std::string& before = edit->download ? now : first;
  do edit->content = some_content();
  while (edit->content == before);
  copies_.touched_here(rel);
  if (edit->download) {
    copies_.touched_there(node.id);
    service.set_content(node.id, first);
    model_.write_remote(node.id, first);
    note("remote edit " + view.describe(node) + " = " + in_quotes(first));
  } else {
    write_local(rel, first, "local edit");
  }
  note("local edit " + rel + " = " + in_quotes(edit->content) + " during the " +
       (edit->download ? "download" : "upload") + " of " + node.id);
  const fs::path target = local(rel);
  service.on_transfer([armed = edit, target](const devservice::Transfer& t) {
    const bool match = t.id == armed->id &&
                       (armed->download ? t.action == "download"
                                        : t.point == devservice::TransferPoint::UploadReceived);
    if (!match) return;
    std::lock_guard lock(armed->mutex);
    if (std::exchange(armed->done, true)) return;
    write_file(target, armed->content);
  });
  transfer_edit_ = std::move(edit);
}

void SyncModel::finish_transfer_edit() {
  if (!transfer_edit_) return;
  service.on_transfer(nullptr);
  const std::shared_ptr<TransferEdit> edit = std::exchange(transfer_edit_, nullptr);
  std::lock_guard lock(edit->mutex);
  if (!std::exchange(edit->done, true)) {
    write_file(local(edit->rel), edit->content);
    note("   (no transfer came: the local edit was made after the pass)");
  }
  model_.write_local(edit->rel, edit->content);
}

// At most one fault for the next pass.
void SyncModel::arm_fault(bool first_pass) {
  static constexpr std::array<const char*, 7> kActions{"tree",  "download", "upload", "replace",
                                                       "mkdir", "rename",   "delete"};
  const std::string action = one_of(kActions);
  switch (pick(first_pass ? 5 : 6)) {
    case 0: {
      static const std::array<devservice::Reply, 4> kReplies{{
          {409, R"({"error":"An item with this name already exists"})"},
          {500, R"({"error":"Internal error"})"},
          {502, "<html>Bad gateway</html>", "text/html"},
          {403, R"({"error":"This item is read only"})"},
      }};
      const devservice::Reply& reply = one_of(kReplies);
      service.force(action, reply, 1);
      note("   fault: the next " + action + " is refused with " + std::to_string(reply.status));
      break;
    }
    case 1: {
      static constexpr std::array<devservice::Malformed, 3> kHow{
          devservice::Malformed::DuplicateKey, devservice::Malformed::ByteOrderMark,
          devservice::Malformed::FractionInteger};
      service.malform(action, one_of(kHow), 1);
      note("   fault: the next " + action + " is made but its reply cannot be read");
      break;
    }
    case 2:
      service.cut_download(0, 1);
      note("   fault: the next download breaks off");
      break;
    case 3:
    case 4: {
      const int n = 1 + static_cast<int>(pick(6));
      crash_countdown = n;
      note("   fault: crash right after request " + std::to_string(n) + " of the pass");
      break;
    }
    default:
      break;
  }
}

// One pass: "" on success, else its error text, or "crash" when the armed crash abandoned it.
// A request in a line: its action, the item it names and the status of its reply.
std::string describe(const devservice::LoggedRequest& request) {
  std::string text = request.action;
  if (auto id = request.query_value("id")) text += " id=" + *id;
  for (const char* field : {"id", "parentId", "name"})
    if (const auto* f = request.field(field)) text += std::string(" ") + field + "=" + f->value;
  if (request.form.empty() && !request.body.empty()) text += " " + request.body;
  return text + " (status " + std::to_string(request.status) + ")";
}

std::string SyncModel::run_pass() {
  const bool trace = env_number("MERIDALE_MODEL_TRACE").value_or(0) == 1;
  const size_t logged = service.requests().size();
  if (trace) std::cerr << "---- pass\n" << state();
  std::string outcome;
  try {
    auto done = cloud::run_sync();
    if (crash_countdown.exchange(0) > 0) note("   (the pass made fewer requests: no crash)");
    outcome = done ? "" : "ended with " + in_quotes(done.error());
  } catch (const PassCrash&) {
    restart();
    outcome = "crash";
  }
  if (trace) {
    const auto requests = service.requests();
    for (size_t i = logged; i < requests.size(); ++i)
      if (requests[i].action != "tree") std::cerr << "  " << describe(requests[i]) << "\n";
    std::cerr << "  => " << (outcome.empty() ? "ok" : outcome) << "\n";
  }
  return outcome;
}

// What differs between two scans of the sync folder, one line per path, or "" for nothing.
std::string local_changes(const LocalTree& before, const LocalTree& after) {
  std::map<std::string, std::string> was, now;  // path -> what stands there
  for (const LocalTree* tree : {&before, &after}) {
    auto& into = tree == &before ? was : now;
    for (const auto& [rel, content] : tree->files) into[rel] = "file " + in_quotes(content);
    for (const std::string& rel : tree->folders) into[rel] = "folder";
    for (const std::string& rel : tree->links) into[rel] = "link";
  }
  std::ostringstream out;
  for (const auto& [rel, what] : was)
    if (auto it = now.find(rel); it == now.end() || it->second != what)
      out << "  " << rel << ": " << what << " -> " << (it == now.end() ? "gone" : it->second)
          << "\n";
  for (const auto& [rel, what] : now)
    if (!was.contains(rel)) out << "  " << rel << ": new " << what << "\n";
  return out.str();
}

// What makes the pass that just ran more than a look at the tree, or "" for none. `before` is
// the sync folder as it was before the pass.
std::string SyncModel::quiet_problem(const LocalTree& before) const {
  std::ostringstream out;
  if (const uint32_t work = cloud::work_count::WORK.load(); work != 0)
    out << "the pass did " << work << " things:"
        << " done " << testing::PrintToString(cloud::snapshot().done) << "\n";
  if (const std::string changes = local_changes(before, scan(home.sync_dir())); !changes.empty())
    out << "the pass changed this computer:\n" << changes;
  for (const auto& request : service.requests()) {
    if (request.action == "tree" || request.status == 403) continue;
    if (request.action == "download") {
      const auto node = service.node(request.query_value("id").value_or(""));
      if (node && !node->trashed && !node->sha256) continue;
    }
    out << "the pass sent " << describe(request) << "\n";
  }
  return out.str();
}

bool SyncModel::settle_and_check() {
  std::string problem = "none ran";
  for (int i = 0; i < kSettlePasses && !problem.empty(); ++i) {
    service.clear_requests();
    const LocalTree before = scan(home.sync_dir());
    const std::string outcome = run_pass();
    if (!outcome.empty()) return !failed("a fault-free pass " + outcome);
    problem = quiet_problem(before);
  }
  if (!problem.empty()) {
    return !failed("no pass changed nothing within " + std::to_string(kSettlePasses) +
                   " fault-free passes; the last one:\n" + problem);
  }
  service.clear_requests();
  const LocalTree before = scan(home.sync_dir());
  if (const std::string outcome = run_pass(); !outcome.empty())
    return !failed("the pass after settling " + outcome);
  if (problem = quiet_problem(before); !problem.empty())
    return !failed("the pass after settling changed something:\n" + problem);

  const LocalTree local = scan(home.sync_dir());
  const RemoteView remote = view_remote(service, local);
  for (const std::string& problem :
       {check_remote_on_this_computer(local, remote), check_unique_paths(local, remote),
        check_nothing_lost(local, remote), check_no_needless_copy(local, remote),
        check_no_noted_name(local, remote), check_canary()}) {
    if (failed(problem)) return false;
  }
  return true;
}

// ---- invariants ----

std::string SyncModel::check_remote_on_this_computer(const LocalTree& local,
                                                     const RemoteView& remote) {
  const StoreView store = read_store();
  std::ostringstream out;
  for (const Node& node : remote.live) {
    auto path = remote.paths.find(node.id);
    if (path == remote.paths.end()) continue;
    const std::string& rel = path->second;
    if (local.behind_link(rel)) continue;
    if (node.kind == "folder") {
      if (!local.folders.contains(rel)) out << "remote folder " << rel << " is not here\n";
      continue;
    }
    auto file = local.files.find(rel);
    if (file == local.files.end()) {
      out << "remote file " << remote.describe(node) << " is not here at " << rel << "\n";
      continue;
    }
    const std::string content = service.content(node.id).value_or("");
    if (file->second == content) continue;
    auto record = store.records.find(node.id);
    const bool frozen = record != store.records.end() && record->second.base_sha == "conflict";
    if (!frozen && !remote.read_only_area(node)) {
      out << rel << " holds " << in_quotes(file->second) << " here and " << in_quotes(content)
          << " in the account, without a conflict\n";
    }
  }
  return out.str();
}

// Records of items behind a link are left as they were (the engine does not touch those items),
// so only the others count.
std::string SyncModel::check_unique_paths(const LocalTree& local, const RemoteView& remote) {
  const StoreView store = read_store();
  std::ostringstream out;
  std::map<std::string, std::string> seen_owner, record_owner;
  for (const auto& [id, row] : store.seen) {
    if (id.starts_with("hold:")) continue;
    if (auto [at, fresh] = seen_owner.emplace(row.rel_path, id); !fresh)
      out << "seen rows of " << at->second << " and " << id << " share " << row.rel_path << "\n";
  }
  for (const auto& [id, record] : store.records) {
    auto path = remote.paths.find(id);
    if (id.starts_with("hold:") || (path != remote.paths.end() && local.behind_link(path->second)))
      continue;
    if (auto [at, fresh] = record_owner.emplace(record.rel_path, id); !fresh)
      out << "records of " << at->second << " and " << id << " share " << record.rel_path << "\n";
  }
  return out.str();
}

std::string SyncModel::check_nothing_lost(const LocalTree& local, const RemoteView& remote) {
  Groups groups;
  std::set<std::string> paired_local;
  for (const Node& node : remote.live) {
    if (node.kind != "file") continue;
    const std::string content = service.content(node.id).value_or("");
    auto path = remote.paths.find(node.id);
    auto file = path == remote.paths.end() ? local.files.end() : local.files.find(path->second);
    if (file != local.files.end() && file->second == content &&
        paired_local.insert(file->first).second) {
      ++groups.paired[content];
    } else {
      ++groups.lone[content];
    }
  }
  for (const auto& [rel, content] : local.files)
    if (!paired_local.contains(rel)) ++groups.lone[content];
  for (const auto& [id, content] : trashed_files(service))
    if (!trash_at_start_.contains(id)) ++groups.lone[content];

  RoundModel::Needed needed = model_.needed(remote.paths);
  std::ostringstream out;
  for (auto& [content, by_origin] : needed) {
    const int paired = groups.paired[content], lone = groups.lone[content];
    if (coverable(by_origin, paired, lone)) continue;
    out << "a version of " << in_quotes(content) << " was lost: " << by_origin['B'] << " synced, "
        << by_origin['S'] << " synced and moved here, " << by_origin['L'] << " local and "
        << by_origin['R'] << " remote versions, but only " << paired << " synced pairs and " << lone
        << " lone copies hold it\n  unexcused versions:" << model_.places_of(content) << "\n";
  }
  return out.str();
}

std::string SyncModel::check_no_needless_copy(const LocalTree& local, const RemoteView& remote) {
  return copies_.needless(remote, local, [&](const std::string& id) {
    return service.content(id).value_or("");
  });
}

// A noted name is the engine's own, for one place on this computer: it never reaches the
// account (not uploaded, renamed to, nor made the base of a copy's name), and here it lies only
// where the engine places a live item of the account, whose plain name another item holds (or
// placed one that has moved behind a link since, or keeps the folder of one deleted in the
// account that a link keeps from its plain name).
std::string SyncModel::check_no_noted_name(const LocalTree& local, const RemoteView& remote) {
  std::ostringstream out;
  for (const Node& node : every_item(service))
    if (holds_note_of_id(node.name))
      out << "a noted name in the account: " << in_quotes(node.name) << " [" << node.id << "]"
          << (node.trashed ? " (in the trash)" : "") << "\n";
  std::set<std::string> placed;
  for (const auto& [id, path] : remote.paths) placed.insert(path);
  // An item moved in the account to a place behind a link here is left alone: its record keeps
  // its old file where it lay, noted name and all, and a folder stays where it lay.
  const StoreView store = read_store();
  const auto behind_link = [&](const std::string& id) {
    const auto path = remote.paths.find(id);
    return path != remote.paths.end() && local.behind_link(path->second);
  };
  for (const auto& [id, record] : store.records)
    if (behind_link(id)) placed.insert(record.rel_path);
  for (const auto& [id, row] : store.seen)
    if (behind_link(id)) placed.insert(row.rel_path);
  // A folder kept at its noted name, for what lies in it, when its item was deleted in the
  // account, where a link keeps it from its plain name (a link there or on the way, or one in it
  // of a name the folder there holds: the pass never moves a link): its item's seen row keeps it
  // there, this computer's alone, until it can go.
  const auto holds_link = [&](const std::string& folder) {
    return std::ranges::any_of(local.links, [&](const std::string& link) {
      return fs::path(link).parent_path().string() == folder;
    });
  };
  for (const auto& [id, row] : store.seen) {
    const std::string& rel = row.rel_path;
    if (remote.find(id) || !local.folders.contains(rel) ||
        !holds_note_of_id(fs::path(rel).filename().string()))
      continue;
    if (local.behind_link(without_note(rel)) || holds_link(rel)) placed.insert(rel);
  }
  std::set<std::string> here(local.folders);
  for (const auto& [rel, content] : local.files) here.insert(rel);
  here.insert(local.links.begin(), local.links.end());
  for (const std::string& rel : here) {
    const std::string name = fs::path(rel).filename().string();
    if (holds_note_of_id(name) && !placed.contains(rel))
      out << "a noted name left here: " << rel << "\n";
  }
  return out.str();
}

std::string SyncModel::check_canary() {
  return scan(canary_dir()) == canary_ ? "" : "the canary folder outside the sync folder changed";
}

// ---- the user's changes on this computer ----

void SyncModel::write_local(const std::string& rel, const std::string& content,
                            const std::string& why) {
  struct stat st;
  const bool existed = ::lstat(local(rel).c_str(), &st) == 0;
  const bool same = existed && read_file(local(rel)) == content;
  write_file(local(rel), content);
  touched_local_.insert(rel);
  copies_.touched_here(rel);
  copies_.copied_here(rel);
  copies_.wrote(fs::path(rel).filename().string(), content);
  if (!existed) copies_.made_here(rel);
  note(why + " " + rel + " = " + in_quotes(content) + (same ? " (as it was)" : ""));
  model_.write_local(rel, content);
}

std::vector<std::string> SyncModel::local_folders_up_to(const LocalTree& tree,
                                                        size_t max_depth) const {
  std::vector<std::string> folders{""};
  for (const std::string& folder : tree.folders)
    if (depth_of(folder) < max_depth + 1) folders.push_back(folder);
  return folders;
}

bool SyncModel::local_write_new(const LocalTree& tree) {
  const std::string rel = join(one_of(local_folders_up_to(tree, 1)), one_of(kFileNames));
  if (tree.folders.contains(rel) || tree.links.contains(rel)) return false;
  write_local(rel, some_content(), tree.files.contains(rel) ? "local edit" : "local new file");
  return true;
}

bool SyncModel::local_edit(const LocalTree& tree) {
  if (tree.files.empty()) return false;
  write_local(one_of(tree.files).first, some_content(), "local edit");
  return true;
}

bool SyncModel::local_delete(const LocalTree& tree) {
  std::vector<std::string> items;
  for (const auto& [rel, content] : tree.files) items.push_back(rel);
  items.insert(items.end(), tree.folders.begin(), tree.folders.end());
  items.insert(items.end(), tree.links.begin(), tree.links.end());
  if (items.empty()) return false;
  const std::string rel = one_of(items);
  fs::remove_all(local(rel));
  model_.delete_local(rel);
  touched_local_.insert(rel);
  copies_.touched_here(rel);
  note("local delete " + rel);
  return true;
}

// A file anywhere down to depth 2, a folder down to depth 1 (a folder with subfolders only to
// the top level), never into itself.
bool SyncModel::local_move_or_copy(const LocalTree& tree, bool copy) {
  std::vector<std::string> items;
  for (const auto& [rel, content] : tree.files) items.push_back(rel);
  items.insert(items.end(), tree.folders.begin(), tree.folders.end());
  if (items.empty()) return false;
  const std::string from = one_of(items);
  const bool folder = tree.folders.contains(from);
  const bool deep = folder && std::ranges::any_of(tree.folders, [&](const std::string& f) {
                      return f != from && at_or_under(f, from);
                    });
  const std::string parent = one_of(local_folders_up_to(tree, folder ? 0 : 1));
  if (folder && deep && !parent.empty()) return false;
  if (!parent.empty() && at_or_under(parent, from)) return false;
  const std::string to = join(parent, folder ? one_of(kFolderNames) : one_of(kFileNames));
  struct stat st;
  if (to == from || ::lstat(local(to).c_str(), &st) == 0) return false;
  if (copy) {
    fs::copy(local(from), local(to), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& [rel, content] : scan(local(to)).files) {
      model_.write_local(join(to, rel), content);
      copies_.copied_here(join(to, rel));
    }
    if (!folder) model_.write_local(to, read_file(local(to)));
  } else {
    fs::rename(local(from), local(to));
    model_.move_local(from, to);
    std::vector<std::string> inside;
    if (folder)
      for (const auto& [rel, content] : scan(local(to)).files) inside.push_back(rel);
    copies_.moved_here(from, to, folder, inside);
  }
  touched_local_.insert(from);
  touched_local_.insert(to);
  copies_.touched_here(from);
  copies_.touched_here(to);
  copies_.made_here(to);
  note(std::string(copy ? "local copy " : "local move ") + from + " -> " + to);
  return true;
}

bool SyncModel::local_mkdir(const LocalTree& tree) {
  const std::string rel = join(one_of(local_folders_up_to(tree, 0)), one_of(kFolderNames));
  if (tree.has(rel)) return false;
  fs::create_directory(local(rel));
  copies_.made_here(rel);
  note("local new folder " + rel);
  return true;
}

// A link, named like a folder, to the canary outside the sync folder.
bool SyncModel::local_link(const LocalTree& tree) {
  const std::string rel = join(one_of(local_folders_up_to(tree, 0)), one_of(kFolderNames));
  if (links_made_ >= 2 || tree.has(rel)) return false;
  fs::create_directory_symlink(canary_dir(), local(rel));
  ++links_made_;
  touched_local_.insert(rel);
  copies_.touched_here(rel);
  copies_.made_here(rel);
  note("local link " + rel + " -> the canary folder");
  return true;
}

// ---- the user's changes in the account (another computer, the web) ----

const Node* SyncModel::some_live(const RemoteView& view, const std::string& kind) {
  std::vector<const Node*> nodes;
  for (const Node& node : view.live)
    if (kind.empty() || node.kind == kind) nodes.push_back(&node);
  return nodes.empty() ? nullptr : one_of(nodes);
}

std::string SyncModel::place(const RemoteView& view, const std::optional<std::string>& parent,
                             const std::string& name) {
  if (!parent) return name;
  auto path = view.paths.find(*parent);
  return join(path == view.paths.end() ? "" : path->second, name);
}

// A parent for a new or moved item: the top level (nothing), or a folder no deeper than the
// limit that is neither the moving item nor below it.
std::optional<std::string> SyncModel::remote_parent(const RemoteView& view, size_t max_parent_depth,
                                                    const Node* moving) {
  std::vector<std::optional<std::string>> parents{std::nullopt};
  for (const Node& node : view.live) {
    if (node.kind != "folder" || view.depth(node) > max_parent_depth) continue;
    if (moving && (node.id == moving->id || view.below(node, moving->id))) continue;
    parents.push_back(node.id);
  }
  return one_of(parents);
}

bool SyncModel::remote_add(const RemoteView& view, bool folder) {
  const auto parent = remote_parent(view, folder ? 0 : 1, nullptr);
  const std::string where = parent ? view.describe(view.by_id.at(*parent)) + "/" : "";
  if (folder) {
    const std::string id = service.add_folder(parent, one_of(kFolderNames));
    copies_.made_there(id, place(view, parent, service.node(id)->name));
    note("remote new folder " + where + service.node(id)->name + " [" + id + "]");
    return true;
  }
  const std::string content = some_content();
  const std::string id = service.add_file(parent, one_of(kFileNames), content);
  model_.write_remote(id, content);
  touched_remote_.insert(id);
  copies_.made_there(id, place(view, parent, service.node(id)->name));
  copies_.touched_there(id);
  note("remote new file " + where + service.node(id)->name + " [" + id +
       "] = " + in_quotes(content));
  return true;
}

bool SyncModel::remote_edit(const RemoteView& view) {
  const Node* node = some_live(view, "file");
  if (!node) return false;
  const std::string content = some_content();
  const bool same = service.content(node->id) == content;
  service.set_content(node->id, content);
  touched_remote_.insert(node->id);
  copies_.touched_there(node->id);
  note("remote edit " + view.describe(*node) + " = " + in_quotes(content) +
       (same ? " (as it was)" : ""));
  model_.write_remote(node->id, content);
  return true;
}

// To the trash, or (for good) gone with no way back: only that excuses what it held.
bool SyncModel::remote_delete(const RemoteView& view, bool for_good) {
  const Node* node = some_live(view, "");
  if (!node) return false;
  touched_remote_.insert(node->id);
  copies_.touched_there(node->id);
  if (for_good) {
    service.remove_node(node->id);
    model_.remove_remote_if([&](const std::string& id) { return !service.node(id); });
    note("remote delete for good " + view.describe(*node));
  } else {
    service.trash_node(node->id);
    note("remote trash " + view.describe(*node));
  }
  return true;
}

bool SyncModel::remote_move(const RemoteView& view) {
  const Node* node = some_live(view, "");
  if (!node) return false;
  const bool folder = node->kind == "folder";
  if (folder && view.has_subfolder(node->id) && !chance(50)) return false;
  const size_t max_parent = folder ? 0 : 1;
  auto parent = remote_parent(view, max_parent, node);
  if (folder && view.has_subfolder(node->id) && parent) return false;
  Node moved = *node;
  moved.parent_id = parent;
  moved.name = folder ? one_of(kFolderNames) : one_of(kFileNames);
  if (moved.parent_id == node->parent_id && moved.name == node->name) return false;
  service.put_node(moved);
  for (const Node& file : view.live)
    if (file.kind == "file" && (file.id == node->id || view.below(file, node->id)))
      model_.move_remote(file.id);
  touched_remote_.insert(node->id);
  copies_.touched_there(node->id);
  copies_.moved_there(node->id, place(view, parent, moved.name), folder);
  const std::string where = parent ? view.describe(view.by_id.at(*parent)) + "/" : "";
  note("remote move " + view.describe(*node) + " -> " + where + moved.name);
  return true;
}

// A file, or a folder without subfolders with the files in it, copied as new items.
bool SyncModel::remote_copy(const RemoteView& view) {
  const Node* node = some_live(view, "");
  if (!node || (node->kind == "folder" && view.has_subfolder(node->id))) return false;
  const bool folder = node->kind == "folder";
  const auto parent = remote_parent(view, folder ? 0 : 1, node);
  const std::string where = parent ? view.describe(view.by_id.at(*parent)) + "/" : "";
  if (!folder) {
    const std::string content = service.content(node->id).value_or("");
    const std::string id = service.add_file(parent, one_of(kFileNames), content);
    model_.write_remote(id, content);
    copies_.made_there(id, place(view, parent, service.node(id)->name));
    note("remote copy " + view.describe(*node) + " -> " + where + service.node(id)->name + " [" +
         id + "]");
    return true;
  }
  const std::string copy = service.add_folder(parent, one_of(kFolderNames));
  const std::string copy_place = place(view, parent, service.node(copy)->name);
  copies_.made_there(copy, copy_place);
  note("remote copy " + view.describe(*node) + " -> " + where + service.node(copy)->name + " [" +
       copy + "]");
  for (const Node& child : view.live) {
    if (child.parent_id != node->id) continue;
    const std::string content = service.content(child.id).value_or("");
    const std::string id = service.add_file(copy, child.name, content);
    model_.write_remote(id, content);
    copies_.made_there(id, join(copy_place, child.name));
    note("   with " + child.name + " [" + id + "] = " + in_quotes(content));
  }
  return true;
}

bool SyncModel::remote_strip_hash(const RemoteView& view) {
  const Node* node = some_live(view, "file");
  if (!node || !node->sha256) return false;
  Node stripped = *node;
  stripped.sha256.reset();
  service.put_node(stripped);
  touched_remote_.insert(node->id);
  copies_.touched_there(node->id);
  note("remote " + view.describe(*node) + " loses its hash in the tree");
  return true;
}

bool SyncModel::remote_toggle_writable(const RemoteView& view) {
  const Node* node = some_live(view, "");
  if (!node) return false;
  Node changed = *node;
  changed.writable = !node->writable;
  service.put_node(changed);
  touched_remote_.insert(node->id);
  copies_.touched_there(node->id);
  note("remote " + view.describe(*node) +
       (changed.writable ? " is writable again" : " is read only"));
  return true;
}

TEST_P(SyncModel, LosesNothing) { run_scenario(); }

INSTANTIATE_TEST_SUITE_P(Seeds, SyncModel, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

// The model's own rules, where a seed found them wrong.

// A change a read-only item refused lies only here; the account holds the agreed version. When
// the item goes and a new one of the same content comes, the two versions meet in one synced
// pair, and nothing is lost: the change was no version of both sides (seeds 13056, 27866).
TEST(TheModel, AChangeOnlyOneSideHoldsIsThatSidesVersion) {
  StoreView store;
  store.records["n1"] = cloud::Record::agreed("b", sha256_of("x"));
  EXPECT_EQ(pair_version(store, "n1", "x", "x"), std::pair('B', std::string("x")));
  EXPECT_EQ(pair_version(store, "n1", "y", "x"), std::pair('L', std::string("y")));
  EXPECT_EQ(pair_version(store, "n1", "x", "z"), std::pair('R', std::string("z")));
  EXPECT_EQ(pair_version(store, "n1", "y", "z"), std::nullopt);  // both changed

  std::map<char, int> count;
  ++count[pair_version(store, "n1", "y", "x")->first];
  ++count['R'];  // the new item, "y" too
  EXPECT_TRUE(coverable(count, 1, 0));
}

// A folder moved in the account behind a link here ("E" into "D", a link) stays where it lies,
// and the files in it stay its item's: the account places one at "D/E/c", its agreed record
// here at "E/c". The two are one synced version, which the user's edit here replaces; taken for
// the account's alone, the edit that went up over it was a loss (seed 1358).
TEST(TheModel, AFileWhoseFolderStaysHereBehindALinkIsOneVersionWithItsItem) {
  StoreView store;
  store.records["n1"] = cloud::Record::agreed("E/c", sha256_of("z"));
  LocalTree local;
  local.files["E/c"] = "z";
  EXPECT_EQ(synced_file_elsewhere(store, local, "n1", "z"), "E/c");
  EXPECT_EQ(synced_file_elsewhere(store, local, "n1", "y"), std::nullopt);  // changed there
  EXPECT_EQ(synced_file_elsewhere(store, local, "n2", "z"), std::nullopt);  // no record
  local.files["E/c"] = "x";
  EXPECT_EQ(synced_file_elsewhere(store, local, "n1", "x"), std::nullopt);  // changed here

  local.files["E/c"] = "z";
  RoundModel model;
  const size_t file = model.start_local("E/c", "z");
  model.start_remote("n1", "z");
  model.start_version('B', "z", file, "n1");
  model.move_local("E/c", "E/a");
  model.write_local("E/a", "x");
  EXPECT_FALSE(model.needed().contains("z"));
}

// A synced file waiting here under its folder's noted name ("D (id)/a") while the account places
// it at "D/a", where the user makes a file of the same content: when the folder takes its plain
// name, the two are one file at one path, one synced pair that holds both versions. Counted as
// two, the merge was taken for a loss (seed 50757). A file of other content there, or at another
// place, is a version of its own.
TEST(TheModel, ANewFileMeetingASyncedOneOfItsContentAtItsPlaceIsOneWithIt) {
  const cloud::PathMap account{{"n1", "D/a"}};
  const auto needed = [&](const std::string& rel, const std::string& content) {
    RoundModel model;
    const size_t file = model.start_local("D (n1)/a", "x");
    model.start_remote("n1", "x");
    model.start_version('B', "x", file, "n1");
    model.write_local(rel, content);
    return model.needed(account);
  };
  EXPECT_EQ(needed("D/a", "x")["x"], (std::map<char, int>{{'B', 1}}));
  EXPECT_EQ(needed("D/b", "x")["x"], (std::map<char, int>{{'B', 1}, {'L', 1}}));
  EXPECT_EQ(needed("D/a", "y")["y"], (std::map<char, int>{{'L', 1}}));
}

// A folder moved in the account onto a name ("D" to "E") while the user moves another folder
// here onto that name too: one folder "E" here stands for both, and a file of one name in each
// ("b") meets the other's. That is two sides making one name for different items, where a copy
// is needed; the rules knew only the folders' new names, not the names of what they brought
// (seed 31772).
TEST(TheModel, FoldersMovedOntoOneNameOnBothSidesBringTheirFilesNames) {
  const auto node = [](std::string id, std::optional<std::string> parent, std::string name,
                       std::string kind) {
    return Node{.id = std::move(id), .parent_id = std::move(parent), .name = std::move(name),
                .kind = std::move(kind)};
  };
  const auto view_of = [](std::vector<std::pair<Node, std::string>> placed) {
    RemoteView view;
    for (auto& [n, path] : placed) {
      view.paths[n.id] = path;
      view.by_id[n.id] = n;
      view.live.push_back(std::move(n));
    }
    return view;
  };
  const std::map<std::string, std::string> content{{"n2", ""}, {"n4", "y"}};
  const auto content_of = [&](const std::string& id) { return content.at(id); };
  const RemoteView before = view_of({{node("n1", std::nullopt, "D", "folder"), "D"},
                                     {node("n2", "n1", "b", "file"), "D/b"},
                                     {node("n3", std::nullopt, "F", "folder"), "F"},
                                     {node("n4", "n3", "b", "file"), "F/b"}});
  const RemoteView after = view_of({{node("n1", std::nullopt, "E", "folder"), "E"},
                                    {node("n2", "n1", "b", "file"), "E/b"},
                                    {node("n3", std::nullopt, "F", "folder"), "F"},
                                    {node("n4", "n3", "b", "file"), "F/b"}});
  LocalTree start;
  start.folders = {"D", "F"};
  start.files = {{"D/b", ""}, {"F/b", "y"}};
  CopyRules rules;
  rules.start(before, start, {});
  rules.touched_there("n1");  // as the account's move of D to E
  rules.moved_there("n1", "E", true);
  rules.moved_here("F", "E", true, {"b"});  // as the user's move of F to E
  rules.touched_here("F");
  rules.touched_here("E");
  rules.made_here("E");
  LocalTree end;
  end.folders = {"E", "F"};
  end.files = {{"E/b", "y"}, {"E/b (meridale)", ""}, {"F/b", "y"}};
  EXPECT_EQ(rules.needless(after, end, content_of), "");
}

// A conflict copy the user copied into a folder at its noted name ("D (id)") goes with the
// folder when it takes its plain name: it is still the user's copy, not one the engine made
// where nobody needed it (seed 16642). One the engine makes beside the user's, which stays where
// it was copied, is no such copy.
TEST(TheModel, ACopyTheUserMadeGoesWithItsFolder) {
  const Node folder{.id = "n4", .name = "D", .kind = "folder"};
  RemoteView before;
  before.live = {folder};
  before.by_id[folder.id] = folder;
  before.paths[folder.id] = "D (n4)";
  RemoteView after = before;
  after.paths[folder.id] = "D";
  const auto needless = [&](const std::map<std::string, std::string>& files) {
    CopyRules rules;
    rules.start(before, LocalTree{}, {});
    rules.copied_here("D (n4)/D/a (meridale)");
    LocalTree local;
    local.files = files;
    return rules.needless(after, local, [](const std::string&) { return std::string(); });
  };
  EXPECT_EQ(needless({{"D/D/a (meridale)", "z"}}), "");
  EXPECT_NE(needless({{"D (n4)/D/a (meridale)", "z"}, {"D/D/a (meridale)", "z"}}), "");
}

// A file the user put in a read-only folder at its noted name ("E (n0003)") waits here, refused.
// When the account deletes that folder in a later round, the folder merges into its namesake
// "E", and the file goes up beside the "b" there under a copy's name: the account's change met
// a change of this computer's still waiting, where a copy is needed, though the user made it
// rounds before (seed 39454). A waiting file in a folder the account leaves alone needs none.
TEST(TheModel, AFileWaitingHereMeetsTheAccountsChangeToItsFolder) {
  const Node plain{.id = "n0001", .name = "E", .kind = "folder"};
  const Node file{.id = "n0002", .parent_id = "n0001", .name = "b", .kind = "file"};
  const Node noted{.id = "n0003", .name = "E", .kind = "folder"};
  const Node copy{.id = "n0004", .parent_id = "n0001", .name = "b (this computer)", .kind = "file"};
  const auto view_of = [](const std::vector<std::pair<Node, std::string>>& placed) {
    RemoteView view;
    for (const auto& [node, path] : placed) {
      view.paths[node.id] = path;
      view.by_id[node.id] = node;
      view.live.push_back(node);
    }
    return view;
  };
  const RemoteView before = view_of({{plain, "E"}, {file, "E/b"}, {noted, "E (n0003)"}});
  const RemoteView after = view_of({{plain, "E"}, {file, "E/b"}, {copy, "E/b (this computer)"}});
  const auto needless = [&](const std::string& waiting) {
    LocalTree start;
    start.folders = {"E", "E (n0003)", "F"};
    start.files = {{"E/b", "y"}, {waiting, ""}};
    CopyRules rules;
    rules.start(before, start, {});
    rules.waiting_here(waiting);
    rules.touched_there("n0003");  // as the account's deletion of E [n0003]
    LocalTree end;
    end.folders = {"E", "F"};
    end.files = {{"E/b", "y"}, {"E/b (this computer)", ""}};
    return rules.needless(after, end, [](const std::string& id) {
      return std::string(id == "n0002" ? "y" : "");
    });
  };
  EXPECT_EQ(needless("E (n0003)/b"), "");
  EXPECT_NE(needless("F/b"), "");
}

// A file the user moves here into a folder at its noted name ("E (n0006)", the account's second
// "E" while the first held the name) goes into that folder of the account: where the account
// made a "c" in it meanwhile, both sides made one name and the copy beside it is needed (seed
// 85934). A file moved into another folder meets nothing there.
TEST(TheModel, ANameMadeInAFolderAtItsNotedNameMeetsOneMadeInItsFolderThere) {
  const Node folder{.id = "n0006", .name = "E", .kind = "folder"};
  const Node made{.id = "n0007", .parent_id = "n0006", .name = "c", .kind = "file"};
  const Node copy{.id = "n0008", .parent_id = "n0006", .name = "c (this computer)", .kind = "file"};
  const auto needless = [&](const std::string& moved_to) {
    RemoteView before;
    before.paths = {{"n0006", "E"}};
    before.by_id = {{"n0006", folder}};
    before.live = {folder};
    LocalTree start;
    start.folders = {"E (n0006)", "F"};
    start.files = {{"a", "z"}};
    CopyRules rules;
    rules.start(before, start, {});
    rules.made_there("n0007", "E/c");
    rules.touched_here("a");  // as the user's move of a to `moved_to`
    rules.touched_here(moved_to);
    rules.made_here(moved_to);
    RemoteView after;
    after.paths = {{"n0006", "E"}, {"n0007", "E/c"}, {"n0008", "E/c (this computer)"}};
    after.by_id = {{"n0006", folder}, {"n0007", made}, {"n0008", copy}};
    after.live = {folder, made, copy};
    LocalTree end;
    end.folders = {"E", "F"};
    end.files = {{"E/c", "y"}, {"E/c (this computer)", "z"}};
    return rules.needless(after, end, [](const std::string& id) {
      return std::string(id == "n0007" ? "y" : "z");
    });
  };
  EXPECT_EQ(needless("E (n0006)/c"), "");
  EXPECT_NE(needless("F/c"), "");
}

// A folder moved in the account behind a link here ("E (n0004)" into "E/D") stays at its noted
// name, and so does its synced file "E (n0004)/b": an edit there and one of "E/D/b" in the
// account change the one item on both sides, and both versions are kept, the remote one as a
// conflict copy here and the local one beside it in the account (seed 65198). Where the file
// here is another's, nothing met.
TEST(TheModel, AnItemChangedOnBothSidesMeetsAtItsPlaceHere) {
  const Node folder{.id = "n0004", .name = "D", .kind = "folder"};
  const Node file{.id = "n0005", .parent_id = "n0004", .name = "b", .kind = "file"};
  const Node copy{.id = "n0009", .parent_id = "n0004", .name = "b (this computer)", .kind = "file"};
  const auto needless = [&](const std::string& item_here) {
    RemoteView before;
    before.paths = {{"n0004", "E/D"}, {"n0005", "E/D/b"}};
    before.by_id = {{"n0004", folder}, {"n0005", file}};
    before.live = {folder, file};
    LocalTree start;
    start.folders = {"E (n0004)"};
    start.files = {{"E (n0004)/b", "y"}, {"a", "y"}};
    cloud::RecordMap records;
    records["n0005"] = cloud::Record::agreed(item_here, "sha-y");
    CopyRules rules;
    rules.start(before, start, records);
    rules.touched_here("E (n0004)/b");  // as the user's edit
    rules.touched_there("n0005");        // as the account's edit
    RemoteView after = before;
    after.paths["n0009"] = "E/D/b (this computer)";
    after.by_id["n0009"] = copy;
    after.live.push_back(copy);
    LocalTree end;
    end.folders = {"E (n0004)"};
    end.files = {{"E (n0004)/b", ""}, {"E (n0004)/b (meridale)", "x"}, {"a", "y"}};
    return rules.needless(after, end, [](const std::string& id) {
      return std::string(id == "n0005" ? "x" : "");
    });
  };
  EXPECT_EQ(needless("E (n0004)/b"), "");
  EXPECT_NE(needless("a"), "");
}

// A folder moved in the account behind a link here ("D" into "E", a link) stays where it lies,
// and holds its place from the others: its twin, at "D" in the account now, waits at its noted
// name while the folder lies at "D" (seed 37722). Where nothing keeps the folder from its new
// place (no link) or it lies here no more, it holds nothing.
TEST(TheModel, AFolderStayingWhereItLiesBehindALinkHoldsItsPlace) {
  const auto node = [](std::string id, std::optional<std::string> parent, std::string name,
                       std::string kind) {
    cloud::RemoteNode made;
    made.id = std::move(id);
    made.parent_id = std::move(parent);
    made.name = std::move(name);
    made.kind = kind;
    return made;
  };
  const std::vector<cloud::RemoteNode> nodes{node("n3", std::nullopt, "E", "folder"),
                                             node("n1", "n3", "D", "folder"),
                                             node("n2", std::nullopt, "D", "folder"),
                                             node("n4", "n2", "a", "file")};
  StoreView store;
  for (const auto& [id, rel] : {std::pair{"n1", "D"}, {"n2", "D (n2)"}, {"n3", "E"},
                                {"n4", "D (n2)/a"}})
    store.seen[id] = cloud::Seen{.rel_path = rel};
  struct Case {
    std::set<std::string> folders, links;
    std::string twin;
  };
  for (const Case& c : std::vector<Case>{{{"D", "D (n2)"}, {"E"}, "D (n2)"},
                                         {{"D", "D (n2)", "E"}, {}, "D"},
                                         {{"D (n2)"}, {"E"}, "D"}}) {
    SCOPED_TRACE(testing::PrintToString(c.folders) + testing::PrintToString(c.links));
    LocalTree local;
    local.folders = c.folders;
    local.links = c.links;
    const cloud::PathMap paths = placed_paths(nodes, store, local);
    EXPECT_EQ(paths.at("n2"), c.twin);
    EXPECT_EQ(paths.at("n4"), c.twin + "/a");
    EXPECT_EQ(paths.at("n1"), "E/D");
  }
}

// A folder the user copies in the account may hold a file of a conflict copy's name ("b
// (meridale)", a copy the user took up with its folder earlier): the file it comes down to is
// that item's, not a copy the engine made (seed 66398). A conflict copy here elsewhere still is.
TEST(TheModel, AFileTheUserMadeInTheAccountUnderACopysNameIsNoCopyHere) {
  const Node top{.id = "n1", .name = "E", .kind = "folder"};
  const Node folder{.id = "n2", .parent_id = "n1", .name = "E", .kind = "folder"};
  const Node file{.id = "n3", .parent_id = "n2", .name = "b (meridale)", .kind = "file"};
  RemoteView before;
  before.live = {top};
  before.by_id[top.id] = top;
  before.paths[top.id] = "E";
  RemoteView after = before;
  for (const auto& [node, path] : {std::pair{folder, "E/E"}, {file, "E/E/b (meridale)"}}) {
    after.live.push_back(node);
    after.by_id[node.id] = node;
    after.paths[node.id] = path;
  }
  const auto needless = [&](const std::map<std::string, std::string>& files) {
    LocalTree start;
    start.folders = {"E"};
    CopyRules rules;
    rules.start(before, start, {});
    rules.made_there("n2", "E/E");  // as the account's copy of a folder
    rules.made_there("n3", "E/E/b (meridale)");
    LocalTree end;
    end.folders = {"E", "E/E"};
    end.files = files;
    return rules.needless(after, end, [](const std::string&) { return std::string("y"); });
  };
  EXPECT_EQ(needless({{"E/E/b (meridale)", "y"}}), "");
  EXPECT_NE(needless({{"E/E/b (meridale)", "y"}, {"E/b (meridale)", "y"}}), "");
}

// Faults the scenarios found, each shown on its smallest case.
class FoundByTheModel : public testing_support::ServiceFixture {
 protected:
  FoundByTheModel() { restart(); }
  fs::path local(const std::string& rel) const { return home.sync_dir() / rel; }
  std::string pass() {
    auto done = cloud::run_sync();
    return done ? "" : done.error();
  }
  // Passes until one does no work (at most five); each must succeed.
  void settle() {
    testing_support::settle([this] { return pass(); });
  }
  // One more pass, which must look at the tree and do nothing else: "" or what it did.
  std::string after_settling() {
    service.clear_requests();
    if (const std::string outcome = pass(); !outcome.empty()) return outcome;
    std::string out;
    for (const auto& request : service.requests())
      if (request.action != "tree") out += "sent " + describe(request) + "\n";
    for (const std::string& line : cloud::snapshot().errors) out += "error line " + line + "\n";
    if (cloud::work_count::WORK.load() != 0) out += "did work\n";
    return out;
  }
  // The live item named `name` in `parent`, if there is exactly one.
  std::optional<Node> only(const std::optional<std::string>& parent, const std::string& name) {
    std::optional<Node> found;
    for (const Node& node : service.nodes()) {
      if (node.parent_id != parent || node.name != name) continue;
      if (found) return std::nullopt;
      found = node;
    }
    return found;
  }
};

// Names of the live items of the account that begin with `prefix`, sorted.
std::vector<std::string> account_names(const devservice::DevService& service,
                                       std::string_view prefix) {
  std::vector<std::string> names;
  for (const Node& node : service.nodes())
    if (node.name.starts_with(prefix)) names.push_back(node.name);
  std::ranges::sort(names);
  return names;
}

// The upload of a conflict's local version reached the account, but this computer never heard
// so: its reply could not be read, or the program ended right after it. The next pass must find
// that upload, not send the local version once more under a name noted twice (and, after a
// second such fault, fail on every pass with both names taken).
TEST_F(FoundByTheModel, AConflictUploadWhoseReplyWasLostIsNotSentAgain) {
  for (const bool crash : {false, true}) {
    const std::string name = crash ? "c" : "d";
    const std::string file = service.add_file(std::nullopt, name, "base");
    settle();
    write_file(local(name), "mine");
    service.set_content(file, "theirs " + name);
    if (crash) {
      crash_countdown = 3;  // the tree, the conflict copy's download, the upload
    } else {
      service.malform("upload", devservice::Malformed::DuplicateKey, 1);
    }
    try {
      (void)cloud::run_sync();
    } catch (const PassCrash&) {
      restart();
    }
    crash_countdown = 0;
    settle();
    EXPECT_EQ(account_names(service, name),
              (std::vector<std::string>{name, name + " (this computer)"}))
        << name;
    EXPECT_EQ(read_file(local(name)), "mine") << name;
    EXPECT_EQ(read_file(local(name + " (meridale)")), "theirs " + name) << name;
  }
}

// A local change that never went up (its replacement was refused as read only, or the upload of
// a conflict's local version failed) is undone on this computer: the local file holds the agreed
// version again, but the user wrote it after a change the account never took, so it is a version
// of its own. It was taken for no change at all and overwritten by the account's change, or
// removed with the account's file.
TEST_F(FoundByTheModel, AnUndoneChangeThatNeverWentUpIsAVersionOfItsOwn) {
  struct Case {
    std::string name;
    bool conflict;  // else the account's file is read only while the change waits
    bool removed;   // else the account's file changes
  };
  for (const Case& c : {Case{"read only", false, false}, Case{"read only, removed", false, true},
                        Case{"conflict", true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = service.add_file(std::nullopt, c.name, "z");
    settle();
    const auto set_writable = [&](bool writable) {
      Node node = *service.node(id);
      node.writable = writable;
      service.put_node(node);
    };
    write_file(local(c.name), "y");
    if (c.conflict) {
      service.set_content(id, "w");
      service.force("upload", {500, R"({"error":"Internal error"})"}, 1);
    } else {
      set_writable(false);
    }
    ASSERT_EQ(pass(), "");
    service.clear_faults();
    write_file(local(c.name), "z");
    set_writable(true);
    if (c.removed) {
      service.remove_node(id);
    } else if (!c.conflict) {
      service.set_content(id, "");
    }
    settle();
    EXPECT_EQ(read_file(local(c.name)), "z");
    // Removed: sent again as new. Changed: both versions kept, on both sides.
    const auto sent = only(std::nullopt, c.removed ? c.name : c.name + " (this computer)");
    EXPECT_EQ(sent ? service.content(sent->id) : std::nullopt, std::optional<std::string>("z"));
    if (!c.removed) {
      EXPECT_EQ(read_file(local(c.name + " (meridale)")), c.conflict ? "w" : "");
    }
  }
}

// A file that came into step in one pass (uploaded, or downloaded by a pass that then ended
// before it wrote its seen rows) and went to the account's trash before a pass saw it listed: it
// is kept here and sent again as new, and later edits reach the account.
TEST_F(FoundByTheModel, AFileTrashedBeforeItWasSeenIsUploadedAgain) {
  for (const bool uploaded : {true, false}) {
    const std::string name = uploaded ? "up" : "down";
    std::string id;
    if (uploaded) {
      write_file(local(name), "one");
      ASSERT_EQ(pass(), "");
      id = service.find(name)->id;
    } else {
      id = service.add_file(std::nullopt, name, "one");
      service.add_file(std::nullopt, name + "2", "two");
      crash_countdown = 3;  // the tree, both downloads: the pass ends before its seen rows
      EXPECT_THROW((void)cloud::run_sync(), PassCrash);
      crash_countdown = 0;
      restart();
    }
    ASSERT_EQ(read_file(local(name)), "one");
    service.trash_node(id);
    settle();
    auto again = service.find(name);
    ASSERT_TRUE(again) << name;
    EXPECT_NE(again->id, id);
    EXPECT_EQ(service.content(again->id), "one");
    EXPECT_EQ(read_file(local(name)), "one");

    write_file(local(name), "three");
    settle();
    EXPECT_EQ(service.content(service.find(name)->id), "three") << name;
  }
}

// A remote folder moved below a new folder that took its old name: the local folder cannot be
// renamed into itself, and that stopped every pass.
TEST_F(FoundByTheModel, FolderMovedBelowANewFolderOfItsOldName) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  service.add_file(folder, "a", "x");
  settle();
  Node moved = *service.node(folder);
  moved.parent_id = service.add_folder(std::nullopt, "D");
  moved.name = "E";
  service.put_node(moved);
  settle();
  EXPECT_EQ(read_file(local("D/E/a")), "x");
  EXPECT_FALSE(fs::exists(local("D/a")));
}

// A kept conflict copy holds the content a missing synced file had: it must not be taken for
// that file moved, renamed into it and overwritten by its next change.
TEST_F(FoundByTheModel, AKeptConflictCopyIsNoMovedFile) {
  const std::string report = service.add_file(std::nullopt, "c", "base");
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string other = service.add_file(folder, "b", "theirs");
  settle();
  write_file(local("c"), "mine");
  service.set_content(report, "theirs");
  settle();
  ASSERT_EQ(read_file(local("c (meridale)")), "theirs");

  fs::remove(local("D/b"));
  service.set_content(other, "newer");
  settle();
  EXPECT_EQ(read_file(local("c (meridale)")), "theirs");
  EXPECT_EQ(read_file(local("D/b")), "newer");
  EXPECT_EQ(service.node(other)->parent_id, folder);
}

// The local side of a frozen conflict was never agreed on: when the remote file goes for good,
// the local file stays.
TEST_F(FoundByTheModel, AFrozenConflictSurvivesTheRemovalOfItsRemoteFile) {
  const std::string file = service.add_file(std::nullopt, "c", "base");
  settle();
  write_file(local("c"), "mine");
  service.set_content(file, "theirs");
  Node hashless = *service.node(file);
  hashless.sha256.reset();  // compared by download: both changed, so both kept, and frozen
  service.put_node(hashless);
  settle();
  ASSERT_EQ(read_file(local("c (meridale)")), "theirs");
  for (const Node& node : service.nodes())
    if (node.name == "c (this computer)") service.remove_node(node.id);
  service.remove_node(file);
  settle();
  EXPECT_EQ(read_file(local("c")), "mine");
}

// A file renamed in the account is moved here by reconciliation, which moves its record; a pass
// that ended after that (a crash) and before its seen rows left the old place in the seen row,
// and the next pass took the file's absence there for a deletion here: it trashed the renamed
// file and sent this computer's copy up again beside another item of its new name.
TEST_F(FoundByTheModel, AFileFollowedToItsNewNameIsNoDeletionAfterACrash) {
  const std::string renamed = service.add_file(std::nullopt, "a", "x");
  const std::string edited = service.add_file(std::nullopt, "c", "y");
  settle();
  Node moved = *service.node(renamed);
  moved.name = "b";
  service.put_node(moved);
  write_file(local("c"), "z");  // its upload commits what the pass wrote before it
  crash_countdown = 2;  // the tree, the replacement of c
  EXPECT_THROW((void)cloud::run_sync(), PassCrash);
  crash_countdown = 0;
  restart();
  ASSERT_EQ(read_file(local("b")), "x");
  settle();
  EXPECT_FALSE(service.node(renamed)->trashed);
  EXPECT_EQ(read_file(local("b")), "x");
  EXPECT_EQ(service.content(edited), "z");
  EXPECT_EQ(account_names(service, "b"), std::vector<std::string>{"b"});
  EXPECT_EQ(after_settling(), "");
}

// A kept conflict copy lies in a folder renamed here in a pass where the folder is not one move
// (a file in it changed too): the folder is made anew and its files moved into it one by one.
// The copy went up as a new file of the account; it stays a copy on this computer only.
TEST_F(FoundByTheModel, AKeptCopyInAFolderMadeAnewStaysHere) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string file = service.add_file(folder, "a", "base");
  service.add_file(folder, "b", "b");
  settle();
  write_file(local("D/a"), "mine");
  service.set_content(file, "theirs");
  settle();
  ASSERT_EQ(read_file(local("D/a (meridale)")), "theirs");

  fs::rename(local("D"), local("E"));
  write_file(local("E/b"), "b, edited");
  settle();
  EXPECT_EQ(read_file(local("E/a (meridale)")), "theirs");
  EXPECT_TRUE(account_names(service, "a (meridale)").empty());
  EXPECT_EQ(after_settling(), "");
}

// A file the account lists without a hash is compared by download. A change on one side alone
// was taken for a change on both: both versions were kept, and copies made that nobody needed.
TEST_F(FoundByTheModel, AFileWithoutAHashChangedOnOneSideGoesTheUsualWay) {
  struct Case {
    std::string name;
    std::optional<std::string> here, there;  // the change on each side, if any
    std::string expected;                    // in both places at the end
    bool copies;
  };
  for (const Case& c : {Case{"here", "mine", std::nullopt, "mine", false},
                        Case{"there", std::nullopt, "theirs", "theirs", false},
                        Case{"both", "mine", "theirs", "mine", true}}) {
    SCOPED_TRACE(c.name);
    const std::string file = service.add_file(std::nullopt, c.name, "base");
    settle();
    if (c.here) write_file(local(c.name), *c.here);
    if (c.there) service.set_content(file, *c.there);
    Node hashless = *service.node(file);
    hashless.sha256.reset();
    service.put_node(hashless);
    settle();
    EXPECT_EQ(read_file(local(c.name)), c.expected);
    EXPECT_EQ(service.content(file), c.copies ? "theirs" : c.expected);
    EXPECT_EQ(fs::exists(local(c.name + " (meridale)")), c.copies);
    EXPECT_EQ(only(std::nullopt, c.name + " (this computer)").has_value(), c.copies);
  }
}

// Two remote folders of one name: the second lies in a noted local folder, and so does
// everything in it, both ways. Its contents were built under the plain name, so what the user
// made in the noted folder was sent as new on every pass and refused.
TEST_F(FoundByTheModel, ContentsOfASecondFolderOfOneNameLieInItsNotedFolder) {
  service.add_folder(std::nullopt, "D");
  const std::string second = service.add_folder(std::nullopt, "D");
  service.add_file(second, "a", "x");
  settle();
  const std::string noted = "D (" + second + ")";
  EXPECT_EQ(read_file(local(noted + "/a")), "x");
  EXPECT_FALSE(fs::exists(local("D/a")));

  write_file(local(noted + "/b"), "y");
  fs::create_directories(local(noted + "/E"));
  settle();
  const auto b = only(second, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(service.content(b->id), "y");
  EXPECT_TRUE(only(second, "E"));
  EXPECT_EQ(after_settling(), "");
}

// When the item that held a plain name goes, another item of that name takes the name back,
// also when a local item stands there; before, every item kept its noted name, nobody had the
// plain one, and a local item there was sent as new on every pass and refused (the name
// "(this computer)" an upload falls back to being taken too).
TEST_F(FoundByTheModel, APlainNameLeftByATrashedItemGoesToAnotherOfItsName) {
  struct Case {
    std::string name;
    bool folder;
    bool local_change;  // the local item at the plain name is changed as the remote one goes
    std::vector<std::string> ids{};
  };
  std::vector<Case> cases{{"files", false, false},
                          {"folders", true, false},
                          {"a changed local file", false, true},
                          {"a folder with a new local file", true, true}};
  for (Case& c : cases) {  // all in one account, each under its own name
    for (const char* content : {"1", "2", "3"}) {
      if (!c.folder) {
        c.ids.push_back(service.add_file(std::nullopt, c.name, content));
        continue;
      }
      c.ids.push_back(service.add_folder(std::nullopt, c.name));
      service.add_file(c.ids.back(), "f", content);
    }
    service.add_file(std::nullopt, c.name + " (this computer)", "taken");
  }
  settle();
  for (const Case& c : cases) {
    service.trash_node(c.ids[0]);
    if (c.local_change) write_file(local(c.folder ? c.name + "/new" : c.name), "mine");
  }
  settle();
  EXPECT_EQ(after_settling(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string inside = c.folder ? "/f" : "";
    if (!c.local_change) {
      EXPECT_EQ(read_file(local(c.name + inside)), "2");
      EXPECT_FALSE(fs::exists(local(c.name + " (" + c.ids[1] + ")")));
    } else if (c.folder) {
      const auto sent = only(c.ids[1], "new");
      ASSERT_TRUE(sent);
      EXPECT_EQ(service.content(sent->id), "mine");
    } else {
      std::set<std::string> contents;
      for (const Node& node : service.nodes())
        if (node.kind == "file") contents.insert(service.content(node.id).value_or(""));
      EXPECT_TRUE(contents.contains("mine"));
    }
    EXPECT_EQ(read_file(local(c.name + " (" + c.ids[2] + ")" + inside)), "3");
  }
}

// The contents of the live files of the account, with how many hold each.
std::map<std::string, int> live_contents(const devservice::DevService& service) {
  std::map<std::string, int> contents;
  for (const Node& node : service.nodes())
    if (node.kind == "file") ++contents[service.content(node.id).value_or("")];
  return contents;
}

// A file moved in the account into a folder that is a link here: the item is left alone, and
// its record still names its old local file, which the user then changed and deleted. A new
// file holding what the record says that old file held was taken for it moved: the item was
// moved onto it and its newer version came down over the user's file (seeds 21480, 13812).
TEST_F(FoundByTheModel, NoFileIsTakenForTheMovedFileOfAnItemBehindALink) {
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "elsewhere", local("D"));
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string file = service.add_file(std::nullopt, "b", "x");
  settle();
  Node moved = *service.node(file);
  moved.parent_id = folder;
  moved.name = "a";
  service.put_node(moved);
  service.set_content(file, "z");
  write_file(local("b"), "");
  settle();

  fs::remove(local("b"));
  write_file(local("c"), "x");
  settle();
  EXPECT_EQ(read_file(local("c")), "x");
  EXPECT_EQ(service.node(file)->parent_id, folder);
  EXPECT_EQ(service.content(file), "z");
  EXPECT_EQ(live_contents(service)["x"], 1);
}

// A file kept here when its item was deleted in the account (its content was never synced)
// holds what another synced file, deleted here and changed in the account, last held: it was
// taken for that file moved, and the other item's change came down over it (seeds 11205,
// 21588).
TEST_F(FoundByTheModel, AFileKeptFromADeletedItemIsNoMovedFile) {
  const std::string gone = service.add_file(std::nullopt, "c", "base");
  const std::string other = service.add_file(std::nullopt, "d", "x");
  settle();
  write_file(local("c"), "x");
  service.trash_node(gone);
  fs::remove(local("d"));
  service.set_content(other, "y");
  settle();
  EXPECT_EQ(read_file(local("c")), "x");
  EXPECT_EQ(read_file(local("d")), "y");
  EXPECT_EQ(service.content(other), "y");
  EXPECT_EQ(live_contents(service)["x"], 1);
  EXPECT_EQ(after_settling(), "");
}

// Changed on both sides, in a folder the account lets no new file into: the account's version
// is kept as a copy here, the local version cannot go up, and the record waits for both to be
// kept. When the account's file then went back to the version last agreed on, it looked
// unchanged, and the local version was sent over it (seed 24991).
TEST_F(FoundByTheModel, AConflictNotYetKeptStaysOneWhenTheAccountGoesBack) {
  const std::string folder = service.add_folder(std::nullopt, "E");
  const std::string file = service.add_file(folder, "a", "z");
  Node closed = *service.node(folder);
  closed.writable = false;
  service.put_node(closed);
  settle();
  write_file(local("E/a"), "y");
  service.set_content(file, "x");
  (void)pass();
  ASSERT_EQ(read_file(local("E/a (meridale)")), "x");
  ASSERT_TRUE(account_names(service, "a (").empty());

  service.set_content(file, "z");
  settle();
  EXPECT_EQ(service.content(file), "z");
  EXPECT_EQ(read_file(local("E/a")), "y");
  EXPECT_EQ(read_file(local("E/a (meridale)")), "x");
  EXPECT_EQ(read_file(local("E/a (meridale) 2")), "z");
}

// ---- found by killing the program at random moments ----

class KilledPass : public FoundByTheModel {
 protected:
  ~KilledPass() override { crash_before_request = false; }
  // A pass that ends, as the program does when killed, right after its request number `after`
  // (or, `before`, just before it is sent; at its end when it makes fewer); then a restart.
  void killed_pass(int after, bool before = false) {
    crash_before_request = before;
    crash_countdown = after;
    try {
      (void)cloud::run_sync();
    } catch (const PassCrash&) {
    }
    crash_countdown = 0;
    crash_before_request = false;
    restart();
  }
};

// A file moved here out of a folder, and the folder removed here, in a pass that was killed;
// after the restart the file is edited where it lies now. The folder's removal must not take
// the file's item, nor the edit with it. The folder it went to is in the account, or new here
// (then the old folder, holding only that file, looks moved to it until the file is edited).
TEST_F(KilledPass, AFolderRemovedHereTakesNoFileMovedOutOfItNorItsEdit) {
  int n = 0;
  for (const bool new_folder : {false, true}) {
    for (const bool before : {false, true}) {
      for (int after = 1; after <= 4; ++after) {
        const std::string docs = "Docs" + std::to_string(++n);
        const std::string sub = "sub" + std::to_string(n);
        SCOPED_TRACE(docs + (before ? ", killed before request " : ", killed after request ") +
                     std::to_string(after));
        const std::string folder = service.add_folder(std::nullopt, docs);
        service.add_file(folder, "todo.txt", "plan " + docs);
        if (!new_folder) {
          service.add_file(folder, "other.txt", "other " + docs);
          service.add_folder(std::nullopt, sub);
        }
        settle();
        fs::create_directories(local(sub));
        fs::rename(local(docs + "/todo.txt"), local(sub + "/todo.txt"));
        fs::remove_all(local(docs));
        killed_pass(after, before);
        write_file(local(sub + "/todo.txt"), "edited " + docs);
        settle();
        EXPECT_EQ(read_file(local(sub + "/todo.txt")), "edited " + docs);
        EXPECT_EQ(live_contents(service)["edited " + docs], 1);
        EXPECT_EQ(after_settling(), "");
      }
    }
  }
}

// A file edited in the account, passes killed before its download was put in place, then its
// folder removed here: this computer never saw the edit, so the removal must not take it.
TEST_F(KilledPass, AFolderRemovedHereTakesNoEditThisComputerNeverSaw) {
  for (int after = 1; after <= 2; ++after) {
    const std::string work = "Work" + std::to_string(after);
    SCOPED_TRACE(work);
    const std::string folder = service.add_folder(std::nullopt, work);
    const std::string file = service.add_file(folder, "x.txt", "one");
    service.add_file(folder, "y.txt", "other " + work);
    settle();
    service.set_content(file, "edited " + work);
    for (int killed = 0; killed < 3; ++killed) killed_pass(after);
    ASSERT_EQ(read_file(local(work + "/x.txt")), "one");
    fs::remove_all(local(work));
    settle();
    EXPECT_EQ(live_contents(service)["edited " + work], 1);
    EXPECT_EQ(after_settling(), "");
  }
}

// A file moved here out of a folder and edited, its edit sent; then, in the account, the file
// is moved back into that folder while the folder is removed here. The removal took the file's
// item, whose file lies elsewhere here, with the edit; when that pass was killed before it
// forgot the item, the next pass took the trashed item for a deletion in the account and
// removed its file here: the edit was left in the trash alone.
TEST_F(KilledPass, AFolderRemovedHereTakesNoItemWhoseFileLiesElsewhereHere) {
  for (int after = 1; after <= 4; ++after) {
    const std::string docs = "Docs" + std::to_string(after);
    const std::string sub = "sub" + std::to_string(after);
    SCOPED_TRACE(docs);
    const std::string folder = service.add_folder(std::nullopt, docs);
    const std::string todo = service.add_file(folder, "todo.txt", "plan " + docs);
    service.add_file(folder, "other.txt", "other " + docs);
    service.add_folder(std::nullopt, sub);
    settle();
    fs::rename(local(docs + "/todo.txt"), local(sub + "/todo.txt"));
    settle();
    write_file(local(sub + "/todo.txt"), "edited " + docs);
    settle();
    ASSERT_EQ(service.content(todo), "edited " + docs);

    Node back = *service.node(todo);
    back.parent_id = folder;
    service.put_node(back);
    fs::remove_all(local(docs));
    killed_pass(after);
    settle();
    EXPECT_EQ(live_contents(service)["edited " + docs], 1);
    EXPECT_EQ(after_settling(), "");
  }
}

// A remote folder whose place here is a link is left alone; it was taken for missing, so a new
// local folder of the same shape was sent as its move: the account's folder was renamed to the
// new one's name, and its files were then kept twice.
TEST_F(FoundByTheModel, AFolderBehindALinkIsNoFolderMovedHere) {
  fs::create_directories(home.path() / "outside");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "outside", local("E"));
  const std::string folder = service.add_folder(std::nullopt, "E");
  service.add_file(folder, "c", "theirs");
  (void)pass();  // the folder's line: behind a link
  (void)pass();
  fs::create_directories(local("D"));
  write_file(local("D/c"), "mine");
  (void)pass();
  (void)pass();
  EXPECT_EQ(service.node(folder)->name, "E");
  const auto made = only(std::nullopt, "D");
  ASSERT_TRUE(made);
  const auto file = only(made->id, "c");
  ASSERT_TRUE(file);
  EXPECT_EQ(service.content(file->id), "mine");
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
}

// A conflict on an item that waits under its noted name ("b (id)", another item of its name
// holding "b"): its copies were named after the noted name, "b (id) (meridale)" here and
// "b (id) (this computer)" in the account, where a name that is this computer's alone has no
// place. They are named after the item's own name.
TEST_F(FoundByTheModel, CopiesOfAnItemAtItsNotedNameTakeItsOwnName) {
  service.add_file(std::nullopt, "b", "first");
  const std::string second = service.add_file(std::nullopt, "b", "base");
  settle();
  const std::string noted = "b (" + second + ")";
  ASSERT_EQ(read_file(local(noted)), "base");
  write_file(local(noted), "mine");
  service.set_content(second, "theirs");
  settle();  // keeping both counts as no work: the upload comes down in the next pass
  settle();
  EXPECT_EQ(read_file(local(noted)), "mine");
  EXPECT_EQ(read_file(local("b (meridale)")), "theirs");
  EXPECT_EQ(read_file(local("b (this computer)")), "mine");
  EXPECT_EQ(account_names(service, "b"), (std::vector<std::string>{"b", "b", "b (this computer)"}));
  EXPECT_EQ(after_settling(), "");
}

// A folder waits under its noted name ("D (id)") while another item lies at "D". When that item
// left "D" in the account, the name went back to the folder although something still lay at
// "D" here that would not move away; the folder's local move failed, and its folder, left
// without an item, went up as a new folder named "D (id)". It waits under its noted name while
// a link lies at "D" (seeds 40, 1312, 11540), and while another item's folder, moved below it,
// has yet to leave (seeds 355, 481, 1200).
TEST_F(FoundByTheModel, AFolderWaitsUnderItsNotedNameWhileItsNameIsTakenHere) {
  fs::create_directories(home.path() / "outside");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "outside", local("D"));
  const std::string behind_link = service.add_folder(std::nullopt, "D");
  const std::string second_d = service.add_folder(std::nullopt, "D");
  service.add_file(second_d, "a", "x");
  const std::string first_e = service.add_folder(std::nullopt, "E");
  service.add_file(first_e, "a", "y");
  const std::string second_e = service.add_folder(std::nullopt, "E");
  service.add_file(second_e, "b", "z");
  settle();
  const std::string noted_d = "D (" + second_d + ")";
  ASSERT_EQ(read_file(local(noted_d + "/a")), "x");
  ASSERT_EQ(read_file(local("E (" + second_e + ")/b")), "z");

  Node moved = *service.node(behind_link);  // leaves "D" in the account, not here
  moved.name = "F";
  service.put_node(moved);
  moved = *service.node(first_e);  // moves into the folder waiting for its name
  moved.parent_id = second_e;
  service.put_node(moved);
  settle();
  EXPECT_EQ(read_file(local(noted_d + "/a")), "x");
  EXPECT_TRUE(fs::is_symlink(local("D")));
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  EXPECT_EQ(read_file(local("E/b")), "z");
  EXPECT_EQ(read_file(local("E/E/a")), "y");
  EXPECT_FALSE(fs::exists(local("E (" + second_e + ")")));
  EXPECT_EQ(account_names(service, "D"), (std::vector<std::string>{"D"}));
  EXPECT_EQ(account_names(service, "E"), (std::vector<std::string>{"E", "E"}));
  EXPECT_EQ(after_settling(), "");
}

// A folder here at the new place of a folder that no item lies at (made by the user, or left by
// an item deleted in the account for a change made in it) is where the moved folder goes: two
// folders of one name merge here. The moved folder stayed where it was, and went up as a new
// folder named "E (id)" (seeds 291, 2344, 1820). So does a folder kept at its noted name when
// its item was deleted in the account, for a file the user put in it (seeds 402, 622, 2610):
// the file goes into the folder of its name.
TEST_F(FoundByTheModel, AFolderAtItsNotedNameMergesIntoTheFolderAtItsName) {
  const std::string first_d = service.add_folder(std::nullopt, "D");
  service.add_file(first_d, "b", "x");
  const std::string second_d = service.add_folder(std::nullopt, "D");
  service.add_file(second_d, "a", "y");
  service.add_folder(std::nullopt, "E");
  const std::string second_e = service.add_folder(std::nullopt, "E");
  service.add_file(second_e, "a", "z");
  service.add_folder(std::nullopt, "F");
  const std::string second_f = service.add_folder(std::nullopt, "F");
  settle();
  const std::string noted_d = "D (" + second_d + ")", noted_e = "E (" + second_e + ")",
                    noted_f = "F (" + second_f + ")";
  ASSERT_EQ(read_file(local(noted_d + "/a")), "y");
  ASSERT_EQ(read_file(local(noted_e + "/a")), "z");
  ASSERT_TRUE(fs::is_directory(local(noted_f)));

  write_file(local("D/b"), "mine");  // then its folder goes in the account
  service.trash_node(first_d);
  fs::create_directories(local("G"));  // as its twin's move to G comes
  write_file(local("G/c"), "new");
  Node moved = *service.node(second_e);
  moved.name = "G";
  service.put_node(moved);
  write_file(local(noted_f + "/c"), "kept");  // as its folder goes in the account
  service.trash_node(second_f);
  settle();

  EXPECT_EQ(read_file(local("D/a")), "y");
  EXPECT_EQ(read_file(local("G/a")), "z");
  EXPECT_EQ(read_file(local("G/c")), "new");
  EXPECT_EQ(read_file(local("F/c")), "kept");
  for (const std::string& noted : {noted_d, noted_e, noted_f})
    EXPECT_FALSE(fs::exists(local(noted))) << noted;
  const auto b = only(second_d, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(service.content(b->id), "mine");
  const auto c = only(second_e, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(service.content(c->id), "new");
  const auto f = only(std::nullopt, "F");
  ASSERT_TRUE(f);
  const auto kept = only(f->id, "c");
  ASSERT_TRUE(kept);
  EXPECT_EQ(service.content(kept->id), "kept");
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  EXPECT_EQ(after_settling(), "");
}

// A folder moved in the account onto a name where a folder lies here that no item of the
// account lies at, and the two cannot merge: the user copied the folder there (a name in both),
// seed 8380; or the folder there is a folder deleted in the account, kept for what the user put
// in it, and the moved folder waited under its noted name for it (seed 3495). The moved folder
// stayed where it lay and the folder at its new place went up as new under the item's own name,
// refused on every pass ("An item with this name already exists"); a folder in it then ended
// the pass with "Folder is not available". The item takes the folder at its new place.
TEST_F(FoundByTheModel, AFolderMovedOntoAFolderItCannotMergeIntoTakesIt) {
  const std::string moved = service.add_folder(std::nullopt, "E");
  service.add_file(moved, "c", "x");
  settle();
  fs::copy(local("E"), local("D"), fs::copy_options::recursive);
  Node renamed = *service.node(moved);
  renamed.name = "D";
  service.put_node(renamed);
  settle();
  EXPECT_EQ(after_settling(), "");
  EXPECT_EQ(service.node(moved)->name, "D");
  EXPECT_EQ(read_file(local("D/c")), "x");
  EXPECT_EQ(account_names(service, "D"), (std::vector<std::string>{"D"}));

  const std::string first = service.add_folder(std::nullopt, "F");
  service.add_file(first, "b", "y");
  const std::string second = service.add_folder(std::nullopt, "F");
  service.add_file(second, "b", "y");
  settle();
  const std::string noted = "F (" + second + ")";
  ASSERT_EQ(read_file(local(noted + "/b")), "y");
  fs::create_directories(local("F/G"));
  write_file(local("F/G/a"), "mine");
  service.remove_node(first);
  settle();
  EXPECT_EQ(after_settling(), "");
  EXPECT_EQ(read_file(local("F/G/a")), "mine");
  const auto kept = only(second, "G");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(only(kept->id, "a"));
  EXPECT_FALSE(fs::exists(local(noted)));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
}

// A folder made here under its noted name by a pass that was killed before it saved where: the
// next pass placed its item at its plain name, left by the item that held it, and the folder,
// known to no item, went up as a new folder named "E (id)" (seed 439). It follows its item.
TEST_F(KilledPass, AFolderMadeUnderItsNotedNameFollowsItsItem) {
  const std::string first = service.add_folder(std::nullopt, "E");
  settle();
  const std::string second = service.add_folder(std::nullopt, "E");
  service.add_file(second, "a", "x");
  service.add_file(second, "b", "y");
  killed_pass(3, true);  // after the tree and one download into "E (id)"
  const std::string noted = "E (" + second + ")";
  ASSERT_TRUE(fs::exists(local(noted + "/a")) != fs::exists(local(noted + "/b")));
  service.trash_node(first);
  settle();
  EXPECT_EQ(read_file(local("E/a")), "x");
  EXPECT_EQ(read_file(local("E/b")), "y");
  EXPECT_FALSE(fs::exists(local(noted)));
  EXPECT_EQ(account_names(service, "E"), (std::vector<std::string>{"E"}));
  EXPECT_EQ(after_settling(), "");
}

// A folder holding a kept conflict copy ("a (meridale)", on this computer only), renamed here:
// the copy's name is none of the folder's items in the account, so the folder was no longer
// of its old shape and not taken for moved. It was made anew and its files sent up as new ones,
// each kept twice.
TEST_F(FoundByTheModel, AFolderHoldingAKeptCopyIsMovedAsOne) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string file = service.add_file(folder, "a", "base");
  settle();
  write_file(local("D/a"), "mine");
  service.set_content(file, "theirs");
  settle();
  settle();
  ASSERT_EQ(read_file(local("D/a (meridale)")), "theirs");
  const size_t items = service.nodes().size();

  fs::rename(local("D"), local("E"));
  settle();
  EXPECT_EQ(service.node(folder)->name, "E");
  EXPECT_EQ(service.nodes().size(), items);
  EXPECT_EQ(read_file(local("E/a (meridale)")), "theirs");
  EXPECT_FALSE(fs::exists(local("D")));
  EXPECT_EQ(after_settling(), "");
}

// A file moved in the account onto a name where a file of this computer's alone stands (one the
// account refused, say): the two are kept as a conflict there, and the file at the old place,
// holding only what was synced, could not follow. It stayed, taken for a new file of this
// computer's, and went up as a copy of the item that took the old name. Where the folder is read
// only the conflict's upload is refused and the old file stays the item's; once the user moved
// the file at the new place away, the item's absence there was taken for a deletion here.
TEST_F(FoundByTheModel, AFileThatCouldNotFollowItsItemIsNotLeftBehind) {
  struct Case {
    bool read_only;
    std::string folder, name, content, moved_away;
  };
  for (const Case& c : {Case{false, "D", "b", "x", ""}, Case{true, "E", "c", "y", "d"}}) {
    SCOPED_TRACE(c.folder);
    const std::string folder = service.add_folder(std::nullopt, c.folder);
    const std::string file = service.add_file(std::nullopt, c.name, c.content);
    settle();
    const std::string there = c.folder + "/a";
    write_file(local(there), "mine");  // at the new place before the move is seen
    Node moved = *service.node(file);
    moved.parent_id = folder;
    moved.name = "a";
    service.put_node(moved);
    if (c.read_only) {
      Node locked = *service.node(folder);
      locked.writable = false;
      service.put_node(locked);
    }
    service.add_file(std::nullopt, c.name, c.content);
    (void)pass();
    (void)pass();
    EXPECT_EQ(read_file(local(there + " (meridale)")), c.content);
    if (c.read_only) fs::rename(local(there), local(c.moved_away));
    for (int i = 0; i < 3; ++i) (void)pass();
    EXPECT_FALSE(service.node(file)->trashed);
    EXPECT_FALSE(fs::exists(local(c.name + " (this computer)")));
    EXPECT_EQ(account_names(service, c.name), std::vector<std::string>{c.name});
    EXPECT_EQ(read_file(local(c.name)), c.content);
    EXPECT_EQ(read_file(local(c.read_only ? there : there + " (meridale)")), c.content);
    EXPECT_EQ(read_file(local(c.read_only ? c.moved_away : there)), "mine");
  }
}

// A file moved in the account into a folder that is a link here keeps its record at its old
// local file. When the account then deletes it, that file, holding only what was synced, goes
// too; it stayed and went up as new, bringing back what the account had deleted.
TEST_F(FoundByTheModel, AFileBehindALinkDeletedInTheAccountGoesHereToo) {
  fs::create_directories(home.path() / "outside");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "outside", local("D"));
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string file = service.add_file(std::nullopt, "b", "x");
  (void)pass();  // the folder's line: behind a link
  (void)pass();
  ASSERT_EQ(read_file(local("b")), "x");
  Node moved = *service.node(file);
  moved.parent_id = folder;
  moved.name = "a";
  service.put_node(moved);
  (void)pass();
  ASSERT_EQ(read_file(local("b")), "x");
  service.trash_node(file);
  (void)pass();
  (void)pass();
  EXPECT_FALSE(fs::exists(local("b")));
  EXPECT_TRUE(account_names(service, "b").empty());
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
}

// A folder removed here and another moved into its place: the moved folder's new place is the
// removed one's in the account, so it was no free place and no move. The moved folder's files
// were sent into the removed folder one by one, some as new, and kept twice.
TEST_F(FoundByTheModel, AFolderMovedOntoTheRemovedFolderOfItsNewName) {
  const std::string gone = service.add_folder(std::nullopt, "E");
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string file = service.add_file(folder, "c", "x");
  settle();
  fs::remove(local("E"));
  fs::rename(local("D"), local("E"));
  settle();
  EXPECT_TRUE(service.node(gone)->trashed);
  EXPECT_EQ(service.node(folder)->name, "E");
  EXPECT_EQ(service.node(file)->parent_id, folder);
  EXPECT_EQ(service.nodes().size(), 2U);
  EXPECT_EQ(read_file(local("E/c")), "x");
  EXPECT_EQ(after_settling(), "");
}

// A folder of the account whose place here was a link never lay here: when the link goes and
// the user puts a file of its child's name into an empty folder of the account, that folder is
// no removed one with the other moved into its place. It was trashed and the other renamed to
// its name, and the user's file and the other's were then kept twice (seed 22740).
TEST_F(FoundByTheModel, AFolderNeverHereIsNoFolderMovedOntoAnEmptyOne) {
  fs::create_directories(home.path() / "outside");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "outside", local("D"));
  const std::string empty = service.add_folder(std::nullopt, "E");
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string file = service.add_file(folder, "c", "theirs");
  (void)pass();  // the folder's line: behind a link
  (void)pass();
  fs::remove(local("D"));
  write_file(local("E/c"), "mine");
  settle();
  EXPECT_FALSE(service.node(empty)->trashed);
  EXPECT_EQ(service.node(folder)->name, "D");
  const auto mine = only(empty, "c");
  ASSERT_TRUE(mine);
  EXPECT_EQ(service.content(mine->id), "mine");
  EXPECT_EQ(service.content(file), "theirs");
  EXPECT_EQ(read_file(local("D/c")), "theirs");
  EXPECT_EQ(read_file(local("E/c")), "mine");
  EXPECT_EQ(service.nodes().size(), 4U);
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  EXPECT_EQ(after_settling(), "");
}

// A folder renamed here that is no one move (a file in it changed too): its files are matched
// one by one by content. Of two missing files of one content, the first took the one file left
// of that content whatever its name, and the other went to the trash; of a kept conflict copy
// and a new file of its content, neither was taken, and the copy went up as a new file.
TEST_F(FoundByTheModel, AFileOfItsOwnNameIsTheBetterMatch) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string first = service.add_file(folder, "a", "x");
  const std::string second = service.add_file(folder, "b", "x");
  const std::string conflict = service.add_file(folder, "k", "base");
  settle();
  write_file(local("D/k"), "mine");
  service.set_content(conflict, "theirs");
  settle();
  settle();
  ASSERT_EQ(read_file(local("D/k (meridale)")), "theirs");

  fs::rename(local("D"), local("E"));
  fs::remove(local("E/a"));
  write_file(local("E/k"), "mine, again");
  write_file(local("E/j"), "theirs");
  settle();
  EXPECT_TRUE(service.node(first)->trashed);
  EXPECT_FALSE(service.node(second)->trashed);
  EXPECT_EQ(service.node(second)->name, "b");
  EXPECT_TRUE(account_names(service, "k (meridale)").empty());
  EXPECT_EQ(read_file(local("E/k (meridale)")), "theirs");
  EXPECT_EQ(after_settling(), "");
}

// Gives the sync cache's entry of `id` the device and inode of `file`, as it would hold them for
// a file old enough: one just downloaded is too young for the cache to hold yet.
void cache_identity_of(const std::string& id, const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  cloud::sync_cache::CACHE.update([&](cloud::sync_cache::CacheMap& cache) {
    cache[id].device = st.st_dev;
    cache[id].inode = st.st_ino;
  });
}

// A file moved here into a folder and written with what another item's file held, that file
// deleted here while the account changed it: matched by content, the moved file was taken for
// the deleted one moved, its own item went to the trash and the account's change came down over
// the user's edit (seed 30619). It is the very file (device and inode) of its own item, which
// was moved and edited; the deleted one meets its change in the account as any deletion does.
TEST_F(FoundByTheModel, AFileMovedAndEditedKeepsItsItemThoughItHoldsAnothersContent) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  const std::string deleted = service.add_file(std::nullopt, "c", "z");
  const std::string moved = service.add_file(std::nullopt, "a", "y");
  settle();
  cache_identity_of(moved, local("a"));
  fs::remove(local("c"));
  fs::rename(local("a"), local("D/b"));
  write_file(local("D/b"), "z");  // in place: the file keeps its inode
  service.set_content(deleted, "y 2");
  settle();
  EXPECT_EQ(read_file(local("D/b")), "z");
  ASSERT_FALSE(service.node(moved)->trashed);
  EXPECT_EQ(service.node(moved)->name, "b");
  EXPECT_EQ(service.node(moved)->parent_id, folder);
  EXPECT_EQ(service.content(moved), "z");
  EXPECT_EQ(live_contents(service)["y 2"], 1);
  EXPECT_EQ(after_settling(), "");
}

// The names of the live items of the account that hold the note of `id` (" (id)").
std::vector<std::string> names_noted_with(const devservice::DevService& service,
                                          const std::string& id) {
  std::vector<std::string> names;
  for (const Node& node : service.nodes())
    if (node.name.find(" (" + id + ")") != std::string::npos) names.push_back(node.name);
  return names;
}

// An item waiting under its noted name ("c (id)", another item holding "c") is moved in the
// account onto a name where a new local file lies: its file could not follow, the item was
// matched with the new file there, and the file left behind went up as new under the noted
// name. Left holding just what was synced, it goes (the item holds that); changed here, it stays
// and goes up under the item's own name (seeds 82, 1209, 1260).
TEST_F(FoundByTheModel, AFileLeftBehindByAnItemMovedOntoATakenNameGoesOrGoesUpUnderItsName) {
  struct Case {
    std::string name;
    std::string new_file;                 // made here at the item's new name
    std::optional<std::string> left_edit;  // written into the file left behind
    std::string id{};
  };
  std::vector<Case> cases{{"a", "base a", std::nullopt},
                          {"b", "other", std::nullopt},
                          {"c", "base c", "mine c"},
                          {"d", "other", "mine d"}};
  for (Case& c : cases) {  // all in one account, each under its own names
    service.add_file(std::nullopt, c.name, "first");
    c.id = service.add_file(std::nullopt, c.name, "base " + c.name);
  }
  settle();
  for (const Case& c : cases) {
    const std::string noted = c.name + " (" + c.id + ")";
    ASSERT_EQ(read_file(local(noted)), "base " + c.name);
    Node moved = *service.node(c.id);
    moved.name = "new " + c.name;
    service.put_node(moved);
    write_file(local("new " + c.name), c.new_file);
    if (c.left_edit) write_file(local(noted), *c.left_edit);
  }
  settle();
  EXPECT_EQ(after_settling(), "");
  std::map<std::string, int> contents = live_contents(service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_noted_with(service, c.id), std::vector<std::string>{});
    EXPECT_EQ(read_file(local("new " + c.name)), c.new_file);
    EXPECT_EQ(service.node(c.id)->name, "new " + c.name);
    if (c.left_edit) {
      EXPECT_EQ(contents[*c.left_edit], 1);
    } else {
      EXPECT_FALSE(fs::exists(local(c.name + " (" + c.id + ")")));
      EXPECT_EQ(contents["base " + c.name], 1);  // the item alone: no copy went up
    }
  }
}

// A local copy of a folder that holds a file and the noted file of a second item of its name
// ("c", "c (id)"): the copy's noted file goes up under the item's own name, which the copy's
// plain file has just taken in the account. The item made from the file that went first was
// taken for the other's upload too: two files here with one item, and once the item's record
// lay at the noted file, the plain one was removed as a file left behind (seed 2723).
TEST_F(FoundByTheModel, TwoNewFilesOfOneNameOnceNotedGoUpAsTwoItems) {
  service.add_file(std::nullopt, "c", "x");
  const std::string second = service.add_file(std::nullopt, "c", "x");
  settle();
  const std::string noted = "c (" + second + ")";
  ASSERT_EQ(read_file(local(noted)), "x");
  fs::create_directories(local("E"));
  fs::copy_file(local("c"), local("E/c"));
  fs::copy_file(local(noted), local("E/" + noted));
  const auto sent_up = [&] {
    const auto folder = only(std::nullopt, "E");
    int files = 0;
    for (const Node& node : service.nodes())
      if (folder && node.parent_id == folder->id && service.content(node.id) == "x") ++files;
    return files;
  };
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(sent_up(), 2);
  settle();
  EXPECT_EQ(after_settling(), "");
  EXPECT_EQ(sent_up(), 2);
  EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
  EXPECT_EQ(read_file(local("E/c")), "x");
}

// An item waiting under its noted name ("b (id)") is deleted in the account while its file here
// is changed: the file stays, and went up as new under the noted name. When the pass ended
// before that upload (killed, or the upload refused), the next pass no longer knew the name for
// a noted one, and sent it so. The file goes up under the item's own name, also then (seeds 414,
// 675, 908, 2941).
TEST_F(KilledPass, AFileKeptUnderItsNotedNameGoesUpUnderItsItemsName) {
  for (int killed = 0; killed <= 2; ++killed) {
    const std::string name = "b" + std::to_string(killed);
    SCOPED_TRACE(name);
    service.add_file(std::nullopt, name, "first");
    const std::string second = service.add_file(std::nullopt, name, "base");
    settle();
    const std::string noted = name + " (" + second + ")";
    ASSERT_EQ(read_file(local(noted)), "base");
    write_file(local(noted), "mine " + name);
    service.trash_node(second);
    if (killed == 1) killed_pass(2, true);  // before the upload is sent
    if (killed == 2) {
      service.force("upload", {500, R"({"error":"Internal error"})"}, 1);
      EXPECT_EQ(pass(), "");
    }
    settle();
    EXPECT_EQ(after_settling(), "");
    EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
    EXPECT_EQ(live_contents(service)["mine " + name], 1);
  }
}

// The same in a folder that takes no new file: the kept file cannot go up. Every pass kept it
// again and counted that as work, so the folder never looked settled (seed 3957).
TEST_F(FoundByTheModel, AFileKeptUnderItsNotedNameThatCannotGoUpLeavesThePassesSettled) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  service.add_file(folder, "b", "first");
  const std::string second = service.add_file(folder, "b", "base");
  Node closed = *service.node(folder);
  closed.writable = false;
  service.put_node(closed);
  settle();
  const std::string noted = "D/b (" + second + ")";
  ASSERT_EQ(read_file(local(noted)), "base");
  write_file(local(noted), "mine");
  service.trash_node(second);
  settle();
  const std::string after = after_settling();
  EXPECT_EQ(after.find("did work"), std::string::npos) << after;
  EXPECT_EQ(read_file(local("D/b (this computer)")), "mine");
  EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
}

// A file under a noted name ("b (id)") that a read-only folder refuses as new: kept here when
// its item was deleted in the account, or left behind, changed, when its item moved away. It
// stood here under the noted name for good, a name that is this computer's alone (seeds 3957,
// 5821). It stays a file not sent yet under the item's own name, or, where that is taken here,
// under the name the account would give it beside the other ("b (this computer)", ...).
TEST_F(FoundByTheModel, AFileUnderANotedNameThatCannotGoUpTakesAPlainName) {
  struct Case {
    std::string folder;
    bool moved_away;        // else deleted in the account
    bool plain_freed;       // the item holding "b" moves out of the folder in the account
    bool fallback_taken;    // a file of this computer's lies at "b (this computer)"
    std::string lies_at;
  };
  // Deleted, with "b" taken here: the test above.
  for (const Case& c : {Case{"E", false, false, true, "b (this computer 2)"},
                        Case{"F", false, true, false, "b"},
                        Case{"G", true, false, false, "b (this computer)"}}) {
    SCOPED_TRACE(c.folder);
    const std::string folder = service.add_folder(std::nullopt, c.folder);
    const std::string first = service.add_file(folder, "b", "first " + c.folder);
    const std::string second = service.add_file(folder, "b", "base " + c.folder);
    Node closed = *service.node(folder);
    closed.writable = false;
    service.put_node(closed);
    settle();
    const std::string noted = c.folder + "/b (" + second + ")";
    ASSERT_EQ(read_file(local(noted)), "base " + c.folder);
    write_file(local(noted), "mine " + c.folder);
    if (c.fallback_taken) write_file(local(c.folder + "/b (this computer)"), "other");
    if (c.plain_freed) {
      Node moved = *service.node(first);
      moved.parent_id.reset();
      moved.name = "first " + c.folder;
      service.put_node(moved);
    }
    if (c.moved_away) {
      Node moved = *service.node(second);
      moved.parent_id.reset();
      moved.name = "moved " + c.folder;
      service.put_node(moved);
    } else {
      service.trash_node(second);
    }
    settle();
    const std::string after = after_settling();
    EXPECT_EQ(after.find("did work"), std::string::npos) << after;
    EXPECT_FALSE(fs::exists(local(noted)));
    EXPECT_EQ(read_file(local(c.folder + "/" + c.lies_at)), "mine " + c.folder);
    if (c.moved_away) {
      EXPECT_EQ(read_file(local("moved " + c.folder)), "base " + c.folder);
    }
    if (c.plain_freed) {
      EXPECT_EQ(read_file(local("first " + c.folder)), "first " + c.folder);
    }
    EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
  }
}

// The user copies a folder holding a file under a noted name ("a (id)") into a read-only folder
// of the account: the copy's folder is refused as new, so nothing in it goes up. The noted file
// of the copy stood here under the noted name for good, also once the item was deleted in the
// account and its id forgotten (seed 16642). Like a noted file refused as new itself, it takes
// a plain name here: the name the account would give it beside the copy's "a".
TEST_F(FoundByTheModel, ANotedFileInAFolderRefusedAsNewTakesAPlainName) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "item deleted" : "item stays");
    const std::string top = deleted ? "D" : "E", closed_name = deleted ? "R" : "S";
    const std::string folder = service.add_folder(std::nullopt, top);
    service.add_file(folder, "a", "x");
    const std::string second = service.add_file(folder, "a", "y");
    const std::string closed = service.add_folder(std::nullopt, closed_name);
    Node read_only = *service.node(closed);
    read_only.writable = false;
    service.put_node(read_only);
    settle();
    const std::string noted = "a (" + second + ")";
    ASSERT_EQ(read_file(local(top + "/" + noted)), "y");
    fs::copy(local(top), local(closed_name + "/" + top), fs::copy_options::recursive);
    if (deleted) service.remove_node(second);
    settle();
    const std::string after = after_settling();
    EXPECT_EQ(after.find("did work"), std::string::npos) << after;
    const std::map<std::string, std::string> copied{{"a", "x"}, {"a (this computer)", "y"}};
    EXPECT_EQ(scan(local(closed_name + "/" + top)).files, copied);
    EXPECT_EQ(fs::exists(local(top + "/" + noted)), !deleted);
    EXPECT_EQ(read_file(local(top + "/a")), "x");
    for (const Node& node : every_item(service))
      EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  }
}

// The same copy one folder deeper: the user puts a new folder into a read-only folder of the
// account and copies the folder with the noted file into it. The new folder is refused, and the
// copy, with no folder of the account to go into, ended every pass ("Folder is not available")
// before anything else went up. It waits with the refused folder, and the pass goes on.
TEST_F(FoundByTheModel, AFolderInAFolderRefusedAsNewEndsNoPass) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  service.add_file(folder, "a", "x");
  const std::string second = service.add_file(folder, "a", "y");
  const std::string closed = service.add_folder(std::nullopt, "R");
  Node read_only = *service.node(closed);
  read_only.writable = false;
  service.put_node(read_only);
  settle();
  fs::create_directories(local("R/X"));
  fs::copy(local("D"), local("R/X/D"), fs::copy_options::recursive);
  write_file(local("b"), "new");
  EXPECT_EQ(pass(), "");
  settle();
  const std::string after = after_settling();
  EXPECT_EQ(after.find("did work"), std::string::npos) << after;
  const std::map<std::string, std::string> copied{{"a", "x"}, {"a (this computer)", "y"}};
  EXPECT_EQ(scan(local("R/X/D")).files, copied);
  const auto sent = only(std::nullopt, "b");
  ASSERT_TRUE(sent);
  EXPECT_EQ(service.content(sent->id), "new");
  EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
}

// An item meets a file of this computer's at its new place as a conflict, and its version is
// kept here as a copy beside that file; its file at the old place, holding just that version,
// is one copy more. Of two items "b", the second waits under its noted name ("b (id)"); the
// first is deleted in the account while its file here is changed, which is kept to go up as
// new, and that upload fails. The second then takes its plain name, where the kept file lies:
// its file at the noted name went up as a further copy, and in a read-only folder, where the
// conflict's own upload is refused on every pass, stood here under the noted name for good
// (seeds 9733, 13304). So did the file of an item moved in a read-only folder onto the name of
// a file of this computer's, at its old place with the item's record (seed 31772). They go.
TEST_F(FoundByTheModel, AFileLeftBehindWhoseVersionAConflictKeptGoes) {
  struct Case {
    std::string folder;
    bool read_only;
    bool noted;  // else the item moves onto "a" in its folder
  };
  for (const Case& c : {Case{"E", false, true}, Case{"D", true, true}, Case{"F", true, false}}) {
    SCOPED_TRACE(c.folder);
    const std::string folder = service.add_folder(std::nullopt, c.folder);
    const std::string first = service.add_file(folder, "b", "first " + c.folder);
    const std::string second =
        c.noted ? service.add_file(folder, "b", "second " + c.folder) : first;
    if (c.read_only) {
      Node closed = *service.node(folder);
      closed.writable = false;
      service.put_node(closed);
    }
    settle();
    const std::string left = c.folder + (c.noted ? "/b (" + second + ")" : "/b");
    const std::string there = c.folder + (c.noted ? "/b" : "/a");
    const std::string version = (c.noted ? "second " : "first ") + c.folder;
    ASSERT_EQ(read_file(local(left)), version);
    write_file(local(there), "mine " + c.folder);
    if (c.noted) {
      service.trash_node(first);
    } else {
      Node moved = *service.node(second);
      moved.name = "a";
      service.put_node(moved);
    }
    if (!c.read_only) service.force("upload", {500, R"({"error":"Internal error"})"}, 1);
    EXPECT_EQ(pass(), "");
    service.clear_faults();
    settle();
    settle();  // keeping both counts as no work: the upload comes down in the next pass
    const std::string after = after_settling();
    EXPECT_EQ(after.find("did work"), std::string::npos) << after;
    EXPECT_FALSE(fs::exists(local(left)));
    EXPECT_EQ(read_file(local(there)), "mine " + c.folder);
    EXPECT_EQ(read_file(local(there + " (meridale)")), version);
    EXPECT_EQ(live_contents(service)[version], 1);
    EXPECT_EQ(live_contents(service)["mine " + c.folder], c.read_only ? 0 : 1);
    EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
  }
}

// A folder copied here holds "c" and "c (id)" (the account has two items "c"), and the pass is
// killed after one upload. The noted file went up first, as "c": its new item was then placed
// at "c" here, where the other file lay, and the two were taken for a conflict (a copy here,
// both versions up again under copies' names). The plain file goes up first now, and the noted
// one beside it under a copy's name (seed 3991).
TEST_F(KilledPass, AFileUnderANotedNameGoesUpAfterTheFileOfItsPlainName) {
  service.add_file(std::nullopt, "c", "x");
  const std::string second = service.add_file(std::nullopt, "c", "y");
  settle();
  const std::string noted = "c (" + second + ")";
  ASSERT_EQ(read_file(local(noted)), "y");
  fs::create_directories(local("E"));
  fs::copy_file(local("c"), local("E/c"));
  fs::copy_file(local(noted), local("E/" + noted));
  killed_pass(3);  // the tree, the folder, the first upload
  settle();
  EXPECT_EQ(after_settling(), "");
  EXPECT_EQ(read_file(local("E/c")), "x");
  EXPECT_EQ(read_file(local("E/c (this computer)")), "y");
  EXPECT_EQ(live_contents(service)["x"], 2);
  EXPECT_EQ(live_contents(service)["y"], 2);
  EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
}

// A second remote item of a name is brought down under its noted name ("a (id)") while the
// first is deleted here, and the pass is killed before the download is recorded. The next pass
// gives the item its own name, now free, and brings it down there: the file at the noted name,
// a copy of the item, went up as new (seed 422).
TEST_F(KilledPass, AnUnrecordedDownloadUnderANotedNameIsNoNewFile) {
  service.add_file(std::nullopt, "a", "one");
  settle();
  fs::remove(local("a"));
  const std::string second = service.add_file(std::nullopt, "a", "two");
  service.add_file(std::nullopt, "b", "three");
  killed_pass(4);  // the tree, the deletion, the download of `second`, the download of b
  ASSERT_EQ(read_file(local("a (" + second + ")")), "two");
  settle();
  EXPECT_EQ(after_settling(), "");
  EXPECT_EQ(read_file(local("a")), "two");
  EXPECT_FALSE(fs::exists(local("a (" + second + ")")));
  EXPECT_EQ(live_contents(service)["two"], 1);
}

// Of two items of one name, the second waits under its noted name ("b (id)"). The first is
// deleted in the account while its file here is changed to what the second holds: the file is
// kept, to go up as new, but the pass ends first. The next pass no longer knows it for a kept
// file: the second item takes its plain name, is matched with that file for what both hold, and
// its own file at the noted name was removed, first as a file left behind, then as a copy of the
// item in step (seeds 8860, 10738, 9052). Both versions stay, each with an item.
TEST_F(KilledPass, AnItemTakingItsPlainNameKeepsItsFileAtTheNotedName) {
  int n = 0;
  for (const bool before : {true, false}) {
    const std::string name = "b" + std::to_string(++n);
    SCOPED_TRACE(name);
    const std::string first = service.add_file(std::nullopt, name, "one");
    const std::string second = service.add_file(std::nullopt, name, "two " + name);
    settle();
    const std::string noted = name + " (" + second + ")";
    ASSERT_EQ(read_file(local(noted)), "two " + name);
    write_file(local(name), "two " + name);
    service.trash_node(first);
    killed_pass(2, before);  // the tree, then the upload of the kept file
    settle();
    EXPECT_EQ(after_settling(), "");
    EXPECT_EQ(read_file(local(name)), "two " + name);
    EXPECT_EQ(live_contents(service)["two " + name], 2);
    EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
  }
}

// A folder copied here holds "c" and "c (id)" (the account has two items "c"), and the upload of
// the plain file is refused. The noted file then took "c" in the account, and its new item was
// placed at "c" here, where the plain file lay: holding the same, the two were taken for one and
// the noted file removed as left behind (a version lost); holding another, they were taken for a
// conflict (copies on both sides). The noted file waits for the plain one to go up, and goes up
// beside it under a copy's name, as when no upload fails (seed 28590).
TEST_F(FoundByTheModel, AFileUnderANotedNameWaitsWhileTheFileOfItsPlainNameCannotGoUp) {
  struct Case {
    std::string name;
    std::string noted_content;  // what the second item of the name holds; the first holds "x"
    devservice::Reply refusal;  // of the plain file's upload
  };
  const std::vector<Case> cases{
      {"c", "x", {409, R"({"error":"An item with this name already exists"})"}},
      {"d", "y", {500, R"({"error":"Internal error"})"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.add_file(std::nullopt, c.name, "x");
    const std::string second = service.add_file(std::nullopt, c.name, c.noted_content);
    settle();
    const std::string noted = c.name + " (" + second + ")";
    ASSERT_EQ(read_file(local(noted)), c.noted_content);
    const std::string folder = "E" + c.name;
    fs::create_directories(local(folder));
    fs::copy_file(local(c.name), local(folder + "/" + c.name));
    fs::copy_file(local(noted), local(folder + "/" + noted));
    service.force("upload", c.refusal, 1);
    EXPECT_EQ(pass(), "");
    settle();
    EXPECT_EQ(after_settling(), "");
    const std::string copy = c.name + " (this computer)";
    const std::map<std::string, std::string> both{{c.name, "x"}, {copy, c.noted_content}};
    EXPECT_EQ(scan(local(folder)).files, both);
    std::map<std::string, std::string> sent;
    const std::optional<Node> made = only(std::nullopt, folder);
    ASSERT_TRUE(made);
    for (const Node& node : service.nodes())
      if (node.parent_id == made->id) sent[node.name] = service.content(node.id).value_or("");
    EXPECT_EQ(sent, both);
    EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
  }
}

// A folder holding "b" and the noted files of further items of that name ("b (id)": the account
// has them all as "b") is moved here while its plain file is edited or removed, so its files
// move one by one into a folder made anew. Each noted item was sent under its noted name. It
// takes its plain name when nothing else does, and otherwise, as a new file would, the first
// free copy's name beside the file the user kept at "b" (seeds 22838, 16408, 17890).
TEST_F(FoundByTheModel, ANotedFileMovedOnItsOwnTakesNoNotedName) {
  struct Case {
    std::string folder;
    int noted;                       // further items named "b"
    bool plain_kept;                 // the plain file is edited here, else removed
    std::vector<std::string> names;  // the noted items' names in the moved folder, sorted
  };
  const std::vector<Case> cases{{"E", 1, true, {"b (this computer)"}},
                                {"F", 1, false, {"b"}},
                                {"G", 2, true, {"b (this computer 2)", "b (this computer)"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = service.add_folder(std::nullopt, c.folder);
    service.add_file(folder, "b", "first");
    std::vector<std::string> ids;
    for (int i = 0; i < c.noted; ++i)
      ids.push_back(service.add_file(folder, "b", c.folder + " noted " + std::to_string(i)));
    settle();
    if (c.plain_kept) {
      write_file(local(c.folder + "/b"), "mine");
    } else {
      fs::remove(local(c.folder + "/b"));
    }
    const std::string moved = c.folder + " moved";
    fs::rename(local(c.folder), local(moved));
    settle();
    EXPECT_EQ(after_settling(), "");
    const auto parent = only(std::nullopt, moved);
    ASSERT_TRUE(parent);
    std::vector<std::string> names;
    for (const std::string& id : ids) {
      const std::optional<Node> item = service.node(id);
      ASSERT_TRUE(item);
      EXPECT_EQ(names_noted_with(service, id), std::vector<std::string>{});
      EXPECT_EQ(item->parent_id, parent->id);
      EXPECT_EQ(read_file(local(moved + "/" + item->name)), service.content(id));
      names.push_back(item->name);
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, c.names);
    if (c.plain_kept) {
      const auto plain = only(parent->id, "b");
      ASSERT_TRUE(plain);
      EXPECT_EQ(service.content(plain->id), "mine");
      EXPECT_EQ(read_file(local(moved + "/b")), "mine");
    }
  }
}


// A folder holding "b" and the noted file of a second item "b" ("b (id)") is copied here while
// that item is deleted in the account, and the pass is killed after it removed the item's file
// but before the copy went up. The item was forgotten with its file, so the next pass no longer
// knew the note for an item's and sent the copy under it. It goes up under the item's own name,
// beside the other "b" under a copy's name (seed 18138).
TEST_F(KilledPass, ACopyOfADeletedItemsNotedFileGoesUpUnderItsName) {
  for (const int after : {2, 3}) {  // the folder made; the plain copy gone up too
    const std::string from = "D" + std::to_string(after), to = "E" + std::to_string(after);
    SCOPED_TRACE(to);
    const std::string folder = service.add_folder(std::nullopt, from);
    service.add_file(folder, "b", "one");
    const std::string second = service.add_file(folder, "b", "two " + to);
    settle();
    const std::string noted = "b (" + second + ")";
    ASSERT_EQ(read_file(local(from + "/" + noted)), "two " + to);
    fs::copy(local(from), local(to));
    service.trash_node(second);
    killed_pass(after);
    ASSERT_FALSE(fs::exists(local(from + "/" + noted)));
    settle();
    EXPECT_EQ(after_settling(), "");
    EXPECT_EQ(names_noted_with(service, second), std::vector<std::string>{});
    const auto made = only(std::nullopt, to);
    ASSERT_TRUE(made);
    const auto copy = only(made->id, "b (this computer)");
    ASSERT_TRUE(copy);
    EXPECT_EQ(service.content(copy->id), "two " + to);
    EXPECT_EQ(read_file(local(to + "/b (this computer)")), "two " + to);
  }
}

// A folder at its noted name holding a link (which the pass never moves), to merge into the
// folder at its plain name: the folder left by an item deleted in the account, with a file the
// user changed (seed 7231), or the folder of its twin, when its own item was deleted in the
// account and the link is all it holds (seed 3534). The link kept the noted folder from going,
// and it went up as new under its noted name. The two merge the other way round: what the folder
// at the plain name holds moves in, and the noted folder takes its place.
TEST_F(FoundByTheModel, AFolderHoldingALinkMergesTheOtherWay) {
  fs::create_directories(home.path() / "outside");
  const std::string deleted_d = service.add_folder(std::nullopt, "D");
  service.add_file(deleted_d, "a", "x");
  const std::string second_d = service.add_folder(std::nullopt, "D");
  service.add_folder(std::nullopt, "E");
  const std::string deleted_e = service.add_folder(std::nullopt, "E");
  settle();
  const std::string noted_d = "D (" + second_d + ")", noted_e = "E (" + deleted_e + ")";
  ASSERT_TRUE(fs::is_directory(local(noted_d)));
  ASSERT_TRUE(fs::is_directory(local(noted_e)));
  for (const std::string& noted : {noted_d, noted_e})
    fs::create_directory_symlink(home.path() / "outside", local(noted + "/F"));
  write_file(local(noted_d + "/b"), "new");
  write_file(local("D/a"), "mine");
  service.trash_node(deleted_d);
  service.trash_node(deleted_e);
  settle();
  EXPECT_EQ(after_settling(), "");
  EXPECT_EQ(read_file(local("D/a")), "mine");
  EXPECT_EQ(read_file(local("D/b")), "new");
  for (const std::string folder : {"D", "E"}) EXPECT_TRUE(fs::is_symlink(local(folder + "/F")));
  for (const std::string& noted : {noted_d, noted_e}) EXPECT_FALSE(fs::exists(local(noted)));
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  EXPECT_EQ(account_names(service, "D"), (std::vector<std::string>{"D"}));
  EXPECT_EQ(account_names(service, "E"), (std::vector<std::string>{"E"}));
  EXPECT_TRUE(only(second_d, "a"));
  EXPECT_TRUE(only(second_d, "b"));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
}

// A folder at its noted name, where the user put a new folder and file, moved in the account
// into a folder that is a link here: its new place is left alone, and so was its folder here,
// which then went up as new under its noted name (seed 1748). It stays where it lies, as a
// folder whose new place here holds a file does: what the user put in it goes up into it.
TEST_F(FoundByTheModel, AFolderMovedBehindALinkStaysWhereItLies) {
  fs::create_directories(home.path() / "outside");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "outside", local("E"));
  const std::string first = service.add_folder(std::nullopt, "E");
  const std::string second = service.add_folder(std::nullopt, "E");
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_TRUE(fs::is_directory(local(noted)));
  write_file(local(noted + "/E/c"), "new");
  Node moved = *service.node(second);
  moved.parent_id = first;
  service.put_node(moved);
  settle();
  const std::string after = after_settling();
  EXPECT_EQ(after.find("sent"), std::string::npos) << after;
  EXPECT_EQ(read_file(local(noted + "/E/c")), "new");
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  const auto e = only(second, "E");
  ASSERT_TRUE(e);
  const auto c = only(e->id, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(service.content(c->id), "new");
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
}

// A folder kept at its noted name, for what lies in it, when its item was deleted in the
// account, that a link keeps from its plain name: a link stands there, the folder holding a file
// the user put in it (seeds 9572, 9976, 17228, 17754, 22052), or the folder holds only a link,
// and the folder at its plain name a link of that name too (seed 2452). It went up as new under
// its noted name. It stays here, this computer's alone, pass after pass, and goes to its plain
// name once the link there has gone.
TEST_F(FoundByTheModel, AFolderKeptFromItsPlainNameByALinkStaysHere) {
  fs::create_directories(home.path() / "outside");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "outside", local("E"));
  service.add_folder(std::nullopt, "E");
  const std::string second_e = service.add_folder(std::nullopt, "E");
  service.add_folder(std::nullopt, "D");
  const std::string second_d = service.add_folder(std::nullopt, "D");
  settle();
  const std::string noted_e = "E (" + second_e + ")", noted_d = "D (" + second_d + ")";
  ASSERT_TRUE(fs::is_directory(local(noted_e)));
  ASSERT_TRUE(fs::is_directory(local(noted_d)));
  write_file(local(noted_e + "/F/c"), "mine");
  for (const std::string& folder : {std::string("D"), noted_d})
    fs::create_directory_symlink(home.path() / "outside", local(folder + "/G"));
  service.trash_node(second_e);
  service.trash_node(second_d);
  settle();
  for (int pass = 0; pass < 2; ++pass) {
    const std::string after = after_settling();
    EXPECT_EQ(after.find("sent"), std::string::npos) << after;
    EXPECT_EQ(after.find("did work"), std::string::npos) << after;
  }
  EXPECT_EQ(read_file(local(noted_e + "/F/c")), "mine");
  EXPECT_TRUE(fs::is_symlink(local(noted_d + "/G")));
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  EXPECT_EQ(account_names(service, "E"), (std::vector<std::string>{"E"}));
  EXPECT_EQ(account_names(service, "D"), (std::vector<std::string>{"D"}));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;

  fs::remove(local("E"));
  settle();
  EXPECT_EQ(read_file(local("E/F/c")), "mine");
  EXPECT_FALSE(fs::exists(local(noted_e)));
  const auto e = only(std::nullopt, "E");
  ASSERT_TRUE(e);
  const auto f = only(e->id, "F");
  ASSERT_TRUE(f);
  EXPECT_TRUE(only(f->id, "c"));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
}

// A folder kept at its noted name when its item was deleted in the account, for what the user
// put in it, holding items of names that the folder of its plain name holds too: the two could
// not merge, and the kept folder went up under its noted name (seeds 4852, 5619, 3311). Folders
// of one name merge in turn; any other item goes beside its namesake under the name the account
// gives a new file whose name is taken, and up from there; a file of the same content too, for
// the user made it.
TEST_F(FoundByTheModel, AFolderKeptAtItsNotedNameMergesWhereNamesClash) {
  const std::string first = service.add_folder(std::nullopt, "E");
  service.add_file(first, "c", "x");
  const std::string d = service.add_folder(first, "D");
  service.add_file(d, "a", "y");
  service.add_folder(first, "F");
  const std::string second = service.add_folder(std::nullopt, "E");
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_TRUE(fs::is_directory(local(noted)));
  write_file(local(noted + "/c"), "mine");  // a file of another content
  write_file(local(noted + "/D/a"), "y");   // in a folder of one name, the same content
  write_file(local(noted + "/D/b"), "new");
  write_file(local(noted + "/F"), "f");  // a file where a folder lies
  service.trash_node(second);
  settle();

  EXPECT_FALSE(fs::exists(local(noted)));
  const std::map<std::string, std::string> expected{
      {"E/c", "x"}, {"E/c (this computer)", "mine"}, {"E/D/a", "y"},
      {"E/D/a (this computer)", "y"}, {"E/D/b", "new"}, {"E/F (this computer)", "f"}};
  for (const auto& [rel, content] : expected) EXPECT_EQ(read_file(local(rel)), content) << rel;
  EXPECT_TRUE(fs::is_directory(local("E/F")));
  for (const char* name : {"c (this computer)", "F (this computer)"}) {
    const auto up = only(first, name);
    ASSERT_TRUE(up) << name;
    EXPECT_EQ(service.content(up->id), read_file(local(std::string("E/") + name)));
  }
  for (const char* name : {"a (this computer)", "b"}) EXPECT_TRUE(only(d, name)) << name;
  EXPECT_EQ(account_names(service, "E"), (std::vector<std::string>{"E"}));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  EXPECT_EQ(after_settling(), "");
}

// A folder kept at its noted name when its item was deleted in the account, for a file the user
// put in it, and the pass ends after that deletion but before the folder merges into the folder
// of its plain name (here while it sends a folder's move made here). Only that pass knew the
// folder for a kept one: the next made it in the account under its noted name.
TEST_F(KilledPass, AFolderKeptAtItsNotedNameIsKnownAgainAfterTheRestart) {
  service.add_folder(std::nullopt, "E");
  const std::string second = service.add_folder(std::nullopt, "E");
  const std::string moved = service.add_folder(std::nullopt, "G");
  service.add_file(moved, "g", "x");
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_TRUE(fs::is_directory(local(noted)));
  write_file(local(noted + "/c"), "mine");
  fs::rename(local("G"), local("H"));
  service.trash_node(second);
  killed_pass(2);  // the tree, then the move of G
  ASSERT_EQ(service.node(moved)->name, "H");
  settle();
  EXPECT_EQ(read_file(local("E/c")), "mine");
  EXPECT_FALSE(fs::exists(local(noted)));
  EXPECT_EQ(account_names(service, "E"), (std::vector<std::string>{"E"}));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  EXPECT_EQ(after_settling(), "");
}

// A folder copied or moved here by the user with the folder that held it, whose name is the
// noted name of an item ("E (id)", where that item waits while another holds "E"): it went up
// under that name (seeds 9595, 15052, 23057, 29339, 11906). The name is this computer's alone:
// the folder goes up under its item's own name, here too, and beside a folder of that name
// under the name the account gives a new file whose name is taken.
TEST_F(FoundByTheModel, ANewFolderUnderANotedNameGoesUpUnderItsOwnName) {
  const std::string d = service.add_folder(std::nullopt, "D");
  const std::string first = service.add_folder(d, "E");
  service.add_file(first, "a", "x");
  const std::string second = service.add_folder(d, "E");
  service.add_file(second, "b", "y");
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_EQ(read_file(local("D/" + noted + "/b")), "y");
  fs::copy(local("D"), local("X"), fs::copy_options::recursive);  // with "E" beside it
  fs::create_directories(local("Y"));
  fs::copy(local("D/" + noted), local("Y/" + noted), fs::copy_options::recursive);  // alone
  settle();

  const std::map<std::string, std::string> expected{
      {"D/E/a", "x"}, {"D/" + noted + "/b", "y"}, {"X/E/a", "x"},
      {"X/E (this computer)/b", "y"}, {"Y/E/b", "y"}};
  for (const auto& [rel, content] : expected) EXPECT_EQ(read_file(local(rel)), content) << rel;
  for (const std::string& rel : {"X/" + noted, "Y/" + noted})
    EXPECT_FALSE(fs::exists(local(rel))) << rel;
  const auto x = only(std::nullopt, "X"), y = only(std::nullopt, "Y");
  ASSERT_TRUE(x && y);
  const auto copied = only(x->id, "E (this computer)"), alone = only(y->id, "E");
  ASSERT_TRUE(copied && alone);
  EXPECT_TRUE(only(x->id, "E"));
  EXPECT_TRUE(only(copied->id, "b"));
  EXPECT_TRUE(only(alone->id, "b"));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  EXPECT_EQ(after_settling(), "");
}

// A folder here that no item lies at, holding nothing but synced files yet to follow their items
// elsewhere: kept at its noted name when its item was deleted in the account while its file was
// moved out there (seed 17416), or left at its noted name by its item, which took the user's
// folder at its plain name that it could not merge with (seeds 17778, 22348). It was made in the
// account under its noted name before its files left it, and stayed there empty. It goes here
// once they have left.
TEST_F(FoundByTheModel, AFolderLeftHoldingOnlyFilesYetToLeaveGoesOnceTheyHave) {
  for (const bool kept : {true, false}) {
    const std::string name = kept ? "E" : "D";
    SCOPED_TRACE(name);
    const std::string first = service.add_folder(std::nullopt, name);
    const std::string second = service.add_folder(std::nullopt, name);
    service.add_file(second, "a", "z");
    settle();
    const std::string noted = name + " (" + second + ")";
    ASSERT_EQ(read_file(local(noted + "/a")), "z");
    write_file(local(name + "/a"), "mine");
    if (kept) {
      const auto file = only(second, "a");
      Node moved = *file;
      moved.parent_id = std::nullopt;
      moved.name = "a";
      service.put_node(moved);
      service.trash_node(second);
    } else {
      service.trash_node(first);
    }
    settle();
    EXPECT_FALSE(fs::exists(local(noted)));
    EXPECT_EQ(read_file(local(name + "/a")), "mine");
    EXPECT_EQ(read_file(local(kept ? "a" : name + "/a (meridale)")), "z");
    EXPECT_EQ(account_names(service, name), std::vector<std::string>{name});
    for (const Node& node : every_item(service))
      EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
    EXPECT_EQ(after_settling(), "");
  }
}

// Two folders "D" here, "D" and "D (id)", the first moved in the account into a folder that a
// link here stands for ("E"): it stays where it lies, and the second, at "D" in the account
// now, waits at its noted name while the first holds "D". The file "a" in it was placed as if
// under "D", where the first's "a" lies, given the noted name "a (id)", and renamed to it here
// for nothing (seeds 37722, 40478). It keeps its name.
TEST_F(FoundByTheModel, AnItemBelowAFolderThatStaysPutKeepsWhereItLies) {
  fs::create_directories(home.path() / "outside");
  fs::create_directories(home.sync_dir());
  fs::create_directory_symlink(home.path() / "outside", local("E"));
  const std::string linked = service.add_folder(std::nullopt, "E");
  const std::string first = service.add_folder(std::nullopt, "D");
  service.add_file(first, "a", "z");
  const std::string second = service.add_folder(std::nullopt, "D");
  service.add_file(second, "a", "");
  settle();
  const std::string noted = "D (" + second + ")";
  ASSERT_EQ(read_file(local(noted + "/a")), "");
  Node moved = *service.node(first);
  moved.parent_id = linked;
  service.put_node(moved);
  settle();
  const std::string after = after_settling();
  EXPECT_EQ(after.find("sent"), std::string::npos) << after;
  EXPECT_EQ(read_file(local("D/a")), "z");
  EXPECT_EQ(read_file(local(noted + "/a")), "");
  EXPECT_EQ(fs::directory_iterator(local(noted))->path().filename().string(), "a");
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
}

// Two folders "D" here, "D" and "D (id)", the first moved in the account into the second as
// "E", where the user made a link "E" in the second here. The second, waiting for the first to
// leave "D", stayed put, and the first's place came to lie at the link: it stayed where it lay
// for good, and kept the second at its noted name in turn (seeds 31510, 40478). It goes beside
// the link under its noted name, what the user put in it with it, and the second takes "D".
TEST_F(FoundByTheModel, AFolderWhosePlaceIsALinkBelowAFolderStayingPutGoesBesideIt) {
  fs::create_directories(home.path() / "outside");
  const std::string first = service.add_folder(std::nullopt, "D");
  const std::string second = service.add_folder(std::nullopt, "D");
  settle();
  const std::string noted = "D (" + second + ")";
  ASSERT_TRUE(fs::is_directory(local(noted)));
  fs::create_directory_symlink(home.path() / "outside", local(noted + "/E"));
  write_file(local("D/b"), "mine");
  Node moved = *service.node(first);
  moved.parent_id = second;
  moved.name = "E";
  service.put_node(moved);
  settle();
  const std::string after = after_settling();
  EXPECT_EQ(after.find("sent"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(local(noted)));
  EXPECT_TRUE(fs::is_symlink(local("D/E")));
  EXPECT_EQ(read_file(local("D/E (" + first + ")/b")), "mine");
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  const auto b = only(first, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(service.content(b->id), "mine");
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
}

// Two folders of one name, the second empty at its noted name here; the user moves the first's
// file into the second and removes the first. Taken for the first moved into the place of the
// second, removed here, the second went to the trash and the first was renamed in the account to
// the second's noted name (seed 37851). It keeps its own name there, and takes it here too.
TEST_F(FoundByTheModel, AFolderMovedOntoTheNotedFolderOfAnotherTakesNoNotedName) {
  const std::string first = service.add_folder(std::nullopt, "D");
  service.add_file(first, "c", "z");
  const std::string second = service.add_folder(std::nullopt, "D");
  settle();
  const std::string noted = "D (" + second + ")";
  ASSERT_TRUE(fs::is_directory(local(noted)));
  fs::rename(local("D/c"), local(noted + "/c"));
  fs::remove(local("D"));
  settle();
  EXPECT_EQ(after_settling(), "");
  EXPECT_EQ(read_file(local("D/c")), "z");
  EXPECT_FALSE(fs::exists(local(noted)));
  const auto d = only(std::nullopt, "D");
  ASSERT_TRUE(d);
  EXPECT_TRUE(only(d->id, "c"));
  for (const Node& node : every_item(service))
    EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
}

// Two folders of one name, the second at its noted name here; the account trashes the first,
// whose folder here stays for what the user put in it, and the user puts an item of the same
// name into the second that the account has not heard of when the next pass begins. The second
// item then takes the first folder, which it cannot merge with, and its folder at the noted
// name, left to what the user put in it, went up under that name. It goes up under the name the
// account gives a new folder whose name is taken, renamed here first. `mine` is what the first
// folder holds at "c" and `theirs` what the second does, as they are once settled; `after` what
// a pass then does.
class AFolderLeftByItsItem : public KilledPass {
 protected:
  void expect_beside(const std::string& name, const std::string& noted,
                     const std::function<bool(const fs::path&)>& mine,
                     const std::function<bool(const fs::path&)>& theirs,
                     const std::string& after = "") {
    settle();
    EXPECT_EQ(after_settling(), after);
    const std::string beside = name + " (this computer)";
    EXPECT_FALSE(fs::exists(local(noted)));
    EXPECT_TRUE(mine(local(name + "/c")));
    EXPECT_TRUE(theirs(local(beside + "/c")));
    EXPECT_EQ(account_names(service, name), (std::vector<std::string>{name, beside}));
    const auto made = only(std::nullopt, beside);
    ASSERT_TRUE(made);
    EXPECT_TRUE(only(made->id, "c"));
    for (const Node& node : every_item(service))
      EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  }
};

// Synced files moved into both folders in the pass that found the first could not be made
// again, the second holding its name; that pass was killed before it sent the moves (seed 13171).
TEST_F(AFolderLeftByItsItem, WithAFileMovedIntoEach) {
  const std::string first = service.add_folder(std::nullopt, "E");
  const std::string second = service.add_folder(std::nullopt, "E");
  service.add_file(std::nullopt, "a", "x");
  service.add_file(std::nullopt, "b", "y");
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_TRUE(fs::is_directory(local(noted)));
  fs::rename(local("a"), local("E/c"));
  fs::rename(local("b"), local(noted + "/c"));
  service.trash_node(first);
  killed_pass(2);  // after the first folder was refused
  const auto holds = [this](const std::string& content) {
    return [this, content](const fs::path& path) { return read_file(path) == content; };
  };
  expect_beside("E", noted, holds("x"), holds("y"));
}

// The first folder kept for a link, the second given a new folder of the link's name, made in
// the account in the pass that found the first could not be made again (seed 24781). That one
// then lies behind the link, left alone, and the user's folder goes up again beside it.
TEST_F(AFolderLeftByItsItem, WithALinkInTheFirstAndAFolderInTheSecond) {
  fs::create_directories(home.path() / "outside");
  const std::string first = service.add_folder(std::nullopt, "D");
  const std::string second = service.add_folder(std::nullopt, "D");
  settle();
  const std::string noted = "D (" + second + ")";
  ASSERT_TRUE(fs::is_directory(local(noted)));
  fs::create_directory_symlink(home.path() / "outside", local("D/c"));
  fs::create_directories(local(noted + "/c"));
  service.trash_node(first);
  EXPECT_EQ(pass(), "");
  expect_beside("D", noted, [](const fs::path& path) { return fs::is_symlink(path); },
                [](const fs::path& path) { return fs::is_directory(path); },
                "error line c: A symbolic link leads to this item; it was left alone\n");
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
}

// A file whose item waits under its noted name ("b (id)") while a file of another item still lies
// at its plain place here, where it lay in step under that plain name before: the item did not
// move in the account, so its file goes to the noted name whatever it holds, and an edit made here
// meanwhile is the item's change. Here the account moved one of two folders of one name into the
// other, whose "b" the user had edited: the edit stayed behind as a file of no item, went up as
// "b (this computer)", and the account's version came down as a conflict copy (seed 43728).
TEST_F(FoundByTheModel, AnEditedFileWaitingUnderItsNotedNameIsItsItemsChange) {
  const std::string first = service.add_folder(std::nullopt, "E");
  service.add_file(first, "b", "x");
  const std::string second = service.add_folder(std::nullopt, "E");
  const std::string b = service.add_file(second, "b", "y");
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_EQ(read_file(local(noted + "/b")), "y");

  write_file(local(noted + "/b"), "mine");
  Node moved = *service.node(first);
  moved.parent_id = second;
  service.put_node(moved);
  settle();

  EXPECT_EQ(read_file(local("E/b")), "mine");
  EXPECT_EQ(read_file(local("E/E/b")), "x");
  std::vector<std::string> here;
  for (const auto& entry : fs::recursive_directory_iterator(local("E")))
    if (entry.is_regular_file()) here.push_back(entry.path().lexically_relative(local("E")));
  std::ranges::sort(here);
  EXPECT_EQ(here, (std::vector<std::string>{"E/b", "b"}));
  EXPECT_FALSE(fs::exists(local(noted)));
  EXPECT_EQ(service.content(b), "mine");
  EXPECT_EQ(account_names(service, "b"), (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(after_settling(), "");
}

// A copy the user made of a file under another item's noted name ("b (id)", with its folder),
// holding what a synced file the user deleted held: it is taken for that file moved, and the
// move went up under the noted name, which is this computer's alone. The item goes to the
// other's plain name, or beside a file of that name here under the name a new file takes
// ("b (this computer)"), and its file here follows it (seed 49249).
TEST_F(FoundByTheModel, AFileMovedToACopyOfAnothersNotedNameTakesItsPlainName) {
  for (const bool plain_taken : {false, true}) {
    const std::string base = plain_taken ? "c" : "b", folder = plain_taken ? "F" : "E";
    SCOPED_TRACE(base);
    service.add_file(std::nullopt, base, "first " + base);
    const std::string second = service.add_file(std::nullopt, base, base);
    const std::string moved = service.add_file(std::nullopt, "a" + base, base);
    settle();
    const std::string noted = base + " (" + second + ")";
    ASSERT_EQ(read_file(local(noted)), base);
    fs::create_directories(local(folder));
    fs::copy_file(local(noted), local(folder + "/" + noted));
    if (plain_taken) fs::copy_file(local(base), local(folder + "/" + base));
    fs::remove(local("a" + base));
    settle();
    const std::string name = plain_taken ? base + " (this computer)" : base;
    EXPECT_EQ(service.node(moved)->name, name);
    EXPECT_EQ(read_file(local(folder + "/" + name)), base);
    EXPECT_FALSE(fs::exists(local(folder + "/" + noted)));
    for (const Node& node : every_item(service))
      EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
    EXPECT_EQ(after_settling(), "");
  }
}

// A folder at its noted name whose plain name a folder deleted in the account leaves, where that
// folder stays here for what the user put in it: a file of a name the noted folder holds too (so
// the two cannot merge) and a new folder. The deleted item, forgotten by then, still counted as
// lying there, so the item stayed at its noted name and the user's folder went up under the name
// it holds in the account, refused ("An item with this name already exists"); the new folder in
// it then ended the pass with "Folder is not available" (seed 45280). Once the deleted folder's
// synced files are gone, what it holds is the user's, and the item takes it at once.
TEST_F(FoundByTheModel, AFolderLeftHoldingOnlyTheUsersIsTakenByTheItemOfItsName) {
  const std::string first = service.add_folder(std::nullopt, "D");
  service.add_file(first, "b", "y");
  const std::string second = service.add_folder(std::nullopt, "D");
  service.add_file(second, "a", "z");
  settle();
  const std::string noted = "D (" + second + ")";
  ASSERT_EQ(read_file(local(noted + "/a")), "z");
  write_file(local("D/a"), "mine");
  fs::create_directories(local("D/G"));
  service.trash_node(first);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(cloud::snapshot().errors.size(), 0u);
  settle();

  EXPECT_FALSE(fs::exists(local(noted)));
  EXPECT_EQ(read_file(local("D/a")), "mine");
  EXPECT_EQ(read_file(local("D/a (meridale)")), "z");
  EXPECT_TRUE(only(second, "G"));
  EXPECT_EQ(account_names(service, "D"), std::vector<std::string>{"D"});
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  EXPECT_EQ(after_settling(), "");
}

// A kept conflict copy (on this computer only) moved by the user into a folder at its noted name,
// under the name of a file in the folder of its plain name; then the noted folder's item is
// deleted in the account. The folder stayed here for the copy, which kept it from merging into
// the folder of its plain name, so it lay at its noted name for good (seed 44298). The copy goes
// beside the file of its name, still this computer's alone, and the folder merges.
TEST_F(FoundByTheModel, AKeptCopyInAFolderKeptAtItsNotedNameMovesAsideForTheMerge) {
  const std::string file = service.add_file(std::nullopt, "f", "base");
  const std::string first = service.add_folder(std::nullopt, "E");
  service.add_file(first, "a", "");
  const std::string second = service.add_folder(std::nullopt, "E");
  service.add_file(second, "c", "z");
  settle();
  write_file(local("f"), "mine");
  service.set_content(file, "theirs");
  settle();
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_EQ(read_file(local("f (meridale)")), "theirs");
  ASSERT_EQ(read_file(local(noted + "/c")), "z");
  fs::rename(local("f (meridale)"), local(noted + "/a"));
  settle();
  service.trash_node(second);
  settle();

  EXPECT_FALSE(fs::exists(local(noted)));
  EXPECT_EQ(read_file(local("E/a")), "");
  EXPECT_EQ(read_file(local("E/a (this computer)")), "theirs");
  EXPECT_FALSE(only(first, "a (this computer)"));
  EXPECT_EQ(account_names(service, "E"), std::vector<std::string>{"E"});
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  EXPECT_EQ(after_settling(), "");
}

// Two folders of one name, the second at its noted name here holding a synced file and "E", a
// link or a new folder the user put there. The second item then leaves for a folder here that it
// joins without its folder at the noted name: moved in the account onto a folder kept here for a
// link the account has not heard of (seed 86664), or taking its plain name where the first
// folder, deleted in the account, stays for the user's file, in passes killed after their first
// requests (seeds 45041, 64625). Its synced file follows it, and the folder at its noted name,
// left to what the user put in it, went up under that name; it goes up under the name the
// account gives a new folder whose name is taken, renamed here first.
class ANotedFolderLeftToTheUser : public KilledPass {
 protected:
  void expect_left_beside(const std::string& name, const std::string& noted, bool link = true) {
    const std::string beside = name + " (this computer)";
    EXPECT_FALSE(fs::exists(fs::symlink_status(local(noted))));
    const fs::file_status left = fs::symlink_status(local(beside + "/E"));
    EXPECT_EQ(left.type(), link ? fs::file_type::symlink : fs::file_type::directory);
    EXPECT_TRUE(only(std::nullopt, beside));
    for (const Node& node : every_item(service))
      EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
    if (link) {
      EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
    }
  }
  void link(const std::string& rel) {
    fs::create_directory_symlink(home.path() / "outside", local(rel));
  }
};

TEST_F(ANotedFolderLeftToTheUser, ItsItemMovedOntoAFolderKeptForALink) {
  fs::create_directories(home.path() / "outside");
  service.add_folder(std::nullopt, "E");
  const std::string second = service.add_folder(std::nullopt, "E");
  const std::string d = service.add_folder(std::nullopt, "D");
  service.add_file(second, "a", "x");
  settle();
  const std::string noted = "E (" + second + ")";
  ASSERT_EQ(read_file(local(noted + "/a")), "x");
  link(noted + "/E");
  link("D/E");
  Node moved = *service.node(second);
  moved.name = "D";
  service.put_node(moved);
  service.trash_node(d);
  settle();
  EXPECT_EQ(read_file(local("D/a")), "x");
  EXPECT_TRUE(fs::is_symlink(local("D/E")));
  expect_left_beside("E", noted);
}

TEST_F(ANotedFolderLeftToTheUser, ItsItemTakesItsPlainNameWhereTheOtherStaysForAnEdit) {
  fs::create_directories(home.path() / "outside");
  const std::string first = service.add_folder(std::nullopt, "D");
  const std::string second = service.add_folder(std::nullopt, "D");
  service.add_file(first, "a", "");
  service.add_file(second, "c", "y");
  settle();
  const std::string noted = "D (" + second + ")";
  ASSERT_EQ(read_file(local(noted + "/c")), "y");
  link(noted + "/E");
  write_file(local(noted + "/a"), "");
  write_file(local("D/a"), "z");
  service.remove_node(first);
  killed_pass(2);
  killed_pass(1);
  settle();
  EXPECT_EQ(read_file(local("D/a")), "z");
  EXPECT_EQ(read_file(local("D/c")), "y");
  EXPECT_EQ(read_file(local("D (this computer)/a")), "");
  expect_left_beside("D", noted);
}

// Killed right after its third request, the first pass has made the new folder in the account,
// in the second item: that folder then follows its item to its plain name rather than stay behind
// (AFolderMadeInANotedFolderFollowsItToItsPlainName).
TEST_F(ANotedFolderLeftToTheUser, ItsItemTakesItsPlainNameWithANewFolderLeftBehind) {
  for (const int killed_after : {2, 3}) {
    const std::string name = killed_after == 2 ? "E" : "G";
    SCOPED_TRACE(name);
    const std::string first = service.add_folder(std::nullopt, name);
    const std::string second = service.add_folder(std::nullopt, name);
    service.add_file(first, "c", "z " + name);
    service.add_file(second, "b", "y " + name);
    settle();
    const std::string noted = name + " (" + second + ")";
    ASSERT_EQ(read_file(local(noted + "/b")), "y " + name);
    fs::create_directory(local(noted + "/E"));
    write_file(local(name + "/b"), "x");
    service.trash_node(first);
    killed_pass(killed_after);
    killed_pass(killed_after);
    settle();
    EXPECT_EQ(read_file(local(name + "/b")), "x");
    if (killed_after == 2) {
      expect_left_beside(name, noted, false);
      continue;
    }
    EXPECT_FALSE(fs::exists(local(noted)));
    EXPECT_TRUE(fs::is_directory(local(name + "/E")));
    EXPECT_TRUE(only(second, "E"));
    EXPECT_EQ(account_names(service, name), std::vector<std::string>{name});
  }
}

// The user replaces a synced folder by a link of the same name, and the account then moves the
// folder away: its file's record still named the old place, behind the link, and following the
// move there failed ("A symbolic link leads to this item") on every pass, so the file never came
// down at the folder's new place (seed 92867). Behind the link lies nothing of the item's.
TEST_F(FoundByTheModel, AFileWhoseOldFolderIsNowALinkComesDownAtItsNewPlace) {
  const std::string folder = service.add_folder(std::nullopt, "E");
  const std::string file = service.add_file(folder, "a", "x");
  settle();
  ASSERT_EQ(read_file(local("E/a")), "x");
  fs::remove_all(local("E"));
  fs::create_directories(home.path() / "outside");
  fs::create_directory_symlink(home.path() / "outside", local("E"));
  (void)pass();
  Node moved = *service.node(folder);
  moved.name = "D";
  service.put_node(moved);
  service.set_content(file, "y");
  settle();

  EXPECT_EQ(read_file(local("D/a")), "y");
  EXPECT_TRUE(fs::is_symlink(local("E")));
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  EXPECT_EQ(account_names(service, ""), (std::vector<std::string>{"D", "a"}));
  EXPECT_EQ(after_settling(), "");
}

// A folder kept at its noted name when its item was deleted in the account, for what the user
// put in it, where the folder of its plain name holds a link of a name the kept folder holds too:
// an empty new folder (seed 90351), a new folder holding a file (seed 98337), or a new file. The
// walk does not list the link, so no clash was seen; the merge could not move that item onto
// the link, and the folder lay at its noted name for good, what the user put in it never going
// up. The item goes beside the link under the name the account gives a new item whose name is
// taken, and the folder merges.
TEST_F(FoundByTheModel, AFolderKeptAtItsNotedNameMergesBesideALinkOfANameItHolds) {
  struct Case {
    std::string folder;
    bool is_folder;
    std::string file;  // a file the user put in it, "" for none
  };
  const std::vector<Case> cases{{"E", true, ""}, {"F", true, "c"}, {"G", false, ""}};
  fs::create_directories(home.path() / "outside");
  std::map<std::string, std::string> first, second;
  for (const Case& c : cases) {
    first[c.folder] = service.add_folder(std::nullopt, c.folder);
    second[c.folder] = service.add_folder(std::nullopt, c.folder);
    service.add_file(second[c.folder], "a", "x");
  }
  settle();
  for (const Case& c : cases) {
    const std::string noted = c.folder + " (" + second[c.folder] + ")";
    ASSERT_EQ(read_file(local(noted + "/a")), "x");
    fs::create_directory_symlink(home.path() / "outside", local(c.folder + "/D"));
    write_file(local(noted + "/a"), "mine");
    if (!c.is_folder) write_file(local(noted + "/D"), "new");
    else if (c.file.empty()) fs::create_directories(local(noted + "/D"));
    else write_file(local(noted + "/D/" + c.file), "new");
    service.trash_node(second[c.folder]);
  }
  settle();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_FALSE(fs::exists(local(c.folder + " (" + second[c.folder] + ")")));
    EXPECT_TRUE(fs::is_symlink(local(c.folder + "/D")));
    EXPECT_EQ(read_file(local(c.folder + "/a")), "mine");
    EXPECT_TRUE(only(first[c.folder], "a"));
    const std::string aside = c.folder + "/D (this computer)";
    const auto up = only(first[c.folder], "D (this computer)");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->kind, c.is_folder ? "folder" : "file");
    if (!c.is_folder) {
      EXPECT_EQ(read_file(local(aside)), "new");
    }
    if (!c.file.empty()) {
      EXPECT_EQ(read_file(local(aside + "/" + c.file)), "new");
      EXPECT_TRUE(only(up->id, c.file));
    }
  }
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  for (const Node& node : every_item(service)) EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
  EXPECT_EQ(after_settling(), "");
}

// A file changed on both sides, its item without a hash in the tree: both versions kept, the
// record frozen. The user then writes the account's version into the local file: a comparison
// download finds the two sides agree, and the conflict ends, so when the account trashes the
// item the local file holds only what was synced and goes with it. Without a hash the conflict
// never ended, and the file went up as new under a copy's name. A local file written to another
// version stays frozen: it is the user's own, and goes up.
TEST_F(FoundByTheModel, AFrozenFileHoldingTheAccountsVersionGoesWithItsItem) {
  struct Case {
    std::string name, theirs, written;  // theirs: one per case (a version kept once is not again)
    bool goes;
  };
  for (const Case& c : {Case{"b", "x", "x", true}, Case{"c", "w", "y", false}}) {
    SCOPED_TRACE(c.name);
    const std::string file = service.add_file(std::nullopt, c.name, c.theirs);
    Node stripped = *service.node(file);
    stripped.sha256.reset();
    service.put_node(stripped);
    write_file(local(c.name), "z");
    settle();
    ASSERT_EQ(read_file(local(c.name + " (meridale)")), c.theirs);
    ASSERT_EQ(account_names(service, c.name),
              (std::vector<std::string>{c.name, c.name + " (this computer)"}));

    write_file(local(c.name), c.written);
    settle();
    service.trash_node(file);
    settle();
    EXPECT_EQ(read_file(local(c.name + " (meridale)")), c.theirs);
    if (c.goes) {
      EXPECT_FALSE(fs::exists(local(c.name)));
      EXPECT_EQ(account_names(service, c.name),
                std::vector<std::string>{c.name + " (this computer)"});
    } else {
      EXPECT_EQ(read_file(local(c.name)), c.written);
      const auto sent = only(std::nullopt, c.name);
      ASSERT_TRUE(sent);
      EXPECT_EQ(service.content(sent->id), c.written);
    }
  }
}

// A folder the user made in a folder at its noted name ("E (id)/D"), empty or holding a file,
// while the account deleted the folder of its plain name, which stays here for a file the user
// put in it of a name the noted folder holds too. The pass that made the new folder in the
// account saved no place for it (the tree it had fetched did not list it), and the next one
// placed it below the plain name that its parent took here, leaving the folder at the noted name
// to the user: it went up once more, as "E (this computer)" holding a second "D" (seed 64625).
// The new folder follows its item, and nothing is made twice.
TEST_F(FoundByTheModel, AFolderMadeInANotedFolderFollowsItToItsPlainName) {
  for (const bool with_file : {false, true}) {
    const std::string name = with_file ? "G" : "E";
    SCOPED_TRACE(name);
    const std::string first = service.add_folder(std::nullopt, name);
    const std::string second = service.add_folder(std::nullopt, name);
    service.add_file(second, "b", "theirs " + name);
    settle();
    const std::string noted = name + " (" + second + ")";
    ASSERT_EQ(read_file(local(noted + "/b")), "theirs " + name);
    write_file(local(name + "/b"), "mine");
    fs::create_directories(local(noted + "/D"));
    if (with_file) write_file(local(noted + "/D/c"), "z");
    service.trash_node(first);
    settle();

    EXPECT_FALSE(fs::exists(local(noted)));
    EXPECT_EQ(read_file(local(name + "/b")), "mine");
    EXPECT_EQ(read_file(local(name + "/b (meridale)")), "theirs " + name);
    EXPECT_TRUE(fs::is_directory(local(name + "/D")));
    const auto made = only(second, "D");
    ASSERT_TRUE(made);
    if (with_file) {
      EXPECT_EQ(read_file(local(name + "/D/c")), "z");
      EXPECT_TRUE(only(made->id, "c"));
    }
    EXPECT_EQ(account_names(service, name), std::vector<std::string>{name});
    EXPECT_FALSE(fs::exists(local(name + " (this computer)")));
    for (const Node& node : every_item(service))
      EXPECT_FALSE(holds_note_of_id(node.name)) << node.name;
    EXPECT_EQ(after_settling(), "");
  }
}

// A file deleted here, and a copy made of another file that was then moved: the file system
// gave the copy the device and inode that the deleted file's item had in the sync cache (it
// gives freed numbers again). The copy was taken for that item moved and edited, its file
// renamed in the account, and the account's change of it met the copy as a conflict: a copy of
// it here under its old name, the copy's content once more in the account and here as
// "c (this computer)" (seed 94701). A content that two files here hold says nothing of which of
// them is the deleted file's own: the deleted one meets its change in the account as any
// deletion does, and the copy goes up as new.
TEST_F(FoundByTheModel, ACopyGivenADeletedFilesInodeIsNotThatFileMoved) {
  const std::string deleted = service.add_file(std::nullopt, "x", "y");
  service.add_file(std::nullopt, "a", "z");
  settle();
  fs::remove(local("x"));
  fs::copy_file(local("a"), local("c"));
  fs::rename(local("a"), local("b"));
  cache_identity_of(deleted, local("c"));
  service.set_content(deleted, "y 2");
  settle();

  EXPECT_EQ(service.node(deleted)->name, "x");
  EXPECT_EQ(read_file(local("x")), "y 2");
  EXPECT_EQ(read_file(local("b")), "z");
  EXPECT_EQ(read_file(local("c")), "z");
  EXPECT_FALSE(fs::exists(local("x (meridale)")));
  EXPECT_FALSE(fs::exists(local("a (meridale)")));
  EXPECT_TRUE(account_names(service, "c (").empty());
  EXPECT_TRUE(account_names(service, "x (").empty());
  EXPECT_EQ(after_settling(), "");
}

// A file moved here into a folder and written with what a file deleted here held, its item
// changed in the account meanwhile: the move went up (the file's device and inode tell it for
// its item's own), and the conflict was kept by the tree fetched before it, at the item's old
// place: the account's version came down as "D/a (meridale)", named after the old name, and
// the user's went up in the old folder as "a (this computer)", which in seed 94701 the pass had
// just trashed. Both are kept where the move took the item.
TEST_F(FoundByTheModel, AConflictOfAFileMovedHereIsKeptAtItsNewPlace) {
  const std::string folder = service.add_folder(std::nullopt, "D");
  service.add_file(std::nullopt, "c", "z");
  const std::string moved = service.add_file(std::nullopt, "a", "y");
  settle();
  fs::remove(local("c"));
  fs::rename(local("a"), local("D/b"));
  write_file(local("D/b"), "z");  // in place: the file keeps its inode
  cache_identity_of(moved, local("D/b"));
  service.set_content(moved, "y 2");
  settle();

  ASSERT_FALSE(service.node(moved)->trashed);
  EXPECT_EQ(service.node(moved)->name, "b");
  EXPECT_EQ(service.node(moved)->parent_id, folder);
  EXPECT_EQ(service.content(moved), "y 2");
  EXPECT_EQ(read_file(local("D/b")), "z");
  EXPECT_EQ(read_file(local("D/b (meridale)")), "y 2");
  const auto uploaded = only(folder, "b (this computer)");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(service.content(uploaded->id), "z");
  EXPECT_FALSE(fs::exists(local("D/a (meridale)")));
  EXPECT_FALSE(fs::exists(local("a (this computer)")));
  EXPECT_TRUE(account_names(service, "a").empty());
  EXPECT_EQ(after_settling(), "");
}

}  // namespace
