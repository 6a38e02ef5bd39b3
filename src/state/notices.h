// Share notices: the service's reports of changes other people made in shared folders.
//
// The current notices become one line in the status (shareNotice), and a desktop notification
// is posted whenever that line changes to a new non-empty text. notice_sig::SIG keeps the last
// line; it is released before the status lock is taken, and the notification is started after
// both are released. Called by the sync pass and the live watch.
#pragma once

#include <string>
#include <vector>

#include "base/guarded.h"
#include "state/records.h"

namespace cloud {

namespace notice_sig {
// The last notice line built; "" at start, so the first non-empty line notifies.
inline Guarded<std::string>& SIG = *new Guarded<std::string>();
}

// The line for a list of notices, in the service's order: notices without a name are ignored;
// one gives "ACTOR changed NAME" or "NAME has changes"; more give the first three as
// "NAME · ACTOR" (or "NAME") joined by ", ".
std::string notice_line(const std::vector<ShareNotice>& notices);

// The notification text of a line: double quotes, apostrophes, CR and LF removed, then cut to
// its first 180 characters.
std::string notification_text(const std::string& line);

// Stores the line in the status and notifies when it changed to a new non-empty text.
void apply_notices(const std::vector<ShareNotice>& notices);

}  // namespace cloud
