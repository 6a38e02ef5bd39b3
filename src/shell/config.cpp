/*
 * Turns the JSON text carried in the program into one AppConfig, or stops the program. Small
 * makers such as text() and pixels() each return a reader bound by reference to one field, and
 * read_exact() picks among them by key. A fault makes each level return false at once, with the
 * reason kept in the json::Reader, until build() prints it and aborts. app() runs build() a single
 * time and shares the result.
 */
#include "shell/config.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/json_read.h"
#include "shell/embedded.h"

namespace shell::config {
namespace {

using Read = std::function<bool(json::Reader&)>;
using Field = std::pair<std::string_view, Read>;

// An object holding exactly these keys, each once, in any order: the carried text is ours, so a
// missing, unknown or repeated key is a fault to report, not a value to default.
bool read_exact(json::Reader& r, std::initializer_list<Field> fields) {
  // One mark for each entry of fields, by position. With fields {a, b} and the text {"b":..}, seen
  // ends as {false, true} and the last loop reports a.
  std::vector<bool> seen(fields.size());
  std::string_view key;
  if (!r.begin_object()) return false;
  while (r.next_key(key)) {
    size_t i = 0;
    // Leaves i at the matching position, or at fields.size() when no name matches, which is the
    // unknown-key case below.
    for (const auto& f : fields) {
      if (f.first == key) break;
      ++i;
    }
    if (i == fields.size()) return r.fail("unknown key \"" + std::string(key) + "\"");
    if (seen[i]) return r.fail("repeated key \"" + std::string(key) + "\"");
    seen[i] = true;
    // An initializer_list has no index operator, hence std::data. The chosen reader must consume
    // the whole value, or the next next_key() would start in the middle of it.
    if (!std::data(fields)[i].second(r)) return false;
  }
  // next_key() ends the loop both at the closing brace and on a fault. Without this check broken
  // text would be reported as a missing key.
  if (r.failed()) return false;
  size_t i = 0;
  for (const auto& f : fields) {
    if (!seen[i++]) return r.fail("missing key \"" + std::string(f.first) + "\"");
  }
  return true;
}

// The returned reader keeps a reference to out, not a copy, so it must be used while that field
// exists. The callers here build it and use it up within one read_exact() call.
Read text(std::string& out) {
  return [&out](json::Reader& r) { return r.read_string(out); };
}

Read flag(bool& out) {
  return [&out](json::Reader& r) { return r.read_bool(out); };
}

// Read as 64 bits and checked before narrowing, so a huge number cannot wrap into a plausible
// size. 1 and 100000 are accepted; 0 and 100001 are refused.
Read pixels(int& out) {
  return [&out](json::Reader& r) {
    int64_t value = 0;
    if (!r.read_signed(value)) return false;
    if (value < 1 || value > 100000) return r.fail("a size out of range");
    out = static_cast<int>(value);
    return true;
  };
}

// An empty array is accepted and leaves the list empty. Strings are appended to what out already
// holds, so it has to start empty, as it does in a fresh AppConfig.
Read texts(std::vector<std::string>& out) {
  return [&out](json::Reader& r) {
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      if (!r.read_string(out.emplace_back())) return false;
    }
    return !r.failed();
  };
}

// The item reader is copied into the result, while the vector is only referred to. Each element is
// added first and then filled in place; that reference stays valid because the vector does not
// grow again until the item is read.
template <class T>
Read list(std::vector<T>& out, std::function<bool(json::Reader&, T&)> item) {
  return [&out, item](json::Reader& r) {
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      if (!item(r, out.emplace_back())) return false;
    }
    return !r.failed();
  };
}

// Takes both letter cases and returns -1 for any other character, which colour() tests before
// doing arithmetic with it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb", opaque.
Read colour(Rgba& out) {
  return [&out](json::Reader& r) {
    std::string value;
    if (!r.read_string(value)) return false;
    uint8_t parts[3];
    // The length is checked first, so the indexes up to 6 used below exist.
    if (value.size() != 7 || value[0] != '#') return r.fail("a colour is not #rrggbb");
    for (int i = 0; i < 3; ++i) {
      // Pair i sits at positions 1+2i and 2+2i. For "#f5f6fb" the pairs f5, f6 and fb give 245,
      // 246 and 251; out is written only after all three are good.
      const int hi = hex_digit(value[1 + 2 * i]), lo = hex_digit(value[2 + 2 * i]);
      if (hi < 0 || lo < 0) return r.fail("a colour is not #rrggbb");
      parts[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    out = {parts[0], parts[1], parts[2], 255};
    return true;
  };
}

bool read_identity(json::Reader& r, Identity& id) {
  return read_exact(r, {{"productName", text(id.product_name)},
                        {"version", text(id.version)},
                        {"identifier", text(id.identifier)},
                        {"packageName", text(id.package_name)},
                        {"description", text(id.description)},
                        {"authors", text(id.authors)}});
}

// No key is optional: a setting added here must also be added to the carried text, and the other
// way round, or the program stops at its first use of the configuration.
bool read_window(json::Reader& r, Window& w) {
  return read_exact(r, {{"label", text(w.label)},
                        {"url", text(w.url)},
                        {"title", text(w.title)},
                        {"width", pixels(w.width)},
                        {"height", pixels(w.height)},
                        {"minWidth", pixels(w.min_width)},
                        {"minHeight", pixels(w.min_height)},
                        {"center", flag(w.center)},
                        {"background", colour(w.background)},
                        {"visible", flag(w.visible)},
                        {"focus", flag(w.focus)},
                        {"resizable", flag(w.resizable)},
                        {"maximizable", flag(w.maximizable)},
                        {"minimizable", flag(w.minimizable)},
                        {"closable", flag(w.closable)},
                        {"decorations", flag(w.decorations)},
                        {"shadow", flag(w.shadow)},
                        {"fullscreen", flag(w.fullscreen)},
                        {"maximized", flag(w.maximized)},
                        {"transparent", flag(w.transparent)},
                        {"alwaysOnTop", flag(w.always_on_top)},
                        {"alwaysOnBottom", flag(w.always_on_bottom)},
                        {"allWorkspaces", flag(w.all_workspaces)},
                        {"contentProtected", flag(w.content_protected)},
                        {"skipTaskbar", flag(w.skip_taskbar)},
                        {"privateBrowsing", flag(w.private_browsing)},
                        {"zoomHotkeys", flag(w.zoom_hotkeys)},
                        {"devtools", flag(w.devtools)}});
}

bool read_security(json::Reader& r, Security& s) {
  return read_exact(r, {{"policy", text(s.policy)},
                        {"styleNoncePlaceholder", text(s.style_nonce_placeholder)}});
}

// Both lists must be present even when one has nothing in it; an empty array says so.
bool read_permission(json::Reader& r, Permission& p) {
  return read_exact(r, {{"identifier", text(p.identifier)},
                        {"allow", texts(p.allow)},
                        {"deny", texts(p.deny)}});
}

bool read_grant(json::Reader& r, Grant& g) {
  return read_exact(r, {{"window", text(g.window)},
                        {"origin", text(g.origin)},
                        {"permissions", texts(g.permissions)}});
}

bool read_legal(json::Reader& r, Legal& l) {
  return read_exact(r, {{"operatorName", text(l.operator_name)},
                        {"operatorAddress", text(l.operator_address)}});
}

bool read_config(json::Reader& r, AppConfig& c) {
  // Turns a function that takes a reader and a target into the one-argument form read_exact()
  // wants. The target is held by reference, so the value lands directly in c.
  auto nested = [](auto read, auto& out) {
    return [read, &out](json::Reader& reader) { return read(reader, out); };
  };
  // finish() runs only after the outer object has been read without a fault, so an earlier error
  // is the one that gets reported.
  return read_exact(
      r, {{"identity", nested(read_identity, c.identity)},
          {"window", nested(read_window, c.window)},
          {"security", nested(read_security, c.security)},
          {"permissions", list<Permission>(c.permissions, read_permission)},
          {"grants", list<Grant>(c.grants, read_grant)},
          {"bundleIcons", texts(c.bundle_icons)},
          {"legal", nested(read_legal, c.legal)}}) &&
         r.finish();
}

}  // namespace

// Parses anew on each call and returns a separate value; the shared one comes from app(). The
// bytes are viewed as characters in place, without a copy.
AppConfig build() {
  const auto bytes = embedded::kConfigJson;
  json::Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  AppConfig config;
  if (!read_config(reader, config)) {
    // Only a broken build gets here; the tests read the same text.
    std::fprintf(stderr, "MERIDALE: the built-in configuration is damaged: %s\n",
                 reader.error().c_str());
    std::abort();
  }
  return config;
}

const AppConfig& app() {
  // A local static is initialised once even when several threads arrive together: the others wait
  // for the first. The reference handed out then stays good until the program ends.
  static const AppConfig config = build();
  return config;
}

// Returns a view of the carried pixels, so nothing is decoded or copied and the caller has nothing
// to free.
std::span<const uint8_t> window_icon() { return embedded::kWindowIcon; }

}  // namespace shell::config
