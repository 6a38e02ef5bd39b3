/*
 * Turns raw request text into decoded values and turns values into hex or JSON text for replies.
 * Query strings and multipart bodies are cut up as views of the input first, and names and values
 * are decoded or copied out afterwards, so the input must outlive the call. Replies take one of
 * two routes: a Json value goes through write_json, which can spoil it on request, while
 * append_node_json appends the same text directly, and both must give the same bytes. Only Sha256
 * carries state from call to call.
 */
#include "devservice/codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <random>

namespace devservice {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The high four bits come first and leading zeros are kept, so the byte 0x0F becomes "0f" and n
// bytes always give 2 * n characters.
std::string to_hex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so decoded characters are not decoded again: "a%2Bb+c" becomes "a+b c". A
// percent sign without two hex digits after it is kept as it stands, as in "100%".
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The context is held as void*, which keeps OpenSSL types out of the header, and each use casts it
// back. This object owns it and frees it in the destructor, so a copy would free it twice; copying
// is deleted for that reason.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalizing ends the digest, so this is called once, after the last update(). SHA-256 gives 32
// bytes here, hence 64 characters.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
  return to_hex(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
    // The OpenSSL generator failing is unheard of; fall back so a test still gets a value.
    std::random_device device;
    for (auto& b : buffer) b = static_cast<unsigned char>(device());
  }
  return to_hex(buffer.data(), bytes);
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 text outside ASCII pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte tell how many bytes follow: 0 none, 110 one, 1110 two, 11110
    // three. The 9 marks a byte that cannot start a sequence, such as a lone 0x80.
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (extra == 9 || i + extra >= text.size()) return false;
    // Keeps the payload bits of the first byte. For C3 A9 the mask is 0x1F and leaves 3; the loop
    // then makes (3 << 6) | 0x29, which is 0xE9.
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length. Anything lower is an overlong form: C0 80
    // decodes to 0, below 0x80, and is refused.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec and leftover characters leave end short, so both 18446744073709551616 and
  // "12a" give nothing. Leading zeros are accepted.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits before decoding, so an encoded %26 or %3D stays inside its name or value. Repeated names
// are all kept, and "/p?a=1&&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return pairs;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A quoted parameter value starting at text[pos] == '"'; pos ends past the closing quote. As
// browsers and libcurl write form data, a backslash is an ordinary character (quotes and line
// breaks inside a value arrive percent-encoded instead).
std::string read_quoted(std::string_view text, size_t& pos) {
  std::string out;
  for (++pos; pos < text.size() && text[pos] != '"'; ++pos) out += text[pos];
  if (pos < text.size()) ++pos;
  return out;
}

// The parameters of a header value such as `form-data; name="a"; filename="b"`: names
// lower-cased, quoted values unescaped.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    size_t end = value.find_first_of("=;", pos);
    std::string name = ascii_lower(trim(value.substr(pos, end - pos)));
    // A name without an equals sign yields no parameter. pos is left on the semicolon for the next
    // round to step over, or at npos, which ends the loop.
    if (end == std::string_view::npos || value[end] == ';') {
      pos = end;
      continue;
    }
    pos = end + 1;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    std::string param;
    if (pos < value.size() && value[pos] == '"') {
      param = read_quoted(value, pos);
    } else {
      size_t stop = value.find(';', pos);
      param = std::string(trim(value.substr(pos, stop - pos)));
      pos = stop;
    }
    params.emplace_back(std::move(name), std::move(param));
    // A semicolon inside a quoted value is already behind pos, so "a;b" in quotes stays one value.
    // When pos is npos, searching from the end of the text finds nothing and ends the loop.
    pos = value.find(';', pos == std::string_view::npos ? value.size() : pos);
  }
  return params;
}

// The first match wins. The name passed in must be lower-case, because header_params lower-cases
// the keys it is compared with.
std::optional<std::string> param(std::string_view value, std::string_view name) {
  for (auto& [key, text] : header_params(value))
    if (key == name) return text;
  return std::nullopt;
}

// One part's head (the lines before its blank line) into the field.
bool read_part_head(std::string_view head, FormField& field) {
  // Turns true only for a Content-Disposition that carries a name, without which the part is
  // refused. Unknown headers are skipped, but a line without a colon fails the part at once.
  bool named = false;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name = ascii_lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      auto field_name = param(value, "name");
      if (!field_name) return false;
      field.name = *field_name;
      field.filename = param(value, "filename");
      named = true;
    } else if (name == "content-type") {
      field.content_type = std::string(value);
    }
  }
  return named;
}

}  // namespace

bool is_multipart(std::string_view content_type) {
  return ascii_lower(content_type).starts_with("multipart/form-data");
}

std::optional<std::vector<FormField>> parse_multipart(std::string_view body,
                                                      std::string_view content_type) {
  auto boundary = param(content_type, "boundary");
  if (!is_multipart(content_type) || !boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, so it is not part of the field's
  // value, and a delimiter text in the middle of a line does not end the value.
  const std::string next_delimiter = "\r\n" + delimiter;
  if (!body.starts_with(delimiter)) return std::nullopt;
  std::vector<FormField> fields;
  size_t pos = delimiter.size();
  while (true) {
    // pos is just past a delimiter here. With boundary X, "--X--" ends the body and "--X" plus a
    // line break opens a part; anything else discards the fields already read too.
    if (body.substr(pos, 2) == "--") return fields;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormField field;
    if (!read_part_head(body.substr(pos, head_end - pos), field)) return std::nullopt;
    size_t start = head_end + 4;
    size_t end = body.find(next_delimiter, start);
    if (end == std::string_view::npos) return std::nullopt;
    field.value = std::string(body.substr(start, end - start));
    fields.push_back(std::move(field));
    pos = end + next_delimiter.size();
  }
}

namespace {

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Searches depth-first and returns true after one change, which stops the search at every level
// above. The integer 5 becomes a double and is written as 5.0.
bool spoil_first_integer(Json& value) {
  if (value.is_number_integer()) {
    value = value.is_number_unsigned() ? static_cast<double>(value.get<uint64_t>())
                                       : static_cast<double>(value.get<int64_t>());
    return true;
  }
  if (value.is_structured())
    for (auto& element : value)
      if (spoil_first_integer(element)) return true;
  return false;
}

void null_writable(Json& value) {
  if (value.is_object() && value.contains("id") && value.contains("kind") &&
      value.contains("size"))
    value["writable"] = nullptr;
  if (value.is_structured())
    for (auto& element : value) null_writable(element);
}

// Turns {"a":1,"b":2} into {"a":1,"a":1,"b":2}. The text is joined by hand because a Json object
// holds a key only once, and substr(1) drops the second opening brace. An empty object or another
// kind of value is written unchanged.
std::string duplicate_first_key(const Json& value) {
  if (!value.is_object() || value.empty()) return dump(value);
  auto first = value.begin();
  std::string member = dump(Json(first.key())) + ":" + dump(first.value());
  return "{" + member + "," + dump(value).substr(1);
}

}  // namespace

std::string write_json(const Json& value, std::optional<Malformed> how) {
  if (!how) return dump(value);
  Json copy = value;
  switch (*how) {
    case Malformed::DuplicateKey:
      return duplicate_first_key(value);
    case Malformed::ByteOrderMark:
      return "\xEF\xBB\xBF" + dump(value);
    case Malformed::FractionInteger:
      spoil_first_integer(copy);
      return dump(copy);
    case Malformed::NullWritable:
      null_writable(copy);
      return dump(copy);
  }
  return dump(value);
}

namespace {

Json opt_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

template <class Number>
void append_number(std::string& out, Number value) {
  // Long enough for any 64-bit integer: the longest, such as -9223372036854775808, takes 20
  // characters.
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_opt_string(std::string& out, const std::optional<std::string>& text) {
  if (text)
    append_json_string(out, *text);
  else
    out += "null";
}

}  // namespace

// Members are written in the order given here. append_node_json repeats the same names and order,
// so a change to one must be made in the other.
Json node_json(const Node& n) {
  return {{"id", n.id}, {"parentId", opt_text(n.parent_id)}, {"name", n.name},
          {"kind", n.kind}, {"size", n.size}, {"sha256", opt_text(n.sha256)},
          {"updatedAt", n.updated_at}, {"shared", n.shared}, {"writable", n.writable},
          {"preview", n.preview}};
}

void append_node_json(std::string& out, const Node& n) {
  out += "{\"id\":";
  append_json_string(out, n.id);
  out += ",\"parentId\":";
  append_opt_string(out, n.parent_id);
  out += ",\"name\":";
  append_json_string(out, n.name);
  out += ",\"kind\":";
  append_json_string(out, n.kind);
  out += ",\"size\":";
  append_number(out, n.size);
  out += ",\"sha256\":";
  append_opt_string(out, n.sha256);
  out += ",\"updatedAt\":";
  append_number(out, n.updated_at);
  out += ",\"shared\":";
  append_bool(out, n.shared);
  out += ",\"writable\":";
  append_bool(out, n.writable);
  out += ",\"preview\":";
  append_bool(out, n.preview);
  out += '}';
}

void append_json_string(std::string& out, std::string_view text) {
  // Bytes that are not UTF-8 are replaced the way the JSON library replaces them.
  if (!valid_utf8(text)) {
    out += write_json(Json(std::string(text)));
    return;
  }
  out += '"';
  size_t run = 0;  // start of the bytes not yet written, which need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // For a"b the quote at index 1 flushes the a, run becomes 2, the escape is written, and the
    // append after the loop adds the b.
    out.append(text, run, i - run);
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
  }
  out.append(text, run);
  out += '"';
}

}  // namespace devservice
