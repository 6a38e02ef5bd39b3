/*
 * Decides whether an address belongs to the application's origin by parsing it with GLib and
 * comparing its parts, so a matching text prefix is not enough.
 */
#include "platform/gui/app_origin.h"

#include <glib.h>

#include <string>

namespace gui {

namespace {

bool equal_ignoring_case(const char* a, std::string_view b) {
  // The NUL test demands a whole match: "app.example" agrees with "app" for three characters, but
  // has '.' at index 3.
  return a != nullptr && g_ascii_strncasecmp(a, b.data(), b.size()) == 0 && a[b.size()] == '\0';
}

}  // namespace

bool is_of_origin(std::string_view uri, const AppOrigin& origin) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  // GLib reports an absent port as -1, so even an explicit port 80 is refused.
  bool same = equal_ignoring_case(g_uri_get_scheme(parsed), origin.scheme) &&
              equal_ignoring_case(g_uri_get_host(parsed), origin.host) &&
              g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return same;
}

bool is_blank_document(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

}  // namespace gui
