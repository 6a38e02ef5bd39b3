// Stands in for the thumbnail helper in the tests of the local thumbnails:
//
//   thumb_probe OUTPUT-FOLDER FILE...
//
// In $THUMB_PROBE_DIR it appends its FILE arguments, one line per run, to "log". Before each
// FILE it writes the file's position to OUTPUT-FOLDER/working-on, as the helper does. It stops
// for good on a FILE whose name ends in ".hang", and, while "hang" exists there, on the first
// FILE after its first picture. For each other FILE whose name does not end in ".none" it writes
// OUTPUT-FOLDER/<i>.png holding "picture of FILE". It exits with the number in "status" (0
// without one), having removed its marker.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void mark(const std::string& out, int position) {
  if (FILE* f = std::fopen((out + "/working-on").c_str(), "w")) {
    std::fprintf(f, "%d", position);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const char* env = std::getenv("THUMB_PROBE_DIR");
  const std::string dir = env ? env : ".";
  if (FILE* log = std::fopen((dir + "/log").c_str(), "a")) {
    for (int i = 2; i < argc; ++i) std::fprintf(log, "%s%s", i > 2 ? " " : "", argv[i]);
    std::fprintf(log, "\n");
    std::fclose(log);
  }
  const std::string out = argv[1];
  const bool hang = access((dir + "/hang").c_str(), F_OK) == 0;
  bool pictured = false;
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    mark(out, i - 2);
    if (ends_with(path, ".hang") || (hang && pictured)) {
      for (;;) pause();
    }
    if (ends_with(path, ".none")) continue;
    if (FILE* f = std::fopen((out + "/" + std::to_string(i - 2) + ".png").c_str(), "w")) {
      std::fprintf(f, "picture of %s", path.c_str());
      std::fclose(f);
      pictured = true;
    }
  }
  unlink((out + "/working-on").c_str());
  int status = 0;
  if (FILE* f = std::fopen((dir + "/status").c_str(), "r")) {
    if (std::fscanf(f, "%d", &status) != 1) status = 0;
    std::fclose(f);
  }
  return status;
}
