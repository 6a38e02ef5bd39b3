// The account space of the stand-in service and its rules: what each action changes and when it
// refuses (with the status and "error" text of the refusal). Plain data, not locked: DevService
// holds its one mutex around every use. With a state folder every change is saved at once
// (store_files.cpp); without one nothing touches the disk.
//
// What one request costs does not grow with the number of items: items are indexed by folder
// and name (live ones), by parent, by tree order, by trash batch, and the trash roots apart; a
// save appends the changed items to a journal, which is folded into the state file only once it
// holds more records than there are items. Only replies that list every item (tree, group
// folders) and the space count read them all.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devservice/devservice.h"
#include "src/base/result.h"

namespace devservice {

// A refusal: the reply status and its "error" text.
struct Failure {
  int status;
  std::string error;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// The stored bytes of a file: shared in memory, or a file under the state folder. A blob is
// never changed in place, so a download may keep reading one that has been replaced.
struct Blob {
  std::shared_ptr<const std::string> bytes;
  std::string file;  // name under STATE/blobs
  uint64_t size = 0;
  std::string sha256;
};

struct Item {
  Node node;
  std::optional<Blob> blob;
  uint64_t seq = 0;          // creation order: the order of the tree reply
  bool trash_root = false;   // trashed directly (listed in the trash)
  uint64_t trash_batch = 0;  // items trashed together share it
};

struct PartState {
  PartUpload meta;
  std::string bytes;  // held bytes in memory mode; STATE/parts/<uploadId> otherwise
};

struct SessionState {
  std::string token;  // "" after a reload: only its hash is kept on disk
  std::string email;
  std::string device;
};

struct PartRequest {
  std::string upload_id, mode, name, parent_id, id;
  uint64_t offset = 0, total = 0;
  std::string bytes;
};

struct PartStep {
  uint64_t offset = 0;
  bool done = false;
  std::optional<Node> node;
};

struct MemberInput {
  std::string id, name, email, role, access_mode, password;
  bool access_all = false;
  std::vector<std::string> folder_ids;
};

struct StaticFile {
  std::string content_type;
  std::string bytes;
};

class Store {
 public:
  explicit Store(const Settings& settings);

  // ---- Persistence (store_files.cpp); both are no-ops without a state folder ----
  // Takes the state folder for this store: an exclusive lock on STATE/lock, held until the
  // store goes, so that a second stand-in never writes the same folder (its load fails with
  // "Another stand-in is using the state folder STATE"). Then reads STATE/state.json and the
  // changes journalled after it.
  Result<void> load();
  // Journals what changed since the last save (a changed item, or the end of a removed one) and
  // the account state besides the items; now and then rewrites the state file instead.
  void save();
  Blob make_blob(std::string bytes);
  std::optional<std::string> read_blob(const Blob& blob) const;
  std::filesystem::path blob_path(const Blob& blob) const;
  void drop_blob(const Blob& blob) const;  // removes its file; an open download keeps reading
  void put_part_bytes(PartState& state, std::string bytes);

  // ---- Sessions ----
  const Account* account(std::string_view email) const;
  std::string open_session(const Account& account, std::string device);  // returns the token
  const SessionState* session(std::string_view token) const;
  void close_session(std::string_view token);

  // ---- Item actions ----
  Outcome<Node> mkdir(std::string_view parent, std::string name);
  Outcome<Node> rename(std::string_view id, std::string name, std::string_view parent);
  Outcome<void> trash(std::string_view id, bool check_writable);
  Outcome<void> restore(std::string_view id);
  Outcome<Node> create_file(std::string_view parent, std::string name, Blob blob);
  Outcome<Node> replace_file(std::string_view id, Blob blob);
  Outcome<PartStep> part(PartRequest request, const PartFault* fault);
  Outcome<const Item*> downloadable(std::string_view id) const;

  // ---- Work group; each answers the password note ----
  Outcome<std::string> add_member(const MemberInput& input);
  Outcome<std::string> update_member(const MemberInput& input);
  Outcome<void> remove_member(std::string_view id, std::string_view viewer_email);

  // ---- Reading ----
  const Item* live(std::string_view id) const;
  std::vector<const Item*> live_items() const;  // tree order
  // The live item of that name in that folder; the last in tree order when there are several.
  const Item* named(const std::optional<std::string>& parent, std::string_view name) const;
  std::vector<TrashedItem> trash_list() const;
  std::vector<GroupFolder> group_folders() const;
  Space space() const;
  int64_t now() const { return clock(); }

  // ---- Direct changes by tests ----
  std::string new_id(char prefix);
  void put(Node node, std::optional<Blob> blob);
  void remove(std::string_view id);
  void bump();  // a change: the revision rises

  std::optional<std::filesystem::path> dir;
  std::vector<Account> accounts;
  std::map<std::string, Item, std::less<>> items;  // read only: changes go through the members
  std::map<std::string, SessionState, std::less<>> sessions;  // by token hash
  std::map<std::string, PartState, std::less<>> parts;        // by upload id
  std::vector<Notice> notices;
  std::vector<Device> devices;
  Group group;
  std::optional<Space> space_override;
  uint64_t quota_bytes = 0;
  std::vector<Link> links;
  UpdateInfo update;
  std::optional<Release> release;  // when set, offered in place of update's own fields
  std::map<std::string, StaticFile, std::less<>> statics;
  std::function<int64_t()> clock;
  std::string revision = "r0";
  uint64_t revision_counter = 0;
  uint64_t next_id = 1, next_seq = 1, next_batch = 1, next_blob = 1;

 private:
  Item* live_mut(std::string_view id);
  Outcome<std::optional<std::string>> target_folder(std::string_view parent) const;
  bool name_taken(const std::optional<std::string>& parent, std::string_view name,
                  std::string_view except) const;
  bool inside(std::string_view folder, const std::optional<std::string>& parent) const;
  Outcome<void> check_new_file(std::string_view parent, std::string_view name) const;
  Outcome<Item*> replaceable(std::string_view id);
  Outcome<PartState*> part_state(const PartRequest& request);
  Outcome<PartStep> finish_part(PartState& state);
  // Part bytes (memory or STATE/parts) — store_files.cpp.
  void part_resize(PartState& state, uint64_t size);
  void part_append(PartState& state, std::string_view bytes);
  Blob part_blob(PartState& state);
  void part_drop(const PartState& state);
  // The state file and the journal (store_files.cpp).
  Result<void> lock_state_folder();
  Result<void> replay_journal();
  void write_snapshot();
  Member* member(std::string_view id);
  bool email_taken(std::string_view email, std::string_view except_id) const;

  // ---- Indexes of `items`: an item is taken out before a change and put back after it ----
  void link(Item& item);
  void unlink(const Item& item);
  // Changes an item in place, keeping the indexes in step and the item due for the journal.
  template <class Change>
  void edit(Item& item, Change&& change) {
    unlink(item);
    change(item);
    link(item);
    touched_.insert(item.node.id);
  }
  // The item and every item below it, each once (a looped test tree ends too).
  std::vector<Item*> subtree(std::string_view id);

  using FolderKey = std::string;  // "" for the top level, "/" + id for a folder
  static FolderKey folder_key(const std::optional<std::string>& parent);
  std::map<std::pair<FolderKey, std::string>, std::map<uint64_t, Item*>> named_;  // live, by seq
  std::unordered_map<FolderKey, std::set<std::string, std::less<>>> children_;   // every item
  std::map<uint64_t, Item*> by_seq_;                                             // tree order
  std::set<std::string, std::less<>> trash_roots_;
  std::unordered_map<uint64_t, std::set<std::string, std::less<>>> batches_;
  std::set<std::string, std::less<>> touched_;  // ids changed or removed since the last save
  size_t journal_records_ = 0;                  // records in the journal since the state file
  std::shared_ptr<const int> state_lock_;       // the descriptor holding STATE/lock, when taken
};

// The token's key in `sessions`.
std::string token_hash(std::string_view token);

}  // namespace devservice
