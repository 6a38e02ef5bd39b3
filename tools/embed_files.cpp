// meridale-embed: turns files of the source tree into a C++ source that the program carries.
//
//   meridale-embed OUTPUT.cpp [--unit HEADER NAMESPACE] [--page DIR] [--bytes NAME=FILE] ...
//                  [--rgba NAME=PNG] ...
//
// --unit       the header that declares the names and the namespace they live in (first, if
//              given; without it "shell/embedded.h" and shell::embedded).
// --page DIR   the page's build output: DIR/index.html, exactly one DIR/assets/*.js and exactly
//              one DIR/assets/*.css, nothing else; each compressed with Brotli into the table
//              shell::embedded::kPageFiles under its key ("/index.html", "/assets/NAME").
// --bytes      a file's bytes as NAME (a span of unsigned char).
// --rgba       a PNG decoded to 8-bit red, green, blue, alpha rows, top row first, as
//              NAME (its size tells the caller nothing of the shape: the caller
//              knows the image it asked for, and its tests check it).
//
// A build tool, run by CMake; it never runs inside the program. Any problem ends it with
// status 1 and one line on standard error, so a bad input fails the build.
#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& text) {
  std::cerr << "meridale-embed: " << text << "\n";
  std::exit(1);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string decode_png_rgba(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    die(path.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    die(path.string() + ": " + image.message);
  return pixels;
}

// One byte array named `name` plus a span over it.
void write_array(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const unsigned char " << name << "_data[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

void write_span(std::ostream& out, const std::string& name, size_t size) {
  out << "constinit const std::span<const unsigned char> " << name << "{" << name << "_data, "
      << size << "};\n";
}

// The page's three files, keyed as the document refers to them.
std::vector<std::pair<std::string, fs::path>> page_files(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> files;
  size_t scripts = 0, styles = 0;
  if (!fs::is_regular_file(dir / "index.html")) die(dir.string() + "/index.html is missing");
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_directory()) continue;
    const auto rel = fs::relative(entry.path(), dir).generic_string();
    const auto ext = entry.path().extension();
    const bool in_assets = rel.starts_with("assets/") && rel.find('/', 7) == std::string::npos;
    if (rel == "index.html") {
    } else if (in_assets && ext == ".js") {
      ++scripts;
    } else if (in_assets && ext == ".css") {
      ++styles;
    } else {
      die("unexpected file in the page build: " + rel);
    }
    files.emplace_back("/" + rel, entry.path());
  }
  if (scripts != 1 || styles != 1)
    die("the page build must hold exactly one assets/*.js and one assets/*.css");
  std::sort(files.begin(), files.end());
  return files;
}

void write_page(std::ostream& out, const fs::path& dir) {
  const auto files = page_files(dir);
  for (size_t i = 0; i < files.size(); ++i)
    write_array(out, "page" + std::to_string(i), brotli(read_bytes(files[i].second)));
  out << "const EmbeddedFile page_table[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const auto size = fs::file_size(files[i].second);
    out << "  {\"" << files[i].first << "\", {page" << i << "_data, sizeof page" << i
        << "_data}, " << size << "},\n";
  }
  out << "};\n";
  out << "constinit const std::span<const EmbeddedFile> kPageFiles{page_table, " << files.size()
      << "};\n";
}

std::pair<std::string, fs::path> named(const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) die("expected NAME=FILE, got " + arg);
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    die("usage: meridale-embed OUTPUT.cpp [--unit HEADER NAMESPACE] [--page DIR] "
        "[--bytes|--rgba NAME=FILE]...");
  std::string header = "shell/embedded.h", space = "shell::embedded";
  int first = 2;
  if (argc > 2 && std::string(argv[2]) == "--unit") {
    if (argc < 5) die("--unit needs a header and a namespace");
    header = argv[3];
    space = argv[4];
    first = 5;
  }
  std::ostringstream out;
  out << "// Generated by meridale-embed; do not edit.\n#include \"" << header << "\"\n\n"
      << "namespace " << space << " {\n\n";
  for (int i = first; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) die(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--page") {
      write_page(out, value);
    } else if (option == "--bytes") {
      const auto [name, path] = named(value);
      const auto bytes = read_bytes(path);
      write_array(out, name, bytes);
      write_span(out, name, bytes.size());
    } else if (option == "--rgba") {
      const auto [name, path] = named(value);
      const auto pixels = decode_png_rgba(path);
      write_array(out, name, pixels);
      write_span(out, name, pixels.size());
    } else {
      die("unknown option " + option);
    }
  }
  out << "\n}  // namespace " << space << "\n";
  // Written through a temporary file so that a failed run leaves no half source behind.
  const fs::path target = argv[1];
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) die("cannot write " + temp.string());
  }
  fs::rename(temp, target);
  return 0;
}
