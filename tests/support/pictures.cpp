/*
 * Builds image, JPEG, PDF and video fixtures, decodes PNGs into straight RGBA and runs programs
 * for the tests. Both PNG readers end in from_surface, which owns the cairo surface and undoes its
 * premultiplied alpha. write_video drives the libav calls and hands each frame to paint_frame and
 * then to encode, with a null frame at the end to drain the encoder. Decoding failures come back
 * as an empty optional and writing failures as false; no state is kept between calls.
 */
#include "tests/support/pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}
#include <cairo.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testing_support {
namespace {

struct Reading {
  const std::string* bytes;
  size_t at;
};

cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<Reading*>(closure);
  // Cairo wants exactly length bytes, so a truncated PNG ends in an error instead of a partly
  // filled buffer.
  if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// Takes ownership of the surface and destroys it on both paths. Cairo reports a missing or broken
// PNG through the status of a non-null surface, so that is checked before any pixel access.
std::optional<Picture> from_surface(cairo_surface_t* surface) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  Picture picture;
  picture.width = cairo_image_surface_get_width(surface);
  picture.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Without an alpha channel the top byte of a pixel is undefined, so such pixels count as opaque.
  const bool alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      uint32_t p;
      std::memcpy(&p, data + static_cast<size_t>(y) * stride + x * 4, 4);
      const int a = alpha ? static_cast<int>(p >> 24) : 255;
      auto straight = [a](uint32_t v) {
        // Cairo stores colour multiplied by alpha: v = 64 at a = 128 becomes 64 * 255 / 128 =
        // 127.5, rounded to 128. Zero alpha has no colour to recover and would divide by zero.
        return a == 0 ? 0 : static_cast<int>(std::lround(v * 255.0 / a));
      };
      picture.pixels.push_back(
          {straight((p >> 16) & 255), straight((p >> 8) & 255), straight(p & 255), a});
    }
  }
  cairo_surface_destroy(surface);
  return picture;
}

// Y'CbCr (studio range, BT.601) of a colour.
void to_yuv(const Rgba& c, int& y, int& u, int& v) {
  // White gives y = 16 + 219 = 235 with u and v at 128; pure red gives 81, 90 and 240.
  y = static_cast<int>(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255));
  u = static_cast<int>(std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255));
  v = static_cast<int>(std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255));
}

void paint_frame(AVFrame* frame, int index, const FramePainter& paint) {
  for (int y = 0; y < frame->height; ++y) {
    for (int x = 0; x < frame->width; ++x) {
      int Y, U, V;
      to_yuv(paint(index, x, y), Y, U, V);
      frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(Y);
      // In 4:2:0 one U and one V sample serve a 2x2 block. The block's top left pixel supplies
      // them without averaging, so colour detail finer than two pixels is lost.
      if (x % 2 == 0 && y % 2 == 0) {
        frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = static_cast<uint8_t>(U);
        frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = static_cast<uint8_t>(V);
      }
    }
  }
}

// Sends one frame (nullptr: the end) and writes every packet the encoder gives back.
bool encode(AVCodecContext* codec, AVFormatContext* format, AVStream* stream, AVFrame* frame) {
  if (avcodec_send_frame(codec, frame) < 0) return false;
  AVPacket* packet = av_packet_alloc();
  bool ok = true;
  for (;;) {
    const int r = avcodec_receive_packet(codec, packet);
    // EAGAIN means the encoder wants another frame, EOF that it is drained after the null frame;
    // neither is a failure.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      ok = false;
      break;
    }
    // The muxer may pick its own time base when the header is written: pts 3 in units of 1/10 s
    // becomes 3072 in a 1/10240 base.
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The muxer takes over the packet's data and leaves it blank, so the same packet can be used
    // for the next receive.
    if (av_interleaved_write_frame(format, packet) < 0) ok = false;
  }
  av_packet_free(&packet);
  return ok;
}

bool set_display_matrix(AVStream* stream, int clockwise) {
  if (clockwise == 0) return true;
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  AVPacketSideData* side = av_packet_side_data_new(&stream->codecpar->coded_side_data,
                                                   &stream->codecpar->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, 9 * 4, 0);
  uint8_t* matrix = side ? side->data : nullptr;
#else
  uint8_t* matrix = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * 4);
#endif
  if (!matrix) return false;
  av_display_rotation_set(reinterpret_cast<int32_t*>(matrix), clockwise);
  return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rgba& c) {
  return out << "rgba(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

Rgba rgb(double r, double g, double b) {
  return {static_cast<int>(std::lround(r * 255)), static_cast<int>(std::lround(g * 255)),
          static_cast<int>(std::lround(b * 255)), 255};
}

bool near(const Rgba& a, const Rgba& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

std::optional<Picture> read_png(const std::filesystem::path& path) {
  return from_surface(cairo_image_surface_create_from_png(path.c_str()));
}

std::optional<Picture> decode_png(const std::string& bytes) {
  Reading reading{&bytes, 0};
  return from_surface(cairo_image_surface_create_from_png_stream(read_bytes, &reading));
}

bool write_image(const std::filesystem::path& path, const char* format, int width, int height,
                 const Painter& paint) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (!pixbuf) return false;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba c = paint(x, y);
      guchar* p = data + static_cast<size_t>(y) * stride + x * 3;
      p[0] = static_cast<guchar>(c.r);
      p[1] = static_cast<guchar>(c.g);
      p[2] = static_cast<guchar>(c.b);
    }
  }
  const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), format, nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

// Builds a 26-byte TIFF block, wraps it in an APP1 segment and inserts that. The input must hold
// at least the two-byte start marker, or insert throws. Explicit lengths keep the NUL bytes in the
// literals.
std::string with_exif_orientation(const std::string& jpeg, int orientation) {
  // Big-endian TIFF header, one IFD entry: tag 0x0112 (orientation), type SHORT, count 1.
  std::string tiff("MM\0*\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
  tiff += static_cast<char>(0);
  tiff += static_cast<char>(orientation);
  tiff += std::string(2, '\0');
  tiff += std::string(4, '\0');  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written as 00
  // 22 in hex.
  const size_t length = payload.size() + 2;
  std::string segment("\xff\xe1", 2);
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 255);
  segment += payload;
  std::string out = jpeg;
  out.insert(2, segment);  // right after the start-of-image marker
  return out;
}

std::string pdf_document(double width, double height, int rotate, const std::string& content) {
  // Objects are numbered by position from 1, and the references 2 0 R, 3 0 R and 4 0 R rely on
  // this order.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
  };
  std::ostringstream page;
  page << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << width << " " << height
       << "] /Rotate " << rotate << " /Contents 4 0 R >>";
  objects.push_back(page.str());
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                    "\nendstream");
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // An xref entry must be exactly 20 bytes, which the space before the newline completes.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Once the output context exists, each step runs only while ok holds, and the cleanup at the end
// accepts whatever was allocated, nulls included.
bool write_video(const std::filesystem::path& path, int width, int height, int frames, int fps,
                 int clockwise, const FramePainter& paint) {
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str()) < 0) return false;
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  AVStream* stream = encoder ? avformat_new_stream(format, nullptr) : nullptr;
  AVCodecContext* codec = encoder ? avcodec_alloc_context3(encoder) : nullptr;
  AVFrame* frame = av_frame_alloc();
  bool ok = stream && codec && frame;
  if (ok) {
    codec->width = width;
    codec->height = height;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = {1, fps};
    codec->framerate = {fps, 1};
    codec->gop_size = fps;
    codec->bit_rate = 2'000'000;
    // MP4 keeps the codec setup in its header, not in the packets; the flag must be set before the
    // encoder opens.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    stream->time_base = codec->time_base;
    // Order matters: the parameters come from the opened encoder, copying them can clear side data
    // so the matrix follows, and the header needs all of it.
    ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
         avcodec_parameters_from_context(stream->codecpar, codec) >= 0 &&
         set_display_matrix(stream, clockwise) &&
         avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(format, nullptr) >= 0;
  }
  if (ok) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    ok = av_frame_get_buffer(frame, 0) >= 0;
  }
  for (int i = 0; ok && i < frames; ++i) {
    // The encoder may still hold the last frame's buffer, so a shared buffer is copied before it
    // is repainted.
    ok = av_frame_make_writable(frame) >= 0;
    if (!ok) break;
    paint_frame(frame, i, paint);
    frame->pts = i;
    ok = encode(codec, format, stream, frame);
  }
  if (ok) ok = encode(codec, format, stream, nullptr) && av_write_trailer(format) >= 0;
  if (format && format->pb) avio_closep(&format->pb);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  avformat_free_context(format);
  return ok;
}

// Captures output in files, so a child that writes a lot cannot block on a full pipe while this
// waits. args points into argv and is valid only while argv is.
ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProgramRun result;
  pid_t pid = 0;
  // No PATH search takes place; when the start fails, status stays -1.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3; an end by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.max_rss_kb = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

}  // namespace testing_support
