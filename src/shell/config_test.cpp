/*
 * Pins what the program gets from its built-in configuration, so that a changed name, size, flag,
 * policy or grant shows up as a failed comparison with the literals here. Both tests read the
 * object that config::app() returns and change nothing. The second also opens the icon files under
 * MERIDALE_CONFIG_DIR and sets one of them against the pixels from config::window_icon().
 */
#include "shell/config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(Config, IdentityAndTheMainWindow) {
  const auto& app = shell::config::app();
  EXPECT_EQ(app.identity.product_name, "MERIDALE");
  EXPECT_EQ(app.identity.version, "0.1.21");
  EXPECT_EQ(app.identity.identifier, "com.meridale.desktop");
  EXPECT_EQ(app.identity.package_name, "meridale-desktop");
  EXPECT_EQ(app.identity.description, "MERIDALE Desktop");
  EXPECT_EQ(app.identity.authors, "MERIDALE");

  const auto& w = app.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "MERIDALE");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1040, 720));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(860, 560));
  EXPECT_EQ(w.background, (shell::config::Rgba{245, 246, 251, 255}));
  EXPECT_TRUE(w.center && w.visible && w.focus && w.resizable && w.maximizable &&
              w.minimizable && w.closable && w.decorations && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.all_workspaces || w.content_protected ||
               w.skip_taskbar || w.private_browsing || w.zoom_hotkeys || w.devtools);

  EXPECT_EQ(app.security.policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(app.security.style_nonce_placeholder, "__MERIDALE_STYLE_NONCE__");
  // Stops the test on any other count, as the next lines index the first grant.
  ASSERT_EQ(app.grants.size(), 1u);
  EXPECT_EQ(app.grants[0].window, "main");
  EXPECT_EQ(app.grants[0].origin, "meridale://app");

  // The page's terms name both; an empty one would leave a gap in the legal text.
  EXPECT_FALSE(app.legal.operator_name.empty());
  EXPECT_FALSE(app.legal.operator_address.empty());
}

// The bundle's icons are files that desktop image loaders read, of the sizes their names give;
// the program's window icon is the 32 x 32 one, pixel for pixel.
TEST(Config, IconsAreReadableAtTheirSizes) {
  const fs::path dir = MERIDALE_CONFIG_DIR;
  const auto& icons = shell::config::app().bundle_icons;
  // With exactly five entries and five different names found below, the list holds these files and
  // nothing else.
  ASSERT_EQ(icons.size(), 5u);
  const struct {
    const char* file;
    int side;
  } cases[] = {{"icons/32x32.png", 32},      {"icons/128x128.png", 128},
               {"icons/128x128@2x.png", 256}, {"icons/icon.icns", 0},
               {"icons/icon.ico", 0}};
  for (const auto& c : cases) {
    EXPECT_NE(std::find(icons.begin(), icons.end(), c.file), icons.end()) << c.file;
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file((dir / c.file).c_str(), &error);
    ASSERT_NE(image, nullptr) << c.file << ": " << (error ? error->message : "");
    // A side of 0 marks a file whose name gives no size; only a width of at least 16 is asked of
    // it.
    if (c.side) {
      EXPECT_EQ(gdk_pixbuf_get_width(image), c.side) << c.file;
      EXPECT_EQ(gdk_pixbuf_get_height(image), c.side) << c.file;
    } else {
      EXPECT_GE(gdk_pixbuf_get_width(image), 16) << c.file;
    }
    g_object_unref(image);
  }

  const auto pixels = shell::config::window_icon();
  // 32 x 32 pixels of 4 bytes each: 32 * 32 * 4 = 4096.
  ASSERT_EQ(pixels.size(), 4096u);
  GdkPixbuf* image = gdk_pixbuf_new_from_file((dir / "icons/32x32.png").c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  // Without alpha a pixel would have three bytes against the four of the embedded icon, and the
  // comparison would fall out of step.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* png = gdk_pixbuf_read_pixels(image);
  for (int y = 0; y < 32; ++y) {
    // The loader may pad its rows, so they are compared one by one: row 2 starts at 2 * stride in
    // the file's pixels but at 2 * 128 = 256 in the embedded ones.
    ASSERT_EQ(0, std::memcmp(png + y * stride, pixels.data() + y * 128, 128)) << "row " << y;
  }
  g_object_unref(image);
}

}  // namespace
