/*
 * Scans the paths left alone for one that covers a given path.
 */
#include "sync/unknown_outcomes.h"

#include <algorithm>

#include "sync/saved_state.h"

namespace cloud {

bool UnknownOutcomes::holds_path(std::string_view rel) const {
  // With no paths held, any_of yields false.
  return std::ranges::any_of(paths_,
                             [&](const std::string& path) { return at_or_under(rel, path); });
}

}  // namespace cloud
