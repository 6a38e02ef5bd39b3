// The items of one pass by number: every remote id the pass meets gets a small number, so the
// pass's tables (paths, records, seen rows) are vectors indexed by it instead of maps keyed by
// id texts. Made from the tree first, so the ids of the tree's nodes take the numbers 0, 1, ...
// in the order of each id's first node; ids that only the saved state or the pass itself knows
// (items gone from the account, kept copies' "hold:" keys, items made during the pass) are
// numbered after them as they come. A number, once given, names its id for the table's life.
// Runs on the pass's thread only; the tables that share one hold it through a shared_ptr.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flat_index.h"
#include "state/records.h"

namespace cloud {

using ItemNumber = uint32_t;
inline constexpr ItemNumber kNoItem = flat::kNone;

class ItemTable {
 public:
  ItemTable() = default;
  // Numbers the ids of `nodes` first (see above); tree_size() tells how many there are.
  explicit ItemTable(const std::vector<RemoteNode>& nodes);

  // The number of `id`, or kNoItem.
  ItemNumber find(std::string_view id) const {
    return index_.find(id, [&](ItemNumber n) -> const std::string& { return ids_[n]; });
  }
  // The number of `id`, given now when it has none.
  ItemNumber intern(std::string_view id);
  const std::string& id(ItemNumber number) const { return ids_[number]; }
  size_t size() const { return ids_.size(); }
  // How many numbers went to the tree's ids: a number below it is the id of a node.
  size_t tree_size() const { return tree_size_; }
  bool in_tree(std::string_view id) const { return find(id) < tree_size_; }
  // The number of the tree's node at `index` in the list the table was made from.
  ItemNumber node(size_t index) const { return node_number_[index]; }

 private:
  std::deque<std::string> ids_;  // never moved once made, so references stay valid
  std::vector<ItemNumber> node_number_;
  flat::Index index_;
  size_t tree_size_ = 0;
};

// A table of one pass, shared by its steps.
using Items = std::shared_ptr<ItemTable>;

}  // namespace cloud
