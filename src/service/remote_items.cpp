/*
 * Turns each operation into one request and its outcome into a value or an error. Creating and
 * renaming need a node in the reply, so they go through read_outcome; deleting looks only at the
 * status. The probe handles sending, status and body one after the other, because the step that
 * fails decides the kind of error.
 */
#include "service/remote_items.h"

#include "service/transport.h"
#include "state/token.h"

namespace cloud {

Result<void> trash_remote(platform::HttpClient& client, const std::string& token,
                          const std::string& id) {
  JsonObject body;
  body.add("action", "delete").add("id", id);
  auto sent = post_json(client, token, body, timeouts().change);
  // A failed send has no reply to take a text from, so it is handled before the status.
  if (!sent) return fail(send_error_text(sent.error()));
  if (!is_success(*sent)) return fail(error_message(*sent));
  return {};
}

Result<RemoteNode> mkdir_remote(platform::HttpClient& client, const std::string& token,
                                const std::optional<std::string>& parent_id,
                                const std::string& name) {
  JsonObject body;
  // The top level is sent as an empty parentId; the key is not left out.
  body.add("action", "mkdir").add("name", name).add("parentId", parent_id.value_or(""));
  auto node = read_outcome<NodeWrap>(post_json(client, token, body, timeouts().change),
                                     "Folder is not available");
  if (!node) return fail(node.error());
  return std::move(node->node);
}

// A missing parent means the top level, not "unchanged": to rename an item inside a folder, pass
// that folder's id, or the item moves out.
Result<RemoteNode> rename_remote(platform::HttpClient& client, const std::string& token,
                                 const std::string& id, const std::string& name,
                                 const std::optional<std::string>& parent_id) {
  JsonObject body;
  body.add("action", "rename").add("id", id).add("name", name).add("parentId",
                                                                   parent_id.value_or(""));
  auto node = read_outcome<NodeWrap>(post_json(client, token, body, timeouts().change),
                                     "The file could not be renamed");
  if (!node) return fail(node.error());
  return std::move(node->node);
}

std::expected<PeekBody, ProbeError> peek_remote() {
  const auto failed = [](ProbeFailure kind, std::string text) {
    return std::unexpected(ProbeError{kind, std::move(text)});
  };
  const auto token = read_token();
  if (!token) return failed(ProbeFailure::signed_out, kSignIn);
  auto client = http_client();
  auto sent = get(client, *token, {{"action", "ping"}}, timeouts().client);
  if (!sent) return failed(ProbeFailure::not_connected, send_error_text(sent.error()));
  if (!is_success(*sent)) {
    // The test is for the presence of the text, not its content: {"error":""} is still a refusal,
    // with an empty text.
    if (auto own = service_error_text(*sent)) return failed(ProbeFailure::refused, *own);
    return failed(ProbeFailure::not_connected, kNotConnected);
  }
  auto body = read_reply<PeekBody>(sent->body);
  if (!body) return failed(ProbeFailure::not_connected, kNotConnected);
  return std::move(*body);
}

}  // namespace cloud
