// Move settlement: turning the differences between the tree, the saved state and the local walk
// that are moves into moves, before the pass would see them as a deletion plus a new item.
//
// settle_renames mirrors remote folder moves in the sync folder and sends local folder moves to
// the account; settle_file_renames sends local file moves (matched by content) to the account.
// Both keep the pass's maps and the saved rows in line with every move, and add the ids they
// hold back (ambiguous matches, unknown parents, refused requests) to pass.settled_ids.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "sync/pass_state.h"

namespace cloud {

// Folder moves in both directions. An error ends the pass.
Result<void> settle_renames(PassState& pass);

// Local file moves, matched by content. An error ends the pass.
Result<void> settle_file_renames(PassState& pass);

// Rewrites the saved paths (seen and record rows and the pass's maps) at or under `from` to lie
// under `to`, in one transaction.
Result<void> rewrite_saved(PassState& pass, const std::string& from, const std::string& to);

// Moves the pass's tree paths (node_paths, path_ids) at or under `from` to lie under `to`.
void retarget_paths(PassState& pass, const std::string& from, const std::string& to);

// The names of the immediate children of `folder` among `paths`.
std::set<std::string> names_under(const std::vector<std::string>& paths, const std::string& folder);

}  // namespace cloud
