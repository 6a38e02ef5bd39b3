#include "service/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/download.h"
#include "service/hash_pipe.h"
#include "service/names.h"
#include "service/transport.h"
#include "state/store.h"

namespace cloud {
namespace {

constexpr char kThisComputer[] = "this computer";

// A failed upload: the text for the user, and the status when the service refused it (0 when no
// reply said no).
struct Refusal {
  std::string text;
  long status = 0;
};
using Sent = std::expected<RemoteNode, Refusal>;

Sent refused(std::string text, long status = 0) {
  return std::unexpected(Refusal{std::move(text), status});
}

// The common ending of a whole-file upload, keeping the status of a refusal.
Sent node_of(const Result<platform::HttpReply>& sent) {
  auto wrap = read_outcome<NodeWrap>(sent, kNotStored);
  if (!wrap) return refused(wrap.error(), sent && !is_success(*sent) ? sent->status : 0);
  return std::move(wrap->node);
}

Result<RemoteNode> as_result(Sent sent) {
  if (!sent) return fail(std::move(sent.error().text));
  return std::move(*sent);
}

std::string last_errno_text() { return platform::errno_text(errno); }

// A local file opened by path for sending, and what it says of itself at opening.
struct OpenedByPath {
  platform::UniqueFd fd;
  UploadFile file;
};

Result<OpenedByPath> open_file(const std::filesystem::path& local) {
  auto opened = platform::open_regular(local);
  if (!opened) return fail(opened.error());
  platform::UniqueFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_errno_text());
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                           static_cast<int64_t>(st.st_mtim.tv_nsec);
  const UploadFile file{fd.get(), static_cast<uint64_t>(st.st_size), mtime_ns,
                        local.filename().string()};
  return OpenedByPath{std::move(fd), file};
}

// The content type of a whole-file part, guessed from the local file's extension.
std::string content_type_for(const std::filesystem::path& local) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".txt", "text/plain"},        {".md", "text/markdown"},
      {".csv", "text/csv"},          {".html", "text/html"},
      {".htm", "text/html"},         {".css", "text/css"},
      {".js", "text/javascript"},    {".json", "application/json"},
      {".xml", "application/xml"},   {".pdf", "application/pdf"},
      {".zip", "application/zip"},   {".gz", "application/gzip"},
      {".tar", "application/x-tar"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".svg", "image/svg+xml"},     {".heic", "image/heic"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
      {".mp4", "video/mp4"},         {".mov", "video/quicktime"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  const std::string extension = text::ascii_lower(local.extension().string());
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return std::string(type);
  }
  return "application/octet-stream";
}

platform::FormPart text_field(std::string name, std::string value) {
  platform::FormPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

// POSTs a whole-file form: the given fields, then the file part, streamed from the open file's
// start for exactly its length at opening.
Result<platform::HttpReply> send_whole(platform::HttpClient& client, const std::string& token,
                                       std::vector<platform::FormPart> form,
                                       const UploadFile& file, const std::string& upload_name) {
  platform::FormPart part;
  part.name = "file";
  part.filename = upload_name;
  part.content_type = content_type_for(file.name);
  part.fd = file.fd;
  part.start = 0;
  part.length = file.size;
  form.push_back(std::move(part));
  return post_form(client, token, std::move(form), transfer_limits());
}

std::string replacement_name(const std::string& name) {
  return name.empty() || !text::valid_utf8(name) ? "file" : name;
}

// An id this client could have made: 32 lower-case hexadecimal characters.
bool is_upload_id(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Where an upload of a key begins: a stored upload id and offset when the stored row is usable,
// else a fresh id at offset 0 (stored, when the store allows).
struct Start {
  std::string upload_id;
  uint64_t offset = 0;
};

// `db` is the upload's connection to the store, null when the store cannot be opened.
Start choose_start(sqlite3* db, const std::string& key, uint64_t size) {
  if (!db) return {fresh_part_id(key), 0};
  auto row = load_part(db, key);
  if (row && *row) {
    const PartProgress& p = **row;
    // An offset at or past the end can never lead to a finished upload: start afresh.
    if (is_upload_id(p.upload_id) && p.offset >= 0 && static_cast<uint64_t>(p.offset) < size)
      return {p.upload_id, static_cast<uint64_t>(p.offset)};
  }
  Start start{fresh_part_id(key), 0};
  (void)start_part(db, key, start.upload_id);
  return start;
}

// One resumable upload in flight. Every part is read from the offset the service confirmed
// into one buffer, reused for every part and sent from where it lies; the hash of everything the
// service holds is kept beside it, so the finished node can be checked against what was sent.
// A part is hashed on the hash worker's thread while it is being sent, and the next part is read
// only once that is done.
class PartSender {
 public:
  PartSender(platform::HttpClient& client, const std::string& token, sqlite3* db,
             std::string key, std::string upload_id, const std::optional<std::string>& parent_id,
             const std::optional<std::string>& replaced_id, const std::string& upload_name,
             uint64_t size, int fd)
      : client_(client), token_(token), db_(db), key_(std::move(key)),
        upload_id_(std::move(upload_id)), parent_id_(parent_id), replaced_id_(replaced_id),
        name_(upload_name), size_(size), fd_(fd),
        buffer_(std::make_unique_for_overwrite<char[]>(std::min(size, kPartSize))) {}

  // Sends parts from `offset` on until the service reports the upload done. The confirmed
  // offset must advance with every part, so the loop ends once it would reach the size.
  Result<RemoteNode> run(uint64_t offset) {
    for (;;) {
      worker_.wait_all();  // the buffer is the worker's until the previous part is hashed
      auto bytes = read_chunk(offset);
      if (!bytes) return fail(bytes.error());
      if (bytes->empty()) return fail(kNotStored);
      if (auto hashed = hash_up_to(offset); !hashed) return fail(hashed.error());
      worker_.feed(*bytes);
      hashed_ = offset + bytes->size();
      auto reply = send_part(offset, *bytes);
      if (!reply) return fail(reply.error());
      record_progress(reply->offset);
      if (reply->done) return finish(*reply);
      if (reply->offset <= offset || reply->offset >= size_) return fail(kNotStored);
      offset = reply->offset;
    }
  }

  // The status of the reply that refused a part, 0 when none did.
  long refused_status() const { return refused_status_; }

 private:
  // Up to one part's bytes from `offset`, in the buffer; fewer when the file ends early.
  Result<std::string_view> read_chunk(uint64_t offset) const {
    const size_t want = static_cast<size_t>(std::min(size_ - offset, kPartSize));
    size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd_, buffer_.get() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_errno_text());
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return std::string_view(buffer_.get(), got);
  }

  // Makes the running hash cover exactly the file's first `offset` bytes: on a resumed upload,
  // or when the service kept other than what it was sent, they are read again from the file.
  // The worker has nothing in hand here.
  Result<void> hash_up_to(uint64_t offset) {
    if (hashed_ == offset) return {};
    hash_.reset();
    auto fed = hash_file_prefix(fd_, offset, hash_);
    if (!fed) return fail(fed.error());
    hashed_ = *fed;
    return {};
  }

  std::vector<platform::FormPart> form(uint64_t offset, std::string_view bytes) const {
    std::vector<platform::FormPart> form = {
        text_field("action", "part"),
        text_field("uploadId", upload_id_),
        text_field("offset", std::to_string(offset)),
        text_field("total", std::to_string(size_)),
        text_field("name", name_),
        text_field("mode", replaced_id_ ? "replace" : "new"),
        text_field("parentId", parent_id_.value_or("")),
    };
    platform::FormPart file;
    file.name = "file";
    file.borrowed = bytes;
    file.filename = name_;
    form.push_back(std::move(file));
    if (replaced_id_) form.push_back(text_field("id", *replaced_id_));
    return form;
  }

  // The store's record of the upload; a store that cannot be written is no reason to stop.
  void record_progress(uint64_t offset) {
    if (db_) (void)save_part(db_, key_, upload_id_, static_cast<int64_t>(offset));
  }

  void forget() {
    if (db_) (void)forget_part(db_, key_);
  }

  Result<PartReply> send_part(uint64_t offset, std::string_view bytes) {
    auto sent = post_form(client_, token_, form(offset, bytes),
                          platform::HttpLimits::whole(timeouts().part));
    if (sent && !is_success(*sent)) refused_status_ = sent->status;
    // The service no longer accepts this upload id at this offset: the next call starts afresh.
    if (sent && sent->status == 409) {
      forget();
      return fail(error_message(*sent));
    }
    return read_outcome<PartReply>(sent, kNotStored);
  }

  Result<RemoteNode> finish(const PartReply& reply) {
    forget();
    if (!reply.node) return fail(kNotStored);
    worker_.wait_all();
    if (hashed_ != size_ || reply.node->sha256 != hash_.hex_digest()) return fail(kNotStored);
    return *reply.node;
  }

  platform::HttpClient& client_;
  const std::string& token_;
  sqlite3* const db_;  // null: nothing is recorded
  const std::string key_;
  const std::string upload_id_;
  const std::optional<std::string>& parent_id_;
  const std::optional<std::string>& replaced_id_;
  const std::string& name_;
  const uint64_t size_;
  const int fd_;
  const std::unique_ptr<char[]> buffer_;  // one part's bytes
  platform::Sha256 hash_;
  // Declared after the buffer and the hash it reads and feeds: it goes, and finishes with them,
  // first.
  HashWorker worker_{hash_};
  uint64_t hashed_ = 0;  // once the worker is done, the hash covers the file's first hashed_ bytes
  long refused_status_ = 0;
};

Sent send_in_parts(platform::HttpClient& client, const std::string& token,
                   const std::optional<std::string>& parent_id,
                   const std::optional<std::string>& replaced_id, const UploadFile& file,
                   const std::string& upload_name, uint64_t size) {
  const std::string key = part_key(replaced_id, parent_id, upload_name, size, file.mtime_ns);
  // One connection serves the whole upload: a store opened (and its tables checked) for every
  // part cost more than sending the part. Between its statements it holds no lock.
  auto db = open_db();
  sqlite3* const store = db ? db->get() : nullptr;
  Start start = choose_start(store, key, size);
  if (start.offset == size) return refused(kNotStored);  // an empty file has no part to send
  PartSender sender(client, token, store, key, std::move(start.upload_id), parent_id, replaced_id,
                    upload_name, size, file.fd);
  auto node = sender.run(start.offset);
  if (!node) return refused(node.error(), sender.refused_status());
  return std::move(*node);
}

Sent send_new_whole(platform::HttpClient& client, const std::string& token,
                    const std::optional<std::string>& parent_id, const UploadFile& file,
                    const std::string& upload_name) {
  return node_of(send_whole(
      client, token,
      {text_field("parentId", parent_id.value_or("")), text_field("name", upload_name)}, file,
      upload_name));
}

// True when `name` is one of the fallback names of `upload_name`.
bool is_fallback_name(std::string_view name, std::string_view upload_name) {
  const size_t at = note_position(upload_name);
  const std::string head = std::string(upload_name.substr(0, at)) + " (" + kThisComputer;
  const std::string tail = ")" + std::string(upload_name.substr(at));
  if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return false;
  const std::string_view number = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (number.empty()) return true;
  // " n" for n from 2, as fallback_name writes it
  if (number.size() < 2 || number[0] != ' ' || number[1] == '0' || number == " 1") return false;
  return number.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The items of one remote folder (nothing: the top level) as the account lists them now.
std::optional<std::vector<RemoteNode>> folder_now(platform::HttpClient& client,
                                                  const std::string& token,
                                                  const std::optional<std::string>& parent_id) {
  auto tree = read_outcome<TreeBody>(get(client, token, {}, timeouts().tree_pass), kNotConnected);
  if (!tree) return std::nullopt;
  std::vector<RemoteNode> items;
  for (RemoteNode& node : tree->nodes)
    if (node.parent_id == parent_id) items.push_back(std::move(node));
  return items;
}

// A file among `items` that holds what the local file holds, under the upload's own name or
// (with `fallbacks`) one of its fallback names; the own name comes first. Such a file is an
// earlier try of this very upload whose reply was lost (a broken connection, a program that
// ended), or an equal file put there elsewhere: either way the account holds this content
// there, and that file is the upload's result rather than a further copy.
std::optional<RemoteNode> same_file_among(const std::vector<RemoteNode>& items,
                                          const std::string& upload_name, bool fallbacks,
                                          const UploadFile& file, const TakeFound& take_found) {
  std::optional<std::string> local_sha;
  auto holds_it = [&](const RemoteNode& node) {
    if (node.kind != "file" || !node.sha256 || (take_found && !take_found(node))) return false;
    if (!local_sha) {
      platform::Sha256 hash;
      const auto fed = hash_file_prefix(file.fd, file.size, hash);
      local_sha = fed && *fed == file.size ? hash.hex_digest() : "";
    }
    return !local_sha->empty() && *node.sha256 == *local_sha;
  };
  for (const RemoteNode& node : items)
    if (node.name == upload_name && holds_it(node)) return node;
  if (!fallbacks) return std::nullopt;
  for (const RemoteNode& node : items)
    if (is_fallback_name(node.name, upload_name) && holds_it(node)) return node;
  return std::nullopt;
}

bool name_taken(const std::vector<RemoteNode>& items, std::string_view name) {
  return std::ranges::any_of(items, [&](const RemoteNode& node) { return node.name == name; });
}

// The first fallback name that no item of the folder has. There is always one: the folder
// holds finitely many items.
std::string free_fallback_name(const std::vector<RemoteNode>& items,
                               const std::string& upload_name) {
  std::unordered_set<std::string_view> taken;
  for (const RemoteNode& node : items) taken.insert(node.name);
  for (size_t n = 1;; ++n)
    if (std::string name = fallback_name(upload_name, n); !taken.contains(name)) return name;
}

Sent send_new(platform::HttpClient& client, const std::string& token,
              const std::optional<std::string>& parent_id, const UploadFile& file,
              const std::string& upload_name, const BeforeParts& before_parts) {
  if (file.size > kPartSize) {
    if (before_parts) {
      if (auto ready = before_parts(); !ready) return refused(ready.error());
    }
    return send_in_parts(client, token, parent_id, std::nullopt, file, upload_name, file.size);
  }
  return send_new_whole(client, token, parent_id, file, upload_name);
}

}  // namespace

std::string fallback_name(std::string_view upload_name, size_t n) {
  std::string note = kThisComputer;
  if (n > 1) note += " " + std::to_string(n);
  return note_name(upload_name, note);
}

Result<RemoteNode> upload_new(platform::HttpClient& client, const std::string& token,
                              const std::optional<std::string>& parent_id,
                              const std::filesystem::path& local, const std::string& upload_name,
                              bool retry_on_clash, const TakeFound& take_found,
                              const BeforeParts& before_parts) {
  auto opened = open_file(local);
  if (!opened) return fail(opened.error());
  return upload_new(client, token, parent_id, opened->file, upload_name, retry_on_clash,
                    take_found, before_parts);
}

Result<RemoteNode> upload_new(platform::HttpClient& client, const std::string& token,
                              const std::optional<std::string>& parent_id,
                              const UploadFile& file, const std::string& upload_name,
                              bool retry_on_clash, const TakeFound& take_found,
                              const BeforeParts& before_parts) {
  Sent sent = send_new(client, token, parent_id, file, upload_name, before_parts);
  if (sent || sent.error().status != 409) return as_result(std::move(sent));
  // One look at the folder tells whether an earlier try of this upload is there already, and
  // which name is free. Without it nothing more is sent: a name picked blindly could hold a
  // second copy of what an earlier try left under another fallback name.
  const auto items = folder_now(client, token, parent_id);
  if (!items) return as_result(std::move(sent));
  if (auto there = same_file_among(*items, upload_name, retry_on_clash, file, take_found))
    return std::move(*there);
  // A 409 while the name is free refused the upload itself (a part upload the service no
  // longer knows): the next call starts it again under its own name.
  if (!retry_on_clash || !name_taken(*items, upload_name)) return as_result(std::move(sent));
  const std::string fallback = free_fallback_name(*items, upload_name);
  return as_result(send_new(client, token, parent_id, file, fallback, before_parts));
}

Result<RemoteNode> replace_remote(platform::HttpClient& client, const std::string& token,
                                  const std::string& remote_id,
                                  const std::filesystem::path& local) {
  auto opened = open_file(local);
  if (!opened) return fail(opened.error());
  return replace_remote(client, token, remote_id, opened->file);
}

Result<RemoteNode> replace_remote(platform::HttpClient& client, const std::string& token,
                                  const std::string& remote_id, const UploadFile& file) {
  const std::string upload_name = replacement_name(file.name);
  if (file.size > kPartSize)
    return as_result(send_in_parts(client, token, std::nullopt, remote_id, file, upload_name,
                                   file.size));
  auto sent = send_whole(client, token,
                         {text_field("action", "replace"), text_field("id", remote_id)}, file,
                         upload_name);
  return as_result(node_of(sent));
}

Result<RemoteNode> upload_in_parts(platform::HttpClient& client, const std::string& token,
                                   const std::optional<std::string>& parent_id,
                                   const std::optional<std::string>& replaced_id,
                                   const std::filesystem::path& local,
                                   const std::string& upload_name, uint64_t size) {
  auto opened = open_file(local);
  if (!opened) return fail(opened.error());
  return as_result(
      send_in_parts(client, token, parent_id, replaced_id, opened->file, upload_name, size));
}

std::string part_key(const std::optional<std::string>& replaced_id,
                     const std::optional<std::string>& parent_id, const std::string& upload_name,
                     uint64_t size, int64_t mtime_ns) {
  return replaced_id.value_or("") + "|" + parent_id.value_or("") + "|" + upload_name + "|" +
         std::to_string(size) + "|" + std::to_string(mtime_ns);
}

std::string fresh_part_id(const std::string& part_key) {
  platform::Sha256 hash;
  hash.update(part_key);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (since_epoch.count() >= 0) hash.update(std::to_string(since_epoch.count()));
  return hash.hex_digest().substr(0, 32);  // the digest's first 16 bytes
}

void clear_part(const std::string& part_key) {
  auto db = open_db();
  if (db) (void)forget_part(db->get(), part_key);
}

}  // namespace cloud
