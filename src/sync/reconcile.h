// Reconciliation of one remote file with its local copy, and conflict copies.
//
// For one remote file of the tree it compares the local file at the file's relative path, the
// remote hash and the file's record (what both sides held when they last agreed), then does what
// follows: nothing, download, upload the local change, follow a remote move, trash the remote
// file after a local deletion, or keep both versions. The new agreement goes to the pass's saved
// state (store row and entry together). Runs on the sync worker inside one pass.
//
// What callers may rely on, whatever the file system does meanwhile:
// - Nothing below the sync folder is read, written, hashed, uploaded or removed through a
//   symbolic link: a path that is or passes through one is the file's error.
// - Only a path that does not exist counts as missing; any other failure to look at it is the
//   file's error, and nothing is trashed or downloaded over it.
// - A remote file is trashed only when its content is the version this computer last agreed on
//   and its id is not in pass.settled_ids; otherwise it comes back down.
// - A local file is replaced only while it is still the version that was hashed, a download
//   where no file was never replaces one that appeared meanwhile, and a conflict copy never
//   takes a name that is in use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/failure.h"
#include "sync/pass_state.h"

namespace cloud {

// True when the walk found the file at `rel` as it was when its record's agreement was made
// there: nothing to do, and nothing on the disk to look at again. `number` is the node's number
// in the saved state's item table.
bool walked_unchanged(const PassState& pass, const RemoteNode& node, ItemNumber number,
                      std::string_view rel);

// Brings one remote file and its local copy into step. An error is the file's error line text;
// nothing returned here ends the pass.
Result<void> reconcile_remote(PassState& pass, const RemoteNode& node, const std::string& rel,
                              uint32_t remaining);

// Keeps both versions of a file changed on both sides: the remote version as a conflict copy
// beside the local file (a version already kept as a copy is not fetched again), the local
// version uploaded beside the remote one, and the file's record frozen until the two contents
// agree again. The upload gets no record: the next pass brings it down as a new remote file.
Result<void> keep_both(PassState& pass, const RemoteNode& node, const std::string& rel,
                       const std::string& local_sha, const std::string& remote_sha);

// Keeps the remote file's current version as a conflict copy beside `rel`, under the first free
// copy name, with a kept copy record (the copy stays on this computer only). A version kept as
// a copy already gets no second one: with the tree's hash `remote_sha` nothing is fetched then;
// without one (empty) the version is fetched to tell, and dropped.
Result<void> keep_remote_version(PassState& pass, const RemoteNode& node, const std::string& rel,
                                 const std::string& remote_sha);

// True when the text, lower-cased, contains "read only": the service's refusal to change a
// read-only item.
bool is_read_only(std::string_view text);

// Sends the item (and everything below it) to the account's trash. A refusal of a read-only
// item (its text passes is_read_only) fails with FailureKind::read_only; any other failure is
// of FailureKind::other. The text is the service's. A trash of unknown outcome leaves the item
// and what lies under its place alone for the rest of the pass (pass.unknown).
Checked<void> trash_item(PassState& pass, const std::string& id);

}  // namespace cloud
