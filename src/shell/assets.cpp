/*
 * Answers requests for the page from files compiled into the program. lookup_key() reduces a
 * request path to one key, serve() finds that key's file and decompresses it, and HTML then goes
 * through the policy step, which yields the changed document and its matching header together.
 * Nothing is cached, so each request decompresses its file again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/text.h"
#include "shell/config.h"
#include "shell/embedded.h"
#include "shell/policy.h"

namespace shell {
namespace {

using embedded::EmbeddedFile;

const EmbeddedFile* find(std::string_view key) {
  for (const auto& file : embedded::kPageFiles) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // The bound keeps both digits inside the path: in "/a%4" the "%" is at index 2 of 4
    // characters, so it is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  // The repair has to follow the decoding, because escapes such as "%ff" can themselves produce
  // bytes that are not UTF-8.
  return text::lossy_utf8(out);
}

std::string decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  size_t size = out.size();
  const auto result = BrotliDecoderDecompress(
      file.brotli.size(), file.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
  // The build wrote these bytes and the tests read every one back; a failure is a broken build.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return {};
  return out;
}

std::string content_type(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace

std::string lookup_key(std::string_view request_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  // For a path of slashes alone the search answers npos and everything is erased; the "/" put back
  // then matches no key and ends at the page.
  path.erase(0, path.find_first_not_of('/'));
  path.insert(0, "/");
  for (const auto& key : {path, path + ".html", path + "/index.html"}) {
    if (find(key)) return key;
  }
  return "/index.html";
}

Served serve(std::string_view request_path) {
  const std::string key = lookup_key(request_path);
  const EmbeddedFile* file = find(key);
  Served served;
  served.content_type = content_type(key);
  // lookup_key() answers its last resort without looking it up, so the file can be absent; the
  // answer then has a type but an empty body.
  if (!file) return served;
  served.body = decompress(*file);
  if (key.ends_with(".html")) {
    const auto& security = config::app().security;
    auto load = policy_for_load(served.body, security.policy, security.style_nonce_placeholder);
    served.body = std::move(load.document);
    served.policy = std::move(load.header);
  }
  return served;
}

std::vector<std::string> page_keys() {
  std::vector<std::string> keys;
  for (const auto& file : embedded::kPageFiles) keys.emplace_back(file.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace shell
