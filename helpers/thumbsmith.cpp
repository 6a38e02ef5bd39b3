// thumbsmith: renders a preview picture of each file it is given, as PNG files.
//
//   thumbsmith OUTPUT-FOLDER FILE...
//
// For the file at position i among the FILE arguments (from 0) it writes OUTPUT-FOLDER/i.png,
// or nothing when it can make no picture; positions never shift. For each file it tries, in
// order, until one gives a picture that is not blank (nearly white or transparent):
//   1. a preview of the content, for regular files only, chosen by the name's type and never by
//      reading the file: an image (gdk-pixbuf), a video frame at 0.4 s (libavformat, local files
//      only), the first page of a PDF (poppler); each falls back to the desktop's thumbnailers
//      (freedesktop .thumbnailer entries), run with a time limit;
//   2. the icon theme's icon of the file;
//   3. drawn art: a folder, or a page labelled with the file's extension.
// Pictures it draws are 192 x 192 with alpha; a thumbnailer's PNG is passed on as written.
//
// Before each file it writes the file's position (decimal) to OUTPUT-FOLDER/working-on, and it
// removes that file when it ends: a caller that kills a run at its time limit reads there which
// file held it up.
//
// Exit status 0 whatever became of each file; 1 with a usage line when no file is given. After
// that check the standard streams go to /dev/null, so the libraries' chatter never reaches the
// caller. Each output is written to a temporary file and renamed into place.
//
// One source file, built on its own (see the build) and also carried as text by the main
// program, which compiles it with `c++ -O2` and the flags pkg-config gives for gtk+-3.0,
// pangocairo, poppler-glib, libavformat, libavcodec, libswscale and libavutil. It must
// therefore build as C++17.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <fcntl.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <poppler.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const int kPixel = 192;                   // side of every picture drawn here
const int kPreviewBound = 2 * kPixel;     // longest side of a decoded image or video frame
const long long kMaxDecodedPixels = 64LL << 20;  // a larger picture is not decoded at all
const int kThumbnailerSize = 256;         // the size asked of a desktop thumbnailer
const int kThumbnailerSeconds = 10;       // a thumbnailer still running then is killed
const long kMaxThumbnailerBytes = 8L << 20;
const int kMaxThumbnailerSide = 1024;
const int kMaxVideoPackets = 4000;        // packets read while looking for the frame
const double kVideoSeconds = 0.4;
const char kWorkingOn[] = "working-on";  // the marker of the file being worked on

std::string outDir;

// ---- Ownership of library objects ----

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
using Png = std::optional<std::string>;

// ---- Canvas, blank test, PNG ----

// A transparent canvas of 32-bit premultiplied pixels, or nothing.
Surface bitmap(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return s;
}

Context context(cairo_surface_t* surface) {
  Context cr(cairo_create(surface));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return cr;
}

// True when fewer than 4 of about 24 x 24 sampled points are ink: alpha above 24 and some
// colour value below 248 (stored, premultiplied values).
bool isBlank(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (!data || width < 8 || height < 8) return true;
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return true;
  const int stepX = std::max(width / 24, 1);
  const int stepY = std::max(height / 24, 1);
  int ink = 0;
  for (int y = stepY / 2; y < height; y += stepY) {
    for (int x = stepX / 2; x < width; x += stepX) {
      uint32_t pixel;
      std::memcpy(&pixel, data + static_cast<size_t>(y) * stride + x * 4, 4);
      const int alpha = format == CAIRO_FORMAT_ARGB32 ? pixel >> 24 : 255;
      const int red = (pixel >> 16) & 255, green = (pixel >> 8) & 255, blue = pixel & 255;
      if (alpha > 24 && (red < 248 || green < 248 || blue < 248)) ++ink;
    }
  }
  return ink < 4;
}

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

Png encode(cairo_surface_t* surface) {
  std::string bytes;
  if (cairo_surface_write_to_png_stream(surface, appendBytes, &bytes) != CAIRO_STATUS_SUCCESS)
    return std::nullopt;
  return bytes;
}

// The canvas as PNG, unless it is blank.
Png pngUnlessBlank(cairo_surface_t* surface) {
  if (isBlank(surface)) return std::nullopt;
  return encode(surface);
}

// The rectangles below are given from the lower left, y upward; cairo's origin is the top left.
double flipY(double y, double height, double canvas) { return canvas - y - height; }

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
  const double top = flipY(y, h, kPixel);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, top + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, top + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, top + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, top + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void fillRounded(cairo_t* cr, double x, double y, double w, double h, double radius, double r,
                 double g, double b) {
  cairo_set_source_rgba(cr, r, g, b, 1);
  roundedRect(cr, x, y, w, h, radius);
  cairo_fill(cr);
}

// ---- Fitting pictures onto the canvas ----

// Any picture stretched onto a transparent 192 x 192 canvas, as PNG unless blank.
Png rasterize(cairo_surface_t* image) {
  Surface canvas = bitmap(kPixel, kPixel);
  if (!canvas) return std::nullopt;
  Context cr = context(canvas.get());
  if (!cr) return std::nullopt;
  int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  if (w <= 0 || h <= 0) w = h = kPixel;
  cairo_scale(cr.get(), static_cast<double>(kPixel) / w, static_cast<double>(kPixel) / h);
  cairo_set_source_surface(cr.get(), image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  cairo_paint(cr.get());
  cr.reset();
  return pngUnlessBlank(canvas.get());
}

// A decoded picture fitted and centred on a white 192 x 192 canvas (small pictures scaled up,
// large ones down), as PNG unless blank.
Png pngFromImage(cairo_surface_t* image) {
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  if (w <= 0 || h <= 0) return std::nullopt;
  Surface canvas = bitmap(kPixel, kPixel);
  if (!canvas) return std::nullopt;
  Context cr = context(canvas.get());
  if (!cr) return std::nullopt;
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  const double s = std::min(static_cast<double>(kPixel) / w, static_cast<double>(kPixel) / h);
  const double x = (kPixel - w * s) / 2, y = (kPixel - h * s) / 2;
  cairo_rectangle(cr.get(), x, y, w * s, h * s);
  cairo_clip(cr.get());
  cairo_translate(cr.get(), x, y);
  cairo_scale(cr.get(), s, s);
  cairo_set_source_surface(cr.get(), image, 0, 0);
  // Padding keeps the edges of an enlarged picture from fading into the white.
  cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  cairo_paint(cr.get());
  cr.reset();
  return pngUnlessBlank(canvas.get());
}

Surface surfaceFromPixbuf(GdkPixbuf* pixbuf) {
  Surface s = bitmap(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
  if (!s) return nullptr;
  Context cr = context(s.get());
  if (!cr) return nullptr;
  gdk_cairo_set_source_pixbuf(cr.get(), pixbuf, 0, 0);
  cairo_paint(cr.get());
  return s;
}

// ---- Drawn art ----

// A canvas on which `draw` has painted, unless blank or not encodable.
template <class Draw>
Surface drawn(Draw draw) {
  Surface canvas = bitmap(kPixel, kPixel);
  if (!canvas) return nullptr;
  Context cr = context(canvas.get());
  if (!cr) return nullptr;
  draw(cr.get());
  cr.reset();
  if (isBlank(canvas.get()) || !encode(canvas.get())) return nullptr;
  return canvas;
}

Surface folderArt() {
  return drawn([](cairo_t* cr) {
    fillRounded(cr, 28, 108, 78, 28, 8, 0.49, 0.74, 0.96);    // tab
    fillRounded(cr, 24, 28, 144, 104, 12, 0.33, 0.64, 0.91);  // body
  });
}

// The extension upper-cased and cut to 4 characters; "FILE" without one.
std::string label(const std::string& extension) {
  if (extension.empty()) return "FILE";
  Text valid(g_utf8_make_valid(extension.c_str(), -1));
  Text upper(g_utf8_strup(valid.get(), -1));
  Text cut(g_utf8_substring(upper.get(), 0, std::min<glong>(4, g_utf8_strlen(upper.get(), -1))));
  return cut.get();
}

void drawLabel(cairo_t* cr, const std::string& text) {
  const double x = 46, y = 62, w = 100, h = 28;
  const double top = flipY(y, h, kPixel);
  Ref<PangoLayout> layout(pango_cairo_create_layout(cr));
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
  pango_font_description_set_absolute_size(font, 18 * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font);
  pango_font_description_free(font);
  pango_layout_set_width(layout.get(), static_cast<int>(w * PANGO_SCALE));
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout.get(), text.c_str(), -1);
  cairo_save(cr);
  cairo_rectangle(cr, x, top, w, h);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 0.29, 0.35, 0.48, 1);
  cairo_move_to(cr, x, top);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

Surface fileArt(const std::string& extension) {
  return drawn([&](cairo_t* cr) {
    fillRounded(cr, 46, 22, 100, 132, 10, 0.93, 0.95, 0.99);  // sheet
    fillRounded(cr, 46, 122, 100, 32, 10, 0.35, 0.40, 1.00);  // header band
    fillRounded(cr, 110, 122, 36, 32, 6, 0.86, 0.89, 0.93);   // corner block
    drawLabel(cr, label(extension));
  });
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

// The type of a path as the desktop names it, from its kind and, for files, its name alone.
std::string typeOf(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "inode/directory";
  if (S_ISFIFO(st.st_mode)) return "inode/fifo";
  if (S_ISCHR(st.st_mode)) return "inode/chardevice";
  if (S_ISBLK(st.st_mode)) return "inode/blockdevice";
  if (S_ISSOCK(st.st_mode)) return "inode/socket";
  Text name(g_path_get_basename(path.c_str()));
  Text type(g_content_type_guess(name.get(), nullptr, 0, nullptr));
  return type ? type.get() : "application/octet-stream";
}

// An icon of an installed theme only: GTK's built-in fallbacks are 16 pixels, blurred beyond
// use at 192, where the drawn art is better.
bool fromInstalledTheme(GtkIconInfo* info) {
  const char* file = gtk_icon_info_get_filename(info);
  return file && g_file_test(file, G_FILE_TEST_IS_REGULAR);
}

Surface systemIcon(const std::string& type) {
  Ref<GIcon> icon(g_content_type_get_icon(type.c_str()));
  if (!icon) return nullptr;
  Ref<GtkIconInfo> info(
      gtk_icon_theme_lookup_by_gicon(iconTheme(), icon.get(), kPixel, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!info || !fromInstalledTheme(info.get())) return nullptr;
  Ref<GdkPixbuf> pixbuf(gtk_icon_info_load_icon(info.get(), nullptr));
  if (!pixbuf) return nullptr;
  return surfaceFromPixbuf(pixbuf.get());
}

// ---- Images ----

// Opens a regular file for reading, never blocking on a pipe or device put in its place.
int openRegular(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

struct ImageLoad {
  bool tooLarge = false;
};

// Decodes at most kPreviewBound on the longer side. Formats that scale while decoding (JPEG,
// SVG) are bounded by that; any other larger than kMaxDecodedPixels is refused here, before
// its pixels are decoded.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  if (width <= 0 || height <= 0) return;
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  const std::string name = format ? gdk_pixbuf_format_get_name(format) : "";
  const bool scales = name == "jpeg" || name == "svg";
  if (!scales && static_cast<long long>(width) * height > kMaxDecodedPixels) {
    static_cast<ImageLoad*>(data)->tooLarge = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);  // the loaders stop before allocating
    return;
  }
  if (width <= kPreviewBound && height <= kPreviewBound) return;
  const double s = std::min(static_cast<double>(kPreviewBound) / width,
                            static_cast<double>(kPreviewBound) / height);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * s))),
                             std::max(1, static_cast<int>(std::lround(height * s))));
}

// The decoded image with its stored orientation applied; nothing when it cannot be decoded.
// `tooLarge` tells a refused giant from a file that is no image.
Ref<GdkPixbuf> decodeImage(const std::string& path, bool& tooLarge) {
  const int fd = openRegular(path);
  if (fd < 0) return nullptr;
  Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  ImageLoad load;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &load);
  std::vector<unsigned char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!gdk_pixbuf_loader_write(loader.get(), buffer.data(), n, nullptr) || load.tooLarge) {
      ok = false;
      break;
    }
  }
  close(fd);
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  tooLarge = load.tooLarge;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!ok || !pixbuf) return nullptr;
  return Ref<GdkPixbuf>(gdk_pixbuf_apply_embedded_orientation(pixbuf));
}

// ---- Video ----

struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Format = std::unique_ptr<AVFormatContext, FormatFree>;
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// The media file read through a descriptor of this program: the file itself and nothing else.
struct MediaFile {
  int fd = -1;
  ~MediaFile() {
    if (fd >= 0) close(fd);
  }
};

int readMedia(void* opaque, uint8_t* buffer, int size) {
  const int fd = static_cast<MediaFile*>(opaque)->fd;
  for (;;) {
    const ssize_t n = read(fd, buffer, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }
}

int64_t seekMedia(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<MediaFile*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using Io = std::unique_ptr<AVIOContext, IoFree>;

// An open video: the file, its reader and the demuxer, released in that order's reverse.
struct Media {
  MediaFile file;
  Io io;
  Format format;
};

// Only the regular file itself is read, through its own descriptor. No protocol is allowed, so
// a playlist or concat list naming other files (a pipe among them would block for ever), a
// network address or another scheme opens nothing.
std::unique_ptr<Media> openMedia(const std::string& path) {
  auto media = std::make_unique<Media>();
  media->file.fd = openRegular(path);
  if (media->file.fd < 0) return nullptr;
  const int size = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(size));
  if (!buffer) return nullptr;
  media->io.reset(avio_alloc_context(buffer, size, 0, &media->file, readMedia, nullptr, seekMedia));
  if (!media->io) {
    av_free(buffer);
    return nullptr;
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return nullptr;
  raw->pb = media->io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  const int r = avformat_open_input(&raw, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) return nullptr;
  media->format.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return nullptr;
  return media;
}

// Clockwise quarter turns that the stream's display matrix asks for.
int quarterTurns(const AVStream* stream) {
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  const AVPacketSideData* side = av_packet_side_data_get(
      stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data,
      AV_PKT_DATA_DISPLAYMATRIX);
  const uint8_t* matrix = side && side->size >= 9 * 4 ? side->data : nullptr;
#else
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (size < 9 * 4) matrix = nullptr;
#endif
  if (!matrix) return 0;
  const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  const long turns = std::lround(-counterClockwise / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}

// Decodes from the key frame before `target` (stream time) to the first frame at or after it,
// or the last frame of a shorter stream.
Frame frameAt(AVFormatContext* format, AVCodecContext* codec, int index, int64_t target) {
  av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(codec);
  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc()), last(av_frame_alloc());
  if (!packet || !frame || !last) return nullptr;
  bool have = false, draining = false;
  for (int packets = 0; packets < kMaxVideoPackets;) {
    if (!draining) {
      if (av_read_frame(format, packet.get()) < 0) {
        draining = true;
        avcodec_send_packet(codec, nullptr);
      } else {
        if (packet->stream_index == index) {
          ++packets;
          avcodec_send_packet(codec, packet.get());
        }
        av_packet_unref(packet.get());
      }
    }
    for (;;) {
      const int r = avcodec_receive_frame(codec, frame.get());
      if (r == AVERROR(EAGAIN) && !draining) break;
      if (r < 0) return have ? std::move(last) : nullptr;  // the end, or a broken stream
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), frame.get());
      have = true;
      const int64_t pts = last->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE && pts >= target) return last;
    }
  }
  return have ? std::move(last) : nullptr;
}

// The frame scaled to fit kPreviewBound (never enlarged, pixel aspect applied), as a canvas.
Surface frameSurface(const AVFrame* frame, AVRational aspect) {
  double width = frame->width, height = frame->height;
  if (aspect.num > 0 && aspect.den > 0) width *= av_q2d(aspect);
  if (width < 1 || height < 1) return nullptr;
  const double s = std::min({1.0, kPreviewBound / width, kPreviewBound / height});
  const int w = std::max(1, static_cast<int>(std::lround(width * s)));
  const int h = std::max(1, static_cast<int>(std::lround(height * s)));
  Surface surface = bitmap(w, h);
  if (!surface) return nullptr;
  SwsContext* sws =
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), w,
                     h, AV_PIX_FMT_RGB32, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return nullptr;
  cairo_surface_flush(surface.get());
  uint8_t* planes[4] = {cairo_image_surface_get_data(surface.get()), nullptr, nullptr, nullptr};
  int strides[4] = {cairo_image_surface_get_stride(surface.get()), 0, 0, 0};
  const int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(sws);
  if (rows <= 0) return nullptr;
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// The picture turned clockwise by quarter turns.
Surface turned(Surface image, int turns) {
  if (turns == 0 || !image) return image;
  const int w = cairo_image_surface_get_width(image.get());
  const int h = cairo_image_surface_get_height(image.get());
  Surface out = turns % 2 ? bitmap(h, w) : bitmap(w, h);
  if (!out) return nullptr;
  Context cr = context(out.get());
  if (!cr) return nullptr;
  const int ow = cairo_image_surface_get_width(out.get());
  const int oh = cairo_image_surface_get_height(out.get());
  cairo_translate(cr.get(), ow / 2.0, oh / 2.0);
  cairo_rotate(cr.get(), turns * M_PI / 2);
  cairo_translate(cr.get(), -w / 2.0, -h / 2.0);
  cairo_set_source_surface(cr.get(), image.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
  cairo_paint(cr.get());
  return out;
}

Surface videoFrame(const std::string& path) {
  const std::unique_ptr<Media> media = openMedia(path);
  if (!media) return nullptr;
  const Format& format = media->format;
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) return nullptr;
  AVStream* stream = format->streams[index];
  Codec codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) return nullptr;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return nullptr;
  int64_t target = av_rescale_q(static_cast<int64_t>(kVideoSeconds * AV_TIME_BASE),
                                AV_TIME_BASE_Q, stream->time_base);
  if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
  Frame frame = frameAt(format.get(), codec.get(), index, target);
  if (!frame) return nullptr;
  AVRational aspect = av_guess_sample_aspect_ratio(format.get(), stream, frame.get());
  return turned(frameSurface(frame.get(), aspect), quarterTurns(stream));
}

// ---- PDF ----

// The first page, fitted and centred on a white canvas; its size honours the page's rotation.
Surface pdfPreview(const std::string& path) {
  Text uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return nullptr;
  Ref<PopplerDocument> document(poppler_document_new_from_file(uri.get(), nullptr, nullptr));
  if (!document) return nullptr;
  Ref<PopplerPage> page(poppler_document_get_page(document.get(), 0));
  if (!page) return nullptr;
  double width = 0, height = 0;
  poppler_page_get_size(page.get(), &width, &height);
  const double longest = std::max(width, height);
  if (!(longest > 1)) return nullptr;
  Surface canvas = bitmap(kPixel, kPixel);
  if (!canvas) return nullptr;
  Context cr = context(canvas.get());
  if (!cr) return nullptr;
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  const double s = kPixel / longest;
  cairo_translate(cr.get(), (kPixel - width * s) / 2, (kPixel - height * s) / 2);
  cairo_scale(cr.get(), s, s);
  poppler_page_render(page.get(), cr.get());
  cr.reset();
  if (isBlank(canvas.get())) return nullptr;
  return canvas;
}

// ---- Desktop thumbnailers ----

struct Thumbnailer {
  std::string program;             // resolved path of the program to run
  std::vector<std::string> exec;   // the Exec line's words, with their % fields
};

std::vector<std::string> thumbnailerFolders() {
  std::vector<std::string> folders{std::string(g_get_user_data_dir()) + "/thumbnailers"};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir)
    folders.push_back(std::string(*dir) + "/thumbnailers");
  return folders;
}

std::optional<Thumbnailer> readThumbnailer(const std::string& file, const std::string& type) {
  GKeyFile* raw = g_key_file_new();
  std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> keys(raw, g_key_file_free);
  if (!g_key_file_load_from_file(raw, file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  const char* group = "Thumbnailer Entry";
  gchar** types = g_key_file_get_string_list(raw, group, "MimeType", nullptr, nullptr);
  bool matches = false;
  for (gchar** t = types; t && *t && !matches; ++t) matches = type == *t;
  g_strfreev(types);
  if (!matches) return std::nullopt;
  Text tryExec(g_key_file_get_string(raw, group, "TryExec", nullptr));
  if (tryExec && !Text(g_find_program_in_path(tryExec.get()))) return std::nullopt;
  Text exec(g_key_file_get_string(raw, group, "Exec", nullptr));
  gchar** words = nullptr;
  if (!exec || !g_shell_parse_argv(exec.get(), nullptr, &words, nullptr)) return std::nullopt;
  Thumbnailer found;
  for (gchar** w = words; *w; ++w) found.exec.push_back(*w);
  g_strfreev(words);
  Text program(g_find_program_in_path(found.exec[0].c_str()));
  if (!program) return std::nullopt;
  found.program = program.get();
  return found;
}

// The first entry, by folder precedence and then by file name, that lists the type.
std::optional<Thumbnailer> findThumbnailer(const std::string& type) {
  std::vector<std::string> seen;
  for (const std::string& folder : thumbnailerFolders()) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".thumbnailer") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // An entry of the same name in an earlier folder hides this one.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (auto found = readThumbnailer(folder + "/" + name, type)) return found;
    }
  }
  return std::nullopt;
}

// The Exec words with %i, %u, %o, %s and %% replaced; each word stays one argument. Paths are
// absolute, so a name that begins with "-" is never taken for an option.
std::vector<std::string> thumbnailerArgs(const Thumbnailer& t, const std::string& path,
                                         const std::string& output) {
  std::error_code ec;
  const std::string input = std::filesystem::absolute(path, ec).string();
  Text uri(g_filename_to_uri(input.c_str(), nullptr, nullptr));
  std::vector<std::string> args;
  for (const std::string& word : t.exec) {
    std::string arg;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%' || i + 1 == word.size()) {
        arg += word[i];
        continue;
      }
      const char field = word[++i];
      if (field == 'i') arg += input;
      else if (field == 'u') arg += uri ? uri.get() : "";
      else if (field == 'o') arg += output;
      else if (field == 's') arg += std::to_string(kThumbnailerSize);
      else if (field == '%') arg += '%';
    }
    args.push_back(arg);
  }
  return args;
}

// Starts a program with its streams on /dev/null, in a process group of its own, bound to die
// with this program; -1 when it cannot be started.
pid_t startQuiet(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  // Only calls that are safe between fork and exec from here on.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  execv(program.c_str(), argv.data());
  _exit(127);
}

// True when the child ended within `seconds`; otherwise its whole group is killed. Either way
// the child is reaped and its wait status stored.
bool waitLimited(pid_t pid, int seconds, int& status) {
  bool ended = false;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, seconds * 1000);
    } while (r < 0 && errno == EINTR);
    close(pidfd);
    ended = r > 0;
  } else {
    for (int waited = 0; waited < seconds * 100 && !ended; ++waited) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(10000);
    }
    if (ended) return true;
  }
  if (!ended) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

// Runs the program and answers whether it ended with status 0 within kThumbnailerSeconds.
bool runLimited(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = startQuiet(program, args);
  if (pid < 0) return false;
  int status = 0;
  return waitLimited(pid, kThumbnailerSeconds, status) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::optional<std::string> readSmall(const std::string& path, long limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit) {
    bytes.resize(st.st_size);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(fd, &bytes[done], bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    bytes.resize(done);
  }
  close(fd);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

uint32_t bigEndian(const std::string& bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

struct Reading {
  const std::string* bytes;
  size_t at;
};

cairo_status_t readBytes(void* closure, unsigned char* data, unsigned int length) {
  Reading* r = static_cast<Reading*>(closure);
  if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// A PNG of sensible size that decodes and is not blank.
bool usablePng(const std::string& bytes) {
  static const char signature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 33 || bytes.compare(0, 8, signature, 8) != 0) return false;
  const uint32_t width = bigEndian(bytes, 16), height = bigEndian(bytes, 20);
  if (width == 0 || height == 0 || width > kMaxThumbnailerSide || height > kMaxThumbnailerSide)
    return false;
  Reading reading{&bytes, 0};
  Surface decoded(cairo_image_surface_create_from_png_stream(readBytes, &reading));
  return cairo_surface_status(decoded.get()) == CAIRO_STATUS_SUCCESS && !isBlank(decoded.get());
}

// The PNG that the desktop's thumbnailer for the type writes, in a working folder of its own
// inside the output folder that is gone again when this returns.
Png thumbnailerPng(const std::string& path, const std::string& type) {
  const std::optional<Thumbnailer> thumbnailer = findThumbnailer(type);
  if (!thumbnailer) return std::nullopt;
  Text uuid(g_uuid_string_random());
  Text upper(g_ascii_strup(uuid.get(), -1));
  std::error_code ec;
  const std::string work =
      std::filesystem::absolute(outDir, ec).string() + "/ql-" + upper.get();
  if (g_mkdir_with_parents(work.c_str(), 0700) != 0) return std::nullopt;
  const std::string output = work + "/thumbnail.png";
  Png png;
  if (runLimited(thumbnailer->program, thumbnailerArgs(*thumbnailer, path, output))) {
    png = readSmall(output, kMaxThumbnailerBytes);
    if (png && !usablePng(*png)) png.reset();
  }
  std::filesystem::remove_all(work, ec);
  return png;
}

// ---- Content previews ----

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

Png imagePng(const std::string& path, bool& tooLarge) {
  Ref<GdkPixbuf> image = decodeImage(path, tooLarge);
  if (!image) return std::nullopt;
  Surface surface = surfaceFromPixbuf(image.get());
  return surface ? pngFromImage(surface.get()) : std::nullopt;
}

Png videoPng(const std::string& path) {
  Surface frame = videoFrame(path);
  return frame ? pngFromImage(frame.get()) : std::nullopt;
}

Png pdfPng(const std::string& path) {
  Surface page = pdfPreview(path);
  return page ? rasterize(page.get()) : std::nullopt;
}

// The content preview of a regular file, chosen by the type of its name.
Png contentPng(const std::string& path, const std::string& type) {
  Png png;
  if (startsWith(type, "image/")) {
    bool tooLarge = false;
    png = imagePng(path, tooLarge);
    // A picture too large to decode here is too large for a thumbnailer as well.
    if (tooLarge) return std::nullopt;
  } else if (startsWith(type, "video/")) {
    png = videoPng(path);
  } else if (g_content_type_is_a(type.c_str(), "application/pdf")) {
    png = pdfPng(path);
  } else {
    return std::nullopt;
  }
  return png ? png : thumbnailerPng(path, type);
}

// ---- Output ----

// Written to a temporary file and renamed over the output name, so a reader sees no half
// file and a link standing at the output name is replaced, never written through.
void writeOutput(size_t position, const std::string& png) {
  const std::string target = outDir + "/" + std::to_string(position) + ".png";
  std::string temp = outDir + "/." + std::to_string(position) + ".png.XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return;
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < png.size();) {
    const ssize_t n = write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += n;
  }
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) unlink(temp.c_str());
}

std::string extensionOf(const std::string& path) {
  const std::string ext = std::filesystem::path(path).filename().extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

void renderOne(const std::string& path, size_t position) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  const bool folder = S_ISDIR(st.st_mode);
  const std::string type = typeOf(path, st);
  // Only regular files are read: a pipe or a device would never end.
  Png png = S_ISREG(st.st_mode) ? contentPng(path, type) : std::nullopt;
  if (!png) {
    Surface icon = systemIcon(type);
    if (icon) png = rasterize(icon.get());
  }
  if (!png) {
    Surface art = folder ? folderArt() : fileArt(extensionOf(path));
    if (art) png = rasterize(art.get());
  }
  if (png) writeOutput(position, *png);
}

// Tells which file the run is working on: OUTPUT-FOLDER/working-on holds its position, so a
// caller that kills a run at its time limit knows which file held it up (a file before it may
// simply have had no picture). Removed when the run ends by itself.
void markWorkingOn(size_t position) {
  const std::string marker = outDir + "/" + kWorkingOn;
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(position);
  if (write(fd, text.data(), text.size()) < 0) {
    // A marker not written blames no file; the pictures are what matters.
  }
  close(fd);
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
  if (argc < 3) {
    std::fputs("MERIDALE thumb needs an output folder and files\n", stderr);
    return 1;
  }
  silence();
  av_log_set_level(AV_LOG_QUIET);
  outDir = argv[1];
  g_mkdir_with_parents(outDir.c_str(), 0777);
  for (int i = 2; i < argc; ++i) {
    markWorkingOn(static_cast<size_t>(i - 2));
    renderOne(argv[i], static_cast<size_t>(i - 2));
  }
  unlink((outDir + "/" + kWorkingOn).c_str());
  return 0;
}
