// Local thumbnails: preview pictures of files in the sync folder, for the page's file list.
//
// Given paths from the page, file_thumbs answers a PNG data address per file it can preview.
// Pictures are kept in the cache folder "thumbs" of the support folder, one PNG per file and
// modification time, named by thumb_key (24 hex characters) + ".png"; nothing ever removes
// them. Files not cached are rendered by the thumbnail helper `thumbsmith`, started once per
// call for all of them with a time limit, into a batch folder "thumbs/batch-<pid>" that lives
// only during the call; finished pictures are renamed into the cache, so a reader (another
// copy of the program, too) sees either no entry or a whole one. When no helper is shipped
// beside the program, it is built from its carried source (folder::find_or_build).
//
// Threads: file_thumbs blocks its caller while the helper (and, the first time, the compiler)
// runs. Calls of one process share one batch folder, so they take turns on a mutex of this
// module (held for the whole call, never with another lock); calls answered from the cache
// alone wait for a running call too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "state/helper_tool.h"

namespace thumbs {

// One row of the answer: the path exactly as the caller gave it, and "data:image/png;base64,"
// followed by the picture. JSON {"path":..., "image":...}.
struct FileThumb {
  std::string path;
  std::string image;

  bool operator==(const FileThumb&) const = default;
};
void write_json(std::string& out, const FileThumb& row);

// At most this many paths of one call are looked at; the rest get no row.
inline constexpr size_t kMaxPaths = 80;
inline constexpr char kPrepareFailed[] = "Thumbnails could not be prepared";

// The cache key: the first 12 bytes of SHA-256("v4" + path + mtime_ms), as 24 lower-case hex
// characters. The path's bytes that are not valid UTF-8 count as U+FFFD; the time is in whole
// milliseconds since 1970 in decimal.
std::string thumb_key(std::string_view resolved_path, uint64_t mtime_ms);

// The modification time of the file (links followed) in whole milliseconds since 1970; 0 when
// it cannot be read or lies before 1970.
uint64_t modified_ms(const std::filesystem::path& path);

// "data:image/png;base64," and the file's bytes; nothing when the file cannot be read (or is no
// regular file) or is empty.
std::optional<std::string> read_image(const std::filesystem::path& path);

// What renders the pictures: the helper to find or build, and how long one run may take. The
// helper runs in a process group of its own; a run still going at the limit is killed with
// everything it started, and the pictures it finished by then are taken.
struct Renderer {
  folder::HelperTool helper;
  std::chrono::milliseconds limit;
};
Renderer default_renderer();  // thumbsmith as carried, 30 s

// The thumbnails of the first kMaxPaths paths: each path passes folder::inside_sync_dir (a
// path that fails is left out, without error) and is keyed by its resolved path; cache hits
// first, in the order asked, then the new pictures in the order of the misses. A file for which
// the helper made no picture, or whose helper run failed, gets no row and is asked for again
// by the next call; but the file a run was held up by when it was killed at the limit (the one
// the helper said it was working on, when it made no picture of it) gets no row and is not
// handed to the helper again in this process until its size or modification time changes.
// Errors: the support folder's text; the file system's text when the cache or batch folder
// cannot be made; the helper's find-or-build text; the guard's text when a miss no longer
// passes it just before the run; kPrepareFailed when the helper cannot be started.
Result<std::vector<FileThumb>> file_thumbs(const std::vector<std::string>& paths);
Result<std::vector<FileThumb>> file_thumbs(const std::vector<std::string>& paths,
                                           const Renderer& renderer);

}  // namespace thumbs
