#include "platform/device.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/files.h"

namespace platform {
namespace {

// machine-info is a few lines; anything larger is not the file we mean.
constexpr size_t kMaxFile = 64 * 1024;

using Assignment = std::pair<std::string, std::string>;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A '...' part: every byte literal up to the closing quote. `i` is just past the opening one.
void read_single_quoted(std::string_view s, size_t& i, std::string& value) {
  while (i < s.size() && s[i] != '\'') value += s[i++];
  if (i < s.size()) ++i;
}

// A "..." part: a backslash escapes only " \ ` $ and a line break (which it removes); any other
// backslash stays as written.
void read_double_quoted(std::string_view s, size_t& i, std::string& value) {
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char next = s[i + 1];
      if (next == '\n') {
        i += 2;
        continue;
      }
      if (std::string_view("\"\\`$").find(next) != std::string_view::npos) {
        value += next;
        i += 2;
        continue;
      }
    }
    value += s[i++];
  }
  if (i < s.size()) ++i;
}

// The value that starts at `i` and runs to the end of its line (quoted parts may span lines).
// Unquoted blanks at the end are dropped; quoted ones are kept.
std::string read_value(std::string_view s, size_t& i) {
  std::string value;
  size_t keep = 0;
  while (i < s.size() && s[i] != '\n') {
    const char c = s[i++];
    if (c == '\'') {
      read_single_quoted(s, i, value);
    } else if (c == '"') {
      read_double_quoted(s, i, value);
    } else if (c == '\\' && i < s.size()) {
      if (s[i] != '\n') value += s[i];
      ++i;
    } else {
      value += c;
      if (blank(c)) continue;
    }
    keep = value.size();
  }
  value.resize(keep);
  return value;
}

// Every KEY=VALUE line in order. Blank lines, comments ("#" or ";" first) and lines without
// "=" are passed over.
std::vector<Assignment> read_assignments(std::string_view s) {
  std::vector<Assignment> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const size_t line_end = std::min(s.find('\n', i), s.size());
    const size_t equals = s.find('=', i);
    if (i == line_end || s[i] == '#' || s[i] == ';' || equals >= line_end) {
      i = line_end + 1;
      continue;
    }
    std::string key(s.substr(i, equals - i));
    while (!key.empty() && blank(key.back())) key.pop_back();
    i = equals + 1;
    while (i < s.size() && blank(s[i])) ++i;
    std::string value = read_value(s, i);
    out.emplace_back(std::move(key), std::move(value));
    ++i;
  }
  return out;
}

std::string tidy(std::string_view raw) {
  return std::string(text::trim_unicode(text::lossy_utf8(raw)));
}

std::string pretty_host_name(const std::filesystem::path& machine_info) {
  auto content = read_small_file(machine_info, kMaxFile, true);
  if (!content) return {};
  std::string pretty;
  for (const auto& [key, value] : read_assignments(*content)) {
    if (key == "PRETTY_HOSTNAME") pretty = value;
  }
  return tidy(pretty);
}

std::string kernel_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return tidy(name);
}

}  // namespace

std::optional<std::string> device_name(const std::filesystem::path& machine_info) {
  if (std::string pretty = pretty_host_name(machine_info); !pretty.empty()) return pretty;
  if (std::string host = kernel_host_name(); !host.empty()) return host;
  return std::nullopt;
}

}  // namespace platform
