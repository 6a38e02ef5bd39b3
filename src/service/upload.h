// Uploads: a local file's content sent to the service as a new file in a remote folder or as new
// content of an existing remote file; the result is the node as the service stored it.
//
// A file of up to kPartSize bytes goes in one multipart request, streamed from the open file
// under the long transfer limits (cloud::transfer_limits). A larger file goes as a resumable
// series of parts of at most kPartSize bytes, each under its own part time limit; its progress
// is kept in the store's upload_part table under a part key, so an upload broken off continues
// at the next call from the offset the service last confirmed. The part key carries the file's
// size and modification time, so a file rewritten between two calls never resumes parts of its
// earlier content. A finished part upload is accepted only when the service's SHA-256 of the
// stored file equals the SHA-256 of the bytes sent.
//
// Nothing is retried within one call except a new file whose name is taken, which is sent once
// more under the first free one of "name (this computer).ext", "name (this computer 2).ext",
// "name (this computer 3).ext", ... in its folder. Before that, one look at the folder tells
// whether a file there under its own name or one of those names already holds its content (an
// earlier try of the same upload whose reply was lost): that file is then the result, so no try
// is ever stored twice. Callers run on the sync worker thread, one upload at a time. A part
// upload keeps one connection to the store from choosing its upload id to its end; no
// transaction or lock is held while a request is in flight. Its parts are hashed on a thread of
// their own while they are sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http.h"
#include "state/records.h"

namespace cloud {

inline constexpr uint64_t kPartSize = 4194304;
inline constexpr char kNotStored[] = "The file could not be stored";

// A local file the caller opened for sending and keeps open for the call: its descriptor (read
// by position only, so its offset stays as it is), its size and modification time as the open
// file gave them, and its name (the content type is guessed from its extension). The functions
// taking a path open the file themselves (links followed) and then do the same.
struct UploadFile {
  int fd = -1;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string name;
};

// Sends a local file as a new remote file named `upload_name` in the folder `parent_id` (nothing:
// the top level). On a name clash (409) the account's tree is fetched once: a file in that folder
// named `upload_name` (with `retry_on_clash`, also one of its fallback names) with the local
// file's content is returned as the upload; otherwise, with `retry_on_clash` and the name indeed
// taken, the file is sent once more under the first fallback name that no item of the folder
// has; nothing further is sent. When the tree cannot be read, or nothing is sent again, the result
// is the first refusal's text. Errors: the file-system error's text, "Not connected.
// Wait some minutes.", the service's "error" text, or "The file could not be stored".
//
// `take_found` may narrow which such file stands for the upload (none: any does); a caller that
// knows the files the account listed before can keep those out, since they have places of their
// own.
//
// `before_parts` (none: nothing) is called just before a file goes in parts, once the upload has
// found its size over kPartSize: a caller that holds a write transaction on another store
// connection commits it there, or the upload's progress rows would wait on it. Its failure ends
// the upload with its text, before anything is sent in parts.
using TakeFound = std::function<bool(const RemoteNode& found)>;
using BeforeParts = std::function<Result<void>()>;
Result<RemoteNode> upload_new(platform::HttpClient& client, const std::string& token,
                              const std::optional<std::string>& parent_id,
                              const UploadFile& file, const std::string& upload_name,
                              bool retry_on_clash, const TakeFound& take_found = nullptr,
                              const BeforeParts& before_parts = nullptr);
Result<RemoteNode> upload_new(platform::HttpClient& client, const std::string& token,
                              const std::optional<std::string>& parent_id,
                              const std::filesystem::path& local, const std::string& upload_name,
                              bool retry_on_clash, const TakeFound& take_found = nullptr,
                              const BeforeParts& before_parts = nullptr);

// The n-th name (n from 1) a new file takes when its own name is taken: the name noted "this
// computer", then that note numbered from 2 on: "report (this computer).pdf",
// "report (this computer 2).pdf", "report (this computer 3).pdf", ...
std::string fallback_name(std::string_view upload_name, size_t n);

// Sends a local file as the new content of the remote file `remote_id`, under the local file's
// name ("file" when it has none or it is not valid UTF-8). No retry; errors as upload_new.
Result<RemoteNode> replace_remote(platform::HttpClient& client, const std::string& token,
                                  const std::string& remote_id, const UploadFile& file);
Result<RemoteNode> replace_remote(platform::HttpClient& client, const std::string& token,
                                  const std::string& remote_id,
                                  const std::filesystem::path& local);

// Sends a file of `size` bytes in parts, resuming a stored upload of the same key. A new upload
// passes its parent and no replaced id; a replacement passes the replaced id and no parent.
// A part refused with 409, a finished upload and a finished upload whose hash disagrees forget
// the stored progress; any other failure keeps it for the next call.
Result<RemoteNode> upload_in_parts(platform::HttpClient& client, const std::string& token,
                                   const std::optional<std::string>& parent_id,
                                   const std::optional<std::string>& replaced_id,
                                   const std::filesystem::path& local,
                                   const std::string& upload_name, uint64_t size);

// The key of one resumable upload: replaced id, parent id, upload name, size and modification
// time in nanoseconds since 1970, joined by "|" (an absent id is the empty text).
std::string part_key(const std::optional<std::string>& replaced_id,
                     const std::optional<std::string>& parent_id, const std::string& upload_name,
                     uint64_t size, int64_t mtime_ns);

// A new upload id: 32 lower-case hex characters from the key and the current time, so two
// uploads of one key started at different times differ.
std::string fresh_part_id(const std::string& part_key);

// Forgets the stored progress of a key; every failure is ignored.
void clear_part(const std::string& part_key);

}  // namespace cloud
