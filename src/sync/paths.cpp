#include "sync/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_set>

#include "base/text.h"
#include "platform/paths.h"
#include "state/store.h"
#include "service/names.h"

namespace cloud {

namespace {

constexpr std::string_view kPartialSuffix = ".meridpart";
// A partial download file's name is its target's plus the suffix; a comparison download's
// scratch file adds it twice.
constexpr size_t kPartialRoom = 2 * kPartialSuffix.size();
constexpr size_t kLongestName = 255;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A control character of the C0 set, DEL, or (as the two bytes C2 80 to C2 9F) of the C1 set.
bool has_control(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// How much of join_rel(base, rel) comes before rel: the base and the separator it needs.
size_t base_part(const std::string& base) {
  return base.ends_with('/') ? base.size() : base.size() + 1;
}

// Ids travel into file names as notes and key the store's rows, where "hold:" keys stand for
// kept conflict copies.
bool usable_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && !is_hold_key(id);
}

// ---- the path map ----

enum class Mark : uint8_t { unknown, busy, none, done };

// One distinct id of the tree. `name` is the cleaned name; `length` the length its path would
// have without a note anywhere up its chain, the least it can get (over the limit: no path).
// `path` is set level by level: the parent's claimed path, "/" and the name, then the claimed
// path.
struct Slot {
  const RemoteNode* node = nullptr;
  size_t parent = 0;
  Mark mark = Mark::unknown;
  bool claimed = false;
  bool too_long = false;  // no path only for its length, while the parent's path fits
  bool waits = false;     // not at its plain path only because another item still lies there
  bool seen = false;      // has a last-seen path: its local copy lies somewhere here already
  size_t depth = 0;
  size_t length = 0;
  std::string name;
  std::string path;
};

// Slot s is the item numbered s: the table numbers the tree's ids first, in the same order.
struct Tree {
  std::vector<Slot> slots;  // in order of each id's first occurrence
  const ItemTable* items = nullptr;
  size_t longest = 0;  // the longest path a slot may have; also bounds what a deep chain costs
  const HolderOf* holder = nullptr;
};

// True when the record of another item of the tree than slot `self` places its local file at
// `path` (or a file kept here from an item deleted in the account lies there): until that file
// has gone, the path is not another's.
bool held_by_other(const Tree& tree, std::string_view path, size_t self) {
  if (!tree.holder || !*tree.holder) return false;
  const ItemNumber holder = (*tree.holder)(path);
  if (holder == kKeptFile || holder == kLinkHere) return tree.slots[self].seen;
  return holder == kManyItems || (holder < tree.slots.size() && holder != self);
}

Tree index_tree(const std::vector<RemoteNode>& nodes, const ItemTable& items) {
  Tree tree;
  tree.items = &items;
  tree.slots.resize(items.tree_size());
  // The later node of an id is the one used.
  for (const RemoteNode& node : nodes) tree.slots[items.find(node.id)].node = &node;
  return tree;
}

// Settles a slot whose path needs no parent; otherwise marks it busy, waiting on its parent.
void begin(Tree& tree, size_t s) {
  Slot& slot = tree.slots[s];
  std::optional<std::string> name;
  if (usable_id(slot.node->id)) name = clean_name(slot.node->name);
  if (!name) {
    slot.mark = Mark::none;
    return;
  }
  slot.name = std::move(*name);
  slot.length = slot.name.size();
  if (!slot.node->parent_id) {
    slot.too_long = slot.length > tree.longest;
    slot.mark = slot.too_long ? Mark::none : Mark::done;
    return;
  }
  const ItemNumber parent = tree.items->find(*slot.node->parent_id);
  if (parent >= tree.slots.size()) {  // no node of the tree
    slot.mark = Mark::none;
    return;
  }
  slot.parent = parent;
  slot.mark = Mark::busy;
}

// Completes a busy slot once its parent is no longer unknown.
void finish(Tree& tree, size_t s) {
  Slot& slot = tree.slots[s];
  const Slot& parent = tree.slots[slot.parent];
  // A parent still busy lies further down the stack: the chain loops.
  if (parent.mark != Mark::done || parent.length + 1 + slot.length > tree.longest) {
    slot.too_long = parent.mark == Mark::done;
    slot.mark = Mark::none;
    return;
  }
  slot.length += parent.length + 1;
  slot.depth = parent.depth + 1;
  slot.mark = Mark::done;
}

// Settles one slot and every slot up its chain, each once; `stack` is scratch space kept by the
// caller.
void resolve(Tree& tree, size_t start, std::vector<size_t>& stack) {
  stack.assign(1, start);
  while (!stack.empty()) {
    const size_t s = stack.back();
    if (tree.slots[s].mark == Mark::unknown) {
      begin(tree, s);
      const size_t parent = tree.slots[s].parent;
      if (tree.slots[s].mark == Mark::busy && tree.slots[parent].mark == Mark::unknown) {
        stack.push_back(parent);
        continue;
      }
    }
    if (tree.slots[s].mark == Mark::busy) finish(tree, s);
    stack.pop_back();
  }
}

// The settled slots by depth, each level in slot order.
std::vector<std::vector<size_t>> levels_of(const Tree& tree) {
  std::vector<std::vector<size_t>> levels;
  for (size_t s = 0; s < tree.slots.size(); ++s) {
    const Slot& slot = tree.slots[s];
    if (slot.mark != Mark::done) continue;
    if (levels.size() <= slot.depth) levels.resize(slot.depth + 1);
    levels[slot.depth].push_back(s);
  }
  return levels;
}

// The plain path of each slot of one level, below its parent's claimed path. A slot whose parent
// got no path, or whose path would be too long, gets none.
void place_level(Tree& tree, std::vector<size_t>& level) {
  std::erase_if(level, [&](size_t s) {
    Slot& slot = tree.slots[s];
    if (slot.depth == 0) {
      slot.path = slot.name;
      return false;
    }
    const Slot& parent = tree.slots[slot.parent];
    if (!parent.claimed || parent.path.size() + 1 + slot.name.size() > tree.longest) {
      slot.too_long = parent.claimed;
      slot.mark = Mark::none;
      return true;
    }
    slot.path.reserve(parent.path.size() + 1 + slot.name.size());
    slot.path.append(parent.path).append(1, '/').append(slot.name);
    return false;
  });
}

// Claimed paths, by the claiming slots (whose paths never change once claimed).
class Taken {
 public:
  explicit Taken(const Tree& tree) : tree_(tree) { index_.reserve(tree.slots.size()); }
  bool contains(std::string_view path) const {
    return index_.find(path, [&](size_t s) -> const std::string& { return tree_.slots[s].path; }) !=
           flat::kNone;
  }
  // False when the slot's path is taken already.
  bool insert(size_t s) {
    if (contains(tree_.slots[s].path)) return false;
    index_.insert(tree_.slots[s].path, static_cast<uint32_t>(s));
    return true;
  }

 private:
  const Tree& tree_;
  flat::Index index_;
};

bool claim(Tree& tree, size_t s, Taken& taken) {
  Slot& slot = tree.slots[s];
  if (slot.path.size() > tree.longest || !taken.insert(s)) return false;
  slot.claimed = true;
  return true;
}

// The slots of one depth and, for each, the noted path it had in the previous pass (null for none).
struct Tier {
  std::vector<size_t> slots;
  std::vector<const std::string*> noted;
  std::vector<std::string> carried;  // backing for the noted paths that carry_along made
};

// Where the slot's last-seen path `last` lies once its parent's folder has gone where the parent
// is now: an item that stayed in its folder, under the same name, while the folder moved is
// still the one whose local file lies at the plain path. Null when the parent did not move or
// the item did not lie right inside the parent's last-seen path.
std::optional<std::string> carry_along(const Tree& tree, const Slot& slot, const std::string& last,
                                       const SeenPathOf& seen) {
  if (slot.depth == 0) return std::nullopt;
  const Slot& parent = tree.slots[slot.parent];
  const std::string* parent_last = seen(static_cast<ItemNumber>(slot.parent));
  if (!parent_last || *parent_last == parent.path || last.size() <= parent_last->size() + 1 ||
      !last.starts_with(*parent_last) || last[parent_last->size()] != '/' ||
      last.find('/', parent_last->size() + 1) != std::string::npos)
    return std::nullopt;
  return parent.path + last.substr(parent_last->size());
}

// Step 1: a slot whose last-seen path, carried along with its parent, is its plain path keeps
// it. Also notes which slots last saw a noted form of their plain path.
void keep_seen_plain(Tree& tree, Tier& tier, const SeenPathOf& seen, Taken& taken) {
  tier.noted.assign(tier.slots.size(), nullptr);
  tier.carried.clear();
  std::vector<std::pair<size_t, std::string>> carried;
  for (size_t i = 0; i < tier.slots.size(); ++i) {
    Slot& slot = tree.slots[tier.slots[i]];
    const std::string* last = seen(static_cast<ItemNumber>(tier.slots[i]));
    if (!last) continue;
    slot.seen = true;
    std::optional<std::string> moved = carry_along(tree, slot, *last, seen);
    const std::string& here = moved ? *moved : *last;
    // Carried along, the place is only where the file would be: another item's file may still
    // lie there (its folder was not moved here), and then the place waits like any other.
    if (here == slot.path && (!moved || !held_by_other(tree, here, tier.slots[i])))
      claim(tree, tier.slots[i], taken);
    else if (here == slot.path)
      continue;
    else if (!noted_form(slot.path, slot.node->id, here))
      continue;
    else if (moved)
      carried.emplace_back(i, std::move(*moved));
    else
      tier.noted[i] = last;
  }
  // Pointers into `tier.carried` only once it no longer grows.
  tier.carried.reserve(carried.size());
  for (auto& [i, path] : carried) {
    tier.carried.push_back(std::move(path));
    tier.noted[i] = &tier.carried.back();
  }
}

// Step 2: a plain path that nobody kept, and that every slot having it would leave for its
// noted path, goes to the first of them, so that it is never left without an owner.
void give_out_plain_paths(Tree& tree, Tier& tier, Taken& taken) {
  // Only a slot that would leave its plain path for a noted one can leave a path without owner.
  if (std::ranges::none_of(tier.noted, [](const std::string* noted) { return noted; })) return;
  // Plain path -> the first slot of the tier having it (its index in the tier), and whether some
  // slot keeps or takes it.
  const auto path_of = [&](uint32_t i) -> const std::string& {
    return tree.slots[tier.slots[i]].path;
  };
  flat::Index first;
  first.reserve(tier.slots.size());
  std::vector<uint32_t> group(tier.slots.size());
  std::vector<char> owned(tier.slots.size(), 0);
  for (uint32_t i = 0; i < tier.slots.size(); ++i) {
    const std::string& path = path_of(i);
    uint32_t head = first.find(path, path_of);
    if (head == flat::kNone) {
      first.insert(path, i);
      head = i;
      // Another item that still lies there holds it (its group has no such member: they all
      // lie at noted paths).
      if (tier.noted[i] && !taken.contains(path) && held_by_other(tree, path, tier.slots[i])) {
        owned[head] = 1;
        tree.slots[tier.slots[i]].waits = true;
      }
    }
    group[i] = head;
    owned[head] |= !tier.noted[i] || taken.contains(path);
  }
  for (size_t i = 0; i < tier.slots.size(); ++i) {
    char& has_owner = owned[group[i]];
    if (has_owner) continue;
    has_owner = 1;
    tier.noted[i] = nullptr;
    claim(tree, tier.slots[i], taken);
  }
}

// Step 3: a slot keeps the noted path it had, while that is free.
void keep_seen_noted(Tree& tree, const Tier& tier, Taken& taken) {
  for (size_t i = 0; i < tier.slots.size(); ++i) {
    Slot& slot = tree.slots[tier.slots[i]];
    const std::string* noted = tier.noted[i];
    if (slot.claimed || !noted || taken.contains(*noted)) continue;
    slot.path = *noted;
    claim(tree, tier.slots[i], taken);
  }
}

// Step 4: the rest in order, each on its plain path or the first free noted form of it.
void claim_rest(Tree& tree, const Tier& tier, Taken& taken) {
  for (const size_t s : tier.slots) {
    Slot& slot = tree.slots[s];
    if (slot.claimed) continue;
    // The plain path may be held; a noted form, with this item's own id, never is.
    if (!taken.contains(slot.path) && held_by_other(tree, slot.path, s)) {
      slot.waits = true;
      slot.path = rel_note(slot.path, slot.node->id);
    }
    while (taken.contains(slot.path)) slot.path = rel_note(slot.path, slot.node->id);
    if (!claim(tree, s, taken)) {
      slot.too_long = true;  // every noted form was taken up to the length limit
      slot.mark = Mark::none;
    }
  }
}

}  // namespace

void HeldPaths::note(ItemNumber item, std::string_view path) {
  if (path.empty()) return;
  const auto [at, fresh] = held_.emplace(path, item);
  if (!fresh && at->second != item) at->second = kManyItems;
}

ItemNumber HeldPaths::holder(std::string_view path) const {
  const auto it = held_.find(path);
  return it == held_.end() ? kNoItem : it->second;
}

bool noted_form(std::string_view plain, std::string_view id, std::string_view seen) {
  std::string candidate(plain);
  while (candidate.size() < seen.size()) {
    candidate = rel_note(candidate, id);
    if (candidate == seen) return true;
  }
  return false;
}

std::optional<std::string> plain_of_noted(std::string_view noted, std::string_view id) {
  const std::string note = " (" + std::string(id) + ")";
  const std::optional<std::string> parent = parent_path(noted);
  std::string name = name_of(noted);
  std::optional<std::string> plain;
  for (size_t at = name.rfind(note); at != std::string::npos; at = name.rfind(note)) {
    name.erase(at, note.size());
    std::string candidate = parent ? *parent + "/" + name : name;
    if (noted_form(candidate, id, noted)) plain = std::move(candidate);
  }
  return plain;
}

std::optional<std::string> clean_name(std::string_view name) {
  const std::string_view trimmed = text::trim_unicode(name);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != '/' && c != '\\') out += c;
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  // A name the file system cannot hold (over 255 bytes) would stop every pass at that folder.
  if (!text::valid_utf8(out) || has_control(out) || out.find(kReplacement) != std::string::npos ||
      out.size() > kLongestName || out.ends_with(kPartialSuffix))
    return std::nullopt;
  return out;
}

size_t longest_rel(const std::filesystem::path& base) {
  const size_t taken = base_part(base.native()) + kPartialRoom;
  return taken >= kLongestLocalPath ? 0 : kLongestLocalPath - taken;
}

std::vector<std::string> build_item_paths(const std::vector<RemoteNode>& nodes,
                                          const ItemTable& items, const SeenPathOf& seen,
                                          const HolderOf& holder, size_t longest,
                                          std::vector<std::string>* too_long,
                                          std::vector<WaitingItem>* waiting) {
  Tree tree = index_tree(nodes, items);
  tree.longest = longest;
  tree.holder = &holder;
  std::vector<size_t> stack;
  for (size_t s = 0; s < tree.slots.size(); ++s) resolve(tree, s, stack);
  {
    Taken taken(tree);
    // Level by level, so every parent's claimed path is known before its children are placed.
    // Paths of two levels never meet: neither names nor notes hold "/".
    for (std::vector<size_t>& slots : levels_of(tree)) {
      place_level(tree, slots);
      Tier tier{std::move(slots), {}, {}};
      keep_seen_plain(tree, tier, seen, taken);
      give_out_plain_paths(tree, tier, taken);
      keep_seen_noted(tree, tier, taken);
      claim_rest(tree, tier, taken);
    }
  }
  if (waiting) {
    for (size_t s = 0; s < tree.slots.size(); ++s) {
      const Slot& slot = tree.slots[s];
      if (!slot.claimed || !slot.waits) continue;
      std::string plain = slot.depth == 0 ? slot.name
                                          : tree.slots[slot.parent].path + "/" + slot.name;
      waiting->push_back({static_cast<ItemNumber>(s), std::move(plain)});
    }
  }
  std::vector<std::string> paths(tree.slots.size());
  for (size_t s = 0; s < tree.slots.size(); ++s) {
    Slot& slot = tree.slots[s];
    if (slot.claimed)
      paths[s] = std::move(slot.path);
    else if (slot.too_long && too_long)
      too_long->push_back(slot.node->id);
  }
  return paths;
}

PathMap build_paths(const std::vector<RemoteNode>& nodes, const PathMap& seen, size_t longest,
                    std::vector<std::string>* too_long, const PathMap& recorded,
                    const std::set<std::string>& links) {
  const ItemTable items(nodes);
  std::optional<HeldPaths> held;  // made at the first question, as a pass makes it
  std::vector<std::string> by_number = build_item_paths(
      nodes, items,
      [&](ItemNumber n) -> const std::string* {
        const auto it = seen.find(items.id(n));
        return it == seen.end() ? nullptr : &it->second;
      },
      [&](std::string_view path) {
        if (!held) {
          held.emplace(items);
          for (const auto& [id, rel] : recorded) held->recorded(items.find(id), rel);
        }
        const ItemNumber found = held->holder(path);
        if (found != kNoItem || links.empty()) return found;
        return links.contains(std::string(path)) ? kLinkHere : kNoItem;
      },
      longest, too_long);
  PathMap paths;
  paths.reserve(by_number.size());
  for (ItemNumber n = 0; n < by_number.size(); ++n)
    if (!by_number[n].empty()) paths.emplace(items.id(n), std::move(by_number[n]));
  return paths;
}

std::filesystem::path join_rel(const std::filesystem::path& base, std::string_view rel) {
  std::filesystem::path out = base;
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view piece = rel.substr(start, end - start);
    if (!piece.empty() && piece != "." && piece != "..") out /= piece;
    start = end + 1;
  }
  return out;
}

std::string name_of(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

std::optional<std::string> parent_path(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rel.substr(0, slash));
}

bool descendant_of(const std::vector<RemoteNode>& nodes, std::string_view id,
                   std::string_view ancestor_id) {
  std::string_view current = id;
  for (int step = 0; step < 64; ++step) {
    const auto node = std::find_if(nodes.begin(), nodes.end(),
                                   [&](const RemoteNode& n) { return n.id == current; });
    if (node == nodes.end() || !node->parent_id) return false;
    current = *node->parent_id;
    if (current == ancestor_id) return true;
  }
  return false;
}

std::string rel_note(std::string_view rel, std::string_view note) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return note_name(rel, note);
  std::string out(rel.substr(0, slash + 1));
  out += note_name(rel.substr(slash + 1), note);
  return out;
}

std::string rel_of(const std::filesystem::path& base, const std::filesystem::path& local) {
  // Empty pieces (a trailing separator) and "." say nothing about the place.
  const auto parts = [](const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path)
      if (!part.empty() && part != ".") out.push_back(part.string());
    return out;
  };
  const std::vector<std::string> base_parts = parts(base);
  const std::vector<std::string> local_parts = parts(local);
  if (local_parts.size() <= base_parts.size() ||
      !std::equal(base_parts.begin(), base_parts.end(), local_parts.begin()))
    return "";
  std::string rel;
  for (size_t i = base_parts.size(); i < local_parts.size(); ++i) {
    const std::string& part = local_parts[i];
    if (part == ".." || !text::valid_utf8(part)) return "";
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

bool walk_skips(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  if (name == "Thumbs.db" || name == "desktop.ini" || name.ends_with(kPartialSuffix)) return true;
  return name.size() == 12 && text::ascii_lower(name) == "meridale.ico";
}

namespace {

// Printable ASCII without a slash or backslash, with no space at either end, that is not "." or
// "..": a name clean_name keeps as it is. Most names are such, and need nothing more.
bool plainly_kept(std::string_view name) {
  if (name.empty() || name.size() > kLongestName || name == "." || name == ".." ||
      name.front() == ' ' || name.back() == ' ' || name.ends_with(kPartialSuffix))
    return false;
  return std::ranges::all_of(name, [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '/' && c != '\\';
  });
}

}  // namespace

// Only names that come back unchanged from the account are listed: a name the service's side
// would clean (white space at an end, a backslash) would return under another name, be taken
// for a new local file and go up again, without end; one that clean_name refuses would never
// come back at all.
std::string_view unlisted_reason(std::string_view name) {
  if (plainly_kept(name)) return {};
  if (!text::valid_utf8(name)) return kNameNotUtf8;
  const auto cleaned = clean_name(name);
  if (cleaned && *cleaned == name) return {};
  if (name.find('\\') != std::string_view::npos) return kNameHoldsBackslash;
  if (text::trim_unicode(name).size() != name.size()) return kNameEndsInSpace;
  if (has_control(name)) return kNameHoldsControl;
  if (name.find(kReplacement) != std::string_view::npos) return kNameHoldsReplacement;
  return kNameRefused;
}

size_t depth(std::string_view rel) {
  return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
}

}  // namespace cloud
