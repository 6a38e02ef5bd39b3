#include "sync/file_browser.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "service/transport.h"
#include "state/folders.h"
#include "state/store.h"
#include "state/token.h"
#include "sync/paths.h"
#include "sync/scheduler.h"

namespace fs = std::filesystem;

namespace cloud {
namespace {

constexpr size_t kMinThumbId = 4;
constexpr size_t kMaxThumbId = 40;
constexpr char kDataPrefix[] = "data:image/jpeg;base64,";

// Something exists at the path, symbolic links followed (a dangling link is nothing).
bool present_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// A node without a path here (a name no file can have, a path too long for this computer, a
// parent missing or in a loop) is not on this computer: no local path, not present. Giving it
// the sync folder's path would open, reveal and preview the whole folder in its place.
ListedFile listed(const RemoteNode& node, const PathMap& paths, const fs::path& sync) {
  const auto rel = paths.find(node.id);
  const std::optional<fs::path> local =
      rel == paths.end() ? std::nullopt : std::optional(join_rel(sync, rel->second));
  ListedFile row;
  row.id = node.id;
  row.parent_id = node.parent_id;
  row.name = node.name;
  row.kind = node.kind;
  row.size = node.size;
  row.updated_at = node.updated_at;
  row.local_path = local ? text::lossy_utf8(local->native()) : std::string();
  row.present = local && present_at(*local);
  row.shared = node.shared && node.kind == "folder";
  row.preview = node.preview;
  return row;
}

bool thumb_id_ok(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  return id.size() >= kMinThumbId && id.size() <= kMaxThumbId && std::ranges::all_of(id, allowed);
}

// Printable ASCII and tabs only, naming an image type in any case.
bool image_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  auto allowed = [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); };
  return std::ranges::all_of(*content_type, allowed) &&
         text::ascii_lower(*content_type).starts_with("image/");
}

// The last-seen paths and the records' paths, from which the pass gives out its paths, so that
// items of one name are listed where the pass put them.
struct SavedPaths {
  PathMap seen;
  PathMap recorded;
};

// Both or neither (paths from one table alone could differ from the pass's): nothing when the
// store cannot be read, and the list then follows the tree's order alone.
SavedPaths saved_paths() {
  SavedPaths paths;
  auto db = open_db();
  if (!db) return paths;
  const auto seen = read_seen(db->get(), [&](std::string_view id, std::string_view rel) {
    paths.seen.emplace(id, rel);
  });
  const auto recorded = read_records(db->get(), [&](const RecordRow& row) {
    paths.recorded.emplace(row.id, row.rel_path);
  });
  if (!seen || !recorded) return {};
  return paths;
}

}  // namespace

Result<std::vector<ListedFile>> list_files() {
  const auto token = read_token();
  if (!token) return fail(kSignIn);
  auto client = http_client();
  auto tree = read_outcome<TreeBody>(get(client, *token, {}, timeouts().tree_list), kNotConnected);
  if (!tree) return fail(tree.error());
  auto sync = folder::sync_dir();
  if (!sync) return fail(sync.error());
  // The same room as the pass leaves, so a path listed here is one the pass can make.
  const SavedPaths saved = saved_paths();
  const PathMap paths =
      build_paths(tree->nodes, saved.seen, longest_rel(*sync), nullptr, saved.recorded);
  std::vector<ListedFile> rows;
  rows.reserve(tree->nodes.size());
  for (const RemoteNode& node : tree->nodes) rows.push_back(listed(node, paths, *sync));
  return rows;
}

Result<std::vector<TrashedFile>> list_trash() {
  const auto token = read_token();
  if (!token) return fail(kSignIn);
  auto client = http_client();
  auto trash = read_outcome<TrashBody>(get(client, *token, {{"action", "trash"}}, timeouts().trash),
                                       kNotConnected);
  if (!trash) return fail(trash.error());
  return std::move(trash->items);
}

Result<void> restore_trash(const std::string& id) {
  const auto token = read_token();
  if (!token) return fail(kSignIn);
  JsonObject body;
  body.add("action", "restore").add("id", id);
  auto client = http_client();
  auto sent = post_json(client, token, body, timeouts().change);
  if (!sent) return fail(send_error_text(sent.error()));
  if (!is_success(*sent)) return fail(error_message(*sent));
  start_sync();
  return {};
}

Result<FileLink> file_link(const std::string& id, const std::string& email) {
  const auto token = read_token();
  if (!token) return fail(kSignIn);
  JsonObject body;
  body.add("action", "link").add("email", email).add("id", id);
  auto client = http_client();
  auto link = read_outcome<LinkBody>(post_json(client, token, body, timeouts().change),
                                     kNotConnected);
  if (!link) return fail(link.error());
  return FileLink{std::move(link->url), link->expires_at, link->mail_error.value_or("")};
}

Result<std::string> cloud_thumb(const std::string& id) {
  if (!thumb_id_ok(id)) return "";
  const auto token = read_token();
  if (!token) return "";
  auto client = http_client();
  // A body longer than the limit is cut off there and answered as no thumbnail.
  auto sent = get(client, *token, {{"action", "thumb"}, {"id", id}, {"make", "1"}},
                  timeouts().thumb, kMaxThumbBytes);
  if (!sent) return fail(send_error_text(sent.error()));
  if (!is_success(*sent) || !image_type(sent->header("content-type"))) return "";
  if (sent->truncated || sent->body.empty()) return "";
  return kDataPrefix + thumbs::base64(sent->body);
}

}  // namespace cloud
