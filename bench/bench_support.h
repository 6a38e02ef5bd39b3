// What the benchmarks share: failing loudly, a temporary folder, timing and medians, and owning
// libcurl handles. Header-only; each benchmark is one program.
#pragma once

#include <curl/curl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bench {

// The program's name in its messages; each benchmark sets it first thing in main().
inline const char* program = "bench";

// A benchmark that cannot measure what it should stops at once, saying why.
[[noreturn]] inline void die(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  std::exit(1);
}

// A fresh folder that goes, with everything in it, when this does.
class TempFolder {
 public:
  explicit TempFolder(const std::filesystem::path& parent) {
    std::string pattern = (parent / (std::string("meridale-") + program + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) die("no temporary folder in " + parent.string());
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// CPU time of the calling thread, where libcurl's easy interface does all its work.
inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A field of /proc/self/status in kB, or -1.
inline long status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

inline long max_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The growth of the process's peak resident size over one piece of work in kB: exact where
// /proc/self/clear_refs can reset the peak, else against the process's whole peak so far.
class PeakProbe {
 public:
  PeakProbe() {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    exact_ = static_cast<bool>(clear << "5" << std::flush);
    before_kb_ = exact_ ? bench::status_kb("VmRSS") : -1;
    if (before_kb_ < 0) {
      exact_ = false;
      before_kb_ = max_rss_kb();
    }
  }
  long grown_kb() const {
    const long peak = exact_ ? bench::status_kb("VmHWM") : max_rss_kb();
    return std::max(0L, peak - before_kb_);
  }
  bool exact() const { return exact_; }

 private:
  bool exact_ = false;
  long before_kb_ = 0;
};

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using Slist = std::unique_ptr<curl_slist, CurlFree>;
using Mime = std::unique_ptr<curl_mime, CurlFree>;

}  // namespace bench
