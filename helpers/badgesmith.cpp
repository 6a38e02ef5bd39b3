// badgesmith: gives one folder a custom icon and ends.
//
//   badgesmith FOLDER MODE
//
// MODE "shared" paints a red folder with a white two-person mark; any other word paints the
// icon theme's folder icon with the brand initial "M" on its front, and for "synced" (green)
// and "working" (blue) a round status badge at the lower right. Words are compared whole and
// case-sensitive, so "Synced" or "" paint the folder without a badge, as "plain" does.
//
// The picture is 1024 x 1024 with alpha. It is written as a PNG into the support folder
// ($XDG_DATA_HOME or ~/.local/share, then "MERIDALE/icons"; never inside the folder itself,
// where a watch on the folder would see it) and named on the folder through GIO's attribute
// "metadata::custom-icon", which the desktop's metadata service keeps; without a session bus
// that service is out of reach and the icon cannot be set. Once the icon is set, the folder's
// pictures of the other modes (its own earlier ones) are removed; nothing else there is touched.
//
// Exit status 0 when the icon is set; 1 with a usage line for another number of arguments, and
// 1 without a message when the canvas cannot be made, the folder does not exist or the icon is
// refused. After the usage check the standard streams go to /dev/null.
//
// One source file, built on its own (see the build) and also carried as text by the main
// program, which compiles it with `c++ -O2` and the flags pkg-config gives for gtk+-3.0 and
// pangocairo. It must therefore build as C++17.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const int kCanvas = 1024;

std::string folderPath;
std::string mode;

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct ObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct TextFree {
  void operator()(gchar* p) const { g_free(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;
template <class T>
using Ref = std::unique_ptr<T, ObjectFree>;
using Text = std::unique_ptr<gchar, TextFree>;

// A rectangle given from the lower left, y upward, as the pictures are described.
struct Box {
  double x, y, w, h;
  double top() const { return kCanvas - y - h; }  // cairo's origin is the top left
  double midX() const { return x + w / 2; }
  double midTop() const { return top() + h / 2; }
  Box inset(double by) const { return {x + by, y + by, w - 2 * by, h - 2 * by}; }
};

struct Colour {
  double r, g, b, a;
};

const Box kMark{330, 210, 364, 340};
const Colour kTone{86 / 255.0, 176 / 255.0, 222 / 255.0, 1};
const Colour kWhite{1, 1, 1, 1};

void setColour(cairo_t* cr, const Colour& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void fillRounded(cairo_t* cr, const Box& b, double radius, const Colour& c) {
  const double top = b.top();
  cairo_new_sub_path(cr);
  cairo_arc(cr, b.x + b.w - radius, top + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, b.x + b.w - radius, top + b.h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, b.x + radius, top + b.h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, b.x + radius, top + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  setColour(cr, c);
  cairo_fill(cr);
}

void fillOval(cairo_t* cr, const Box& b, const Colour& c) {
  cairo_save(cr);
  cairo_translate(cr, b.midX(), b.midTop());
  cairo_scale(cr, b.w / 2, b.h / 2);
  cairo_new_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  setColour(cr, c);
  cairo_fill(cr);
}

void paintShared(cairo_t* cr) {
  fillRounded(cr, {180, 620, 280, 90}, 28, {0.85, 0.22, 0.16, 1});   // tab
  fillRounded(cr, {140, 160, 744, 520}, 48, {0.72, 0.14, 0.10, 1});  // body
  fillOval(cr, {390, 390, 150, 150}, kWhite);                       // left head
  fillOval(cr, {560, 420, 120, 120}, kWhite);                       // right head
  fillOval(cr, {330, 250, 250, 130}, kWhite);                       // left shoulders
  fillOval(cr, {530, 270, 210, 110}, kWhite);                       // right shoulders
}

// ---- The icon theme ----

GtkIconTheme* iconTheme() {
  static GtkIconTheme* theme = [] {
    // With a display the desktop's own theme; without one, the stock theme.
    if (gtk_init_check(nullptr, nullptr)) return GTK_ICON_THEME(g_object_ref(gtk_icon_theme_get_default()));
    GtkIconTheme* own = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(own, "Adwaita");
    return own;
  }();
  return theme;
}

// An icon of an installed theme only: GTK's built-in fallbacks are 16 pixels, blurred beyond
// use at this size.
Ref<GdkPixbuf> loadIcon(GtkIconInfo* info) {
  if (!info) return nullptr;
  Ref<GtkIconInfo> owned(info);
  const char* file = gtk_icon_info_get_filename(info);
  if (!file || !g_file_test(file, G_FILE_TEST_IS_REGULAR)) return nullptr;
  return Ref<GdkPixbuf>(gtk_icon_info_load_icon(info, nullptr));
}

// The theme's icon for folders, stretched over the whole canvas; nothing when there is none.
void paintSystemFolder(cairo_t* cr) {
  Ref<GIcon> icon(g_content_type_get_icon("inode/directory"));
  if (!icon) return;
  Ref<GdkPixbuf> pixbuf = loadIcon(
      gtk_icon_theme_lookup_by_gicon(iconTheme(), icon.get(), kCanvas, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!pixbuf) return;
  cairo_save(cr);
  cairo_scale(cr, static_cast<double>(kCanvas) / gdk_pixbuf_get_width(pixbuf.get()),
              static_cast<double>(kCanvas) / gdk_pixbuf_get_height(pixbuf.get()));
  gdk_cairo_set_source_pixbuf(cr, pixbuf.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// The letter M in the sans-serif system font at `size` pixels, medium weight, with its ink box
// (not its advance or baseline) centred in `target`; nothing when no font has the glyph.
void drawM(cairo_t* cr, double size, const Colour& colour, const Box& target) {
  Ref<PangoLayout> layout(pango_cairo_create_layout(cr));
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_weight(font, PANGO_WEIGHT_MEDIUM);
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font);
  pango_font_description_free(font);
  pango_layout_set_text(layout.get(), "M", -1);
  if (pango_layout_get_unknown_glyphs_count(layout.get()) > 0) return;
  PangoRectangle ink, logical;
  pango_layout_get_extents(layout.get(), &ink, &logical);
  if (ink.width <= 0 || ink.height <= 0) return;
  const double inkMidX = (ink.x + ink.width / 2.0) / PANGO_SCALE;
  const double inkMidY = (ink.y + ink.height / 2.0) / PANGO_SCALE;
  cairo_save(cr);
  setColour(cr, colour);
  cairo_move_to(cr, target.midX() - inkMidX, target.midTop() - inkMidY);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

// The named symbolic icon at `size` pixels as a white shape centred in `box`: white wherever
// the icon has coverage, with that coverage as alpha; the canvas shows through elsewhere.
void whiteSymbol(cairo_t* cr, const char* name, int size, const Box& box) {
  Ref<GdkPixbuf> pixbuf =
      loadIcon(gtk_icon_theme_lookup_icon(iconTheme(), name, size, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!pixbuf) return;
  const double w = gdk_pixbuf_get_width(pixbuf.get()), h = gdk_pixbuf_get_height(pixbuf.get());
  cairo_save(cr);
  cairo_translate(cr, box.midX() - w / 2, box.midTop() - h / 2);
  cairo_push_group(cr);
  gdk_cairo_set_source_pixbuf(cr, pixbuf.get(), 0, 0);
  cairo_paint(cr);
  cairo_pattern_t* shape = cairo_pop_group(cr);
  setColour(cr, kWhite);
  cairo_mask(cr, shape);
  cairo_pattern_destroy(shape);
  cairo_restore(cr);
}

void drawBadge(cairo_t* cr) {
  const bool synced = mode == "synced";
  if (!synced && mode != "working") return;
  const Box circle{718, 78, 268, 268};
  fillOval(cr, circle, kWhite);
  const Colour disc = synced ? Colour{0.18, 0.78, 0.35, 1} : Colour{0.04, 0.52, 0.98, 1};
  fillOval(cr, circle.inset(16), disc);
  if (synced) whiteSymbol(cr, "object-select-symbolic", 128, circle.inset(68));
  else whiteSymbol(cr, "emblem-synchronizing-symbolic", 112, circle.inset(68));
}

void paintBranded(cairo_t* cr) {
  paintSystemFolder(cr);
  drawM(cr, 300, {0.62, 0.86, 0.97, 0.55}, {kMark.x, kMark.y + 3, kMark.w, kMark.h});  // glow
  drawM(cr, 300, kTone, kMark);
  drawBadge(cr);
}

// ---- Setting the icon ----

// Where the main program keeps its files: $XDG_DATA_HOME when absolute, else the home folder's
// .local/share; then "MERIDALE".
std::string supportFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/MERIDALE";
  const char* home = std::getenv("HOME");
  std::string base = home && home[0] ? home : "";
  if (base.empty()) {
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir || !entry->pw_dir[0]) return "";
    base = entry->pw_dir;
  }
  return base + "/.local/share/MERIDALE";
}

// The pictures a folder can wear; any mode word but the first three paints "plain".
const char* const kPictures[] = {"shared", "synced", "working", "plain"};

std::string pictureOf(const std::string& word) {
  for (const char* picture : kPictures) {
    if (word == picture) return picture;
  }
  return "plain";
}

// One picture file per folder and picture, in the folder "icons" (made when missing) of the
// support folder: a new picture gets a new name, so a file manager that keeps icons by name
// shows the change. "" when there is no such folder.
std::string iconsFolder() {
  const std::string support = supportFolder();
  if (support.empty()) return "";
  const std::string icons = support + "/icons";
  return g_mkdir_with_parents(icons.c_str(), 0777) == 0 ? icons : "";
}

std::string iconFile(const std::string& icons, const std::string& folder,
                     const std::string& picture) {
  Text key(g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1));
  return icons + "/" + std::string(key.get()).substr(0, 24) + "-" + picture + ".png";
}

// Once the folder's icon names the new picture, its pictures of the other modes are named by
// nothing: they go. No other file of the folder "icons" is touched.
void removeEarlierPictures(const std::string& icons, const std::string& kept) {
  for (const char* picture : kPictures) {
    if (picture != kept) unlink(iconFile(icons, folderPath, picture).c_str());
  }
}

cairo_status_t writeBytes(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<int*>(closure);
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// Written to a temporary file and renamed into place.
bool writePng(cairo_surface_t* canvas, const std::string& target) {
  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0 &&
            cairo_surface_write_to_png_stream(canvas, writeBytes, &fd) == CAIRO_STATUS_SUCCESS;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool setIcon(cairo_surface_t* canvas) {
  struct stat st;
  if (stat(folderPath.c_str(), &st) != 0) return false;
  const std::string icons = iconsFolder();
  if (icons.empty()) return false;
  const std::string picture = pictureOf(mode);
  const std::string png = iconFile(icons, folderPath, picture);
  // A picture of this name may be the one the folder's icon names now: a refusal keeps it.
  const bool existed = access(png.c_str(), F_OK) == 0;
  if (!writePng(canvas, png)) return false;
  Text uri(g_filename_to_uri(png.c_str(), nullptr, nullptr));
  Ref<GFile> folder(g_file_new_for_path(folderPath.c_str()));
  const bool set = uri && g_file_set_attribute_string(folder.get(), "metadata::custom-icon",
                                                      uri.get(), G_FILE_QUERY_INFO_NONE,
                                                      nullptr, nullptr);
  if (!set && !existed) unlink(png.c_str());
  if (set) removeEarlierPictures(icons, picture);
  return set;
}

void silence() {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) close(null);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("MERIDALE folder icon needs a folder and a mode\n", stderr);
    return 1;
  }
  silence();
  folderPath = argv[1];
  mode = argv[2];
  Surface canvas(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kCanvas, kCanvas));
  if (cairo_surface_status(canvas.get()) != CAIRO_STATUS_SUCCESS) return 1;
  Context cr(cairo_create(canvas.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return 1;
  if (mode == "shared") paintShared(cr.get());
  else paintBranded(cr.get());
  cr.reset();
  return setIcon(canvas.get()) ? 0 : 1;
}
