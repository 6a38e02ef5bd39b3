// thumbs_bench: local thumbnails (thumbs::file_thumbs) for a folder of mixed files, with a cold
// and a warm cache, beside gdk-pixbuf scaling the same images directly in this process.
//
// A fresh temporary home folder holds the sync folder with 100 files: JPEG photos (1600 x 1200),
// PNG pictures (800 x 600), one-page PDFs, short MP4 videos and files that only get an icon or
// drawn art (text, archives, no extension). The thumbnail helper is the one built beside this
// program. Figures, medians of --runs runs:
//   cold   every file rendered: the 100 paths in calls of at most 80 (one helper run each),
//          the cache emptied before each run;
//   warm   the same calls answered from the cache;
//   images the images alone, cold, beside the baseline: gdk_pixbuf_new_from_file_at_scale to at
//          most 384 pixels, the stored orientation applied, scaled to fit 192 and encoded as
//          PNG, one after another in this process (no process start, no cache, no Base64).
// Nothing here fails on time; a run fails (exit 1) only when a call fails or answers fewer
// pictures than there are files, since its figures would then mean nothing.
//
//   thumbs_bench [--runs N] [--dir PARENT]
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "shell/thumbs.h"
#include "tests/support/pictures.h"

namespace fs = std::filesystem;
using testing_support::Rgba;

namespace {

double now_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A smooth picture with some detail, different for each seed, so encoders do real work.
testing_support::Painter photo(int seed) {
  return [seed](int x, int y) {
    const int r = (x * 255 / 1600 + seed * 37) % 256;
    const int g = (y * 255 / 1200 + seed * 91) % 256;
    const int b = static_cast<int>(128 + 127 * std::sin((x + y + seed) / 23.0));
    return Rgba{r, g, b, 255};
  };
}

struct Files {
  std::vector<std::string> all, images;
};

Files make_files(const fs::path& sync) {
  fs::create_directories(sync);
  Files files;
  auto add = [&](const fs::path& path, bool image) {
    files.all.push_back(path.string());
    if (image) files.images.push_back(path.string());
  };
  for (int i = 0; i < 50; ++i) {
    const fs::path p = sync / ("photo" + std::to_string(i) + ".jpg");
    if (!testing_support::write_image(p, "jpeg", 1600, 1200, photo(i))) bench::die("no JPEG");
    add(p, true);
  }
  for (int i = 0; i < 20; ++i) {
    const fs::path p = sync / ("picture" + std::to_string(i) + ".png");
    if (!testing_support::write_image(p, "png", 800, 600, photo(100 + i))) bench::die("no PNG");
    add(p, true);
  }
  for (int i = 0; i < 10; ++i) {
    const fs::path p = sync / ("page" + std::to_string(i) + ".pdf");
    const std::string content = "0 0 1 rg 50 50 " + std::to_string(100 + 10 * i) + " 300 re f";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    const std::string pdf = testing_support::pdf_document(595, 842, 0, content);
    if (!f || std::fwrite(pdf.data(), 1, pdf.size(), f) != pdf.size()) bench::die("no PDF");
    std::fclose(f);
    add(p, false);
  }
  for (int i = 0; i < 5; ++i) {
    const fs::path p = sync / ("clip" + std::to_string(i) + ".mp4");
    const auto paint = [i](int frame, int x, int y) {
      return Rgba{(x + frame * 8) % 256, (y + i * 40) % 256, 128, 255};
    };
    if (!testing_support::write_video(p, 640, 360, 25, 25, 0, paint)) bench::die("no video");
    add(p, false);
  }
  const char* others[] = {"notes.txt", "readme.md", "data.csv", "archive.zip", "script.py",
                          "Makefile", "LICENSE", "draft.odt", "table.xlsx", "slides.pptx",
                          "song.flac", "font.ttf", "disk.iso", "key.pem", "noext"};
  for (const char* name : others) {
    std::FILE* f = std::fopen((sync / name).c_str(), "wb");
    if (!f) bench::die("cannot write " + std::string(name));
    std::fputs("some content\n", f);
    std::fclose(f);
    add(sync / name, false);
  }
  return files;
}

// All paths through file_thumbs in calls of at most kMaxPaths; answers the seconds taken.
double thumbnails(const std::vector<std::string>& paths) {
  const double start = now_seconds();
  size_t rows = 0;
  for (size_t at = 0; at < paths.size(); at += thumbs::kMaxPaths) {
    const size_t end = std::min(paths.size(), at + thumbs::kMaxPaths);
    auto answer = thumbs::file_thumbs({paths.begin() + at, paths.begin() + end});
    if (!answer) bench::die("file_thumbs: " + answer.error());
    rows += answer->size();
  }
  const double seconds = now_seconds() - start;
  if (rows != paths.size())
    bench::die("only " + std::to_string(rows) + " of " + std::to_string(paths.size()) + " pictures");
  return seconds;
}

// The same images scaled by gdk-pixbuf in this process: decoded at most 384 wide or high,
// turned as stored, fitted into 192 and encoded as PNG.
double baseline(const std::vector<std::string>& images) {
  const double start = now_seconds();
  for (const auto& path : images) {
    GdkPixbuf* decoded = gdk_pixbuf_new_from_file_at_scale(path.c_str(), 384, 384, TRUE, nullptr);
    if (!decoded) bench::die("gdk-pixbuf cannot read " + path);
    GdkPixbuf* turned = gdk_pixbuf_apply_embedded_orientation(decoded);
    const int w = gdk_pixbuf_get_width(turned), h = gdk_pixbuf_get_height(turned);
    const double s = std::min(192.0 / w, 192.0 / h);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(turned, std::max(1, static_cast<int>(w * s)),
                                               std::max(1, static_cast<int>(h * s)),
                                               GDK_INTERP_BILINEAR);
    gchar* png = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(small, &png, &size, "png", nullptr, nullptr))
      bench::die("gdk-pixbuf cannot encode " + path);
    g_free(png);
    g_object_unref(small);
    g_object_unref(turned);
    g_object_unref(decoded);
  }
  return now_seconds() - start;
}

void clear_cache(const fs::path& support) {
  std::error_code ignored;
  fs::remove_all(support / "thumbs", ignored);
}

void print(const char* what, double seconds, size_t files, double baseline = 0) {
  std::printf("  %-34s %8.3f s  %7.2f ms/file", what, seconds, seconds * 1000 / files);
  if (baseline > 0) std::printf("  %6.2fx the baseline", seconds / baseline);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "thumbs_bench";
  int runs = 3;
  fs::path parent = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--dir" && i + 1 < argc) parent = argv[++i];
    else bench::die("usage: thumbs_bench [--runs N] [--dir PARENT]");
  }
  bench::TempFolder home(parent);
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  const fs::path support = home.path() / ".local/share/MERIDALE";
  std::printf("thumbs_bench: making 100 files in %s\n", home.path().c_str());
  const Files files = make_files(home.path() / "Meridale");

  // One untimed run so the helper's libraries and the files are in the page cache.
  thumbnails(files.all);
  std::vector<double> cold, warm, images, bare;
  for (int run = 0; run < runs; ++run) {
    clear_cache(support);
    cold.push_back(thumbnails(files.all));
    warm.push_back(thumbnails(files.all));
    clear_cache(support);
    // Alternate which side goes first.
    if (run % 2) bare.push_back(baseline(files.images));
    images.push_back(thumbnails(files.images));
    if (run % 2 == 0) bare.push_back(baseline(files.images));
  }
  std::printf("medians of %d runs:\n", runs);
  print("file_thumbs, 100 mixed, cold", bench::median(cold), files.all.size());
  print("file_thumbs, 100 mixed, warm", bench::median(warm), files.all.size());
  print("file_thumbs, 70 images, cold", bench::median(images), files.images.size(),
        bench::median(bare));
  print("gdk-pixbuf direct, 70 images", bench::median(bare), files.images.size());
  return 0;
}
