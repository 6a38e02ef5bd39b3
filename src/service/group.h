// Work-group administration: add, change or remove a member in one "group" request, and put
// the service's answer (space, group, password note) into the status at once.
//
// Runs on the command thread; the request is made with no lock held, and the status lock only
// while the reply is applied.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "service/transport.h"
#include "state/status.h"

namespace cloud {

// Adds (blank id after trimming) or updates a member. "accessAll" is true exactly when the
// access mode is "files". Values are sent unchanged; all checks are the service's.
Result<DesktopStatus> save_member(const std::string& id, const std::string& name,
                                  const std::string& email, const std::string& role,
                                  const std::string& access_mode,
                                  const std::vector<std::string>& folder_ids,
                                  const std::string& password);

Result<DesktopStatus> remove_member(const std::string& id);

// Sends one work-group request and applies its reply; answers a status snapshot.
Result<DesktopStatus> post_group(const JsonObject& request);

}  // namespace cloud
