// Pictures for the tests of the helpers and the thumbnails: reading a PNG back to sample its
// pixels, and fixtures made at test time (images in any format gdk-pixbuf writes, JPEG with an
// EXIF orientation, a one-page PDF, a short video); and running a helper with its output and
// error captured.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

// One pixel, straight (not premultiplied) 8-bit red, green, blue, alpha.
struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& c);

// Opaque colour from components in 0..1, as the drawings name them.
Rgba rgb(double r, double g, double b);

// True when every component differs by at most `tolerance`.
bool near(const Rgba& a, const Rgba& b, int tolerance = 3);

// A decoded PNG, top row first.
struct Picture {
  int width = 0, height = 0;
  std::vector<Rgba> pixels;

  Rgba at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // A point given from the lower left, y upward, as the drawings are described.
  Rgba from_bottom(int x, int y) const { return at(x, height - 1 - y); }
};

// The PNG file (or PNG bytes) decoded, or nothing when it is no PNG.
std::optional<Picture> read_png(const std::filesystem::path& path);
std::optional<Picture> decode_png(const std::string& bytes);

// An opaque image whose pixel (x, y) (top row first) is paint(x, y), saved by gdk-pixbuf in
// `format` ("png", "jpeg", "bmp", ...). Returns false when it could not be written.
using Painter = std::function<Rgba(int x, int y)>;
bool write_image(const std::filesystem::path& path, const char* format, int width, int height,
                 const Painter& paint);

// JPEG bytes with an EXIF block that gives `orientation` (1 to 8) inserted after the start.
std::string with_exif_orientation(const std::string& jpeg, int orientation);

// A one-page PDF of `width` x `height` points turned by `rotate` degrees (the page's /Rotate),
// whose content is the given PDF drawing operators ("" for an empty page).
std::string pdf_document(double width, double height, int rotate, const std::string& content);

// A short MPEG-4 video: `frames` frames at `fps`, each painted by paint(frame, x, y), with a
// display matrix that turns it `clockwise` degrees (0, 90, 180, 270) when shown. Returns false
// when it could not be written.
using FramePainter = std::function<Rgba(int frame, int x, int y)>;
bool write_video(const std::filesystem::path& path, int width, int height, int frames, int fps,
                 int clockwise, const FramePainter& paint);

// How a program run ended: its exit status (128 + the signal when one ended it), what it wrote
// to standard output and error, and its peak resident memory.
struct ProgramRun {
  int status = -1;
  std::string out, err;
  long max_rss_kb = 0;
};

// Starts the program (argv[0] a path) with standard output and error in files of `scratch`
// and waits for it.
ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& scratch);

}  // namespace testing_support
