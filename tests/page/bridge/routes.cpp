#include <httplib.h>

#include <chrono>
#include <future>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_write.h"
#include "base/work_lanes.h"
#include "shell/assets.h"
#include "shell/commands.h"
#include "state/status.h"
#include "sync/scheduler.h"
#include "tests/page/bridge/bridge.h"

namespace bridge {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// JSON goes out uncompressed, as answers reach the page in the window: the HTTP server compresses
// only the bare type "application/json" (with brotli when the browser offers it, which takes
// seconds for a list of 10,000 files and would be measured as the program's time).
constexpr char kJson[] = "application/json; charset=utf-8";

void send_json(httplib::Response& res, const Json& value) { res.set_content(value.dump(), kJson); }

void refuse(httplib::Response& res, const std::string& why) {
  res.status = 400;
  send_json(res, {{"error", why}});
}

// The request body as JSON; an unreadable body answers 400 and gives nothing.
std::optional<Json> body_of(const httplib::Request& req, httplib::Response& res) {
  try {
    return Json::parse(req.body.empty() ? std::string("{}") : req.body);
  } catch (const std::exception& e) {
    refuse(res, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> optional_text(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  return body[key].get<std::string>();
}

// ---- Commands ----

// The exits that quit_app and uninstall asked for, in order: the bridge records them and goes on.
struct Exits {
  std::mutex mutex;
  std::vector<int> statuses;
};

Exits& exits() {
  static Exits recorded;
  return recorded;
}

// Commands run on the lanes that the window uses (shell::lane_of), so that a slow command holds
// back the same calls here as there.
base::WorkLanes& lanes() {
  static base::WorkLanes lanes;
  return lanes;
}

Result<std::string> run_on_lane(const std::string& command, const std::string& args,
                                const shell::Caller& caller) {
  std::promise<Result<std::string>> answer;
  auto posted = lanes().post(shell::lane_of(command), [&] {
    const shell::AppHandle app([](int status) {
      std::lock_guard lock(exits().mutex);
      exits().statuses.push_back(status);
    });
    answer.set_value(shell::invoke(command, args, caller, app));
  });
  if (!posted) return fail(posted.error());
  return answer.get_future().get();
}

void answer_invoke(httplib::Response& res, const Json& body, const shell::Caller& caller) {
  const std::string command = body.value("cmd", "");
  const std::string args = body.contains("args") ? body["args"].dump() : "{}";
  const Result<std::string> answer = run_on_lane(command, args, caller);
  std::string out;
  if (answer) {
    out = "{\"ok\":true,\"value\":" + *answer + "}";
  } else {
    out = "{\"ok\":false,\"error\":";
    json::write_string(out, answer.error());
    out += "}";
  }
  res.set_content(out, kJson);
}

void add_command_routes(httplib::Server& server) {
  server.Post("/invoke", [](const httplib::Request& req, httplib::Response& res) {
    if (auto body = body_of(req, res))
      answer_invoke(res, *body, {"main", "main", shell::kAppOrigin});
  });
  server.Post("/invoke-as", [](const httplib::Request& req, httplib::Response& res) {
    if (auto body = body_of(req, res)) {
      answer_invoke(res, *body,
                    {body->value("window", "main"), body->value("webview", "main"),
                     body->value("origin", shell::kAppOrigin)});
    }
  });
  // The statuses with which commands asked the program to end, in order.
  server.Get("/control/exits", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(exits().mutex);
    send_json(res, {{"exits", exits().statuses}});
  });
}

// ---- Driving the stand-in ----

// A POST route whose handler takes the parsed body and answers JSON; a handler that throws
// (a missing or mistyped field) answers 400 with the reason.
template <class F>
void control(httplib::Server& server, const std::string& path, F handler) {
  server.Post(path, [handler](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    try {
      send_json(res, handler(*body));
    } catch (const std::exception& e) {
      refuse(res, e.what());
    }
  });
}

void apply_status(cloud::DesktopStatus& s, const Json& b) {
  auto text = [&](const char* key, std::string& field) {
    if (b.contains(key)) field = b[key].get<std::string>();
  };
  auto texts = [&](const char* key, std::vector<std::string>& field) {
    if (b.contains(key)) field = b[key].get<std::vector<std::string>>();
  };
  if (b.contains("signedIn")) s.signed_in = b["signedIn"].get<bool>();
  text("email", s.email);
  text("name", s.name);
  text("plan", s.plan);
  text("phase", s.phase);
  text("message", s.message);
  text("active", s.active);
  text("folder", s.folder);
  text("passwordNote", s.password_note);
  text("notice", s.notice);
  text("shareNotice", s.share_notice);
  texts("errors", s.errors);
  texts("done", s.done);
  if (b.contains("pending")) s.pending = b["pending"].get<uint32_t>();
  if (b.contains("usedBytes")) s.used_bytes = b["usedBytes"].get<uint64_t>();
  if (b.contains("quotaBytes")) s.quota_bytes = b["quotaBytes"].get<uint64_t>();
  if (b.contains("maxUsers")) s.max_users = b["maxUsers"].get<uint32_t>();
  if (b.contains("progress")) s.progress = b["progress"].get<uint8_t>();
}

void add_item_routes(httplib::Server& server, const Context& c) {
  auto* svc = c.service;
  control(server, "/control/add-folder", [svc](const Json& b) {
    return Json{{"id", svc->add_folder(optional_text(b, "parentId"), b.at("name"))}};
  });
  control(server, "/control/add-file", [svc](const Json& b) {
    return Json{{"id", svc->add_file(optional_text(b, "parentId"), b.at("name"),
                                     b.value("content", ""))}};
  });
  // Flags of an existing item: "shared", "preview", "writable".
  control(server, "/control/set-flags", [svc](const Json& b) {
    auto node = svc->node(b.at("id").get<std::string>());
    if (!node) throw std::runtime_error("no such item");
    node->shared = b.value("shared", node->shared);
    node->preview = b.value("preview", node->preview);
    node->writable = b.value("writable", node->writable);
    svc->put_node(*node);
    return Json::object();
  });
  // A node exactly as given (parents are not checked: orphans and loops are possible), with
  // its content when "content" is given: {"id", "parentId"?, "name", "kind"?, "size"?,
  // "updatedAt"?, "shared"?, "preview"?, "content"?}.
  control(server, "/control/put-node", [svc](const Json& b) {
    devservice::Node node;
    node.id = b.at("id");
    node.parent_id = optional_text(b, "parentId");
    node.name = b.at("name");
    node.kind = b.value("kind", "file");
    node.size = b.value("size", uint64_t{0});
    node.updated_at = b.value("updatedAt", int64_t{0});
    node.shared = b.value("shared", false);
    node.preview = b.value("preview", false);
    svc->put_node(node, optional_text(b, "content"));
    return Json::object();
  });
  // {"folders", "files"}: that many folders at the top level and files spread over them in
  // turn, every fifth a photo with a preview; made in place, without requests.
  control(server, "/control/seed", [svc](const Json& b) {
    const int folders = b.at("folders"), files = b.at("files");
    for (int i = 0; i < folders; ++i)
      svc->put_node({.id = "sdir" + std::to_string(i), .name = "Folder " + std::to_string(i),
                     .kind = "folder"});
    for (int i = 0; i < files; ++i) {
      const bool photo = i % 5 == 0;
      devservice::Node node{.id = "sfile" + std::to_string(i),
                            .name = (photo ? "photo " : "note ") + std::to_string(i) +
                                    (photo ? ".jpg" : ".txt"),
                            .size = static_cast<uint64_t>(1000 + i),
                            .updated_at = 1'700'000'000'000 + i,
                            .preview = photo};
      if (folders > 0) node.parent_id = "sdir" + std::to_string(i % folders);
      svc->put_node(node);
    }
    return Json{{"items", folders + files}};
  });
  control(server, "/control/trash", [svc](const Json& b) {
    return Json{{"trashed", svc->trash_node(b.at("id").get<std::string>())}};
  });
  control(server, "/control/remove", [svc](const Json& b) {
    return Json{{"removed", svc->remove_node(b.at("id").get<std::string>())}};
  });
  control(server, "/control/thumbnail", [svc](const Json& b) {
    svc->set_thumbnail(b.value("id", ""),
                       {optional_text(b, "contentType"), b.value("bytes", "")});
    return Json::object();
  });
}

void add_account_routes(httplib::Server& server, const Context& c) {
  auto* svc = c.service;
  control(server, "/control/notices", [svc](const Json& b) {
    std::vector<devservice::Notice> notices;
    for (const auto& n : b.at("notices"))
      notices.push_back({n.value("folderId", ""), n.value("name", ""), n.value("actor", "")});
    svc->set_notices(std::move(notices));
    return Json::object();
  });
  control(server, "/control/space", [svc](const Json& b) {
    if (b.is_null() || b.empty()) {
      svc->set_space(std::nullopt);
    } else {
      svc->set_space(devservice::Space{b.at("usedBytes"), b.at("quotaBytes")});
    }
    return Json::object();
  });
  // {"devices": [{"kind", "label", "seenAt", "current"}]}: the account's devices; "current"
  // marks the entry that stands for this computer's own session.
  control(server, "/control/devices", [svc](const Json& b) {
    std::string own;
    for (const auto& d : svc->devices())
      if (!d.session.empty()) own = d.session;
    std::vector<devservice::Device> devices;
    for (const auto& d : b.at("devices"))
      devices.push_back({d.value("kind", "desktop"), d.value("label", ""), d.value("seenAt", int64_t{0}),
                         d.value("current", false) ? own : ""});
    svc->set_devices(std::move(devices));
    return Json::object();
  });
  // {"maxUsers", "members": [...], "folders"?: [...]}: the work group, keys as the service
  // sends them; without "folders" the group offers every live folder.
  control(server, "/control/group", [svc](const Json& b) {
    devservice::Group group;
    group.max_users = b.value("maxUsers", 0u);
    for (const auto& m : b.value("members", Json::array())) {
      group.members.push_back({m.value("id", ""), m.value("name", ""), m.value("email", ""),
                               m.value("role", "Collaborator"), m.value("color", ""),
                               m.value("spacePercent", 0u), m.value("accessMode", ""),
                               m.value("accessAll", false),
                               m.value("folderIds", std::vector<std::string>{})});
    }
    if (b.contains("folders")) {
      std::vector<devservice::GroupFolder> folders;
      for (const auto& f : b.at("folders"))
        folders.push_back({f.at("id"), optional_text(f, "parentId"), f.value("name", "")});
      group.folders = std::move(folders);
    }
    svc->set_group(std::move(group));
    return Json::object();
  });
  control(server, "/control/group-state", [svc](const Json&) {
    Json members = Json::array();
    for (const auto& m : svc->group().members)
      members.push_back({{"id", m.id}, {"name", m.name}, {"email", m.email}, {"role", m.role},
                         {"accessMode", m.access_mode}, {"folderIds", m.folder_ids}});
    return Json{{"members", members}};
  });
  // {"email", "name", "plan"}: the account's name and plan as the service will send them.
  control(server, "/control/account", [svc](const Json& b) {
    if (!svc->set_account({b.at("email"), "", b.value("name", ""), b.value("plan", "")}))
      throw std::runtime_error("no such account");
    return Json::object();
  });
  control(server, "/control/revoke", [svc](const Json&) {
    svc->revoke_sessions();
    return Json::object();
  });
  // A device token for {"email"} written where the program keeps it, without a sign-in (so
  // no sync pass starts): the file commands work at once.
  control(server, "/control/sign-in-locally", [svc, home = c.home](const Json& b) {
    const std::string token = svc->mint_token(b.at("email").get<std::string>());
    if (token.empty()) throw std::runtime_error("no such account");
    const fs::path dir = home / ".local/share/MERIDALE";
    fs::create_directories(dir);
    std::ofstream(dir / "device.token", std::ios::binary) << token;
    fs::permissions(dir / "device.token", fs::perms::owner_read | fs::perms::owner_write);
    return Json::object();
  });
  control(server, "/control/sign-out-locally", [home = c.home](const Json&) {
    std::error_code ec;
    fs::remove(home / ".local/share/MERIDALE/device.token", ec);
    return Json::object();
  });
  // The share links made so far, oldest first: [{"id", "email", "url", "expiresAt"}].
  control(server, "/control/links", [svc](const Json&) {
    Json out = Json::array();
    for (const auto& l : svc->links())
      out.push_back({{"id", l.id}, {"email", l.email}, {"url", l.url}, {"expiresAt", l.expires_at}});
    return Json{{"links", out}};
  });
  // {"ms"}: the stand-in's clock stops there (dates of changes, trash, links); {} lets it run.
  control(server, "/control/clock", [svc](const Json& b) {
    if (b.contains("ms")) {
      const int64_t ms = b.at("ms");
      svc->set_clock([ms] { return ms; });
    } else {
      svc->set_clock([] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
      });
    }
    return Json::object();
  });
  // Sets fields of the status record directly (keys as the page reads them).
  control(server, "/control/status", [](const Json& b) {
    cloud::patch_status([&b](cloud::DesktopStatus& s) { apply_status(s, b); });
    return Json::object();
  });
}

void add_fault_routes(httplib::Server& server, const Context& c) {
  auto* svc = c.service;
  // {"action", "status", "body", "contentType"?, "times"?}: the action's next replies.
  control(server, "/control/force", [svc](const Json& b) {
    svc->force(b.at("action"),
               {b.value("status", 200), b.value("body", ""),
                b.value("contentType", "application/json")},
               b.value("times", devservice::kAlways));
    return Json::object();
  });
  // {"version", "fileName", "bytes"}: the update endpoint offers that release, its file under
  // /releases/.
  control(server, "/control/release", [svc](const Json& b) {
    svc->set_release({b.at("version"), b.value("title", ""), {}, b.value("fileName", ""),
                      b.value("bytes", "")});
    return Json::object();
  });
  control(server, "/control/delay", [svc](const Json& b) {
    svc->delay(b.at("action"), std::chrono::milliseconds(b.at("ms").get<int>()),
               b.value("times", devservice::kAlways));
    return Json::object();
  });
  control(server, "/control/clear-faults", [svc](const Json&) {
    svc->clear_faults();
    return Json::object();
  });
  // Waits up to 30 s for the sync worker to end.
  control(server, "/control/wait-idle", [](const Json&) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cloud::busy_flag::BUSY && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Json{{"idle", !cloud::busy_flag::BUSY}};
  });
}

void add_local_routes(httplib::Server& server, const Context& c) {
  // {"path": relative to the sync folder, "content"}: a local file; answers its full path.
  control(server, "/control/local-file", [home = c.home](const Json& b) {
    const fs::path path = home / "Meridale" / b.at("path").get<std::string>();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << b.value("content", "");
    return Json{{"path", path.string()}};
  });
  server.Get("/control/opened", [log = c.opened_log](const httplib::Request&,
                                                     httplib::Response& res) {
    std::ifstream in(log, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    Json calls = Json::array();
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      Json call = Json::array();
      for (size_t a = pos, z; (z = text.find('\x1f', a)) < end; a = z + 1)
        call.push_back(text.substr(a, z - a));
      calls.push_back(std::move(call));
    }
    send_json(res, {{"calls", calls}});
  });
  server.Get("/control/requests", [svc = c.service](const httplib::Request& req,
                                                     httplib::Response& res) {
    const auto action = req.get_param_value("action");
    Json out = Json::array();
    for (const auto& r : action.empty() ? svc->requests() : svc->requests(action)) {
      Json query = Json::array();
      for (const auto& [k, v] : r.query) query.push_back({k, v});
      out.push_back({{"action", r.action}, {"method", r.method}, {"query", query},
                     {"status", r.status}});
    }
    send_json(res, {{"requests", out}});
  });
}

void add_page_route(httplib::Server& server) {
  server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    const auto served = shell::serve(req.target);
    if (!served.policy.empty()) res.set_header("Content-Security-Policy", served.policy);
    res.set_header("Cache-Control", "no-store");
    res.set_content(served.body, served.content_type + "; charset=utf-8");
  });
}

}  // namespace

void add_routes(httplib::Server& server, const Context& context) {
  add_command_routes(server);
  add_item_routes(server, context);
  add_account_routes(server, context);
  add_fault_routes(server, context);
  add_local_routes(server, context);
  add_page_route(server);  // last: it answers every other GET
}

}  // namespace bridge
