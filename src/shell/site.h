// The service's web site as the page knows it: the origin that the program's requests go to
// (cloud::service_origin(), the MERIDALE_SERVICE_URL setting) and the site's name as the page
// shows it in its texts (links "on {site}", the uninstall texts).
//
// The name is a setting like the service address: the MERIDALE_SITE_NAME environment variable
// when it holds more than white space, else the build's default (CMake's MERIDALE_SITE_NAME,
// "Meridale Online" unless the build chose another), read once. Bytes that are not UTF-8 are
// replaced, so the page always gets a valid text. Any thread.
#pragma once

#include <string>

#include "platform/gui/page_bridge.h"

namespace shell {

std::string site_name();

// Both values as the window and the test bridge hand them to the page.
gui::PageSite page_site();

}  // namespace shell
