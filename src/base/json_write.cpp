/*
 * Appends JSON tokens to a string the caller owns; commas and brackets are left to the caller.
 * Keys and present optional texts go through write_string, so they get the same repair and
 * escaping as other texts.
 */
#include "base/json_write.h"

#include <charconv>

#include "base/text.h"

namespace json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // File names on Linux are bytes; ill-formed UTF-8 would make the whole document unreadable.
  std::string repaired;
  // `repaired` owns the bytes that `text` then views, so it must live until the loop ends.
  if (!text::valid_utf8(text)) text = repaired = text::lossy_utf8(text);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Without the cast, a signed char holding 0xC3 would be negative and wrongly escaped as a
        // control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_int(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

void write_uint(std::string& out, uint64_t value) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) write_string(out, *text);
  else out += "null";
}

void write_key(std::string& out, std::string_view key) {
  write_string(out, key);
  out += ':';
}

}  // namespace json
