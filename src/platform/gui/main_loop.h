// The main loop: the one thread on which every GTK, WebKit and AppIndicator call is made.
//
// Other threads never touch a widget; they hand work over with on_main_loop(), which queues it
// on the default GLib main context and returns at once. Work runs in the order it was queued,
// one piece at a time, while the loop runs; work queued after the loop has ended never runs.
#pragma once

#include <functional>

namespace gui {

// Queues `work` to run on the main loop. Safe from any thread, the main thread included (the
// work then runs on a later iteration, never inside this call).
void on_main_loop(std::function<void()> work);

}  // namespace gui
