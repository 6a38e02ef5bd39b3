/*
 * Runs the real program and lets a test steer it from inside its main loop, so requests act on the
 * live windows, tray handler and status record. run_window_driver gives shell::run a hook that
 * attaches a watch to fd 3; on_request then reads and parses one line at a time, and handle picks
 * the action by "op" and replies through answer on fd 4. Script results, snapshots and clipboard
 * text are answered from callbacks, so replies are to be matched by id, not by order.
 */
#include "tests/shell/window_driver.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "state/status.h"

namespace shell_test {

namespace {

using Json = nlohmann::json;

// A probe for frames other than the top one: every such frame calls the bridge at once and
// posts the outcome to the top frame, whatever its origin.
constexpr char kFrameProbe[] = R"JS((() => {
  if (window === window.top || !window.__MERIDALE__) return;
  window.__MERIDALE__.invoke('app_version', {}).then(
    (value) => window.top.postMessage({ probe: 'frame', ok: true, value }, '*'),
    (error) => window.top.postMessage({ probe: 'frame', ok: false, error }, '*'));
})();)JS";

struct Driver {
  shell::App* app = nullptr;
  GIOChannel* channel = nullptr;
  std::vector<std::string> questions;  // the confirmation dialogs answered, in order
};

void answer(const Json& request, bool ok, const Json& payload) {
  Json out{{"id", request.value("id", 0)}, {"ok", ok}};
  out[ok ? "value" : "error"] = payload;
  // dump() escapes line breaks inside strings, so the one added here is the only one and ends the
  // answer.
  std::string line = out.dump() + "\n";
  (void)!::write(4, line.data(), line.size());
}

// The window "main" has to exist for every request, because handle takes this reference before it
// looks at the op.
gui::WebWindow& main_window(Driver& driver) { return *driver.app->window("main"); }

void patch_status(const Json& request) {
  // Fields missing from the request keep their present value.
  cloud::patch_status([&](cloud::DesktopStatus& status) {
    if (request.contains("phase")) status.phase = request["phase"].get<std::string>();
    if (request.contains("progress")) status.progress = request["progress"].get<uint8_t>();
    if (request.contains("email")) status.email = request["email"].get<std::string>();
  });
}

// The shown window that holds the web view (other top-level windows, such as the web view's
// own helpers, lie elsewhere on the screen).
GtkWidget* shown_toplevel() {
  // Matches the child's exact type name, and the last match wins. Only a GtkBin is asked for its
  // child; other windows are passed over.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at; at = at->next) {
    GtkWidget* window = GTK_WIDGET(at->data);
    GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (gtk_widget_get_visible(window) && child &&
        std::string(G_OBJECT_TYPE_NAME(child)) == "WebKitWebView")
      found = window;
  }
  g_list_free(all);
  return found;
}

// A press and release of the left button at (x, y) of the window's content, sent through the X
// server as a person's click is, so that the page sees a real gesture.
bool click_at(int x, int y) {
  GtkWidget* window = shown_toplevel();
  GdkDisplay* display = gdk_display_get_default();
  if (!window || !GDK_IS_X11_DISPLAY(display)) return false;
  // Where the X server has the window, which is what the fake pointer moves by.
  Display* x11 = gdk_x11_display_get_xdisplay(display);
  const Window own = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  int screen_x = 0, screen_y = 0;
  Window child = 0;
  // With the window's origin at (100, 50) on the screen, the point (10, 20) becomes (110, 70).
  XTranslateCoordinates(x11, own, DefaultRootWindow(x11), x, y, &screen_x, &screen_y, &child);
  // The button events carry no position and land where the pointer is, so the motion comes first.
  XTestFakeMotionEvent(x11, -1, screen_x, screen_y, CurrentTime);
  XTestFakeButtonEvent(x11, 1, True, CurrentTime);
  XTestFakeButtonEvent(x11, 1, False, CurrentTime);
  // Xlib buffers requests, and without the flush these could stay unsent. True means the events
  // went out, not that the page has handled them.
  XFlush(x11);
  return true;
}

void answer_clipboard(const Json& request) {
  // The text may arrive after handle has returned, so the callback gets its own copy of the
  // request and frees it.
  auto* held = new Json(request);
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Json> request(static_cast<Json*>(data));
        // Null text, as when the clipboard is empty or holds an image, is answered as a null value
        // and not as an error.
        answer(*request, true, text ? Json(text) : Json(nullptr));
      },
      held);
}

// The shown message dialog of the program (one at most), or null.
GtkMessageDialog* shown_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at; at = at->next)
    if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
      found = GTK_MESSAGE_DIALOG(at->data);
  g_list_free(all);
  return found;
}

// Walks the widget tree and passes the same vector down through `data`; a button's own children
// are not searched.
void collect_buttons(GtkWidget* widget, gpointer data) {
  auto* buttons = static_cast<std::vector<GtkButton*>*>(data);
  if (GTK_IS_BUTTON(widget))
    buttons->push_back(GTK_BUTTON(widget));
  else if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), collect_buttons, data);
}

// The dialog's buttons in the order they are laid out.
std::vector<GtkButton*> dialog_buttons(GtkMessageDialog* dialog) {
  // gtk_container_forall also visits internal children, which gtk_container_foreach would leave
  // out.
  std::vector<GtkButton*> buttons;
  gtk_container_forall(GTK_CONTAINER(dialog), collect_buttons, &buttons);
  return buttons;
}

Json describe_dialog() {
  GtkMessageDialog* dialog = shown_message_dialog();
  if (!dialog) return nullptr;
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  Json out{{"title", gtk_window_get_title(GTK_WINDOW(dialog)) ?: ""},
           {"text", text ? text : ""},
           {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(dialog)))},
           {"buttons", Json::array()}};
  g_free(text);
  for (GtkButton* button : dialog_buttons(dialog))
    out["buttons"].push_back(gtk_button_get_label(button) ?: "");
  return out;
}

// Presses the shown dialog's button labelled so, as a person's click does.
bool press_dialog_button(const std::string& label) {
  GtkMessageDialog* dialog = shown_message_dialog();
  if (!dialog) return false;
  for (GtkButton* button : dialog_buttons(dialog)) {
    // Compares the raw label, so an access key's underscore counts: a button labelled "_OK" is
    // pressed with "_OK", just as describe_dialog lists it.
    const char* own = gtk_button_get_label(button);
    if (own && label == own) {
      // Runs the click handlers at once, and they may destroy the dialog, so the loop must end
      // here.
      gtk_button_clicked(button);
      return true;
    }
  }
  return false;
}

// The whole screen, with every window on it, as a PNG file.
bool save_screen(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  const bool saved = shot && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  if (shot) g_object_unref(shot);
  return saved;
}

void handle(Driver& driver, const Json& request) {
  std::string op = request.value("op", "");
  gui::WebWindow& window = main_window(driver);
  if (op == "eval") {
    // The request is captured by copy because the result may come after this function has returned
    // and its caller's object is gone.
    window.run_script(request.value("js", ""), [request](Result<std::string> result) {
      if (result)
        answer(request, true, Json::parse(*result, nullptr, false));
      else
        answer(request, false, result.error());
    });
  } else if (op == "visible") {
    answer(request, true, window.visible());
  } else if (op == "close") {
    window.request_close();
    answer(request, true, nullptr);
  } else if (op == "resize") {
    window.resize(request.value("width", 0), request.value("height", 0));
    answer(request, true, nullptr);
  } else if (op == "header") {
    auto value = window.page_header(request.value("name", ""));
    answer(request, true, value ? Json(*value) : Json(nullptr));
  } else if (op == "reload") {
    window.reload();
    answer(request, true, nullptr);
  } else if (op == "snapshot") {
    window.snapshot_png(request.value("path", ""), [request](Result<void> done) {
      answer(request, done.has_value(), done ? Json(nullptr) : Json(done.error()));
    });
  } else if (op == "menu") {
    tray::on_menu(*driver.app, request.value("item", ""));
    answer(request, true, nullptr);
  } else if (op == "status") {
    patch_status(request);
    answer(request, true, nullptr);
  } else if (op == "confirm") {
    // Without "answer" the questions get false. The lambda outlives this call: `yes` is its own
    // copy and the Driver is static.
    window.answer_confirms([&driver, yes = request.value("answer", false)](std::string_view q) {
      driver.questions.emplace_back(q);
      return yes;
    });
    answer(request, true, nullptr);
  } else if (op == "questions") {
    answer(request, true, driver.questions);
  } else if (op == "screen") {
    const bool saved = save_screen(request.value("path", ""));
    answer(request, saved, saved ? Json(nullptr) : Json("the screen was not saved"));
  } else if (op == "dialog") {
    answer(request, true, describe_dialog());
  } else if (op == "press") {
    const bool pressed = press_dialog_button(request.value("button", ""));
    answer(request, pressed, pressed ? Json(nullptr) : Json("no such dialog button"));
  } else if (op == "click") {
    const bool sent = click_at(request.value("x", 0), request.value("y", 0));
    answer(request, sent, sent ? Json(nullptr) : Json("no window to click"));
  } else if (op == "clipboard") {
    answer_clipboard(request);
  } else if (op == "quit") {
    // Answered before the exit is asked for, so the test gets its reply.
    answer(request, true, nullptr);
    driver.app->exit(0);
  } else {
    answer(request, false, "unknown op " + op);
  }
}

gboolean on_request(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto& driver = *static_cast<Driver*>(data);
  // Tested before hang-up, so requests still unread when the test closes its end are handled
  // before the program exits.
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
      // With exceptions off, a malformed line gives a value that is no object; it is dropped
      // without an answer.
      Json request = Json::parse(line, nullptr, false);
      g_free(line);
      if (request.is_object()) handle(driver, request);
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    // No whole line yet, as opposed to end of input or an error, which fall through to the exit.
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  driver.app->exit(0);  // the test has gone
  // A hung-up descriptor stays ready, so a watch kept here would fire again and again.
  return G_SOURCE_REMOVE;
}

void attach(Driver& driver, shell::App& app) {
  driver.app = &app;
  driver.channel = g_io_channel_unix_new(3);
  // Passes raw bytes: under the default UTF-8 encoding a read would fail on invalid input.
  g_io_channel_set_encoding(driver.channel, nullptr, nullptr);
  // Attached to the default main context, so handle runs on the thread that iterates it, as its
  // GTK calls need.
  g_io_add_watch(driver.channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                 on_request, &driver);
}

}  // namespace

void run_window_driver() {
  // Static, so the lambda below needs no capture and the pointer held by the watch stays valid
  // while the program runs.
  static Driver driver;
  static shell::RunHooks hooks;
  hooks.started = [](shell::App& app) { attach(driver, app); };
  hooks.probe_scripts = {kFrameProbe};
  shell::run(hooks);
}

}  // namespace shell_test
