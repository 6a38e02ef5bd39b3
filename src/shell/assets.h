// The page's files, served from the program itself under the application's own origin.
//
// The build carries index.html, one script and one stylesheet, compressed with Brotli, under
// the keys "/index.html", "/assets/NAME.js" and "/assets/NAME.css". serve() answers any request
// path of the origin: it percent-decodes the path (ill-formed UTF-8 becomes U+FFFD; a query or
// fragment is dropped), takes an empty path as "index.html", gives it exactly one leading "/",
// and answers the first key among: the path; the path + ".html"; the path + "/index.html";
// "/index.html". So the origin has no not-found answer: anything unknown gets the page.
//
// Every HTML answer is a new load: its style-nonce placeholders get fresh nonces and its policy
// is the configured one with those nonces (policy.h). Other files carry no policy. No shared
// state beyond the carried data: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The origin of the program's own page, with its scheme and host: the window loads
// kAppOrigin + "/index.html".
inline constexpr char kAppOrigin[] = "meridale://app";

struct Served {
  std::string body;          // the file's bytes (for HTML with the load's nonces in place)
  std::string content_type;  // "text/html", "text/javascript" or "text/css"; the files are UTF-8
  std::string policy;        // the Content-Security-Policy header value of an HTML load, else ""
};

Served serve(std::string_view request_path);

// The key serve() answers for a request path.
std::string lookup_key(std::string_view request_path);

// The carried keys, sorted.
std::vector<std::string> page_keys();

}  // namespace shell
