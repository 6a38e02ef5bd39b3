/*
 * Hands a title and a body to notify-send as a detached process, escaping only the body, since
 * notification titles are plain text.
 */
#include "platform/notify.h"

#include "platform/process.h"

namespace platform {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // One pass over the input keeps added references from being escaped again: "<" gives "&lt;",
    // not "&amp;lt;".
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<void> notify(std::string_view title, std::string_view body) {
  return spawn_detached(
      {"notify-send", "--", std::string(title), escape_markup(body)});
}

}  // namespace platform
