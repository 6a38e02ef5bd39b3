// Verified downloads and content hashing.
//
// A download is written into a partial file beside its target ("<name>.meridpart", see
// part_path) while its SHA-256 is computed on the fly; only when the hash agrees with the one
// the service announces ("x-content-sha256") is the partial file renamed over the target, so the
// target holds either its previous content or the complete new content. The SHA-256 text made
// here (64 lower-case hexadecimal characters) is the content identity of the whole sync engine.
//
// The partial file is this client's own: whatever lies at its path is removed and the file is
// created afresh, exclusively and without following a symbolic link. Everything runs on the
// caller's thread (the sync worker, one transfer at a time), except that the SHA-256 of a body
// larger than a hash block is computed beside it on a thread of its own (service/hash_pipe.h),
// which the download has ended before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"

namespace cloud {

inline constexpr char kDownloadMismatch[] = "The download did not match";
// A download dropped because its target was no longer what the caller expected.
inline constexpr char kTargetChanged[] = "The local file changed during the download";
inline constexpr char kPartSuffix[] = ".meridpart";
// Every read and write of file content goes through one buffer of this size.
inline constexpr size_t kHashBuffer = 65536;

// Feeds the first `length` bytes of the open file (or all of it, when shorter) into `hash`,
// read by position so the descriptor's own offset is untouched. Errors: the read's errno text.
// Returns how many bytes were fed.
Result<uint64_t> hash_file_prefix(int fd, uint64_t length, platform::Sha256& hash);

// The content hash of a local file, or the error text of opening or reading it.
Result<std::string> file_sha256(const std::filesystem::path& path);

// The partial download file of a target: the target's file name followed by ".meridpart" in
// the target's folder; "file.meridpart" when the name is missing or not valid UTF-8. A name
// that would then be longer than a file system takes (255 bytes) is shortened to fit: its first
// whole characters, "~", 16 hexadecimal digits of the SHA-256 of the whole name, ".meridpart".
std::filesystem::path part_path(const std::filesystem::path& target);

// The expected target identity that means "nothing exists at the target". No entry that lstat
// describes has inode 0, so no real identity equals it.
inline constexpr platform::FileIdentity kAbsentTarget{};

// Renames `from` to `to` only when nothing at all (not even a dangling link) exists at `to`;
// the test and the rename are one step. On a file system that does not offer that rename, a
// hard link (which also refuses a taken name) and the removal of `from` stand in for it.
// Errors: the system's text ("File exists" when `to` is taken).
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Where a download's bytes go before they are put in place. `create` makes the partial file
// afresh (whatever lay at its name first removed, the new one created exclusively and without
// following a link) and answers a descriptor open for writing, which the download closes;
// `remove` deletes it quietly.
struct PartialFile {
  std::function<Result<int>()> create;
  std::function<void()> remove;
};

// Downloads a remote file into a partial file and answers the content hash of what was written.
// The file is created only once a reply's body outgrows one buffer or a 2xx reply ends, so an
// error reply leaves none; a body that broke off leaves the bytes received in it, and any other
// error removes it. Errors as for download_to, "The download did not match" included.
Result<std::string> download_partial(platform::HttpClient& client, const std::string& token,
                                     const std::string& remote_id, const PartialFile& part);

// Downloads a remote file to `target` (an absolute path), creating its folder chain first, and
// returns the content hash of what now lies at the target. The request runs under the long
// transfer limits (cloud::transfer_limits), not the client's total. Errors: the file-system
// error's text, "Not connected. Wait some minutes.", the service's "error" text, the HTTP
// client's wording for a body that broke off, or "The download did not match" (the partial file
// is then removed and the target untouched).
//
// `expect_target` guards a local file that may change while the download runs. Nothing: the
// target is replaced whatever lies there. kAbsentTarget: the target must still not exist; the
// complete download is put there without replacing anything. Another identity (as
// platform::identity_of measured it): the target must still have exactly that identity just
// before it is replaced. When the guard fails, the partial file is removed, the target left as it
// is, and the error is "The local file changed during the download".
Result<std::string> download_to(platform::HttpClient& client, const std::string& token,
                                const std::string& remote_id,
                                const std::filesystem::path& target,
                                const std::optional<platform::FileIdentity>& expect_target =
                                    std::nullopt);

}  // namespace cloud
