#include "sync/item_table.h"

namespace cloud {

ItemTable::ItemTable(const std::vector<RemoteNode>& nodes) {
  index_.reserve(nodes.size());
  node_number_.reserve(nodes.size());
  for (const RemoteNode& node : nodes) node_number_.push_back(intern(node.id));
  tree_size_ = ids_.size();
}

ItemNumber ItemTable::intern(std::string_view id) {
  if (const ItemNumber found = find(id); found != kNoItem) return found;
  const auto number = static_cast<ItemNumber>(ids_.size());
  ids_.emplace_back(id);
  index_.insert(id, number);
  return number;
}

}  // namespace cloud
