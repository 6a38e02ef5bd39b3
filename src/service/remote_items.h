// Small changes to remote items, and the cheap change probe.
//
// trash_remote, mkdir_remote and rename_remote run inside a sync pass on the pass's client and
// token; peek_remote makes its own client and reads the token itself. None retries, records
// anything or takes a lock: each returns its result or the user's text, and the caller decides.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "platform/http.h"
#include "state/records.h"

namespace cloud {

// Moves the item (and its subtree) to the remote trash. Any 2xx succeeds; the body is not read.
Result<void> trash_remote(platform::HttpClient& client, const std::string& token,
                          const std::string& id);

// Creates a remote folder under `parent_id` (nothing: the top level). Unreadable reply:
// "Folder is not available".
Result<RemoteNode> mkdir_remote(platform::HttpClient& client, const std::string& token,
                                const std::optional<std::string>& parent_id,
                                const std::string& name);

// Renames and/or moves an item in one request; the caller always gives the full new name and
// parent (nothing: the top level). Unreadable reply: "The file could not be renamed".
Result<RemoteNode> rename_remote(platform::HttpClient& client, const std::string& token,
                                 const std::string& id, const std::string& name,
                                 const std::optional<std::string>& parent_id);

// The remote revision and share notices. Without a token: "Sign in to MERIDALE Desktop",
// nothing sent.
Result<PeekBody> peek_remote();

}  // namespace cloud
