/*
 * Gives each distinct id the next free number, which is also its position in ids_.
 */
#include "sync/item_table.h"

namespace cloud {

ItemTable::ItemTable(const std::vector<RemoteNode>& nodes) {
  index_.reserve(nodes.size());
  node_number_.reserve(nodes.size());
  for (const RemoteNode& node : nodes) node_number_.push_back(intern(node.id));
  // Counted after the loop, so repeats add nothing: ids a, b, a give 2.
  tree_size_ = ids_.size();
}

ItemNumber ItemTable::intern(std::string_view id) {
  const auto number = static_cast<ItemNumber>(ids_.size());
  const ItemNumber found =
      index_.find_or_insert(id, number, [&](ItemNumber n) -> const std::string& { return ids_[n]; });
  if (found == number) ids_.emplace_back(id);
  return found;
}

}  // namespace cloud
