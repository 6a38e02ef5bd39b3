#include "sync/local_fs.h"

#include <sys/stat.h>

#include <string>

namespace cloud {

bool behind_link(const std::filesystem::path& sync_dir, std::string_view rel) {
  std::filesystem::path at = sync_dir;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = rel.find('/', start)) {
    const std::string_view part = rel.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") continue;
    at /= std::string(part);
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace cloud
