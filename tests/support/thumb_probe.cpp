// Stands in for the thumbnail helper in the tests of the local thumbnails:
//
//   thumb_probe OUTPUT-FOLDER FILE...
//
// In $THUMB_PROBE_DIR it appends its FILE arguments, one line per run, to "log". For each FILE
// whose name does not end in ".none" it writes OUTPUT-FOLDER/<i>.png holding "picture of FILE".
// While "hang" exists there it stops for good after the first picture; it exits with the number
// in "status" (0 without one).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const char* env = std::getenv("THUMB_PROBE_DIR");
  const std::string dir = env ? env : ".";
  if (FILE* log = std::fopen((dir + "/log").c_str(), "a")) {
    for (int i = 2; i < argc; ++i) std::fprintf(log, "%s%s", i > 2 ? " " : "", argv[i]);
    std::fprintf(log, "\n");
    std::fclose(log);
  }
  const bool hang = access((dir + "/hang").c_str(), F_OK) == 0;
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".none") == 0) continue;
    const std::string out = std::string(argv[1]) + "/" + std::to_string(i - 2) + ".png";
    if (FILE* f = std::fopen(out.c_str(), "w")) {
      std::fprintf(f, "picture of %s", path.c_str());
      std::fclose(f);
    }
    while (hang) pause();
  }
  int status = 0;
  if (FILE* f = std::fopen((dir + "/status").c_str(), "r")) {
    if (std::fscanf(f, "%d", &status) != 1) status = 0;
    std::fclose(f);
  }
  return status;
}
