/*
 * Gives the page the service's origin and the site's display name.
 */
#include "shell/site.h"

#include <cstdlib>

#include "base/text.h"
#include "service/transport.h"

#ifndef MERIDALE_SITE_NAME
#define MERIDALE_SITE_NAME "Meridale Online"
#endif

namespace shell {

std::string site_name() {
  // The first call settles the name for the whole run; a variable set or changed later has no
  // effect.
  static const std::string name = [] {
    const char* env = std::getenv("MERIDALE_SITE_NAME");
    const std::string_view given = env ? text::trim_ascii(env) : std::string_view();
    return given.empty() ? std::string(MERIDALE_SITE_NAME) : text::lossy_utf8(given);
  }();
  return name;
}

gui::PageSite page_site() { return {cloud::service_origin(), site_name()}; }

}  // namespace shell
