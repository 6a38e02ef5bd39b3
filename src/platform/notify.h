// Desktop notifications through the desktop's notify-send.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// Posts a notification and does not wait for it. The texts are passed as arguments after "--"
// (never through a shell) and the body's markup characters are escaped, so a text can neither
// become an option nor markup.
Result<void> notify(std::string_view title, std::string_view body);

// "&", "<", ">", '"' and "'" as character references.
std::string escape_markup(std::string_view text);

}  // namespace platform
