// The window driver: the program itself (shell::run) with a control channel for the tests.
//
// Requests arrive one JSON object a line on fd 3 and are answered on fd 4 as
// {"id", "ok", "value" | "error"}. Operations ("op"):
//   eval {js}          runs js as an async function body in the page; value: its result
//   visible            value: whether the window "main" is shown
//   close              a close request, as from the window manager's close button
//   resize {width, height}  asks for that inner size
//   header {name}      a header of the answer that carried the page now shown
//   reload             loads the page again
//   snapshot {path}    writes what the window shows as a PNG file
//   menu {item}        the tray item's menu handler with that item id, as a click would
//   status {phase, progress}  changes the shared status record
//   confirm {answer}   from now on answers the page's confirmation dialogs with `answer`
//   questions          value: the questions of the confirmation dialogs answered so far
//   screen {path}      writes the whole screen, every window on it, as a PNG file
//   dialog             value: the shown message dialog as {title, text, modal, buttons}, or null
//   press {button}     presses the button of that label in the shown message dialog
//   click {x, y}       a left click at that point of the window's content, through the X server
//   clipboard          value: the text on the desktop's clipboard, or null
//   quit               asks the program to exit with status 0
// The channel's end (the test is gone) ends the program the same way.
#pragma once

namespace shell_test {

// Runs the program with the driver attached; never returns.
[[noreturn]] void run_window_driver();

}  // namespace shell_test
