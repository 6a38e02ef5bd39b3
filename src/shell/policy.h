// The content security policy of one load of an HTML file: the configured policy with a fresh
// nonce for every style-nonce placeholder of the document.
//
// Each occurrence of the placeholder in the document is replaced by a nonce of its own, and
// "'nonce-N'" is added for each, in document order, to the "style-src" directive (created when
// the policy lacks it, with "'self'" first unless it already holds it). A document without the
// placeholder leaves the policy as configured. Directives keep their configured order and are
// joined with "; ", sources with single blanks. No shared state: any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shell {

struct LoadPolicy {
  std::string document;  // the document with every placeholder replaced
  std::string header;    // the Content-Security-Policy header value for this load
};

// A fresh nonce: a random 128-bit number from the system's strong random source, in decimal.
std::string new_nonce();

LoadPolicy policy_for_load(std::string_view document, std::string_view configured_policy,
                           std::string_view placeholder,
                           const std::function<std::string()>& nonce = new_nonce);

}  // namespace shell
