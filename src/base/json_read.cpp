/*
 * Moves one cursor forward through a JSON text and checks the grammar as values are taken. peek()
 * skips white space, marks the token's start in token_ and classifies the value by its first byte;
 * the typed reads go through expect() and then let a scanner consume the rest. The container calls
 * share the single flag open_, so a begin call must be followed directly by its matching next
 * call, and an entry's value must be taken before the next entry is asked for. Failures end in
 * fail_at(), where a non-empty error_ is the failed state.
 */
#include "base/json_read.h"

#include <charconv>
#include <utility>

#include "base/text.h"

namespace json {
namespace {

constexpr std::string_view kNotInteger =
    "expected an integer, found a number with a fraction or exponent";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the quote that closes the string whose text begins at `from` (one past its
// opening quote), or npos. A quote preceded by an odd run of backslashes is escaped.
size_t closing_quote(std::string_view text, size_t from) {
  for (size_t at = text.find('"', from); at != std::string_view::npos;
       at = text.find('"', at + 1)) {
    // The bound at `from` keeps the count inside this string. For the text \\" the run is 2, so
    // the quote closes; for \" it is 1, so the search goes on.
    size_t backslashes = 0;
    while (at - backslashes > from && text[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
  }
  return std::string_view::npos;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::object: return "an object";
    case Kind::array: return "an array";
    case Kind::string: return "a string";
    case Kind::number: return "a number";
    case Kind::boolean: return "a boolean";
    case Kind::null: return "null";
    case Kind::invalid: break;
  }
  return "nothing";
}

// Only the first byte decides, so "tru" counts as a boolean here and is refused later by
// literal().
Kind kind_of(char c) {
  switch (c) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't': case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return c == '-' || is_digit(c) ? Kind::number : Kind::invalid;
  }
}

std::string describe_byte(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Without the unsigned conversion, a byte such as 0xEF could be negative where char is signed
  // and index outside kHex. Here 0xEF gives the digits E and F.
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("unexpected character '") + c + "'";
  return std::string("unexpected byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// Expects a code point up to 0x10FFFF that is no surrogate, which scan_unicode_escape() ensures.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool Reader::fail_at(size_t at, std::string_view what) {
  // Keeps the first message: later failures on the same reader leave error_ alone.
  if (failed()) return false;
  size_t line = 1, column = 1;
  // The position is worked out from the start of the text only when a failure is recorded, so the
  // scanners need not track lines.
  for (size_t i = 0; i < at && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  error_.assign(what);
  error_ += " at line " + std::to_string(line) + ", column " + std::to_string(column);
  return false;
}

bool Reader::mismatch(std::string_view expected) {
  // Looks at token_ rather than pos_, so the message still describes the latest token after the
  // cursor has moved past it.
  const Kind found = token_ < text_.size() ? kind_of(text_[token_]) : Kind::invalid;
  std::string what = "expected ";
  what.append(expected).append(", found ").append(kind_name(found));
  return fail(what);
}

void Reader::skip_space() {
  while (!at_end()) {
    if (!is_space(text_[pos_])) return;
    ++pos_;
  }
}

Kind Reader::peek() {
  if (failed()) return Kind::invalid;
  skip_space();
  token_ = pos_;
  if (at_end()) {
    fail("unexpected end of input");
    return Kind::invalid;
  }
  const Kind kind = kind_of(text_[pos_]);
  if (kind == Kind::invalid) fail(describe_byte(text_[pos_]));
  return kind;
}

bool Reader::expect(Kind kind, std::string_view expected) {
  const Kind found = peek();
  // peek() has already recorded why it returned invalid, so no second message is needed.
  if (found == Kind::invalid) return false;
  return found == kind || mismatch(expected);
}

bool Reader::begin_object() {
  if (!expect(Kind::object, "an object")) return false;
  ++pos_;
  open_ = true;
  return true;
}

bool Reader::begin_array() {
  if (!expect(Kind::array, "an array")) return false;
  ++pos_;
  open_ = true;
  return true;
}

bool Reader::next_key(std::string_view& key) {
  // Clearing the flag on every call is what lets one flag serve all depths. In {"a":{},"b":1} the
  // inner call clears it and takes the brace, so the outer call then demands a comma.
  const bool first = std::exchange(open_, false);
  skip_space();
  token_ = pos_;
  if (at_end()) return fail("unexpected end of input");
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail("expected ',' or '}'");
    ++pos_;
    skip_space();
    token_ = pos_;
  }
  // A closing brace is accepted only before the comma is taken, so {"a":1,} fails here.
  if (at_end() || text_[pos_] != '"') return fail("expected a key string");
  key_.clear();
  if (!scan_string(&key_)) return false;
  skip_space();
  // Reported at pos_ because token_ still marks the start of the key.
  if (at_end() || text_[pos_] != ':') return fail_at(pos_, "expected ':'");
  ++pos_;
  key = key_;
  return true;
}

bool Reader::next_element() {
  const bool first = std::exchange(open_, false);
  skip_space();
  token_ = pos_;
  if (at_end()) return fail("unexpected end of input");
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (first) return true;
  if (text_[pos_] != ',') return fail("expected ',' or ']'");
  ++pos_;
  // What follows the comma is not looked at: for [1,] this returns true, and the read of the next
  // value fails on the bracket.
  return true;
}

bool Reader::literal(std::string_view word) {
  // Compares just the word's own length. In "truex" the x stays behind for finish() or the next
  // container call to refuse.
  if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
  pos_ += word.size();
  return true;
}

bool Reader::read_bool(bool& out) {
  if (!expect(Kind::boolean, "true or false")) return false;
  out = text_[pos_] == 't';
  return literal(out ? "true" : "false");
}

bool Reader::read_null() { return expect(Kind::null, "null") && literal("null"); }

bool Reader::scan_digits() {
  const size_t start = pos_;
  while (!at_end() && is_digit(text_[pos_])) ++pos_;
  return pos_ > start;
}

// Needs pos_ on a minus sign or a digit, as peek() leaves it for Kind::number. The token keeps its
// sign, and the byte after the number is left to the next call.
bool Reader::scan_number(Number& number) {
  const size_t start = pos_;
  number.negative = text_[pos_] == '-';
  if (number.negative) ++pos_;
  if (at_end() || !is_digit(text_[pos_])) return fail("invalid number");
  // A zero must stand alone before any fraction or exponent, so 0.5 passes and 01 fails.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail("invalid number: leading zero");
  } else {
    scan_digits();
  }
  // Judged by spelling, not by value: 1.0 and 1e3 are whole numbers but do not count as integral.
  number.integral = true;
  if (!at_end() && text_[pos_] == '.') {
    number.integral = false;
    ++pos_;
    if (!scan_digits()) return fail("invalid number");
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!scan_digits()) return fail("invalid number");
  }
  number.token = text_.substr(start, pos_ - start);
  return true;
}

bool Reader::read_unsigned(uint64_t max, uint64_t& out) {
  Number number;
  if (!expect(Kind::number, "an unsigned integer") || !scan_number(number)) return false;
  if (!number.integral) return fail(kNotInteger);
  if (number.negative) {
    // Minus zero is zero, which every unsigned field can hold.
    if (number.token != "-0") return fail("expected an unsigned integer, found a negative number");
    // Set by hand because std::from_chars takes no minus sign for an unsigned type.
    out = 0;
    return true;
  }
  const char* end = number.token.data() + number.token.size();
  // Two limits apply: from_chars refuses what does not fit 64 bits, and `max` narrows that
  // further. With max 4294967295, the text 4294967296 converts and is then refused, so `out` is
  // meaningful only when true is returned.
  if (std::from_chars(number.token.data(), end, out).ec != std::errc{} || out > max) {
    return fail("number out of range");
  }
  return true;
}

bool Reader::read_signed(int64_t& out) {
  Number number;
  if (!expect(Kind::number, "an integer") || !scan_number(number)) return false;
  if (!number.integral) return fail(kNotInteger);
  const char* end = number.token.data() + number.token.size();
  // For a signed type from_chars accepts the leading minus, so the lowest value,
  // -9223372036854775808, needs no special case and -0 gives 0.
  if (std::from_chars(number.token.data(), end, out).ec != std::errc{}) {
    return fail("number out of range");
  }
  return true;
}

bool Reader::read_string(std::string& out) {
  if (!expect(Kind::string, "a string")) return false;
  // scan_string() appends, so old content has to go first.
  out.clear();
  return scan_string(&out);
}

bool Reader::read_string_view(std::string_view& out) {
  if (!read_string(value_)) return false;
  out = value_;
  return true;
}

// Scans the string at pos_, appending its text to `out` unless that is null. Runs of plain
// bytes are checked and appended whole; only escapes are handled byte by byte.
bool Reader::scan_string(std::string* out) {
  const size_t start = pos_++;
  for (;;) {
    const size_t run = pos_;
    // Collects the bits of all bytes in the run. It reaches 0x80 only if some byte is not ASCII,
    // which spares plain ASCII runs the UTF-8 check.
    unsigned char high = 0;
    for (; !at_end(); ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
    }
    // Each run between escapes must be valid UTF-8 by itself, so a multi-byte sequence cannot be
    // split by an escape.
    const std::string_view piece = text_.substr(run, pos_ - run);
    if (high >= 0x80 && !text::valid_utf8(piece)) return fail_at(run, "invalid UTF-8 in a string");
    if (out) out->append(piece);
    if (at_end()) return fail_at(start, "unterminated string");
    if (text_[pos_] == '"') {
      ++pos_;
      return true;
    }
    // The run stops only at the end, a quote, a backslash or a byte below 0x20; the last is all
    // that remains here.
    if (text_[pos_] != '\\') return fail_at(pos_, "control character in a string");
    if (!scan_escape(out)) return false;
  }
}

bool Reader::scan_escape(std::string* out) {
  const size_t at = pos_;
  if (pos_ + 1 >= text_.size()) return fail_at(at, "unterminated string");
  const char e = text_[pos_ + 1];
  // Steps over the backslash and the letter together, which puts pos_ on the first hexadecimal
  // digit for scan_unicode_escape(). Errors still point at the backslash through `at`.
  pos_ += 2;
  char plain;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return scan_unicode_escape(at, out);
    default: return fail_at(at, "invalid escape in a string");
  }
  if (out) *out += plain;
  return true;
}

// The four hexadecimal digits at `at` as a number, or -1.
int Reader::hex4(size_t at) const {
  // Four digits give 0 to 0xFFFF, so -1 can never be mistaken for a value.
  if (at + 4 > text_.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text_[i];
    int digit;
    if (is_digit(c)) digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = value * 16 + digit;
  }
  return value;
}

// pos_ is just past "\u", whose backslash is at `at`. A high surrogate followed at once by an
// escaped low surrogate is one character. A surrogate without its partner (text that another
// program cut or spoiled) stands for U+FFFD, and whatever follows it is read on its own.
bool Reader::scan_unicode_escape(size_t at, std::string* out) {
  constexpr char32_t kReplacement = 0xFFFD;
  const int unit = hex4(pos_);
  if (unit < 0) return fail_at(at, "invalid \\u escape");
  pos_ += 4;
  char32_t cp = static_cast<char32_t>(unit);
  if (unit >= 0xDC00 && unit <= 0xDFFF) cp = kReplacement;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const bool escaped = text_.substr(pos_, 2) == "\\u";
    // Only looks ahead. If the second escape is malformed or no low surrogate, pos_ stays before
    // it and the string scan meets it again, to decode it or report it.
    const int low = escaped ? hex4(pos_ + 2) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      pos_ += 6;
      // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
    } else {
      cp = kReplacement;
    }
  }
  if (out) append_utf8(*out, cp);
  return true;
}

bool Reader::skip_value() {
  std::string closers;  // the closing bracket of every container entered, innermost last
  // Each pass takes one scalar or one opening bracket, then closes what is complete. For [1,{}]
  // the stack goes from "]" to "]}" and back to empty; a lone scalar never fills it and ends after
  // one pass.
  do {
    Number number;
    bool flag;
    bool ok = false;
    switch (peek()) {
      case Kind::object: ok = begin_object(); closers += '}'; break;
      case Kind::array: ok = begin_array(); closers += ']'; break;
      // peek() has left pos_ on the opening quote, so the string can be scanned directly; null
      // means check it without storing it.
      case Kind::string: ok = scan_string(nullptr); break;
      case Kind::number: ok = scan_number(number); break;
      case Kind::boolean: ok = read_bool(flag); break;
      case Kind::null: ok = read_null(); break;
      case Kind::invalid: break;
    }
    if (!ok) return false;
    // Close every container that has no further entry; stop at one that has.
    while (!closers.empty()) {
      std::string_view key;
      if (closers.back() == '}' ? next_key(key) : next_element()) break;
      // A false result means either a closing bracket taken or a failure, and only the former may
      // pop the stack.
      if (failed()) return false;
      closers.pop_back();
    }
  } while (!closers.empty());
  return true;
}

size_t Reader::count_elements() const {
  if (failed()) return 0;
  // Only the array's structure is read: strings are passed over by their closing quote, and the
  // commas between the array's own elements are counted. The values themselves are checked by
  // the caller's read, which follows.
  const std::string_view text = text_;
  // A cursor of its own leaves pos_ and token_ as they were.
  size_t at = pos_;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at >= text.size() || text[at] != '[') return 0;
  size_t depth = 0;
  size_t commas = 0;
  // Tells [] from [1], as neither holds a comma.
  bool empty = true;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      // Lands on the closing quote, and the loop's increment then steps past it.
      at = closing_quote(text, at + 1);
      if (at == std::string_view::npos) return 0;
      empty = false;
    } else if (c == '[' || c == '{') {
      ++depth;
      empty = false;
    } else if (c == ']' || c == '}') {
      // At depth 0 this bracket ends the counted array. [1,[2,3]] has one comma at that depth, so
      // the result is 2; a brace here gives 0.
      if (depth == 0) return c == ']' && !empty ? commas + 1 : 0;
      --depth;
    } else if (c == ',') {
      if (depth == 0) ++commas;
    } else if (!is_space(c)) {
      empty = false;
    }
  }
  return 0;
}

bool Reader::finish() {
  if (failed()) return false;
  skip_space();
  if (!at_end()) return fail_at(pos_, "unexpected text after the value");
  return true;
}

}  // namespace json
