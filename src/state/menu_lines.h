// The tray item's four lines and sign-out state, and byte sizes in decimal units.
#pragma once

#include <cstdint>
#include <string>

#include "state/status.h"

namespace cloud {

struct MenuLines {
  std::string account;
  std::string plan;
  std::string space;
  std::string status;
  bool signed_in = false;
};

// The lines from one snapshot of the status; never fails. Called every 90 ms.
MenuLines menu_lines();
// The same lines from a given record.
MenuLines menu_lines_of(const DesktopStatus& status);

// "999 B", "1 KB", "1.1 KB", "123.5 MB", "18446744.1 TB": steps of 1000, one decimal correctly
// rounded (ties to even), trailing zeros and point trimmed.
std::string format_bytes(uint64_t bytes);

}  // namespace cloud
