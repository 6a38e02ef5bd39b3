#include "service/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/hash_pipe.h"
#include "service/transport.h"

namespace cloud {
namespace {

// Bytes read from the connection at once: fewer, larger reads and writes than libcurl's default.
constexpr size_t kReceiveBuffer = size_t{1} << 18;

std::string last_errno_text() { return platform::errno_text(errno); }

// Writes all of `bytes`, resuming after interruptions and short writes.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_errno_text());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The announced hash of a download reply: only a non-empty value made of tabs and visible ASCII
// counts; anything else means the reply announces none.
std::optional<std::string> expected_hash(const platform::HttpReply& reply) {
  auto value = reply.header("x-content-sha256");
  if (!value || value->empty()) return std::nullopt;
  for (const unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

// Receives a download's body. The body callback runs before the reply's status is known, so
// the first buffer's worth is held in memory: an error reply then reaches error_message whole
// and leaves no file behind. Once the body outgrows the buffer (or a 2xx reply ends), the
// partial file is created and every byte is written as it arrives, and hashed beside it on the
// hash pipe's own thread, so the hash costs the receiving thread one copy of the bytes.
class BodySink {
 public:
  explicit BodySink(const PartialFile& part) : part_(part) {}

  bool take(std::string_view piece) {
    received_ = true;
    if (!opened_ && held_.size() + piece.size() <= kHashBuffer) {
      held_.append(piece);
      return true;
    }
    auto written = open();
    if (written) written = write(piece);
    if (!written) failure_ = written.error();
    return written.has_value();
  }

  // After a 2xx reply: the complete partial file, closed; then its digest.
  Result<std::string> finish() {
    auto opened = open();
    if (!opened) return fail(opened.error());
    if (::close(fd_.release()) != 0) return fail(last_errno_text());
    return hash_.hex_digest();
  }

  // After an error reply: the body when it was held whole (else nothing), the partial file gone.
  std::string discard() {
    if (!opened_) return std::move(held_);
    fd_ = platform::UniqueFd();
    part_.remove();
    return {};
  }

  bool received() const { return received_; }
  const std::string& failure() const { return failure_; }

 private:
  Result<void> open() {
    if (opened_) return {};
    opened_ = true;
    auto fd = part_.create();
    if (!fd) return fail(fd.error());
    fd_ = platform::UniqueFd(*fd);
    const std::string held = std::exchange(held_, {});
    return write(held);
  }

  Result<void> write(std::string_view bytes) {
    hash_.update(bytes);
    return write_all(fd_.get(), bytes);
  }

  const PartialFile& part_;
  platform::UniqueFd fd_;
  bool opened_ = false;
  bool received_ = false;
  std::string held_;
  std::string failure_;
  HashPipe hash_;
};

// The text of a download whose request failed: the sink's own file error first, then the
// client's wording once the body had begun, else the generic text.
std::string failed_download_text(const BodySink& sink, const std::string& transport_error) {
  if (!sink.failure().empty()) return sink.failure();
  if (sink.received()) return transport_error;
  return send_error_text(transport_error);
}

// renameat2 with RENAME_NOREPLACE, or its stand-in; 0 or the errno value.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Moves the complete partial file onto the target when the target is still what the caller
// expects. The identity test and the rename are two steps: a write that lands between them is
// the one case the guard cannot see.
Result<void> put_in_place(const std::filesystem::path& part, const std::filesystem::path& target,
                          const std::optional<platform::FileIdentity>& expect_target) {
  if (expect_target && *expect_target == kAbsentTarget) {
    const int err = rename_without_replacing(part, target);
    if (err == 0) return {};
    if (err != EEXIST) return fail(platform::errno_text(err));
    remove_quietly(part);
    return fail(kTargetChanged);
  }
  if (expect_target) {
    const auto now = platform::identity_of(target);
    if (!now || *now != *expect_target) {
      remove_quietly(part);
      return fail(kTargetChanged);
    }
  }
  std::error_code error;
  std::filesystem::rename(part, target, error);
  if (error) return fail(io_error_text(error));
  return {};
}

// The digest of a complete partial file when it is the announced one; else the file goes.
Result<std::string> verify(const platform::HttpReply& reply, BodySink& sink,
                           const PartialFile& part) {
  auto digest = sink.finish();
  if (!digest) {
    part.remove();
    return digest;
  }
  const auto expected = expected_hash(reply);
  if (expected && *expected != *digest) {
    part.remove();
    return fail(kDownloadMismatch);
  }
  return digest;
}

// The partial file at a path of its own.
PartialFile partial_at(const std::filesystem::path& part) {
  return PartialFile{
      .create = [part]() -> Result<int> {
        remove_quietly(part);
        const int fd =
            ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return fail(last_errno_text());
        return fd;
      },
      .remove = [part] { remove_quietly(part); }};
}

}  // namespace

Result<uint64_t> hash_file_prefix(int fd, uint64_t length, platform::Sha256& hash) {
  std::vector<char> buffer(kHashBuffer);
  uint64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_errno_text());
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    done += static_cast<uint64_t>(n);
  }
  return done;
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  auto opened = platform::open_regular(path);
  if (!opened) return fail(opened.error());
  platform::UniqueFd fd(*opened);
  platform::Sha256 hash;
  auto hashed = hash_file_prefix(fd.get(), UINT64_MAX, hash);
  if (!hashed) return fail(hashed.error());
  return hash.hex_digest();
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int err = rename_without_replacing(from, to);
  if (err != 0) return fail(platform::errno_text(err));
  return {};
}

std::filesystem::path part_path(const std::filesystem::path& target) {
  constexpr size_t kLongestName = 255;  // the most a file system takes for one name
  constexpr size_t kTagLength = 16;
  const std::string_view suffix = kPartSuffix;
  std::string name = target.filename().string();
  if (name.empty() || !text::valid_utf8(name)) name = "file";
  if (name.size() + suffix.size() <= kLongestName)
    return target.parent_path() / (name + kPartSuffix);
  // Too long with the suffix: the start of the name (whole characters), "~" and the start of
  // the whole name's hash, so names that share a long start keep partial files of their own.
  platform::Sha256 hash;
  hash.update(name);
  const std::string tag = hash.hex_digest().substr(0, kTagLength);
  size_t keep = kLongestName - suffix.size() - 1 - kTagLength;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return target.parent_path() / (name.substr(0, keep) + "~" + tag + kPartSuffix);
}

Result<std::string> download_partial(platform::HttpClient& client, const std::string& token,
                                     const std::string& remote_id, const PartialFile& part) {
  BodySink sink(part);
  platform::HttpRequest request = download_request(token, remote_id);
  request.on_body = [&sink](std::string_view piece) { return sink.take(piece); };
  request.receive_buffer = kReceiveBuffer;

  auto sent = client.send(request);
  if (!sent) return fail(failed_download_text(sink, sent.error()));
  if (!is_success(*sent)) {
    platform::HttpReply reply = std::move(*sent);
    reply.body = sink.discard();
    return fail(error_message(reply));
  }
  return verify(*sent, sink, part);
}

Result<std::string> download_to(platform::HttpClient& client, const std::string& token,
                                const std::string& remote_id,
                                const std::filesystem::path& target,
                                const std::optional<platform::FileIdentity>& expect_target) {
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return fail(io_error_text(error));
  }
  const std::filesystem::path part = part_path(target);
  auto got = download_partial(client, token, remote_id, partial_at(part));
  if (!got) return got;
  auto placed = put_in_place(part, target, expect_target);
  if (!placed) return fail(placed.error());
  return got;
}

}  // namespace cloud
