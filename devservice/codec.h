// The byte-level helpers of the stand-in service: hashing, random texts, query and multipart
// decoding, and writing reply JSON (plain or deliberately spoiled for tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devservice/devservice.h"

namespace devservice {

using Json = nlohmann::ordered_json;

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // lower-case; ends the computation

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view bytes);
// `bytes` random bytes as lower-case hex (2 * bytes characters).
std::string random_hex(size_t bytes);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool valid_utf8(std::string_view text);
// A decimal unsigned number without sign, spaces or leading "+".
std::optional<uint64_t> parse_u64(std::string_view text);

// The query of a request target ("/p?a=b&c=d"), form-decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target);

// The fields of a multipart/form-data body, in order; nothing when the body does not parse.
std::optional<std::vector<FormField>> parse_multipart(std::string_view body,
                                                      std::string_view content_type);
bool is_multipart(std::string_view content_type);

// A reply body: compact JSON, spoiled when `how` says so.
std::string write_json(const Json& value, std::optional<Malformed> how = std::nullopt);

// A node as reply records show it.
Json node_json(const Node& node);
// Appends what write_json(node_json(node)) writes, without building the JSON value: the tree
// reply lists every item, and this keeps it as cheap as the bytes it holds.
void append_node_json(std::string& out, const Node& node);
// Appends `text` as a JSON string, as write_json() writes it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace devservice
