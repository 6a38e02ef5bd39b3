/*
 * Checks, repairs, trims and lower-cases UTF-8 held in byte strings. sequence_length alone judges
 * what is well formed: valid_utf8 and lossy_utf8 advance by its result, and trim_unicode reaches
 * it through decode. The trim functions return views into the caller's bytes, so those bytes must
 * outlive the result.
 */
#include "base/text.h"

#include <cstdint>

namespace text {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are ill-formed.
// On 0, *bad holds how many bytes form the maximal ill-formed subpart (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t* bad) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  *bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // Only the second byte's range depends on the lead byte: the raised `lo` shuts out overlong
  // forms after E0 and F0, the lowered `hi` values above U+10FFFF after F4.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // *bad grows with each accepted byte: E2 82 at the end of the text leaves 2, so both become one
  // U+FFFD, while ED A0 fails at once and leaves 1.
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    *bad = k + 1;
  }
  return need + 1;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Decodes the code point that starts at s[i] and its length; an ill-formed sequence counts as
// one byte that is no code point of interest.
char32_t decode(std::string_view s, size_t i, size_t* len) {
  size_t bad;
  const size_t n = sequence_length(s, i, &bad);
  if (n == 0) { *len = 1; return 0xFFFD; }
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) { *len = 1; return b0; }
  // The mask keeps the lead byte's payload bits. For C2 A0, n is 2 and the mask 0x1F, giving 2;
  // then (2 << 6) | 0x20 is U+00A0.
  char32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode(std::string_view s) {
  size_t len;
  while (!s.empty() && is_unicode_space(decode(s, 0, &len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    // The character must end exactly where the text does. In "a \x80" the step back lands on the
    // space, which ends one byte early, so nothing is trimmed.
    if (!is_unicode_space(decode(s, start, &len)) || start + len != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace text
