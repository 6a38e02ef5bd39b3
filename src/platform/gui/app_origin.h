// The application's private origin: SCHEME://HOST, with no port and no user part. The window
// loads only addresses of this origin; its pages are served by the program itself.
#pragma once

#include <string>
#include <string_view>

namespace gui {

struct AppOrigin {
  std::string scheme;  // lower case, e.g. "meridale"
  std::string host;    // lower case, e.g. "app"

  // "SCHEME://HOST", the form in which the origin is compared and reported.
  std::string text() const { return scheme + "://" + host; }
  // "SCHEME://HOST" + path; `path` starts with "/".
  std::string address(std::string_view path) const { return text() + std::string(path); }
};

// True when `uri` is an address of `origin`: the same scheme and host (letter case ignored), no
// port and no user part. Addresses that do not parse are not of the origin.
bool is_of_origin(std::string_view uri, const AppOrigin& origin);

// True for the empty documents a frame starts out with ("about:blank", "about:srcdoc"); they
// take the origin of the document that made them.
bool is_blank_document(std::string_view uri);

}  // namespace gui
