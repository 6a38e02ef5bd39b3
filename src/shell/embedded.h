// What the build carries into the program from the source tree (written by tools/embed_files.cpp,
// see CMakeLists.txt): the page's files, Brotli-compressed, the built-in configuration text and
// the window icon's pixels. Constant data, initialised before any code runs; read from any
// thread. Only config.cpp and assets.cpp read it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace shell::embedded {

// One file of the page: its key ("/index.html", "/assets/NAME.js", "/assets/NAME.css"), its
// Brotli stream (RFC 7932) and its size once decompressed.
struct EmbeddedFile {
  std::string_view key;
  std::span<const unsigned char> brotli;
  size_t size;
};

// The page, sorted by key.
extern const std::span<const EmbeddedFile> kPageFiles;
// config/app.json as it is in the source tree.
extern const std::span<const unsigned char> kConfigJson;
// config/icons/32x32.png as 32 x 32 pixels of red, green, blue and alpha, top row first.
extern const std::span<const unsigned char> kWindowIcon;

}  // namespace shell::embedded
