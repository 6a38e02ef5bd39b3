/*
 * Carries out the account actions on an in-memory map of items and answers each with a result or a
 * refusal holding a status and text. An action first looks up its item, checks the target folder,
 * name and rights, and only then changes anything. Item changes go through edit(), put() or
 * remove(), which take an item out of the indexes while its old values still stand and put it back
 * afterwards. They also mark its id for the next save, and bump() then raises the revision and
 * saves. Session changes and unfinished upload parts are saved without a new revision.
 */
#include "devservice/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "devservice/codec.h"

namespace devservice {

namespace {

// The limit in bytes for one part, 4 MiB. A part of exactly this size still passes, as part()
// refuses only larger ones.
constexpr uint64_t kMaxPart = 4194304;

constexpr char kNotFound[] = "This item was not found";
constexpr char kFolderNotFound[] = "The folder was not found";
constexpr char kReadOnly[] = "This item is read only";
constexpr char kFolderReadOnly[] = "This folder is read only";
constexpr char kNameTaken[] = "An item with this name already exists";
constexpr char kIntoItself[] = "A folder cannot be moved into itself";
constexpr char kBadName[] = "This name is not allowed";
constexpr char kNotInTrash[] = "This item is not in the trash";
constexpr char kNotAFile[] = "This item is not a file";

// The returned std::unexpected converts to an Outcome of whatever type the caller returns, so one
// helper serves every action.
std::unexpected<Failure> refuse(int status, std::string error) {
  return std::unexpected(Failure{status, std::move(error)});
}

int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool acceptable_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set of forbidden characters; built from the literal
  // alone, the view would end before it and look for the slash only.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         valid_utf8(name);
}

constexpr const char* kColors[] = {"#3b82f6", "#ef4444", "#10b981", "#f59e0b", "#8b5cf6",
                                   "#ec4899"};

}  // namespace

std::string token_hash(std::string_view token) { return sha256_hex(token); }

// The clock starts as the system time in milliseconds. All times here are read through now(), so
// replacing the clock member changes them together.
Store::Store(const Settings& settings)
    : dir(settings.state_dir), accounts(settings.accounts), quota_bytes(settings.quota_bytes),
      clock(system_ms) {
  group.max_users = settings.max_users;
}

// ---- Sessions ----

const Account* Store::account(std::string_view email) const {
  std::string wanted = ascii_lower(email);
  for (auto& a : accounts)
    if (ascii_lower(a.email) == wanted) return &a;
  return nullptr;
}

// The same hash is the key in sessions and the session field of the device entry, which is how
// close_session() later finds both. The plain token stays in memory and goes to the caller.
std::string Store::open_session(const Account& account, std::string device) {
  std::string token = random_hex(32);
  std::string hash = token_hash(token);
  sessions[hash] = SessionState{token, account.email, device};
  // The device name is copied into the session above and moved from only here, so these two lines
  // cannot change places.
  devices.push_back(Device{"desktop", std::move(device), now(), hash});
  save();
  return token;
}

const SessionState* Store::session(std::string_view token) const {
  if (token.empty()) return nullptr;
  auto found = sessions.find(token_hash(token));
  return found == sessions.end() ? nullptr : &found->second;
}

// An unknown token removes nothing but still leads to a save.
void Store::close_session(std::string_view token) {
  std::string hash = token_hash(token);
  sessions.erase(hash);
  std::erase_if(devices, [&](const Device& d) { return d.session == hash; });
  save();
}

// ---- Lookups ----

Item* Store::live_mut(std::string_view id) {
  auto found = items.find(id);
  // A trashed item answers as if it did not exist, so actions built on this lookup reply 404 for
  // it.
  return found == items.end() || found->second.node.trashed ? nullptr : &found->second;
}

const Item* Store::live(std::string_view id) const {
  // The cast only lets both forms share one lookup; live_mut() itself changes nothing.
  return const_cast<Store*>(this)->live_mut(id);
}

std::vector<const Item*> Store::live_items() const {
  std::vector<const Item*> out;
  for (auto& [seq, item] : by_seq_)
    if (!item->node.trashed) out.push_back(item);
  return out;
}

const Item* Store::named(const std::optional<std::string>& parent, std::string_view name) const {
  auto found = named_.find({folder_key(parent), std::string(name)});
  // The inner map is ordered by seq, so its last entry is the newest item. It has at least one
  // entry, because unlink() erases a name's map once it is empty.
  return found == named_.end() ? nullptr : found->second.rbegin()->second;
}

// The folder a client names by "parentId": "" is the top level.
Outcome<std::optional<std::string>> Store::target_folder(std::string_view parent) const {
  // Success with no value inside means the top level, while a refusal is the error side. Callers
  // therefore test the outcome first and then pass on the optional as the parent id.
  if (parent.empty()) return std::optional<std::string>();
  const Item* folder = live(parent);
  if (!folder || folder->node.kind != "folder") return refuse(404, kFolderNotFound);
  if (!folder->node.writable) return refuse(403, kFolderReadOnly);
  return std::optional<std::string>(std::string(parent));
}

bool Store::name_taken(const std::optional<std::string>& parent, std::string_view name,
                       std::string_view except) const {
  auto found = named_.find({folder_key(parent), std::string(name)});
  if (found == named_.end()) return false;
  // Several live items may share a name, since put() does not check for it, so one match with the
  // excepted id does not settle the answer. The exception lets an item keep its own name in a
  // rename.
  for (auto& [seq, item] : found->second)
    if (item->node.id != except) return true;
  return false;
}

// True when `parent` is `folder` or lies below it. Bounded, so a looped test tree ends too.
bool Store::inside(std::string_view folder, const std::optional<std::string>& parent) const {
  std::optional<std::string> at = parent;
  // A chain without a loop visits each item at most once, so the bound cuts off only loops. With 3
  // items at most 4 ids are compared.
  for (size_t steps = 0; at && steps <= items.size(); ++steps) {
    if (*at == folder) return true;
    auto found = items.find(*at);
    if (found == items.end()) return false;
    at = found->second.node.parent_id;
  }
  return false;
}

// ---- Item actions ----

Outcome<Node> Store::mkdir(std::string_view parent, std::string name) {
  if (!acceptable_name(name)) return refuse(400, kBadName);
  auto folder = target_folder(parent);
  if (!folder) return std::unexpected(folder.error());
  if (name_taken(*folder, name, "")) return refuse(409, kNameTaken);
  Node node;
  node.id = new_id('n');
  node.parent_id = *folder;
  node.name = std::move(name);
  node.kind = "folder";
  node.updated_at = now();
  // put() receives a copy, so the node is still whole for the reply.
  put(node, std::nullopt);
  return node;
}

// Renames and moves in one step: the parent given is the final place, so an empty one takes the
// item to the top level even when only the name was meant to change.
Outcome<Node> Store::rename(std::string_view id, std::string name, std::string_view parent) {
  Item* item = live_mut(id);
  if (!item) return refuse(404, kNotFound);
  if (!item->node.writable) return refuse(403, kReadOnly);
  if (!acceptable_name(name)) return refuse(400, kBadName);
  auto folder = target_folder(parent);
  if (!folder) return std::unexpected(folder.error());
  // Without this a folder could become its own ancestor. If n0002 lies in n0001, moving n0001 into
  // n0002 climbs from n0002 to n0001, finds the folder itself and is refused.
  if (item->node.kind == "folder" && inside(id, *folder)) return refuse(409, kIntoItself);
  if (name_taken(*folder, name, id)) return refuse(409, kNameTaken);
  // Parent and name are both index keys, so they may change only inside edit().
  edit(*item, [&](Item& i) {
    i.node.parent_id = *folder;
    i.node.name = std::move(name);
    i.node.updated_at = now();
  });
  bump();
  return item->node;
}

Outcome<void> Store::trash(std::string_view id, bool check_writable) {
  Item* root = live_mut(id);
  if (!root) return refuse(404, kNotFound);
  if (check_writable && !root->node.writable) return refuse(403, kReadOnly);
  uint64_t batch = next_batch++;
  int64_t at = now();
  for (Item* item : subtree(id)) {
    // An item trashed earlier keeps its own batch and time, so restoring this root later leaves it
    // in the trash.
    if (item->node.trashed) continue;
    edit(*item, [&](Item& i) {
      i.node.trashed = true;
      i.node.trashed_at = at;
      // Only the item named by the caller becomes a root; those below it share its batch and come
      // back with it.
      i.trash_root = i.node.id == id;
      i.trash_batch = batch;
    });
  }
  bump();
  return {};
}

Outcome<void> Store::restore(std::string_view id) {
  auto found = items.find(id);
  // Only a root can be restored. An item that was trashed along with its folder gets the same
  // refusal as one that is not in the trash.
  if (found == items.end() || !found->second.trash_root) return refuse(404, kNotInTrash);
  Item& root = found->second;
  // When the old parent is removed or itself in the trash, the root comes back at the top level,
  // as it would otherwise be live below a folder that is not.
  if (root.node.parent_id && !live(*root.node.parent_id))
    edit(root, [](Item& i) { i.node.parent_id.reset(); });
  const uint64_t batch = root.trash_batch;
  auto in_batch = batches_.find(batch);
  const std::set<std::string, std::less<>> members =  // a copy: edits take items out and back
      in_batch == batches_.end() ? std::set<std::string, std::less<>>() : in_batch->second;
  for (const std::string& member_id : members) {
    Item& item = items.find(member_id)->second;
    // put() can make a member live again without changing its batch number, so a batch may hold
    // items that need no restoring.
    if (!item.node.trashed) continue;
    // The batch number stays on the item until it is trashed again and gets a new one.
    edit(item, [](Item& i) {
      i.node.trashed = false;
      i.node.trashed_at = 0;
      i.trash_root = false;
    });
  }
  bump();
  return {};
}

// Used before a new upload is begun, before its bytes become a blob and again in create_file(),
// since the folder or the name may have changed in between.
Outcome<void> Store::check_new_file(std::string_view parent, std::string_view name) const {
  if (!acceptable_name(name)) return refuse(400, kBadName);
  auto folder = target_folder(parent);
  if (!folder) return std::unexpected(folder.error());
  if (name_taken(*folder, name, "")) return refuse(409, kNameTaken);
  return {};
}

Outcome<Node> Store::create_file(std::string_view parent, std::string name, Blob blob) {
  if (auto ok = check_new_file(parent, name); !ok) return std::unexpected(ok.error());
  Node node;
  node.id = new_id('n');
  if (!parent.empty()) node.parent_id = std::string(parent);
  node.name = std::move(name);
  node.kind = "file";
  // Size and hash are copied to the node before the blob is moved into put().
  node.size = blob.size;
  node.sha256 = blob.sha256;
  node.updated_at = now();
  put(node, std::move(blob));
  return node;
}

Outcome<Item*> Store::replaceable(std::string_view id) {
  Item* item = live_mut(id);
  if (!item) return refuse(404, kNotFound);
  if (item->node.kind != "file") return refuse(400, kNotAFile);
  if (!item->node.writable) return refuse(403, kReadOnly);
  return item;
}

Outcome<Node> Store::replace_file(std::string_view id, Blob blob) {
  auto item = replaceable(id);
  if (!item) return std::unexpected(item.error());
  // Starting from a copy of the stored node keeps its id, parent, name and flags. As the id is
  // known, put() updates that item and drops its old blob.
  Node node = (*item)->node;
  node.size = blob.size;
  node.sha256 = blob.sha256;
  node.updated_at = now();
  put(node, std::move(blob));
  return node;
}

Outcome<const Item*> Store::downloadable(std::string_view id) const {
  const Item* item = live(id);
  // A folder gets the same 404 as a missing item. Read only files can be downloaded, as writable
  // is not looked at.
  if (!item || item->node.kind != "file") return refuse(404, kNotFound);
  return item;
}

// ---- Resumable parts ----

Outcome<PartState*> Store::part_state(const PartRequest& request) {
  // Finds the upload or, for a first part at offset 0, starts one. The target is checked at the
  // start so that a hopeless upload is refused before its bytes are kept.
  auto found = parts.find(request.upload_id);
  if (found == parts.end()) {
    if (request.offset > 0) return refuse(409, "This upload is not known");
    if (request.mode == "new") {
      if (auto ok = check_new_file(request.parent_id, request.name); !ok)
        return std::unexpected(ok.error());
    } else if (request.mode == "replace") {
      if (auto ok = replaceable(request.id); !ok) return std::unexpected(ok.error());
    } else {
      return refuse(400, "The upload mode is not known");
    }
    PartState state;
    state.meta = PartUpload{request.upload_id, request.total, request.mode, request.name,
                            request.mode == "new" ? request.parent_id : "", request.id, 0};
    found = parts.emplace(request.upload_id, std::move(state)).first;
  }
  // From here the stored description counts: name, parent and item id are those of the first part,
  // and later parts are compared by total and mode only.
  const PartUpload& meta = found->second.meta;
  if (meta.total != request.total || meta.mode != request.mode)
    return refuse(409, "This upload does not match");
  // An offset below the held count is allowed, so a client may send a part again; one above it
  // would leave a gap.
  if (request.offset > meta.held) return refuse(409, "The upload is not at this offset");
  return &found->second;
}

Outcome<PartStep> Store::part(PartRequest request, const PartFault* fault) {
  if (request.bytes.size() > kMaxPart) return refuse(413, "The part is too large");
  // With the offset known to be within the total, the subtraction cannot wrap, whereas offset plus
  // size could. For total 10 and offset 8, 2 bytes fit and 3 are refused.
  if (request.offset > request.total || request.bytes.size() > request.total - request.offset)
    return refuse(400, "The part goes past the end of the file");
  auto state = part_state(request);
  if (!state) return std::unexpected(state.error());
  PartState& held = **state;
  std::string_view kept = request.bytes;
  // Cutting more than the view holds would be undefined, hence the minimum.
  if (fault) kept.remove_suffix(std::min<uint64_t>(fault->keep_fewer, kept.size()));
  // Cuts back to the requested offset before appending, so a repeated part replaces bytes instead
  // of doubling them. With 100 held, 30 bytes at offset 60 leave 90.
  part_resize(held, request.offset);
  part_append(held, kept);
  if (fault && fault->done_without_node) {
    // The count is copied first and the stored bytes are dropped next, because erasing the entry
    // ends the state that held refers to.
    PartStep step{held.meta.held, true, std::nullopt};
    part_drop(held);
    parts.erase(request.upload_id);
    save();
    return step;
  }
  // An upload with total 0 is complete after its first, empty part. Completion needs no save here,
  // as put() saves through bump().
  if (held.meta.held == held.meta.total) return finish_part(held);
  save();
  return PartStep{held.meta.held, false, std::nullopt};
}

Outcome<PartStep> Store::finish_part(PartState& state) {
  // A copy, since erasing the entry below destroys the state while its fields are still needed.
  PartUpload meta = state.meta;
  // Check before the held bytes become a blob, so a refused upload can still be completed.
  if (meta.mode == "new") {
    if (auto ok = check_new_file(meta.parent_id, meta.name); !ok)
      return std::unexpected(ok.error());
  } else if (auto ok = replaceable(meta.id); !ok) {
    return std::unexpected(ok.error());
  }
  Blob blob = part_blob(state);
  // Erased before the item is stored, so the save made by put() no longer lists this upload.
  parts.erase(meta.upload_id);
  auto stored = meta.mode == "new" ? create_file(meta.parent_id, meta.name, std::move(blob))
                                   : replace_file(meta.id, std::move(blob));
  if (!stored) return std::unexpected(stored.error());
  return PartStep{meta.total, true, *stored};
}

// ---- Work group ----

Member* Store::member(std::string_view id) {
  // The pointer leads into the vector and holds only until a member is added or removed.
  for (auto& m : group.members)
    if (m.id == id) return &m;
  return nullptr;
}

bool Store::email_taken(std::string_view email, std::string_view except_id) const {
  std::string wanted = ascii_lower(email);
  for (auto& m : group.members)
    if (m.id != except_id && ascii_lower(m.email) == wanted) return true;
  return false;
}

namespace {

// Id, colour and space share stay as they were, and the password is not copied to the member.
void apply_input(Member& m, const MemberInput& input) {
  m.name = input.name;
  m.email = input.email;
  m.role = input.role;
  m.access_mode = input.access_mode;
  m.access_all = input.access_all;
  m.folder_ids = input.folder_ids;
}

std::string password_note(const MemberInput& input) {
  return input.password.empty() ? "" : "Password set for " + input.email + ".";
}

}  // namespace

Outcome<std::string> Store::add_member(const MemberInput& input) {
  if (input.email.empty()) return refuse(400, "Enter an email address");
  if (email_taken(input.email, "")) return refuse(409, "This person is already in the group");
  if (group.members.size() >= group.max_users) return refuse(409, "The group is full");
  Member m;
  m.id = new_id('m');
  // Chosen by the count before the new member is added, so the colours repeat after six: the
  // seventh person gets 6 % 6 = 0, the first colour again.
  m.color = kColors[group.members.size() % std::size(kColors)];
  apply_input(m, input);
  group.members.push_back(std::move(m));
  bump();
  return password_note(input);
}

Outcome<std::string> Store::update_member(const MemberInput& input) {
  Member* m = member(input.id);
  if (!m) return refuse(404, "This person was not found");
  if (input.email.empty()) return refuse(400, "Enter an email address");
  // The member's own id is excepted, so saving with an unchanged address is no conflict.
  if (email_taken(input.email, input.id)) return refuse(409, "This person is already in the group");
  apply_input(*m, input);
  bump();
  return password_note(input);
}

Outcome<void> Store::remove_member(std::string_view id, std::string_view viewer_email) {
  Member* m = member(id);
  if (!m) return refuse(404, "This person was not found");
  if (ascii_lower(m->email) == ascii_lower(viewer_email))
    return refuse(403, "You cannot remove yourself from the group");
  std::erase_if(group.members, [&](const Member& other) { return other.id == id; });
  bump();
  return {};
}

// ---- Reading ----

std::vector<TrashedItem> Store::trash_list() const {
  std::vector<TrashedItem> out;
  std::vector<const Item*> roots;
  for (const std::string& id : trash_roots_) roots.push_back(&items.find(id)->second);
  // Newest first. Items trashed in the same millisecond are told apart by batch, where the higher
  // number is the later one.
  std::stable_sort(roots.begin(), roots.end(), [](auto* a, auto* b) {
    return a->node.trashed_at != b->node.trashed_at ? a->node.trashed_at > b->node.trashed_at
                                                    : a->trash_batch > b->trash_batch;
  });
  for (auto* root : roots) {
    // A folder's size adds up the files of its batch: two files of 10 and 20 bytes add 30. Files
    // in it that were trashed earlier belong to another batch and are not counted.
    uint64_t size = root->node.size;
    auto batch = batches_.find(root->trash_batch);
    if (root->node.kind == "folder" && batch != batches_.end())
      for (const std::string& id : batch->second)
        if (const Item& item = items.find(id)->second; item.node.kind == "file")
          size += item.node.size;
    out.push_back({root->node.id, root->node.name, root->node.kind, size, root->node.trashed_at});
  }
  return out;
}

std::vector<GroupFolder> Store::group_folders() const {
  // A list that is set wins even when it is empty; only an unset one is derived from the live
  // folders.
  if (group.folders) return *group.folders;
  std::vector<GroupFolder> out;
  for (auto* item : live_items())
    if (item->node.kind == "folder")
      out.push_back({item->node.id, item->node.parent_id, item->node.name});
  return out;
}

Space Store::space() const {
  if (space_override) return *space_override;
  Space s{0, quota_bytes};
  // Trashed files are counted too, so space is freed by remove() and not by trash().
  for (auto& [id, item] : items)
    if (item.node.kind == "file") s.used_bytes += item.node.size;
  return s;
}

// ---- Direct changes ----

std::string Store::new_id(char prefix) {
  // One counter serves all prefixes, so numbers do not repeat between them. Four digits are the
  // minimum: 1 gives n0001 and 10000 gives n10000.
  char text[32];
  std::snprintf(text, sizeof text, "%c%04llu", prefix,
                static_cast<unsigned long long>(next_id++));
  return text;
}

void Store::put(Node node, std::optional<Blob> blob) {
  // A new id gets the next place in tree order. A known one keeps its place and is unlinked first,
  // while the item still holds the values it is indexed under.
  auto [at, fresh] = items.try_emplace(node.id);
  Item& item = at->second;
  if (fresh)
    item.seq = next_seq++;
  else
    unlink(item);
  bool was_trashed = item.node.trashed;
  item.node = std::move(node);
  if (blob) {
    // The old content goes only when new content is given; without a blob the item keeps what it
    // had.
    if (item.blob) drop_blob(*item.blob);
    item.blob = std::move(blob);
  }
  // An item that becomes trashed here is a root with a batch of its own. One that was trashed
  // already keeps its root mark and batch.
  if (item.node.trashed && !was_trashed) {
    item.trash_root = true;
    item.trash_batch = next_batch++;
  } else if (!item.node.trashed) {
    item.trash_root = false;
  }
  link(item);
  touched_.insert(item.node.id);
  bump();
}

void Store::remove(std::string_view id) {
  // The whole subtree is collected before the first erase, since unlinking empties the index it is
  // found by.
  for (Item* item : subtree(id)) {
    unlink(*item);
    if (item->blob) drop_blob(*item->blob);
    // A copy is needed because erasing the item destroys its id. The touched id, no longer in
    // items, makes save() write a "gone" record.
    const std::string doomed = item->node.id;
    touched_.insert(doomed);
    items.erase(doomed);
  }
  bump();
}

// ---- Indexes ----

Store::FolderKey Store::folder_key(const std::optional<std::string>& parent) {
  // The slash keeps a folder key apart from the top level's empty key, whatever the id is.
  return parent ? "/" + *parent : std::string();
}

void Store::link(Item& item) {
  const Node& n = item.node;
  const FolderKey folder = folder_key(n.parent_id);
  by_seq_[item.seq] = &item;
  children_[folder].insert(n.id);
  // Only live items take up a name, so a trashed one does not block a new item of the same name.
  if (!n.trashed) named_[{folder, n.name}][item.seq] = &item;
  if (item.trash_root) trash_roots_.insert(n.id);
  // Batches are numbered from 1; 0 marks an item that was never trashed.
  if (item.trash_batch) batches_[item.trash_batch].insert(n.id);
}

// Finds the entries by the item's present values, so it must run before they change; afterwards
// the old entries would stay behind.
void Store::unlink(const Item& item) {
  const Node& n = item.node;
  const FolderKey folder = folder_key(n.parent_id);
  by_seq_.erase(item.seq);
  if (auto found = children_.find(folder); found != children_.end()) {
    found->second.erase(n.id);
    if (found->second.empty()) children_.erase(found);
  }
  if (auto found = named_.find({folder, n.name}); found != named_.end()) {
    // Erased by seq, so unlinking a trashed item leaves a live one of the same name in place.
    found->second.erase(item.seq);
    if (found->second.empty()) named_.erase(found);
  }
  trash_roots_.erase(n.id);
  if (auto found = batches_.find(item.trash_batch); found != batches_.end()) {
    found->second.erase(n.id);
    if (found->second.empty()) batches_.erase(found);
  }
}

std::vector<Item*> Store::subtree(std::string_view id) {
  std::vector<Item*> out;
  auto top = items.find(id);
  if (top == items.end()) return out;
  std::set<std::string_view> seen{top->first};
  out.push_back(&top->second);
  // The list is also the queue: children are added at its end while the loop runs, so each folder
  // comes before what lies below it. An index is used because growing the vector invalidates
  // iterators.
  for (size_t next = 0; next < out.size(); ++next) {
    auto below = children_.find(folder_key(out[next]->node.id));
    if (below == children_.end()) continue;
    for (const std::string& child : below->second)
      if (seen.insert(child).second) out.push_back(&items.find(child)->second);
  }
  return out;
}

void Store::bump() {
  // The counter rises before the save, so the saved state carries the new revision. The first
  // change turns r0 into r1.
  revision = "r" + std::to_string(++revision_counter);
  save();
}

}  // namespace devservice
