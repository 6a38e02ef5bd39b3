/*
 * Shows the program's own page in a GTK window with a WebKit view. Opening a window registers the
 * app scheme on the process's web context, builds window and view, and loads the start address;
 * each request for that scheme is then answered by the window's serve function. A call from the
 * page is read on the main loop, posted to a work lane, and its answer brought back to the main
 * loop, where the reply is sent. The GTK and WebKit callbacks reach the window's state through a
 * raw Impl pointer, so that object keeps one address until the destructor has cut the view loose.
 */
#include "platform/gui/webview.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "base/work_lanes.h"
#include "platform/gui/main_loop.h"
#include "platform/gui/page_bridge.h"

namespace gui {

// The callbacks below hold this object's raw address as their user data, so it lives on the heap
// and must not be copied or moved once the window is built.
struct WebWindow::Impl {
  WebWindowSetup setup;
  // The headers of the last HTML answer for each address, as served.
  std::map<std::string, std::map<std::string, std::string>> served_headers;
  // The view is a child of the window, so destroying the window disposes of both; neither pointer
  // is released separately.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> close_handler;
  // One queue per lane name; on_call picks the name and posts the page's call there.
  base::WorkLanes lanes;
  gint64 last_reload_us = 0;  // monotonic time of the last reload after the page's process ended
  std::function<bool(std::string_view)> confirm_answer;  // set by a test driver only
};

namespace {

constexpr char kWindowKey[] = "meridale-web-window";
// Kept in microseconds because it is compared with g_get_monotonic_time(): count() gives
// 10,000,000.
constexpr std::chrono::microseconds kReloadPause = std::chrono::seconds(10);

// Gives null once the destructor has cleared the key, which callers have to check.
WebWindow::Impl* impl_of(WebKitWebView* view) {
  return static_cast<WebWindow::Impl*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

// ---- serving the app origin ----

GInputStream* stream_of(const std::string& body) {
  // g_bytes_new copies the body, so the stream stays readable after the ServedPage it came from is
  // gone. The stream takes its own reference to the bytes, and the caller has to unref the stream.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

void refuse_request(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not part of this program");
  // The request copies the error, so it is still freed here.
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Runs for every window, since the scheme is registered once per context and without user data;
// the window is found through the view that made the request.
void serve_request(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WebWindow::Impl* impl = view != nullptr ? impl_of(view) : nullptr;
  // The scheme alone does not decide: the address must also be of this window's own origin. A
  // request without a view, or from a view whose window is being destroyed, has no setup to serve
  // from and is refused as well.
  if (impl == nullptr || !is_of_origin(webkit_uri_scheme_request_get_uri(request), impl->setup.origin)) {
    refuse_request(request);
    return;
  }
  // Called directly in the request callback, so a slow serve function holds up the main loop.
  ServedPage page = impl->setup.serve(webkit_uri_scheme_request_get_path(request));
  GInputStream* stream = stream_of(page.body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  // Every load of the page gets a policy with fresh nonces, so nothing may be kept.
  std::map<std::string, std::string> fields{{"Cache-Control", "no-store"}};
  if (!page.policy.empty()) fields.emplace("Content-Security-Policy", page.policy);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : fields)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers object, which is why it is not unreferenced with the
  // response and the stream below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  // Recorded for page_header(). Assigning replaces the entry of an earlier load, so the nonces
  // found there are those of the latest answer. The fields are moved away here, so this has to
  // come after the loop that copies them into the headers.
  if (!page.policy.empty())
    impl->served_headers[webkit_uri_scheme_request_get_uri(request)] = std::move(fields);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The process's one web context, made by the first window: the web view keeps its storage and
// cache in the folder given then ("data" and "cache" in it), or nothing on disk without one.
WebKitWebContext* app_context(const std::optional<std::filesystem::path>& storage) {
  // The initialiser runs on the first call only, so the storage argument of later calls has no
  // effect. The context is never unreferenced, as every later view uses it too.
  static WebKitWebContext* const context = [&storage] {
    WebKitWebsiteDataManager* manager =
        storage ? webkit_website_data_manager_new(
                      "base-data-directory", (*storage / "data").c_str(), "base-cache-directory",
                      (*storage / "cache").c_str(), nullptr)
                : webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the data manager.
    g_object_unref(manager);
    return made;
  }();
  return context;
}

// The scheme belongs to the web context for the life of the process.
Result<void> register_scheme(const AppOrigin& origin,
                             const std::optional<std::filesystem::path>& storage) {
  // Empty until the first registration. A context accepts a scheme only once, so a second window
  // with the same scheme succeeds here without registering again, and one with a different scheme
  // fails.
  static std::string registered;
  if (!registered.empty())
    return registered == origin.scheme ? Result<void>{} : fail("Another app scheme is registered");
  WebKitWebContext* context = app_context(storage);
  webkit_web_context_register_uri_scheme(context, origin.scheme.c_str(), serve_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so the page is a secure context; CORS-enabled, so its module script loads.
  webkit_security_manager_register_uri_scheme_as_secure(security, origin.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, origin.scheme.c_str());
  // Set last, so a non-empty value means that the handler and both security settings are in place.
  registered = origin.scheme;
  return {};
}

// ---- calls from the page ----

struct Call {
  std::string command;
  std::string args;
  std::string origin;
};

// Reads a property without converting it: a number 5 or a missing property gives nullopt, not "5"
// or "undefined". An empty string is a value and is returned as such.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// All three properties must be strings or the whole message is rejected. The args stay the text
// the page sent; nothing here parses them.
std::optional<Call> read_call(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  auto command = string_property(message, "command");
  auto args = string_property(message, "args");
  auto origin = string_property(message, "origin");
  if (!command || !args || !origin) return std::nullopt;
  return Call{*command, *args, *origin};
}

// The reply and the script context it answers into; both are used only on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // The signal only lends the reply and the context, while the answer comes after the signal
  // handler has returned, so both are referenced here and released in the destructor.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // To be called once per reply, since a script message is answered a single time; each path in
  // on_call deletes the object right after it.
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Turns an exception from the handler into a failed answer with no follow-up, so the lane's job
// still goes on to send a reply and free the pending one. Without this the page's promise would
// stay open.
CallAnswer answer_call(const CallHandler& handler, const Call& call) {
  try {
    return handler(call.command, call.args, call.origin);
  } catch (const std::exception& error) {
    return {fail(error.what()), nullptr};
  } catch (...) {
    return {fail("The command failed"), nullptr};
  }
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // A raw pointer, because it passes through the lane's job into the main loop's job. Exactly one
  // place may delete it: the branch for an unreadable call, the one for a failed post, or the
  // queued step after sending.
  auto* pending = new PendingReply(reply, jsc_value_get_context(message));
  auto call = read_call(message);
  if (!call) {
    pending->send(bridge::reply_text(fail("The call could not be read")));
    delete pending;
    return TRUE;
  }
  // Without a lane_of function all calls share the lane "calls".
  const std::string lane = impl->setup.lane_of ? impl->setup.lane_of(call->command) : "calls";
  // The job takes copies of the handler and the call and does not touch impl, which belongs to the
  // main loop.
  auto posted = impl->lanes.post(lane, [handler = impl->setup.call, call = *call, pending] {
    CallAnswer outcome = answer_call(handler, call);
    // The reply text is built in the lane; only sending it needs the main loop. The follow-up runs
    // after the reply was handed over, so whatever it does comes second.
    on_main_loop([pending, text = bridge::reply_text(outcome.answer),
                  then = std::move(outcome.then)] {
      pending->send(text);
      delete pending;
      if (then) then();
    });
  });
  // The job was not accepted, so the page is told here and the pending reply freed here.
  if (!posted) {
    pending->send(bridge::reply_text(fail(posted.error())));
    delete pending;
  }
  // TRUE tells WebKit that the message is handled and that the reply may come later.
  return TRUE;
}

// ---- what may load ----

std::string request_uri(WebKitPolicyDecision* decision) {
  // The cast holds for navigation decisions only, so this must not be called for a response
  // decision.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Applies to frames as well as the main page: besides the app's own addresses only a blank
      // document may load, and a link to any other site does nothing.
      std::string uri = request_uri(decision);
      if (is_of_origin(uri, impl->setup.origin) || is_blank_document(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Refused even for the app's own addresses, so window.open and links with a "_blank" target
    // open nothing.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Whatever the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// Denies whatever the page asks for, such as location or camera, without a question to the user.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A page whose process ended would stay blank for good, so it is loaded again; but not over and
// over when it ends again right away.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory";
  gint64 now = g_get_monotonic_time();
  // Zero means no reload so far, so the first end always reloads. With a reload at 50 s, an end at
  // 55 s is 5,000,000 µs later and leaves the window empty, while one at 61 s is 11,000,000 µs
  // later and reloads. The refused case does not move the time, so the pause counts from the last
  // actual reload.
  if (impl->last_reload_us != 0 && now - impl->last_reload_us < kReloadPause.count()) {
    std::fprintf(stderr, "MERIDALE: the page's process %s again; the window stays empty\n", why);
    return;
  }
  impl->last_reload_us = now;
  std::fprintf(stderr, "MERIDALE: the page's process %s; loading the page again\n", why);
  webkit_web_view_reload(view);
}

// TRUE keeps GTK from destroying the window, whose pointers are still in use here. Closing is thus
// left to the close handler, and without one the close button does nothing.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  if (impl->close_handler) impl->close_handler();
  return TRUE;
}

// ---- the page's confirmation dialogs ----

void on_confirm_response(GtkDialog* box, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  // Any response but OK counts as "Cancel", including closing the box by its title bar. The answer
  // must be set before the dialog is closed, because closing is what lets the page go on.
  webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(box));
}

// The page's question in a dialog of the window's own, titled like the window, with the answers
// the web view's dialog gives ("Cancel" and "OK"); the page waits for the answer meanwhile.
// Other kinds of dialog stay the web view's.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const char* question = webkit_script_dialog_get_message(dialog);
  // Answered at once and without taking a reference, so the dialog ends when this handler returns.
  if (impl->confirm_answer) {
    webkit_script_dialog_confirm_set_confirmed(dialog, impl->confirm_answer(question));
    return TRUE;
  }
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  // The question is passed as an argument to "%s", not as the format, so a percent sign in it
  // stays plain text.
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(impl->window), flags, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_OK_CANCEL, "%s", question);
  gtk_window_set_title(GTK_WINDOW(box), impl->setup.window.title.c_str());
  // The extra reference keeps the script dialog open after this handler returns;
  // on_confirm_response releases it.
  g_signal_connect(box, "response", G_CALLBACK(on_confirm_response),
                   webkit_script_dialog_ref(dialog));
  gtk_widget_show(box);
  return TRUE;
}

// ---- building ----

WebKitUserContentManager* new_content_manager(WebWindow::Impl* impl) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The handler exists only in the script world named here, so the page's own scripts do not see
  // it; the relay script below is added to that same world.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, bridge::kHandler, bridge::kWorld);
  // The part after "::" selects the message handler by name and has to match bridge::kHandler, or
  // on_call is not reached.
  g_signal_connect(manager, "script-message-with-reply-received::meridale", G_CALLBACK(on_call),
                   impl);
  // A null world puts the script into the page's own world, next to the page's scripts. Scripts go
  // into every frame, not just the main one.
  auto add = [&](const std::string& source, const char* world,
                 WebKitUserScriptInjectionTime time) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               time, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, time,
                                     nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  // Both bridge scripts run at document start, before any script of the page, so the page can make
  // calls from its first line. The probes run at document end, when the document has been parsed.
  add(bridge::relay_script(), bridge::kWorld, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  add(bridge::page_script(impl->setup.site), nullptr, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  for (const auto& probe : impl->setup.probe_scripts)
    add(probe, nullptr, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  return manager;
}

WebKitWebView* new_view(WebWindow::Impl* impl) {
  // The page may write the clipboard from its script: a text it copies often arrives from the
  // core after the click's gesture has run out (a share link), which the web view would refuse.
  // Only the program's own page loads here.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "javascript-can-access-clipboard", TRUE,
      nullptr);
  WebKitUserContentManager* manager = new_content_manager(impl);
  // Made with g_object_new because the context and the content manager can be set only at
  // construction, and the convenience constructors take just one of them.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            app_context(impl->setup.storage),
                                            "user-content-manager", manager, "settings",
                                            settings, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  const Rgba& bg = impl->setup.window.background;
  // GdkRGBA wants channels from 0 to 1: 255 becomes 1.0 and 128 about 0.502.
  GdkRGBA colour{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(view, &colour);
  // Lets serve_request, which gets no user data, find the window that a request belongs to.
  g_object_set_data(G_OBJECT(view), kWindowKey, impl);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), impl);
  return view;
}

void paint_background(GtkWidget* window, const Rgba& bg) {
  char css[96];
  // CSS takes the colours as 0 to 255 but the alpha as 0 to 1, so only the alpha is divided. With
  // channels in that range the longest text is 56 characters, well within the buffer.
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d, %d, %d, %.3f); }", bg.red,
                bg.green, bg.blue, bg.alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // Added to this window's own style context, so other windows, such as the confirmation box, keep
  // their theme's background.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Builds the window without showing it; open() does that once the view is inside.
GtkWidget* new_window(const WindowSpec& window_spec) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), window_spec.width, window_spec.height);
  // One positive value is enough to set the hint; the other then stays 0 and asks for no minimum
  // in its direction.
  if (window_spec.min_width > 0 || window_spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = window_spec.min_width;
    geometry.min_height = window_spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (window_spec.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // An icon that gives no pixbuf is skipped, and the window opens without one of its own.
  if (GdkPixbuf* icon = new_pixbuf(window_spec.icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  paint_background(window, window_spec.background);
  return window;
}

}  // namespace

// ---- WebWindow ----

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WebWindow>> WebWindow::open(WebWindowSetup setup) {
  // Comes first because the view can load the app's address only once the scheme is known, and
  // because a failure here leaves no window to undo.
  if (auto registered = register_scheme(setup.origin, setup.storage); !registered)
    return fail(registered.error());
  auto impl = std::make_unique<Impl>();
  impl->setup = std::move(setup);
  // The address stays valid when the unique_ptr is moved into the WebWindow at the end, so the
  // callbacks can be given it now.
  Impl* raw = impl.get();
  raw->window = new_window(raw->setup.window);
  raw->view = new_view(raw);
  gtk_container_add(GTK_CONTAINER(raw->window), GTK_WIDGET(raw->view));
  g_signal_connect(raw->window, "delete-event", G_CALLBACK(on_delete_event), raw);
  // Loaded after new_view has connected its handlers, so that the very first navigation already
  // passes on_decide_policy.
  webkit_web_view_load_uri(raw->view, raw->setup.origin.address(raw->setup.start_path).c_str());
  gtk_widget_show_all(raw->window);
  gtk_window_present(GTK_WINDOW(raw->window));
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

WebWindow::~WebWindow() {
  // The view can outlive this call if something else holds a reference. Clearing the key makes
  // later requests find no window, and the handlers given the Impl are disconnected before it is
  // freed. Destroying the window sends no delete event, so the close handler does not run.
  g_object_set_data(G_OBJECT(impl_->view), kWindowKey, nullptr);
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  gtk_widget_destroy(impl_->window);
}

const std::string& WebWindow::label() const { return impl_->setup.window.label; }

void WebWindow::present() {
  // Covers both a hidden and a minimised window: showing undoes hide(), deiconifying undoes
  // minimising, and presenting raises it.
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present(GTK_WINDOW(impl_->window));
}

// The view stays alive, so the page keeps its state until the window is shown again.
void WebWindow::hide() { gtk_widget_hide(impl_->window); }

// Tells whether the window is shown or hidden; a minimised or covered window still counts as
// visible.
bool WebWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

void WebWindow::on_close_request(std::function<void()> handler) {
  // Replaces the earlier handler; an empty function makes close requests do nothing.
  impl_->close_handler = std::move(handler);
}

void WebWindow::emit(std::string_view event, std::string_view payload_json) {
  std::string script = bridge::event_script(event, payload_json);
  // Runs in the bridge's world, not the page's. No callback is given, so an error in the script
  // goes unreported.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, bridge::kWorld,
                                      "meridale:event", nullptr, nullptr, nullptr);
}

// Goes through the delete event like a click on the close button, so the close handler decides
// what happens.
void WebWindow::request_close() { gtk_window_close(GTK_WINDOW(impl_->window)); }

void WebWindow::resize(int width, int height) {
  gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

// Leaves last_reload_us alone, so a reload asked for here does not count towards the pause after a
// process ended.
void WebWindow::reload() { webkit_web_view_reload(impl_->view); }

namespace {

using ScriptDone = std::function<void(Result<std::string>)>;

void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the function that run_script allocated, so it is freed on every path.
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string text = error != nullptr ? error->message : "The script failed";
    g_clear_error(&error);
    (*done)(fail(text));
    return;
  }
  // Undefined has no JSON form and is reported as "null", the same as a null result. A string
  // comes back quoted: the text abc gives "abc" with its quotation marks.
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  std::string text = json != nullptr ? json : "null";
  g_free(json);
  g_object_unref(value);
  (*done)(text);
}

using SnapshotDone = std::function<void(Result<void>)>;

struct SnapshotJob {
  std::filesystem::path path;
  SnapshotDone done;
};

// Calls done once on each path; the job is freed on return.
void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::string text = error != nullptr ? error->message : "No snapshot";
    g_clear_error(&error);
    job->done(fail(text));
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
  // Released before the status is looked at, so that a failed write frees it too.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    job->done(fail(cairo_status_to_string(status)));
    return;
  }
  job->done({});
}

}  // namespace

void WebWindow::run_script(std::string_view body, std::function<void(Result<std::string>)> done) {
  // A string_view need not end in a zero byte, which the length of -1 below relies on.
  std::string text(body);
  // The text is the body of an async function, so a result needs a return: "return 1 + 1" gives
  // "2". A returned promise is awaited first. The null world means the page's own, where its
  // globals can be seen.
  webkit_web_view_call_async_javascript_function(impl_->view, text.c_str(), -1, nullptr, nullptr,
                                                 "meridale:driver", nullptr, script_finished,
                                                 new ScriptDone(std::move(done)));
}

// Looks up the page now shown by its exact address. Only answers that had a policy are recorded,
// so others give nullopt. Names match by case: "Content-Security-Policy" is found, an
// all-lowercase spelling is not.
std::optional<std::string> WebWindow::page_header(std::string_view name) const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  auto served = uri != nullptr ? impl_->served_headers.find(uri) : impl_->served_headers.end();
  if (served == impl_->served_headers.end()) return std::nullopt;
  auto field = served->second.find(std::string(name));
  if (field == served->second.end()) return std::nullopt;
  return field->second;
}

void WebWindow::answer_confirms(std::function<bool(std::string_view question)> answer) {
  // An empty function brings the real dialog back.
  impl_->confirm_answer = std::move(answer);
}

void WebWindow::snapshot_png(const std::filesystem::path& path,
                             std::function<void(Result<void>)> done) {
  // Captures only the part of the page that is visible in the view, not its full scrolled length.
  // The job carries the path and the callback to snapshot_finished, which writes the file.
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_finished,
                               new SnapshotJob{path, std::move(done)});
}

}  // namespace gui
