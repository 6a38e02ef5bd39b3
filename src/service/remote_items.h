// Small changes to remote items, and the cheap change probe.
//
// trash_remote, mkdir_remote and rename_remote run inside a sync pass on the pass's client and
// token; peek_remote makes its own client and reads the token itself. None retries, records
// anything or takes a lock: each returns its result or the user's text, and the caller decides.
#pragma once

#include <expected>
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

// Why the change probe failed. The kind is what callers test; the text is the user's, as the
// action's other failures read.
enum class ProbeFailure {
  signed_out,     // no device token: nothing was sent ("Sign in to MERIDALE Desktop")
  not_connected,  // no answer of the service's own: the request failed, an error reply without
                  // its "error" text, or a body that is no probe reply
                  // ("Not connected. Wait some minutes.")
  refused,        // an error reply with the service's own "error" text, which is the text
};
struct ProbeError {
  ProbeFailure kind;
  std::string text;
};

// The remote revision and share notices.
std::expected<PeekBody, ProbeError> peek_remote();

}  // namespace cloud
