// The page's file view: the whole account as a flat list, the trash and its restore, share
// links and remote thumbnails.
//
// Each operation builds its own client and reads the device token itself; without a token
// every one answers "Sign in to MERIDALE Desktop", except the thumbnail, which answers the
// empty text. None changes the status record, the store or the sync folder; only a successful
// restore asks the sync worker for a pass, without waiting for it. All run on the command
// thread with no lock held.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "state/records.h"

namespace cloud {

// The largest thumbnail answered, in bytes of the image.
inline constexpr size_t kMaxThumbBytes = 1'500'000;

// One row per node of the account tree, in the tree's order. localPath is the node's place in
// the sync folder, as the sync pass would make it; a node that has no such place (see
// build_paths; the room for a path is the pass's, longest_rel) gets the empty text and is never
// present. present says whether anything is at localPath, links followed; shared holds only for
// folders. Errors: the reply's, or the
// sync folder lookup's text (after the tree was fetched).
Result<std::vector<ListedFile>> list_files();

// The trash, as the service lists it.
Result<std::vector<TrashedFile>> list_trash();

// Restores a trashed item and asks for a sync pass; a refusal starts nothing.
Result<void> restore_trash(const std::string& id);

// A share link for an item; `email` is sent unchanged ("" sends no mail). mailError is "" when
// the service reports none.
Result<FileLink> file_link(const std::string& id, const std::string& email);

// "data:image/jpeg;base64,..." of the item's remote thumbnail, or the empty text when there is
// none to show: an id that is not 4-40 of [A-Za-z0-9_] (no request is made), no token, a
// refusal, a Content-Type that is not printable ASCII starting with "image/" (any case), or an
// empty body or one over kMaxThumbBytes (read no further than that). Only a failed exchange is
// an error ("Not connected. Wait some minutes.").
Result<std::string> cloud_thumb(const std::string& id);

}  // namespace cloud
