/*
 * Decides from the built-in grants whether a caller may run a command. check_permission() turns
 * the answer of permitted() into a result or a refusal text; permitted() tries the grants in turn
 * and asks granted() only once window and origin match.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <string>

#include "shell/config.h"

namespace shell {
namespace {

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the named permissions of a grant allow the command, none of them denying it.
bool granted(const config::AppConfig& app, const config::Grant& grant, std::string_view command) {
  bool allowed = false;
  for (const auto& permission : app.permissions) {
    if (!holds(grant.permissions, permission.identifier)) continue;
    // A deny wins whatever the order: it ends the search even when an earlier permission has
    // already allowed the command.
    if (holds(permission.deny, command)) return false;
    allowed = allowed || holds(permission.allow, command);
  }
  return allowed;
}

}  // namespace

bool permitted(std::string_view command, const Caller& caller) {
  const auto& app = config::app();
  // One covering grant is enough, and a deny inside one grant does not reach into another. With no
  // grants everything is refused.
  return std::any_of(app.grants.begin(), app.grants.end(), [&](const config::Grant& grant) {
    return caller.window == grant.window && caller.origin == grant.origin &&
           granted(app, grant, command);
  });
}

Result<void> check_permission(std::string_view command, const Caller& caller) {
  if (permitted(command, caller)) return {};
  return fail("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace shell
