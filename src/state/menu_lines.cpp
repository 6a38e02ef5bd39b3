#include "state/menu_lines.h"

#include <charconv>

namespace cloud {

namespace {

constexpr char kDash[] = "\xE2\x80\x94";  // U+2014, shown for an unknown plan or quota

std::string status_line(const DesktopStatus& s) {
  if (!s.signed_in) return "Not signed in";
  if (s.phase == "error") {
    // Every transport failure reads the same in the menu, whatever detail the message adds.
    if (s.message.find("Not connected") != std::string::npos) return "Not connected";
    return s.message;
  }
  if (s.phase == "syncing" || s.phase == "deleting") {
    if (s.progress >= 1 && s.progress <= 99) {
      return "Synchronizing " + std::to_string(s.progress) + "%";
    }
    return "Synchronizing";
  }
  return s.share_notice.empty() ? "100% Sync" : s.share_notice;
}

// One digit after the point, correctly rounded from the double's exact value (ties to even),
// then trailing zeros and a bare point removed.
std::string one_decimal(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  std::string_view digits(buf, ec == std::errc() ? end - buf : 0);
  while (digits.ends_with('0')) digits.remove_suffix(1);
  if (digits.ends_with('.')) digits.remove_suffix(1);
  return std::string(digits);
}

}  // namespace

MenuLines menu_lines_of(const DesktopStatus& s) {
  MenuLines lines;
  lines.account = s.email.empty() ? "Not signed in" : s.email;
  lines.plan = s.plan.empty() ? kDash : s.plan;
  lines.space = s.quota_bytes == 0
                    ? kDash
                    : format_bytes(s.used_bytes) + " of " + format_bytes(s.quota_bytes);
  lines.status = status_line(s);
  lines.signed_in = s.signed_in;
  return lines;
}

MenuLines menu_lines() { return menu_lines_of(snapshot()); }

std::string format_bytes(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  // Each step is its own double division, and the unit is fixed before rounding, so 999 999
  // bytes read "1000 KB".
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && value >= 1000) {
    value /= 1000;
    ++unit;
  }
  return one_decimal(value) + " " + kUnits[unit];
}

}  // namespace cloud
