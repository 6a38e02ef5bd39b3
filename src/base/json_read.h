// Strict JSON reading: a pull reader over one byte string, RFC 8259 exactly.
//
// The caller walks the text value by value: peek() tells what comes next, read_*() takes a
// scalar, begin_object()/next_key() and begin_array()/next_element() walk containers, and
// skip_value() passes over any well-formed value. Nothing is built beyond the strings the caller
// asks for, so large texts read in one pass without a tree.
//
// Strictness: white space is only space, tab, line feed and carriage return; strings must be
// valid UTF-8 without raw control characters, and their escapes are resolved (a \u escape of a
// lone surrogate, which no UTF-8 text can hold, reads as U+FFFD so that one spoiled name costs
// no more than itself); integers come only from number tokens without fraction or exponent,
// within the range asked for ("-0" reads as 0, also for an unsigned field); true, false and null
// are exact. Duplicate keys are the caller's business: next_key() reports every key as it comes.
//
// Failure is sticky: the first failure records its message, every operation returns false from
// then on, and error() holds "<what went wrong> at line L, column C" (column counted in bytes
// from 1). The reader keeps a view of the text: the text must outlive it. skip_value() keeps an
// explicit stack, so nesting depth costs memory, never call depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

enum class Kind { object, array, string, number, boolean, null, invalid };

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, judged by its first byte after white space. Kind::invalid (a
  // failure) at the end of the text or at a byte that starts no value, or once failed.
  Kind peek();

  // Containers. begin_*() takes the opening bracket. next_key() gives the next member's key
  // (escapes resolved; valid until the next call on the reader) with its colon taken, and the
  // caller then reads or skips the member's value; next_element() says another element follows.
  // Both return false at the closing bracket, which they take, and on failure: check failed().
  bool begin_object();
  bool next_key(std::string_view& key);
  bool begin_array();
  bool next_element();

  // Scalars: each fails, naming what it found, when the next value is of another kind.
  bool read_string(std::string& out);
  // The same into the reader's own buffer: `out` is valid until the next call on the reader.
  bool read_string_view(std::string_view& out);
  bool read_unsigned(uint64_t max, uint64_t& out);
  bool read_signed(int64_t& out);
  bool read_bool(bool& out);
  bool read_null();

  // Passes over the next value, whatever it holds, checking that it is well-formed.
  bool skip_value();

  // How many elements the array that comes next holds, counted without taking it or changing
  // the reader, so that a caller can make room for them all at once: a quick pass over the
  // array's structure (brackets, the commas between its elements, the ends of strings) that
  // does not check the values. An array that is not well-formed gets the count its structure
  // gives (the caller's own read then fails there); 0 when no array comes next or it never ends.
  size_t count_elements() const;

  // Succeeds when nothing but white space is left.
  bool finish();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Records a failure at the start of the latest token (the first failure wins). Returns false.
  bool fail(std::string_view what) { return fail_at(token_, what); }
  // Fails with "expected <expected>, found <what the latest token is>".
  bool mismatch(std::string_view expected);

 private:
  struct Number {
    std::string_view token;
    bool negative = false;
    bool integral = true;
  };

  bool fail_at(size_t at, std::string_view what);
  bool expect(Kind kind, std::string_view expected);
  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  bool literal(std::string_view word);
  bool scan_digits();
  bool scan_number(Number& number);
  bool scan_string(std::string* out);
  bool scan_escape(std::string* out);
  bool scan_unicode_escape(size_t at, std::string* out);
  int hex4(size_t at) const;

  std::string_view text_;
  size_t pos_ = 0;
  size_t token_ = 0;   // start of the latest token, where failures are reported
  bool open_ = false;  // a container was just opened: no comma before its first entry
  std::string key_;    // the latest key, reused so keys cost no allocation
  std::string value_;  // the latest read_string_view() text, reused likewise
  std::string error_;
};

}  // namespace json
