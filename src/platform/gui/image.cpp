/*
 * Turns raw RGBA images into pixbufs and saves them as PNG through gdk-pixbuf, with validity
 * checked once, in new_pixbuf().
 */
#include "platform/gui/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace gui {

GdkPixbuf* new_pixbuf(const Image& image) {
  if (!image.valid()) return nullptr;
  // g_bytes_new() copies the pixels, so the pixbuf does not depend on the image's lifetime.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // Rows have no padding, so the stride is width * 4: 88 bytes for 22 pixels.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<void> write_png(const Image& image, const std::filesystem::path& path) {
  GdkPixbuf* pixbuf = new_pixbuf(image);
  if (pixbuf == nullptr) return fail("The image is not valid");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved) return {};
  // The message is copied before g_clear_error() frees it.
  std::string text = error != nullptr ? error->message : "The image could not be written";
  g_clear_error(&error);
  return fail(text);
}

}  // namespace gui
