// Move settlement: turning the differences between the tree, the saved state and the local walk
// that are moves into moves, before the pass would see them as a deletion plus a new item.
//
// settle_renames mirrors remote folder moves in the sync folder and sends local folder moves to
// the account; settle_file_renames sends local file moves (matched by content) to the account.
// Both keep the pass's maps and the saved rows in line with every move, and add the ids they
// hold back (ambiguous matches, unknown parents, refused requests, files missing while another
// file could not be read) to pass.settled_ids. An item moved here to its noted name ("b (id)",
// this computer's alone), or to another item's, goes to the account under its plain name, or,
// while another item or a file here holds that, under the first free name a new file would take
// ("b (this computer)").
//
// Nothing is read, hashed or moved through a symbolic link inside the sync folder: a path that
// runs through one, or ends in one, counts as not there. Everything runs on the pass's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "sync/pass_state.h"

namespace cloud {

// Folder moves in both directions. Remote moves mirrored locally also move the listed paths of
// pass.local_folders and pass.local_files, so later steps find every item at its new place.
// A local folder move is sent only when the new folder has the saved child names and its files
// still hash to their records. An error ends the pass.
Result<void> settle_renames(PassState& pass);

// Folders kept here at a noted path when their items were deleted in the account, for what the
// user put in them (pass.kept_noted_folders): a noted name is this computer's alone, so none goes
// up as a new folder. Each goes to its plain path: merged into the folder that lies there (what
// it holds moves in under its name, or beside an item of its name under the name the account
// gives a new file whose name is taken; folders of one name merge in turn), or moved there when
// nothing lies there and no item but a folder is placed there; then its contents go up as
// anything new, and its item's saved rows go. Otherwise it stays, and nothing of it goes up: its
// item keeps its rows, so that the next pass (also one after a pass that ended early) knows it
// again and tries once more.
// An error ends the pass.
Result<void> settle_kept_noted_folders(PassState& pass);

// New folders here (no item of the tree placed at them, nothing saved at or under them) whose
// names hold the note of an item's id ("E (id)", copied or moved here by the user with the folder
// that held them): such a name is this computer's alone, so each is renamed here before it goes
// up, to the name `plain_name` gives (its own without those notes) when nothing lies there and
// no item of the tree is placed there, else beside that under the name the account gives a new
// file whose name is taken ("E (this computer)"). An error ends the pass.
using PlainName = std::function<std::string(std::string)>;
Result<void> settle_new_noted_folders(PassState& pass, const PlainName& plain_name);

// Local file moves, matched by content. A file that cannot be hashed is an error line, not the
// end of the pass. An error ends the pass.
Result<void> settle_file_renames(PassState& pass);

// Rewrites the saved paths (seen and record rows and their entries) at or under `from` to lie
// under `to`, in one transaction: on an error neither the rows nor the maps change.
Result<void> rewrite_saved(PassState& pass, const std::string& from, const std::string& to);

// Moves the pass's paths (pass.paths) at or under `from` to lie under `to`.
void retarget_paths(PassState& pass, const std::string& from, const std::string& to);

// The names of the immediate children of `folder` among `paths`.
std::set<std::string> names_under(const std::vector<std::string>& paths, const std::string& folder);

}  // namespace cloud
