// The permission check that every command from a page passes before anything else of the
// program sees it, including the reading of its arguments.
//
// A call is permitted when a grant of the built-in configuration (config.h) covers it: the
// command is allowed by one of the grant's permissions and denied by none, the calling window
// carries the grant's label ("main") and the calling page has exactly the grant's origin
// ("meridale://app": the scheme, the host and nothing else, compared byte for byte, so neither
// a look-alike host, another scheme, a port, a path nor another letter case passes). The web
// view's label plays no part. The data never changes while the program runs, so the check holds
// no lock and runs on any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "shell/commands.h"

namespace shell {

// Whether the caller may invoke the command.
bool permitted(std::string_view command, const Caller& caller);

// permitted(), or the refusal "Command <name> not allowed by ACL".
Result<void> check_permission(std::string_view command, const Caller& caller);

}  // namespace shell
