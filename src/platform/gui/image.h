// Raw images as the configuration and the tray item hold them: 8-bit RGBA, four bytes a pixel,
// rows stored from the top without padding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace gui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  bool valid() const {
    return width > 0 && height > 0 && rgba.size() == static_cast<size_t>(width) * height * 4;
  }
  bool operator==(const Image&) const = default;
};

// A new pixbuf holding a copy of the pixels, or nullptr when the image is not valid. The caller
// owns the reference. Main loop or any thread: pixbufs are plain data.
GdkPixbuf* new_pixbuf(const Image& image);

// Writes the image as a PNG file, replacing what was there.
Result<void> write_png(const Image& image, const std::filesystem::path& path);

}  // namespace gui
