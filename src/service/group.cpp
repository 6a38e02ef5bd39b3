/*
 * Builds the JSON for a member change and passes it to post_group, which reads the token, posts
 * the request, parses the reply and then updates the status. A failure at any of these steps
 * returns before the status is touched, so a caller gets either an error or a snapshot taken after
 * the reply was applied.
 */
#include "service/group.h"

#include "base/text.h"
#include "state/token.h"

namespace cloud {

Result<DesktopStatus> save_member(const std::string& id, const std::string& name,
                                  const std::string& email, const std::string& role,
                                  const std::string& access_mode,
                                  const std::vector<std::string>& folder_ids,
                                  const std::string& password) {
  JsonObject request;
  // The order of these calls does not matter: JsonObject sorts its keys.
  request.add("accessAll", access_mode == "files")
      .add("accessMode", access_mode)
      .add("action", "group")
      .add("email", email)
      .add("folderIds", folder_ids)
      .add("id", id)
      .add("name", name)
      .add("op", text::trim_unicode(id).empty() ? "add" : "update")
      .add("password", password)
      .add("role", role);
  return post_group(request);
}

Result<DesktopStatus> remove_member(const std::string& id) {
  JsonObject request;
  request.add("action", "group").add("id", id).add("op", "remove");
  return post_group(request);
}

Result<DesktopStatus> post_group(const JsonObject& request) {
  const auto token = read_token();
  if (!token) return fail(kSignIn);
  auto client = http_client();
  auto reply = read_outcome<GroupReply>(post_json(client, *token, request, timeouts().change),
                                        kNotConnected);
  if (!reply) return fail(reply.error());
  // The note is overwritten even when the reply's is empty, so an earlier one does not linger.
  patch_status([&](DesktopStatus& s) {
    apply_space(s, reply->space.used_bytes, reply->space.quota_bytes, reply->group);
    s.password_note = reply->password_note;
  });
  return snapshot();
}

}  // namespace cloud
