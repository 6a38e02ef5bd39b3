/*
 * Builds one line from the current share notices, stores it in the status and posts a notification
 * when it is new. apply_notices runs the steps in order: build the line, compare it with the
 * remembered one, update the status, then notify.
 */
#include "state/notices.h"

#include "platform/notify.h"
#include "state/status.h"

namespace cloud {
namespace {

constexpr size_t kMaxNotified = 180;
constexpr char kMiddleDot[] = "\xC2\xB7";

// Stores the new line; true when it differs from the stored one. A poisoned record counts as
// unchanged and keeps its line.
bool remember_line(const std::string& line) {
  bool changed = false;
  try {
    notice_sig::SIG.update([&](std::string& last) {
      changed = last != line;
      last = line;
    });
  } catch (...) {
  }
  return changed;
}

}  // namespace

std::string notice_line(const std::vector<ShareNotice>& notices) {
  std::vector<const ShareNotice*> named;
  // Filtered first, so nameless notices neither use up the three places nor count as a second
  // notice.
  for (const auto& n : notices)
    if (!n.name.empty()) named.push_back(&n);
  if (named.empty()) return "";
  if (named.size() == 1) {
    const ShareNotice& n = *named[0];
    return n.actor.empty() ? n.name + " has changes" : n.actor + " changed " + n.name;
  }
  std::string line;
  for (size_t i = 0; i < named.size() && i < 3; ++i) {
    if (i) line += ", ";
    line += named[i]->name;
    if (!named[i]->actor.empty()) line += std::string(" ") + kMiddleDot + " " + named[i]->actor;
  }
  return line;
}

std::string notification_text(const std::string& line) {
  std::string out;
  size_t characters = 0;
  for (const char c : line) {
    if (c == '"' || c == '\'' || c == '\r' || c == '\n') continue;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls before
    // the 181st character's first byte and splits none.
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_character && ++characters > kMaxNotified) break;
    out += c;
  }
  return out;
}

void apply_notices(const std::vector<ShareNotice>& notices) {
  const std::string line = notice_line(notices);
  const bool changed = remember_line(line);
  try {
    // Done even for an unchanged line. A failure here does not stop the notification.
    patch_status([&](DesktopStatus& s) { s.share_notice = line; });
  } catch (...) {
  }
  if (!changed || line.empty()) return;
  const std::string text = notification_text(line);
  if (!text.empty()) (void)platform::notify("MERIDALE", text);
}

}  // namespace cloud
