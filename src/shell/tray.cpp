/*
 * Keeps a tray menu and its icon in step with the sync status and carries out the menu's clicks.
 * install creates the item from menu_entries and hands it to a detached thread that wakes every 90
 * ms. In each cycle spinner_cycle works out which calls are needed and apply makes them, so the
 * decisions stay apart from the toolkit. SpinnerMemory belongs to that thread alone, and its
 * starting values have to agree with the entries as created.
 */
#include "shell/tray.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "service/transport.h"
#include "shell/app.h"
#include "state/folders.h"
#include "state/status.h"
#include "sync/account.h"

namespace tray {

namespace {

constexpr char kItemId[] = "meridale";
constexpr char kTitle[] = "MERIDALE";
constexpr char kTooltipPrefix[] = "MERIDALE \u00b7 ";
constexpr char kEmDash[] = "\u2014";
// Eight frames at this pace make one turn in about 0.72 s.
constexpr auto kCycle = std::chrono::milliseconds(90);
constexpr int kFrameSide = 22;

// Only alpha bytes are written, so the colour stays black. Dot 0 sits at the top, (11, 4), and
// since rows count downward the dots run clockwise from there.
gui::Image frame(int f) {
  gui::Image image{kFrameSide, kFrameSide, std::vector<uint8_t>(kFrameSide * kFrameSide * 4, 0)};
  for (int i = 0; i < 8; ++i) {
    // Single precision throughout, as the frames were specified.
    float theta = static_cast<float>(i) * 6.2831855f * 0.125f - 1.5707964f;
    float x = 11.0f + 7.0f * std::cos(theta);
    float y = 11.0f + 7.0f * std::sin(theta);
    // % keeps the sign in C++, hence the added 8: in frame 0, dot 7 gives -7, then 1 and alpha
    // 227, while dot 1 gives 7 and alpha 59.
    auto alpha = static_cast<uint8_t>(255 - 28 * (((f - i) % 8 + 8) % 8));
    for (int r = 0; r < kFrameSide; ++r)
      for (int c = 0; c < kFrameSide; ++c) {
        float dx = static_cast<float>(c) - x, dy = static_cast<float>(r) - y;
        // A limit of 2 would lose corners of the diagonal dots: centred near 15.95, such a dot has
        // pixel 17 about 1.05 away both ways, 2.21 in squares, which 2.3 still admits.
        if (dx * dx + dy * dy <= 2.3f) image.rgba[(r * kFrameSide + c) * 4 + 3] = alpha;
      }
  }
  return image;
}

// An empty field means no call, so a cycle without changes leaves the item alone. The template
// flag is switched together with the icon: on for the alpha-only frames, off for the normal one.
void apply(gui::StatusItem& item, const CycleCalls& calls, const gui::Image& normal) {
  if (calls.account) item.set_text(kAccountEmail, *calls.account);
  if (calls.plan) item.set_text(kAccountPlan, *calls.plan);
  if (calls.space) item.set_text(kAccountSpace, *calls.space);
  if (calls.status) item.set_text(kSyncStatus, *calls.status);
  if (calls.tooltip) item.set_tooltip(*calls.tooltip);
  if (calls.sign_out_enabled) item.set_enabled(kSignOut, *calls.sign_out_enabled);
  if (calls.icon == CycleCalls::Icon::Frame) {
    item.set_icon(spinner_frames()[calls.frame]);
    item.set_template(true);
  } else if (calls.icon == CycleCalls::Icon::Normal) {
    item.set_icon(normal);
    item.set_template(false);
  }
}

// Never returns. Lines and phase come from separate calls and may belong to different moments; the
// next cycle evens that out.
void spin(const std::shared_ptr<gui::StatusItem>& item, const gui::Image& normal) {
  SpinnerMemory memory;
  for (;;) {
    std::this_thread::sleep_for(kCycle);
    cloud::MenuLines lines = cloud::menu_lines();
    std::string phase = cloud::activity_phase();
    apply(*item, spinner_cycle(memory, lines, phase), normal);
  }
}

// Replaces `last` and answers the new text when it differs.
std::optional<std::string> changed(std::string& last, const std::string& now) {
  // An empty text in the first cycle equals the empty memory, so it is not sent and the menu keeps
  // its text from creation.
  if (now == last) return std::nullopt;
  last = now;
  return now;
}

void open_web_app() {
  // The address starts with "https://" (or "http://" for a loopback stand-in), never with "-".
  (void)platform::spawn_detached({"xdg-open", cloud::service_origin() + "/app/"});
}

}  // namespace

std::vector<gui::MenuEntry> menu_entries() {
  using gui::MenuEntry;
  return {
      MenuEntry::item(kAccountEmail, "Not signed in", false),
      MenuEntry::item(kAccountPlan, kEmDash, false),
      MenuEntry::item(kAccountSpace, kEmDash, false),
      MenuEntry::line(),
      MenuEntry::item(kOnline, "Meridale Online", true),
      MenuEntry::item(kOpenFolder, "View local files", true),
      MenuEntry::item(kSyncStatus, "Not signed in", false),
      MenuEntry::line(),
      MenuEntry::item(kShow, "Open App", true),
      MenuEntry::item(kSignOut, "Sign out", false),
      MenuEntry::item(kUninstall, "Uninstall", true),
      MenuEntry::line(),
      MenuEntry::item(kQuit, "Quit", true),
  };
}

Result<void> install(shell::App& app) {
  const gui::Image& normal = app.default_icon();
  if (!normal.valid()) return fail("MERIDALE icon");
  // The click handler holds a reference to app, which therefore has to outlive the item.
  auto item = gui::StatusItem::create(gui::StatusItemSpec{
      kItemId, menu_entries(), normal, kTitle,
      [&app](const std::string& id) { on_menu(app, id); }});
  if (!item) return fail(item.error());
  app.adopt_status_item(*item);
  spin_while_working(*item, normal);
  return {};
}

void spin_while_working(std::shared_ptr<gui::StatusItem> item, gui::Image normal_icon) {
  spinner_frames();  // computed once, before the thread starts; a cycle never draws
  // The thread owns its share of the item and its own copy of the icon, so both last as long as
  // the loop that uses them.
  shell::spawn_detached([item = std::move(item), normal = std::move(normal_icon)] {
    spin(item, normal);
  });
}

void show_main(shell::App& app) {
  if (gui::WebWindow* window = app.window("main")) window->present();
}

void on_menu(shell::App& app, std::string_view id) {
  if (id == kShow) {
    show_main(app);
  } else if (id == kQuit) {
    app.exit(0);
  } else if (id == kSignOut) {
    shell::spawn_detached([] { (void)cloud::sign_out(); });
  } else if (id == kOnline) {
    open_web_app();
  } else if (id == kUninstall) {
    show_main(app);
    app.emit("show-uninstall", "true");
  } else if (id == kOpenFolder) {
    (void)folder::reveal_sync_folder();
  }
}

const std::array<gui::Image, 8>& spinner_frames() {
  static const std::array<gui::Image, 8> frames = [] {
    std::array<gui::Image, 8> all;
    for (int f = 0; f < 8; ++f) all[f] = frame(f);
    return all;
  }();
  return frames;
}

CycleCalls spinner_cycle(SpinnerMemory& memory, const cloud::MenuLines& lines,
                         std::string_view phase) {
  CycleCalls calls;
  calls.account = changed(memory.account, lines.account);
  calls.plan = changed(memory.plan, lines.plan);
  calls.space = changed(memory.space, lines.space);
  calls.status = changed(memory.status, lines.status);
  if (calls.status) calls.tooltip = kTooltipPrefix + *calls.status;
  if (lines.signed_in != memory.signed_in) {
    memory.signed_in = lines.signed_in;
    calls.sign_out_enabled = lines.signed_in;
  }
  if (phase == "syncing" || phase == "deleting") {
    calls.icon = CycleCalls::Icon::Frame;
    // The turn goes on where it stopped: after 10 frames shown, the next is 10 % 8 = 2.
    calls.frame = static_cast<int>(memory.frames_shown % 8);
    ++memory.frames_shown;
    memory.spinning = true;
  } else {
    // The normal icon is sent once, in the first cycle after spinning; later idle cycles answer
    // Keep.
    if (memory.spinning) calls.icon = CycleCalls::Icon::Normal;
    memory.spinning = false;
  }
  return calls;
}

}  // namespace tray
