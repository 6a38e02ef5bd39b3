/*
 * Recognizes a sync folder by comparing two small mark files, one in the support folder and one in
 * the sync folder. mark_synced_folder settles the support mark first and copies it into the sync
 * folder; is_synced_folder reads both back. Device and inode are looked up separately and take no
 * part in that comparison.
 */
#include "sync/local_fs.h"

#include <sys/stat.h>

#include <cinttypes>
#include <random>
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "service/download.h"
#include "state/folders.h"

namespace cloud {
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

namespace {

constexpr char kMarkFile[] = "sync-folder.mark";     // in the support folder
constexpr char kFolderMark[] = ".meridale-folder-mark";  // in the sync folder
constexpr char kTempSuffix[] = ".new";                   // the mark's temporary file

std::optional<std::string> read_mark(const std::filesystem::path& file) {
  auto text = platform::read_small_file(file, 64, false);
  // An empty file counts as no mark, so mark_synced_folder writes it anew.
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// Writes through a temporary file and a rename, so a link planted at the name is replaced.
void write_mark(const std::filesystem::path& file, const std::string& mark) {
  const std::filesystem::path temp = file.string() + kTempSuffix;
  // Mode x below refuses an existing file, so a leftover must go first.
  std::filesystem::remove(temp);
  if (FILE* f = std::fopen(temp.c_str(), "wxe")) {
    const bool written = std::fwrite(mark.data(), 1, mark.size(), f) == mark.size();
    // fclose can still fail while flushing; without the rename the old mark stays.
    if (std::fclose(f) == 0 && written) std::rename(temp.c_str(), file.c_str());
  }
}

std::string fresh_mark() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark;
  // The low 4 bits pick the digit: 0x2B gives 11, so b.
  for (int i = 0; i < 32; ++i) mark += kHex[random() & 0xF];
  return mark;
}

}  // namespace

bool is_synced_folder(const std::filesystem::path& sync_dir) {
  auto support = app_dir();
  if (!support) return false;
  auto remembered = read_mark(*support / kMarkFile);
  if (!remembered) return true;
  // A missing folder mark is nullopt, which never equals a remembered text.
  return read_mark(sync_dir / kFolderMark) == remembered;
}

void mark_synced_folder(const std::filesystem::path& sync_dir) {
  auto support = app_dir();
  if (!support) return;
  auto mark = read_mark(*support / kMarkFile);
  if (!mark) {
    mark = fresh_mark();
    write_mark(*support / kMarkFile, *mark);
  }
  if (read_mark(sync_dir / kFolderMark) != mark) write_mark(sync_dir / kFolderMark, *mark);
}

bool is_own_file_name(std::string_view name) {
  const std::string_view mark = kFolderMark;
  if (name.starts_with(mark)) {
    const std::string_view rest = name.substr(mark.size());
    // .meridale-folder-mark.new matches here, while .meridale-folder-mark2 goes on to the suffix
    // test.
    if (rest.empty() || rest == kTempSuffix) return true;
  }
  return name.ends_with(kPartSuffix);
}

}  // namespace cloud
