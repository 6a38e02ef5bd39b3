// The helper programs' source texts as the program carries them: helpers/badgesmith.cpp and
// helpers/thumbsmith.cpp byte for byte, written into the program by the build (CMakeLists.txt,
// meridale-embed) from those same files, so the carried text and the helper's file never
// differ. Constant data, initialised before any code runs; read from any thread.
#pragma once

#include <span>

namespace folder::carried {

extern const std::span<const unsigned char> kBadgesmithSource;
extern const std::span<const unsigned char> kThumbsmithSource;

}  // namespace folder::carried
