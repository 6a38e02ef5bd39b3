#include "shell/startup.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/gui/webview.h"
#include "platform/private_dir.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/site.h"
#include "shell/tray.h"
#include "state/folders.h"
#include "state/icons.h"
#include "state/status.h"
#include "sync/scheduler.h"

namespace shell {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr char kMainWindow[] = "main";

[[noreturn]] void end_process(int status) {
  platform::remove_own_temp_dirs();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (sync worker, live watch, spinner) may still run: nothing is torn down
  // under them.
  _exit(status);
}

[[noreturn]] void failed_start(std::string_view reason) {
  std::fprintf(stderr, "MERIDALE failed to start: %.*s\n", static_cast<int>(reason.size()),
               reason.data());
  end_process(101);
}

// ---- the application context ----

// What the shell builds the application from, taken from the built-in configuration.
struct Context {
  std::string identifier;
  std::string product_name;
  std::string package_name;
  std::string start_path;
  gui::WindowSpec window;
  gui::AppOrigin origin;
};

Context build_context() {
  const config::AppConfig& app = config::app();
  const config::Window& window = app.window;
  Context context;
  context.identifier = app.identity.identifier;
  context.product_name = app.identity.product_name;
  context.package_name = app.identity.package_name;
  context.start_path = "/" + window.url;
  context.window.label = window.label;
  context.window.title = window.title;
  context.window.width = window.width;
  context.window.height = window.height;
  context.window.min_width = window.min_width;
  context.window.min_height = window.min_height;
  context.window.centred = window.center;
  context.window.background = {window.background.red, window.background.green,
                               window.background.blue, window.background.alpha};
  auto icon = config::window_icon();
  context.window.icon = gui::Image{config::kWindowIconSide, config::kWindowIconSide,
                                   std::vector<uint8_t>(icon.begin(), icon.end())};
  std::string_view origin = kAppOrigin;  // "SCHEME://HOST"
  size_t separator = origin.find("://");
  context.origin = gui::AppOrigin{std::string(origin.substr(0, separator)),
                                  std::string(origin.substr(separator + 3))};
  return context;
}

// The context is built on a thread with a stack of its own size, joined at once.
Context context_on_own_stack() {
  struct Job {
    std::optional<Context> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    auto* job = static_cast<Job*>(data);
    try {
      job->context = build_context();
    } catch (...) {
    }
    return nullptr;
  };
  int created = pthread_create(&thread, &attributes, body, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) failed_start("the thread for the application context could not be created");
  pthread_join(thread, nullptr);
  if (!job.context) failed_start("building the application context failed");
  return std::move(*job.context);
}

// ---- one copy per user ----

// Holds "instance.lock" in the support folder for the life of the process. Answers false when
// another process holds it. Without a support folder there is nothing to sync into, so the start
// goes on and the setup hook meets that failure itself.
bool take_instance_lock() {
  auto dir = folder::support_dir();
  if (!dir) return true;
  std::filesystem::path path = *dir / "instance.lock";
  // Close-on-exec: a program started from here must not keep the lock after this process ends.
  // A link planted at the lock's path is not followed: no file is made or locked elsewhere.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open: the lock lives with us
  bool taken = errno == EWOULDBLOCK;
  ::close(fd);
  if (taken) {
    std::fprintf(stderr,
                 "MERIDALE is already running for this user (another copy holds %s); this "
                 "start ends here.\n",
                 path.c_str());
  }
  return !taken;
}

// ---- the page's side ----

gui::ServedPage serve_page(std::string_view path) {
  Served served = serve(path);
  return {std::move(served.body), std::move(served.content_type), std::move(served.policy)};
}

// A call of the window's page. A command that ends the program (quit_app, uninstall) asks
// through its AppHandle; the exit then follows the answer on the main loop, so the page gets the
// answer first.
gui::CallAnswer answer_call(App& app, std::string_view command, std::string_view args,
                            std::string_view origin) {
  std::optional<int> exit_status;
  AppHandle handle([&exit_status](int status) { exit_status = status; });
  gui::CallAnswer outcome{
      invoke(command, args, Caller{kMainWindow, kMainWindow, std::string(origin)}, handle),
      nullptr};
  if (exit_status) outcome.then = [&app, status = *exit_status] { app.exit(status); };
  return outcome;
}

// ---- the application ----

struct Runtime {
  const RunHooks* hooks = nullptr;
  Context context;
  std::unique_ptr<App> app;
  bool started = false;
  int activations = 0;
};

void open_main_window(Runtime& runtime) {
  gui::WebWindowSetup window_setup;
  window_setup.window = runtime.context.window;
  window_setup.origin = runtime.context.origin;
  window_setup.start_path = runtime.context.start_path;
  window_setup.serve = serve_page;
  App* app = runtime.app.get();
  window_setup.call = [app](std::string_view command, std::string_view args,
                            std::string_view origin) {
    return answer_call(*app, command, args, origin);
  };
  window_setup.lane_of = [](std::string_view command) { return std::string(lane_of(command)); };
  window_setup.site = page_site();
  // In the support folder, so that uninstall takes it (the terms accepted among it).
  if (auto support = folder::support_dir()) window_setup.storage = *support / "webview";
  window_setup.probe_scripts = runtime.hooks->probe_scripts;
  auto window = gui::WebWindow::open(std::move(window_setup));
  if (!window) failed_start(window.error());
  std::string label = (*window)->label();
  (*window)->on_close_request([app, label] { on_close_request(*app, label); });
  app->adopt_window(std::move(*window));
}

// Ended by the session (log-out, a terminal's Ctrl-C): the same clean end as Quit, so the tray
// item and its icon files go with the program.
void end_on_signals(App& app) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, [](gpointer data) -> gboolean {
      static_cast<App*>(data)->exit(0);
      return G_SOURCE_CONTINUE;
    }, &app);
}

// The primary instance only.
void on_startup(GApplication* application, gpointer data) {
  auto& runtime = *static_cast<Runtime*>(data);
  if (!take_instance_lock()) end_process(0);
  if (!gtk_init_check(nullptr, nullptr)) failed_start("cannot open the display");
  runtime.app = std::make_unique<App>(application, runtime.context.window.icon);
  open_main_window(runtime);
  if (auto ready = setup(*runtime.app); !ready) failed_start(ready.error());
  g_application_hold(application);  // hidden or not, the window keeps the program running
  end_on_signals(*runtime.app);
  runtime.started = true;
  if (runtime.hooks->started) runtime.hooks->started(*runtime.app);
}

// The first activation is the start itself; every later one is a second start handing over.
void on_activate(GApplication*, gpointer data) {
  auto& runtime = *static_cast<Runtime*>(data);
  if (!runtime.started) return;
  if (runtime.activations++ > 0) tray::show_main(*runtime.app);
}

}  // namespace

Result<void> setup(App& app) {
  if (auto dir = folder::ensure_sync_dir(); !dir) return fail(dir.error());
  cloud::remember_folder();
  if (auto installed = tray::install(app); !installed) return fail(installed.error());
  cloud::start_live();
  cloud::remember_folder();
  if (cloud::snapshot().signed_in)
    cloud::start_sync();
  else
    spawn_detached([] { folder::paint_icon("plain"); });
  return {};
}

void on_close_request(App& app, const std::string& label) {
  if (gui::WebWindow* window = app.window(label)) window->hide();
}

void run() { run(RunHooks{}); }

void run(const RunHooks& hooks) {
  auto runtime = std::make_unique<Runtime>();
  runtime->hooks = &hooks;
  runtime->context = context_on_own_stack();
  g_set_prgname(runtime->context.package_name.c_str());
  g_set_application_name(runtime->context.product_name.c_str());
  GApplication* application =
      g_application_new(runtime->context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), runtime.get());
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), runtime.get());
  // The primary instance starts up inside the registration (on_startup).
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error))
    failed_start(error != nullptr ? error->message : "the application could not be registered");
  bool remote = g_application_get_is_remote(application);
  g_application_run(application, 0, nullptr);
  if (remote) {
    // A second start: it has asked the running copy to show its window.
    std::fprintf(stderr, "MERIDALE is already running; its window is shown.\n");
    end_process(0);
  }
  int status = runtime->app->exit_status();
  runtime->app->clean_up();
  end_process(status);
}

}  // namespace shell
