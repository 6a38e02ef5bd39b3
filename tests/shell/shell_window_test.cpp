// The real program in a real window: GTK and WebKit under Xvfb, on a private session bus
// (ctest runs each case under dbus-run-session and xvfb-run), against the service stand-in on
// loopback. The program runs as a child process (this test program in its window-driver role,
// or meridale-desktop itself); the checks are script probes evaluated in its page, the tray
// item as a stand-in panel reads it over D-Bus, and exit statuses.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "devservice/devservice.h"
#include "tests/shell/app_process.h"
#include "tests/shell/status_host.h"
#include "tests/shell/window_driver.h"
#include "tests/support/pictures.h"
#include "tests/support/temp_home.h"

namespace shell_test {
namespace {

constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "secret";
constexpr char kOutsideImage[] = "/outside-image.png";

devservice::Settings service_settings() {
  devservice::Settings settings;
  settings.accounts = {{kEmail, kPassword, "Ann", "Team"}};
  return settings;
}

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : service(service_settings()) {
    if (service.start() == 0) throw std::runtime_error("devservice: " + service.error());
  }
  ~WindowTest() override { service.stop(); }

  std::filesystem::path runtime_dir() const { return home.path() / "run"; }
  std::map<std::string, std::optional<std::string>> environment() {
    std::filesystem::create_directories(runtime_dir());
    return {{"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},
            {"MERIDALE_SERVICE_URL", service.origin()},
            {"NO_AT_BRIDGE", "1"}};
  }
  // The program with the window driver attached, its page loaded and its bridge there.
  std::unique_ptr<AppProcess> start_driver(std::map<std::string, std::optional<std::string>> env = {}) {
    auto all = environment();
    for (auto& [name, value] : env) all[name] = value;
    auto app = std::make_unique<AppProcess>(
        AppProcess::Options{{self_path(), "--window-driver"}, all, true});
    EXPECT_TRUE(app->wait_until("document.readyState === 'complete' && "
                                "typeof window.__MERIDALE__ === 'object'", 60s))
        << app->error_text();
    return app;
  }
  // meridale-desktop itself, without a driver.
  std::unique_ptr<AppProcess> start_program(std::map<std::string, std::optional<std::string>> env = {}) {
    auto all = environment();
    for (auto& [name, value] : env) all[name] = value;
    return std::make_unique<AppProcess>(AppProcess::Options{{MERIDALE_DESKTOP}, all, false});
  }

  testing_support::TempHome home;
  devservice::DevService service;
};

Json invoke(AppProcess& app, const std::string& command, const std::string& args = "{}") {
  return app.eval("try { return { value: await window.__MERIDALE__.invoke('" + command + "', " +
                  args + ") }; } catch (error) { return { rejected: error }; }");
}

// ---- uninstalling ----

// Ticks the terms gate's box and agrees, through the page's own controls.
void accept_terms(AppProcess& app) {
  app.eval("document.getElementById('terms-check').click();"
           "document.getElementById('terms-agree').click(); return null;");
  EXPECT_TRUE(app.wait_until("document.getElementById('terms-gate').hidden"));
}


// Everything under `folder` whose name speaks of the program, but what the desktop's trash holds.
std::vector<std::string> program_leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name == "Trash") it.disable_recursion_pending();
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "Trash" && lower.find("meridale") != std::string::npos)
      found.push_back(it->path().lexically_relative(folder).string());
  }
  return found;
}

// Uninstall from the page: the program ends with 0 at once, and about 2 s later its script has
// removed the support folder (the web view's storage and cache with it), the private folder,
// and moved the sync folder, with files never sent, to the trash. Nothing of the program is
// left in the home folder, and the next start asks for the terms again.
TEST_F(WindowTest, UninstallEndsTheProgramAndTheFoldersGoAfterwards) {
  // The script removes folders for real: only ever inside this test's temporary home.
  ASSERT_TRUE(home.path().string().starts_with(std::filesystem::temp_directory_path().string()));
  const auto sync = home.sync_dir();
  const auto support = home.support_dir();
  std::filesystem::create_directories(sync);
  std::ofstream(sync / "draft.txt") << "never sent";
  std::filesystem::create_directories(support);
  std::ofstream(support / "device.token") << service.mint_token(kEmail);
  // A runtime folder of the desktop's kind (owner only), so the script lies under it.
  std::filesystem::create_directories(runtime_dir());
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  auto app = start_driver();
  accept_terms(*app);
  EXPECT_TRUE(std::filesystem::is_directory(support / "webview/data")) << "the web view's storage";
  app->eval("window.__MERIDALE__.invoke('uninstall', { deleteFiles: true }); return null;");
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << app->error_text();
  EXPECT_EQ(service.requests("logout").size(), 1u);
  const auto gone = [&] {
    return !std::filesystem::exists(support) && !std::filesystem::exists(sync) &&
           !std::filesystem::exists(runtime_dir() / "meridale-desktop");
  };
  while (!gone() && std::chrono::steady_clock::now() - ended < 20s)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone());
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 1500ms);
  std::ifstream trashed(home.path() / ".local/share/Trash/files/Meridale/draft.txt");
  std::string text;
  std::getline(trashed, text);
  EXPECT_EQ(text, "never sent");
  // The web view's own storage and cache went too, wherever the web view would keep them.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/meridale-desktop"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".cache/meridale-desktop"));
  EXPECT_EQ(program_leftovers(home.path()), std::vector<std::string>{});

  auto again = start_driver();
  EXPECT_TRUE(again->wait_until("!document.getElementById('terms-gate').hidden"));
}

// Without a runtime folder the program makes a private folder of its own in the temporary
// folder when it first needs one (here for an update file); it takes it away when it ends.
TEST_F(WindowTest, ItsOwnTemporaryFolderGoesWhenItEnds) {
  const auto temp = home.path() / "tmp";
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(temp);
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";  // shows nothing on this desktop
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  service.set_release({"0.1.22", "", {}, "MERIDALE-0.1.22.dmg", "stand-in bytes"});
  const auto own_folders = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp))
      if (entry.path().filename().string().starts_with("meridale-desktop-")) found.push_back(entry);
    return found;
  };
  auto app = start_driver({{"XDG_RUNTIME_DIR", std::nullopt},
                           {"TMPDIR", temp.string()},
                           {"PATH", bin.string() + ":" + std::getenv("PATH")}});
  const std::string url = service.origin() + "/releases/MERIDALE-0.1.22.dmg";
  EXPECT_EQ(invoke(*app, "open_update", "{ url: '" + url + "' }"), Json({{"value", nullptr}}));
  const auto made = own_folders();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(made[0] / "MERIDALE-0.1.22.dmg"));
  app->request({{"op", "quit"}});
  EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << app->error_text();
  EXPECT_EQ(own_folders(), std::vector<std::filesystem::path>{});
}

// ---- the page and its bridge ----

// A frame of another origin: a sandboxed frame of the app's own address has an opaque origin.
// The window driver's frame probe calls app_version in it and posts the outcome up.
constexpr char kFrameCall[] = R"JS(
  const frame = document.createElement('iframe');
  if (SANDBOX) frame.setAttribute('sandbox', 'allow-scripts');
  frame.src = '/frame-probe';
  const answer = new Promise((resolve) => {
    const listener = (event) => {
      if (!event.data || event.data.probe !== 'frame') return;
      window.removeEventListener('message', listener);
      resolve(event.data);
    };
    window.addEventListener('message', listener);
  });
  document.body.appendChild(frame);
  const timeout = new Promise((resolve) => setTimeout(() => resolve({ timeout: true }), 20000));
  const result = await Promise.race([answer, timeout]);
  frame.remove();
  return result;
)JS";

TEST_F(WindowTest, BridgeAnswersTheAppsOwnFramesOnly) {
  auto app = start_driver();
  EXPECT_EQ(invoke(*app, "app_version"), Json({{"value", "0.1.21"}}));
  EXPECT_EQ(invoke(*app, "no_such_command"),
            Json({{"rejected", "Command no_such_command not allowed by ACL"}}));
  // Arguments travel as JSON and errors come back as plain strings.
  EXPECT_TRUE(invoke(*app, "desktop_status", "{ ignored: [1, 2] }")["value"].is_object());
  // The service's site comes with the bridge: the origin the program's requests use.
  EXPECT_EQ(app->eval("return window.__MERIDALE__.site;"),
            Json({{"origin", service.origin()}, {"name", "Meridale Online"}}));

  struct Case {
    const char* frame;
    bool sandboxed;
    Json expected;
  } cases[] = {
      {"same origin", false, {{"probe", "frame"}, {"ok", true}, {"value", "0.1.21"}}},
      {"opaque origin", true,
       {{"probe", "frame"}, {"ok", false}, {"error", "Command app_version not allowed by ACL"}}},
  };
  for (const auto& c : cases) {
    std::string script = std::regex_replace(kFrameCall, std::regex("SANDBOX"),
                                            c.sandboxed ? "true" : "false");
    EXPECT_EQ(app->eval(script), c.expected) << c.frame;
  }
}

TEST_F(WindowTest, NavigationStaysOnTheAppOrigin) {
  auto app = start_driver();
  std::string outside = service.origin() + "/elsewhere";
  EXPECT_EQ(app->eval("window.__first = true; const opened = window.open('" + outside + "');" +
                      "location.href = '" + outside + "'; return opened;"),
            Json(nullptr));
  // Navigations are decided in order: once the app's own address has loaded, the outside one
  // was refused before it, and it never reached the network.
  app->eval("setTimeout(() => { location.href = '/index.html?again'; }, 300); return null;");
  ASSERT_TRUE(app->wait_until("!window.__first && document.readyState === 'complete'"));
  EXPECT_EQ(app->eval("return location.href;"), Json("meridale://app/index.html?again"));
  for (const auto& request : service.requests()) EXPECT_NE(request.path, "/elsewhere");
}

// A command that waits on the network leaves the window's main loop free and holds back only
// the calls of its own lane: the status poll and app_version answer while the sign-in still
// waits for the service, and a list of the files, sent after the sign-in, waits for it and sees
// its outcome.
TEST_F(WindowTest, ASlowCommandHoldsBackOnlyTheCallsOfItsLane) {
  auto app = start_driver();
  service.delay("login", 5s, 1);
  app->eval(std::string(R"JS(
    window.__order = [];
    const bridge = window.__MERIDALE__;
    const note = (name) => () => window.__order.push(name);
    const failed = (name) => (e) => window.__order.push(name + ' failed: ' + e);
    bridge.invoke('sign_in', { email: ')JS") + kEmail + "', password: '" + kPassword +
            R"JS(' }).then(note('sign_in'), failed('sign_in'));
    bridge.invoke('list_files').then(note('list_files'), failed('list_files'));
    bridge.invoke('desktop_status').then(note('desktop_status'), failed('desktop_status'));
    bridge.invoke('app_version').then((v) => window.__order.push(v), failed('app_version'));
    return null;)JS");
  EXPECT_EQ(app->request({{"op", "visible"}}), Json(true));
  // In one lane, the page's order; across lanes, the quick reads first (the sign-in's reply
  // takes 5 s).
  ASSERT_TRUE(app->wait_until("window.__order.length === 4"));
  EXPECT_EQ(app->eval("return window.__order.slice(0, 2).sort();"),
            Json::array({"0.1.21", "desktop_status"}));
  EXPECT_EQ(app->eval("return window.__order.slice(2);"), Json::array({"sign_in", "list_files"}));
}

TEST_F(WindowTest, WindowOpensAtItsSizeAndKeepsItsMinimum) {
  auto app = start_driver();
  EXPECT_EQ(app->eval("return [window.innerWidth, window.innerHeight, document.title];"),
            Json::array({1040, 720, "MERIDALE"}));
  EXPECT_EQ(app->request({{"op", "visible"}}), Json(true));
  struct Case {
    int width, height, inner_width, inner_height;
  } cases[] = {{400, 300, 860, 560}, {1500, 1000, 1500, 1000}, {870, 500, 870, 560}};
  for (const auto& c : cases) {
    app->request({{"op", "resize"}, {"width", c.width}, {"height", c.height}});
    EXPECT_TRUE(app->wait_until("window.innerWidth === " + std::to_string(c.inner_width) +
                                " && window.innerHeight === " + std::to_string(c.inner_height), 10s))
        << c.width << "x" << c.height << " gave "
        << app->eval("return [window.innerWidth, window.innerHeight];");
  }
}

// Runs in the page: what the policy lets through.
constexpr char kPolicyProbe[] = R"JS(
  const violations = [];
  document.addEventListener('securitypolicyviolation',
                            (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
  const script = document.createElement('script');
  script.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(script);
  const load = (src) => new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve('shown ' + image.naturalWidth);
    image.onerror = () => resolve('refused');
    image.src = src;
  });
  const outside = await load(OUTSIDE);
  const data = await load('data:image/png;base64,' +
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==');
  await new Promise((resolve) => setTimeout(resolve, 200));
  return { inline: !!window.__inlineRan, outside, data, violations: violations.sort() };
)JS";

TEST_F(WindowTest, PolicyRefusesInlineScriptsAndOutsideImages) {
  auto app = start_driver();
  std::string outside = service.origin() + kOutsideImage;
  Json result = app->eval(std::regex_replace(kPolicyProbe, std::regex("OUTSIDE"),
                                             "'" + outside + "'"));
  EXPECT_EQ(result["inline"], Json(false));
  EXPECT_EQ(result["outside"], Json("refused"));
  EXPECT_EQ(result["data"], Json("shown 1"));
  EXPECT_EQ(result["violations"], Json::array({"img-src " + outside, "script-src-elem inline"}));
}

std::string header_nonce(const Json& header) {
  std::smatch match;
  std::string text = header.is_string() ? header.get<std::string>() : "";
  if (!std::regex_search(text, match, std::regex("style-src[^;]*'nonce-([^']+)'"))) return "";
  return match[1];
}

TEST_F(WindowTest, EveryLoadHasItsOwnNonceInDocumentAndHeader) {
  auto app = start_driver();
  std::vector<std::string> nonces;
  for (int load = 0; load < 2; ++load) {
    if (load > 0) {
      app->eval("window.__before_reload = true; return null;");
      app->request({{"op", "reload"}});
      ASSERT_TRUE(app->wait_until("!window.__before_reload && document.readyState === 'complete'"));
    }
    Json document_nonce = app->eval("return document.querySelector('style[nonce]').nonce;");
    std::string from_header =
        header_nonce(app->request({{"op", "header"}, {"name", "Content-Security-Policy"}}));
    ASSERT_FALSE(from_header.empty());
    EXPECT_EQ(document_nonce, Json(from_header));
    nonces.push_back(from_header);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

// ---- lifecycle ----

struct FailedStart {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  const char* reason;
};

TEST_F(WindowTest, FailedStartsEndWith101AndSayWhy) {
  testing_support::write_file(home.path() / "not-a-folder", "x");
  std::string blocked_home = (home.path() / "not-a-folder" / "home").string();
  FailedStart cases[] = {
      {"no display", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
       "MERIDALE failed to start: cannot open the display"},
      {"sync folder cannot be made", {{"HOME", blocked_home}},
       "MERIDALE failed to start: Not a directory"},
  };
  for (auto& c : cases) {
    auto program = start_program(c.env);
    EXPECT_EQ(program->wait_exit(60s), std::optional<int>(101)) << c.name;
    EXPECT_NE(program->error_text().find(c.reason), std::string::npos)
        << c.name << ": " << program->error_text();
  }
}

TEST_F(WindowTest, WithoutSessionBusOneCopyRunsAndASecondStartEnds) {
  std::map<std::string, std::optional<std::string>> no_bus{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  auto first = start_driver(no_bus);
  EXPECT_EQ(invoke(*first, "app_version"), Json({{"value", "0.1.21"}}));
  auto second = start_program(no_bus);
  EXPECT_EQ(second->wait_exit(60s), std::optional<int>(0));
  EXPECT_NE(second->error_text().find("MERIDALE is already running"), std::string::npos)
      << second->error_text();
  EXPECT_TRUE(first->running());
  first->request({{"op", "quit"}});
  EXPECT_EQ(first->wait_exit(30s), std::optional<int>(0)) << first->error_text();
}

// A link planted at the lock's path is not followed: nothing is made where it points.
TEST_F(WindowTest, TheInstanceLockIsNeverTakenThroughALink) {
  const std::filesystem::path support = home.support_dir(), elsewhere = home.path() / "elsewhere";
  std::filesystem::create_directories(support);
  std::filesystem::create_symlink(elsewhere, support / "instance.lock");
  auto app = start_driver();
  EXPECT_EQ(invoke(*app, "app_version"), Json({{"value", "0.1.21"}}));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(std::filesystem::is_symlink(support / "instance.lock"));
  app->request({{"op", "quit"}});
  EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << app->error_text();
}

TEST_F(WindowTest, PageStorageSurvivesARestart) {
  {
    auto first = start_driver();
    first->eval("localStorage.setItem('meridale-probe', 'kept'); return null;");
    first->request({{"op", "quit"}});
    ASSERT_EQ(first->wait_exit(30s), std::optional<int>(0)) << first->error_text();
  }
  auto second = start_driver();
  EXPECT_EQ(second->eval("return localStorage.getItem('meridale-probe');"), Json("kept"));
}

// No panel on the bus: the tray item is simply not seen. The session's SIGTERM ends the program
// as Quit does, taking the tray item's icon files with it.
TEST_F(WindowTest, WithoutPanelTheProgramRunsAndEndsCleanly) {
  auto app = start_driver();
  EXPECT_EQ(invoke(*app, "app_version"), Json({{"value", "0.1.21"}}));
  auto icon_folders = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir()))
      count += entry.path().filename().string().starts_with("meridale-tray-");
    return count;
  };
  EXPECT_EQ(icon_folders(), 1);
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << app->error_text();
  EXPECT_EQ(icon_folders(), 0);
}

// ---- the views that follow the status ----

// Clicks the navigation button of `view` and waits until `ready` holds in the page; then keeps
// what the window shows beside the build for a person to look at.
void show_view(AppProcess& app, const std::string& view, const std::string& ready) {
  app.eval("document.querySelector('.nav-btn[data-view=\"" + view + "\"]').click(); return null;");
  EXPECT_TRUE(app.wait_until(ready)) << view << ": " << app.eval(
      "return document.getElementById('view-" + view + "').innerText;");
  std::filesystem::path shot =
      std::filesystem::path(MERIDALE_BUILD_DIR) / ("shell-window-" + view + ".png");
  EXPECT_EQ(app.request({{"op", "snapshot"}, {"path", shot.string()}}), Json(nullptr));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u) << view;
}

TEST_F(WindowTest, ViewsFollowARealSync) {
  std::string plans = service.add_folder(std::nullopt, "Plans");
  service.add_file(plans, "brief.txt", "the brief");
  service.add_file(std::nullopt, "notes.txt", "some notes");
  devservice::Group group;
  group.max_users = 5;
  group.members = {{"ann", "Ann", kEmail, "Collaborator", "", 60, "files", true, {}},
                   {"ben", "Ben", "ben@example.com", "Read only", "", 25, "pick", false, {plans}}};
  service.set_group(group);

  auto app = start_driver();
  accept_terms(*app);
  app->eval(std::string("document.getElementById('email').value = '") + kEmail + "';" +
            "document.getElementById('password').value = '" + kPassword + "';" +
            "document.getElementById('sign-in').click(); return null;");
  ASSERT_TRUE(app->wait_until("document.getElementById('sync-pill').textContent === 'Synced'"))
      << app->eval("return document.getElementById('form-error').textContent;");

  // A web browser seen three hours ago beside this computer; an upload the service refuses.
  auto devices = service.devices();
  ASSERT_EQ(devices.size(), 1u);
  const std::string label = devices[0].label;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  devices.push_back({"web", "", now_ms - 3 * 3600 * 1000, ""});
  service.set_devices(devices);
  service.force("upload", {500, R"({"error":"The service is full"})"});
  testing_support::write_file(home.path() / "Meridale" / "draft.txt", "a draft");
  app->eval("document.getElementById('sync-now').click(); return null;");
  ASSERT_TRUE(app->wait_until(
      "document.getElementById('sync-pill').textContent === 'Finished with errors'"));

  show_view(*app, "transfers",
            "document.getElementById('transfer-title').textContent === 'Recent files' && "
            "document.getElementById('transfer-list').children.length === 2");
  EXPECT_EQ(app->eval("return [...document.querySelectorAll('#transfer-list li')]"
                      ".map((li) => li.textContent).sort();"),
            Json::array({"brief.txt", "notes.txt"}));
  show_view(*app, "errors",
            "document.getElementById('error-title').textContent === 'Needs attention' && "
            "document.getElementById('error-list').textContent.startsWith('draft.txt: ')");
  show_view(*app, "account",
            "document.getElementById('account-title').textContent === 'Ann' && "
            "document.getElementById('device-list').children.length === 2");
  EXPECT_EQ(app->eval("return [document.getElementById('account-lead').textContent, "
                      "...[...document.querySelectorAll('#device-list li')].map((li) => "
                      "li.textContent.replace(/ · (Active now|Last seen .*)$/, ''))];"),
            Json::array({std::string(kEmail) + " \u00b7 Team",
                         label + " \u00b7 Computer \u00b7 This Mac", "Web \u00b7 Web"}));
  show_view(*app, "group",
            "document.querySelectorAll('#group-list .person').length === 2 && "
            "!document.getElementById('space-pie').hidden");

  // The add form with its access picker open, for a person to look at.
  app->eval("document.getElementById('member-email').scrollIntoView();"
            "document.querySelector('#access-pick [data-pick-toggle]').click(); return null;");
  EXPECT_TRUE(app->wait_until(
      "document.querySelector('#access-pick .pick-menu').checkVisibility()"));
  std::filesystem::path form = std::filesystem::path(MERIDALE_BUILD_DIR) / "shell-window-group-form.png";
  EXPECT_EQ(app->request({{"op", "snapshot"}, {"path", form.string()}}), Json(nullptr));

  // "Remove" asks through the web view's own dialog, which the driver answers.
  app->request({{"op", "confirm"}, {"answer", true}});
  app->eval("document.querySelector('.person[data-id=\"ben\"] [data-remove]').click(); "
            "return null;");
  EXPECT_TRUE(app->wait_until("document.querySelectorAll('#group-list .person').length === 1"))
      << app->eval("return document.getElementById('group-error').textContent;");
  EXPECT_EQ(app->request({{"op", "questions"}}),
            Json::array({"Remove Ben from the work group? Files stay in My files."}));
  EXPECT_EQ(service.group().members.size(), 1u);
}

// Signs in through the page's form and waits for the first pass to end.
bool sign_in_through_page(AppProcess& app) {
  accept_terms(app);
  app.eval(std::string("document.getElementById('email').value = '") + kEmail + "';" +
           "document.getElementById('password').value = '" + kPassword + "';" +
           "document.getElementById('sign-in').click(); return null;");
  return app.wait_until("!document.getElementById('signed-in').hidden && "
                        "document.getElementById('sync-pill').textContent === 'Synced'", 60s);
}

// "Remove" asks in a dialog of the program's own, titled with its name, with the page's question
// and the answers "Cancel" and "OK"; only "OK" removes the person.
TEST_F(WindowTest, RemovingAPersonAsksInTheProgramsOwnDialog) {
  devservice::Group group;
  group.max_users = 5;
  group.members = {{"ann", "Ann", kEmail, "Collaborator", "", 0, "files", true, {}},
                   {"ben", "Ben", "ben@example.com", "Read only", "", 0, "files", true, {}}};
  service.set_group(group);
  auto app = start_driver();
  ASSERT_TRUE(sign_in_through_page(*app));
  show_view(*app, "group", "document.querySelectorAll('#group-list .person').length === 2");
  // The question holds the page's script until it is answered, so the click runs after this
  // script has returned.
  auto remove_ben = [&] {
    app->eval("setTimeout(() => document.querySelector('.person[data-id=\"ben\"] "
              "[data-remove]').click()); return null;");
    Json dialog;
    for (int i = 0; i < 100 && (dialog = app->request({{"op", "dialog"}})).is_null(); ++i)
      std::this_thread::sleep_for(100ms);
    return dialog;
  };
  const Json asked{{"title", "MERIDALE"},
                   {"text", "Remove Ben from the work group? Files stay in My files."},
                   {"modal", true},
                   {"buttons", {"_Cancel", "_OK"}}};
  EXPECT_EQ(remove_ben(), asked);
  ASSERT_EQ(app->request({{"op", "press"}, {"button", "_Cancel"}}), Json(nullptr));
  EXPECT_EQ(app->request({{"op", "dialog"}}), Json(nullptr));
  EXPECT_EQ(app->eval("return document.querySelectorAll('#group-list .person').length;"), Json(2));
  EXPECT_EQ(service.group().members.size(), 2u);

  EXPECT_EQ(remove_ben(), asked);
  std::this_thread::sleep_for(500ms);  // drawn
  const auto screen = std::filesystem::path(MERIDALE_BUILD_DIR) / "shell-window-confirm.png";
  EXPECT_EQ(app->request({{"op", "screen"}, {"path", screen.string()}}), Json(nullptr));
  ASSERT_EQ(app->request({{"op", "press"}, {"button", "_OK"}}), Json(nullptr));
  EXPECT_TRUE(app->wait_until("document.querySelectorAll('#group-list .person').length === 1"))
      << app->eval("return document.getElementById('group-error').textContent;");
  EXPECT_EQ(service.group().members.size(), 1u);
}

// ---- My files in the window ----

// The centre of the element that `selector` finds, in the window's content.
std::pair<int, int> centre_of(AppProcess& app, const std::string& selector) {
  Json at = app.eval("const r = document.querySelector(" + Json(selector).dump() +
                     ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                     "Math.round(r.top + r.height / 2)];");
  return {at[0].get<int>(), at[1].get<int>()};
}

void snapshot(AppProcess& app, const std::string& name) {
  std::filesystem::path shot = std::filesystem::path(MERIDALE_BUILD_DIR) / name;
  EXPECT_EQ(app.request({{"op", "snapshot"}, {"path", shot.string()}}), Json(nullptr));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u) << name;
}

// My files with a remote and a local thumbnail, the menu of a file, and a link copied by real
// clicks, read back from the desktop's clipboard. Screenshots stay beside the build.
TEST_F(WindowTest, MyFilesShowsThumbnailsAMenuAndCopiesALink) {
  const std::filesystem::path scratch = home.path() / "pictures";
  std::filesystem::create_directories(scratch);
  ASSERT_TRUE(testing_support::write_image(scratch / "sunset.png", "png", 120, 90, [](int x, int y) {
    return testing_support::Rgba{240, 120 + y, 40 + x, 255};
  }));
  std::ifstream png(scratch / "sunset.png", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(png), {}};
  const std::string sunset = service.add_file(std::nullopt, "Sunset.jpg", "remote only");
  auto node = *service.node(sunset);
  node.preview = true;
  service.put_node(node);
  service.set_thumbnail(sunset, {"image/png", bytes});
  service.add_file(std::nullopt, "notes.txt", "kept here");
  const std::string plans = service.add_folder(std::nullopt, "Plans");
  auto folder = *service.node(plans);
  folder.shared = true;
  service.put_node(folder);

  auto app = start_driver();
  ASSERT_TRUE(sign_in_through_page(*app))
      << app->eval("return document.getElementById('form-error').textContent;");
  app->eval("document.querySelector('.nav-btn[data-view=files]').click(); return null;");
  ASSERT_TRUE(app->wait_until("document.querySelectorAll('#file-list .thumbsmith img').length === 2"))
      << app->eval("return document.getElementById('file-list').innerHTML;");
  // Files in the web view's own collation, which depends on its locale.
  EXPECT_EQ(app->eval("return [...document.querySelectorAll('#file-list .file-name')]"
                      ".map((n) => n.textContent).sort();"),
            Json({"Plans", "Sunset.jpg", "notes.txt"}));
  snapshot(*app, "shell-window-files.png");

  // The menu of the photo, opened by its more button.
  app->eval("const tile = [...document.querySelectorAll('#file-list .file-tile')].at(-1);"
            "tile.querySelector('.file-more').click(); return null;");
  ASSERT_TRUE(app->wait_until("!document.getElementById('file-menu').hidden"));
  EXPECT_EQ(app->eval("return document.querySelectorAll('#file-menu button').length;"), Json(6));
  snapshot(*app, "shell-window-menu.png");

  // "Copy Meridale link" by a real click copies the link, although it arrives from the core
  // after the click, and opens no dialog.
  const auto [x, y] = centre_of(*app, "#file-menu button:nth-child(2)");
  ASSERT_EQ(app->request({{"op", "click"}, {"x", x}, {"y", y}}), Json(nullptr));
  ASSERT_TRUE(app->wait_until("['Link copied.', 'The link could not be copied.']"
                              ".includes(document.getElementById('file-error').textContent)"));
  ASSERT_EQ(service.links().size(), 1u);
  const std::string url = service.links().back().url;
  EXPECT_EQ(app->eval("return [document.getElementById('file-error').textContent,"
                      " document.getElementById('file-share').hidden];"),
            Json({"Link copied.", true}));
  EXPECT_EQ(app->request({{"op", "clipboard"}}), Json(url));

  // "Copy link" in the share dialog copies at the click itself.
  app->eval("const tile = [...document.querySelectorAll('#file-list .file-tile')].at(-1);"
            "tile.querySelector('.file-more').click();"
            "[...document.querySelectorAll('#file-menu button')]"
            ".find((b) => b.textContent === 'Share').click(); return null;");
  ASSERT_TRUE(app->wait_until("document.getElementById('file-share-url').value !== '' && "
                              "document.getElementById('file-share-url').value !== " +
                              Json(url).dump()));
  const std::string shared = service.links().back().url;
  const auto [cx, cy] = centre_of(*app, "#file-share-copy");
  ASSERT_EQ(app->request({{"op", "click"}, {"x", cx}, {"y", cy}}), Json(nullptr));
  ASSERT_TRUE(app->wait_until("document.getElementById('file-share-error').textContent === "
                              "'Link copied.'"));
  EXPECT_EQ(app->request({{"op", "clipboard"}}), Json(shared));
  snapshot(*app, "shell-window-share.png");
}

// The information dialog of a file with a name of 255 bytes, one long word, in a folder with a
// long name: every value wraps inside the dialog, and the dialog stays inside the window, its
// "Close" within reach.
TEST_F(WindowTest, FileInformationWrapsLongValuesInsideTheDialog) {
  const std::string name = std::string(251, 'n') + ".txt";
  service.add_file(service.add_folder(std::nullopt, std::string(120, 'f')), name, "long");
  auto app = start_driver();
  ASSERT_TRUE(sign_in_through_page(*app));
  app->eval("document.getElementById('file-view-list').click();"
            "document.querySelector('.nav-btn[data-view=files]').click(); return null;");
  ASSERT_TRUE(app->wait_until("document.querySelector('#file-list .file-row.folder') !== null"));
  app->eval("document.querySelector('#file-list .file-row.folder').dispatchEvent("
            "new MouseEvent('dblclick', { bubbles: true })); return null;");
  ASSERT_TRUE(app->wait_until("document.querySelector('#file-list .file-row:not(.folder)') !== null"));
  app->eval("document.querySelector('#file-list .file-row .file-more').click();"
            "[...document.querySelectorAll('#file-menu button')]"
            ".find((b) => b.textContent === 'File information').click(); return null;");
  ASSERT_TRUE(app->wait_until("!document.getElementById('file-info').hidden"));
  // Each value's right edge against the card's inner right edge, and the card's against the
  // window's; the widths of overflowing boxes too.
  const Json fit = app->eval(R"JS(
    const card = document.querySelector('#file-info .alert-card');
    const box = card.getBoundingClientRect();
    const inner = box.right - parseFloat(getComputedStyle(card).paddingRight);
    const values = [...document.querySelectorAll('#file-info-body dd')];
    return {
      name: values[0].textContent.length,
      outside: values.filter((dd) => dd.getBoundingClientRect().right > inner + 0.5 ||
                                     dd.scrollWidth > dd.clientWidth)
                     .map((dd) => dd.previousElementSibling.textContent),
      cardInWindow: box.left >= 0 && box.right <= window.innerWidth && box.top >= 0 &&
                    box.bottom <= window.innerHeight,
      bodyFits: card.scrollWidth <= card.clientWidth,
    };)JS");
  EXPECT_EQ(fit, Json({{"name", 255}, {"outside", Json::array()}, {"cardInWindow", true},
                       {"bodyFits", true}}));
  snapshot(*app, "shell-window-info.png");
  app->eval("document.getElementById('file-info-close').scrollIntoView(); return null;");
  snapshot(*app, "shell-window-info-end.png");
  const auto [x, y] = centre_of(*app, "#file-info-close");
  ASSERT_EQ(app->request({{"op", "click"}, {"x", x}, {"y", y}}), Json(nullptr));
  EXPECT_TRUE(app->wait_until("document.getElementById('file-info').hidden"));
}

// Sixteen remote thumbnails on their way (the service answers each after 5 s) hold back neither
// the status poll nor a click that asks the core for something else.
TEST_F(WindowTest, RemoteThumbnailsOnTheirWayHoldBackNeitherThePollNorAClick) {
  for (int i = 0; i < 16; ++i) {
    auto node = *service.node(service.add_file(std::nullopt, "slow" + std::to_string(i) + ".jpg", "x"));
    node.preview = true;
    service.put_node(node);
  }
  auto app = start_driver();
  ASSERT_TRUE(sign_in_through_page(*app));
  service.delay("thumb", 5s);
  app->eval("document.querySelector('.nav-btn[data-view=files]').click(); return null;");
  auto under_way = [&] {
    for (const auto& r : service.requests("thumb"))
      if (r.status == 0) return true;
    return false;
  };
  for (int i = 0; i < 100 && !under_way(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(under_way());
  EXPECT_EQ(invoke(*app, "desktop_status")["value"]["signedIn"], Json(true));
  app->eval("document.getElementById('file-trash').click(); return null;");
  EXPECT_TRUE(app->wait_until("document.getElementById('file-list').textContent.startsWith("
                              "'Trash is empty.')"));
  EXPECT_TRUE(under_way()) << "the answers above came while thumbnails were still on their way";
}

// The terms refused in the window: "Disagree", then "Quit", ends the program with 0.
TEST_F(WindowTest, RefusingTheTermsQuitsWithZero) {
  auto app = start_driver();
  ASSERT_TRUE(app->wait_until("!document.getElementById('terms-gate').hidden && "
                              "document.getElementById('app').inert"));
  std::filesystem::path shot = std::filesystem::path(MERIDALE_BUILD_DIR) / "shell-window-terms.png";
  EXPECT_EQ(app->request({{"op", "snapshot"}, {"path", shot.string()}}), Json(nullptr));
  app->eval("document.getElementById('terms-disagree').click();"
            "document.getElementById('terms-quit-yes').click(); return null;");
  EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << app->error_text();
}

// A newer release offered by the service: the dot at start, then the Updates view with its
// notes and download, and Preferences with the running version.
TEST_F(WindowTest, UpdatesShowsANewerReleaseFromTheService) {
  service.set_release({"0.1.22", "MERIDALE 0.1.22", {"Faster sync", "Trash restores"},
                       "MERIDALE-0.1.22.dmg", "stand-in bytes"});
  auto app = start_driver();
  accept_terms(*app);
  EXPECT_TRUE(app->wait_until("document.getElementById('updates-alert').checkVisibility()"));
  app->eval("document.querySelector('.nav-btn[data-view=updates]').click(); return null;");
  EXPECT_TRUE(app->wait_until("document.getElementById('update-message').textContent === "
                              "'A newer version is ready. The new version is 0.1.22.'"));
  EXPECT_EQ(app->eval("return [...document.querySelectorAll('#update-notes li')]"
                      ".map((li) => li.textContent);"),
            Json({"Faster sync", "Trash restores"}));
  EXPECT_EQ(app->eval("return document.getElementById('update-download').checkVisibility();"),
            Json(true));
  const std::filesystem::path dir = MERIDALE_BUILD_DIR;
  EXPECT_EQ(app->request({{"op", "snapshot"}, {"path", (dir / "shell-window-updates.png").string()}}),
            Json(nullptr));
  app->eval("document.querySelector('.nav-btn[data-view=preferences]').click(); return null;");
  EXPECT_EQ(app->eval("return document.getElementById('pref-version').textContent;"),
            Json("0.1.21"));
  EXPECT_EQ(app->request({{"op", "snapshot"}, {"path", (dir / "shell-window-preferences.png").string()}}),
            Json(nullptr));
}

// ---- the tray item, as the panel sees it ----

class TrayTest : public WindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.owns_name());
    app = start_driver();
    auto registered = host.wait_item(0, 30s);
    ASSERT_TRUE(registered) << app->error_text();
    item = *registered;
  }
  // Waits until the panel reads `text` as the title (the tooltip).
  bool title_becomes(const std::string& text) {
    for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(50ms))
      if (host.text_property(item, "Title") == text) return true;
    return false;
  }
  int row_id(const std::string& label) {
    for (const auto& row : host.menu(item))
      if (row.label == label) return row.id;
    return -1;
  }
  bool visible() { return app->request({{"op", "visible"}}) == Json(true); }
  // Window changes reach the window through the main loop; waits until it shows or not.
  bool visible_becomes(bool shown) {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(50ms))
      if (visible() == shown) return true;
    return false;
  }

  StatusHost host;
  std::unique_ptr<AppProcess> app;
  ItemRef item;
};

TEST_F(TrayTest, MenuHasItsThirteenEntries) {
  EXPECT_TRUE(title_becomes("MERIDALE \u00b7 Not signed in"));
  struct Row {
    const char* label;
    bool enabled;
    bool separator;
  } expected[] = {
      {"Not signed in", false, false},    {"\u2014", false, false},
      {"\u2014", false, false},           {"", true, true},
      {"Meridale Online", true, false},   {"View local files", true, false},
      {"Not signed in", false, false},    {"", true, true},
      {"Open App", true, false},          {"Sign out", false, false},
      {"Uninstall", true, false},         {"", true, true},
      {"Quit", true, false},
  };
  auto rows = host.menu(item);
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].separator, expected[i].separator) << i;
    if (expected[i].separator) continue;
    EXPECT_EQ(rows[i].label, expected[i].label) << i;
    EXPECT_EQ(rows[i].enabled, expected[i].enabled) << i;
  }
  // Texts are plain text: an underscore is shown, never taken for an access key.
  app->request({{"op", "status"}, {"email", "ann_b@x_y.com"}});
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i, std::this_thread::sleep_for(50ms))
    shown = host.menu(item).at(0).label == "ann_b@x_y.com";
  EXPECT_TRUE(shown) << host.menu(item).at(0).label;
}

TEST_F(TrayTest, ClosingHidesAndTheMenuBringsTheWindowBack) {
  app->request({{"op", "close"}});
  EXPECT_TRUE(visible_becomes(false));
  EXPECT_TRUE(app->running());
  EXPECT_EQ(invoke(*app, "app_version"), Json({{"value", "0.1.21"}}));  // the page lives on
  host.click(item, row_id("Open App"));
  EXPECT_TRUE(visible_becomes(true));

  // "Uninstall" shows the window and hands the page its event.
  app->eval("window.__uninstall = []; window.__MERIDALE__.listen('show-uninstall', "
            "(payload) => window.__uninstall.push(payload)); return null;");
  app->request({{"op", "close"}});
  ASSERT_TRUE(visible_becomes(false));
  host.click(item, row_id("Uninstall"));
  EXPECT_TRUE(app->wait_until("window.__uninstall.length === 1 && window.__uninstall[0] === true"));
  EXPECT_TRUE(visible_becomes(true));
}

TEST_F(TrayTest, SecondStartHandsOverAndQuitEndsWithZero) {
  app->request({{"op", "close"}});
  ASSERT_TRUE(visible_becomes(false));
  auto second = start_program();
  EXPECT_EQ(second->wait_exit(60s), std::optional<int>(0)) << second->error_text();
  EXPECT_TRUE(visible_becomes(true));
  EXPECT_TRUE(app->running());

  host.click(item, row_id("Quit"));
  EXPECT_EQ(app->wait_exit(30s), std::optional<int>(0)) << app->error_text();
}

// The alpha of the pixel at (column, row) of a PNG file.
int alpha_at(const std::filesystem::path& png, int column, int row) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixbuf == nullptr || !gdk_pixbuf_get_has_alpha(pixbuf)) return -1;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int alpha = pixels[row * gdk_pixbuf_get_rowstride(pixbuf) + column * 4 + 3];
  g_object_unref(pixbuf);
  return alpha;
}

TEST_F(TrayTest, IconSpinsWhileSyncingAndSettlesAfter) {
  std::string normal = host.text_property(item, "IconName");
  app->request({{"op", "status"}, {"phase", "syncing"}, {"progress", 42}});
  EXPECT_TRUE(title_becomes("MERIDALE \u00b7 Not signed in"));  // signed out: no percentage
  // Every spinning frame the panel is given is one of the eight: dot 0 at the top, its alpha
  // one of 255 - 28 k.
  std::set<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 3; ++i, std::this_thread::sleep_for(20ms)) {
    std::string name = host.text_property(item, "IconName");
    if (name == normal || seen.contains(name)) continue;
    seen.insert(name);
    auto png = std::filesystem::path(host.text_property(item, "IconThemePath")) / (name + ".png");
    int top = alpha_at(png, 11, 4);
    EXPECT_EQ((255 - top) % 28, 0) << name << " alpha " << top;
    EXPECT_EQ(alpha_at(png, 0, 0), 0) << name;
  }
  EXPECT_GE(seen.size(), 3u);
  app->request({{"op", "status"}, {"phase", "ready"}});
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i, std::this_thread::sleep_for(50ms))
    settled = host.text_property(item, "IconName") == normal;
  EXPECT_TRUE(settled);
}

// The menu's "Uninstall" reaches the page behind the terms gate: the dialog waits there, on
// Preferences, and is seen once the terms are agreed to.
TEST_F(TrayTest, UninstallInTheMenuOpensTheDialogBehindTheGate) {
  ASSERT_TRUE(app->wait_until("!document.getElementById('terms-gate').hidden"));
  host.click(item, row_id("Uninstall"));
  EXPECT_TRUE(app->wait_until(
      "document.getElementById('view-preferences').classList.contains('on') && "
      "!document.getElementById('uninstall-panel').hidden"));
  EXPECT_EQ(app->eval("return !document.getElementById('terms-gate').hidden;"), Json(true));
  accept_terms(*app);
  app->eval("document.getElementById('uninstall-delete').click();"
            "document.getElementById('uninstall-confirm').click(); return null;");
  EXPECT_EQ(app->eval("return document.getElementById('uninstall-alert-title').textContent;"),
            Json("Delete the files from this Mac?"));
  std::filesystem::path shot = std::filesystem::path(MERIDALE_BUILD_DIR) / "shell-window-uninstall.png";
  EXPECT_EQ(app->request({{"op", "snapshot"}, {"path", shot.string()}}), Json(nullptr));
}

TEST_F(TrayTest, SigningInShowsTheAccountAndEnablesSignOut) {
  // The terms agreed to, then signed in through the page's own form, as a person does.
  EXPECT_TRUE(app->wait_until("document.getElementById('app-version').textContent === "
                              "'Version 0.1.21'"));
  accept_terms(*app);
  app->eval(std::string("document.getElementById('email').value = '") + kEmail + "';" +
            "document.getElementById('password').value = '" + kPassword + "';" +
            "document.getElementById('sign-in').click(); return null;");
  ASSERT_TRUE(app->wait_until("!document.getElementById('signed-in').hidden && "
                              "document.getElementById('sync-pill').textContent === 'Synced'"))
      << app->eval("return document.getElementById('form-error').textContent;");
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i, std::this_thread::sleep_for(50ms)) {
    auto rows = host.menu(item);
    shown = rows.size() == 13 && rows[0].label == kEmail && rows[1].label == "Team" &&
            rows[9].label == "Sign out" && rows[9].enabled;
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(title_becomes("MERIDALE \u00b7 100% Sync")) << host.text_property(item, "Title");

  // What the signed-in status view looks like, kept beside the build for a person to look at.
  std::filesystem::path shot = std::filesystem::path(MERIDALE_BUILD_DIR) / "shell-window-status.png";
  EXPECT_EQ(app->request({{"op", "snapshot"}, {"path", shot.string()}}), Json(nullptr));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);

  // Sign-out from the menu runs on its own thread; the menu follows at its next cycle.
  host.click(item, row_id("Sign out"));
  EXPECT_TRUE(title_becomes("MERIDALE \u00b7 Not signed in"));
}

}  // namespace
}  // namespace shell_test

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--window-driver") shell_test::run_window_driver();
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
