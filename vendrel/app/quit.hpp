// The workbench's end: its window's close (the agents' work ended, what the store refuses kept in
// a file for the next start, the window held a moment to say so), the same without a display, and
// the signals that end it as a close does.
#pragma once

#include <memory>
#include <string>

#include "vendrel/agents/unsaved.hpp"

namespace vn_ui {
class App;
class Window;
}  // namespace vn_ui

namespace vendrel::app {

// The data folder's lock this process holds (main): note_closing marks the closing in it.
void set_closing_lock(int lock);

// The window is going: a start from now on waits for this process to let go of the data folder
// instead of asking it to bring a window forward.
void note_closing();

// The quit notice for what waits now.
std::string quit_notice_text(view::AppView& v, const agents::WaitingWrites& waiting);

// The window's close request: true when the window closes now, false while it holds a moment to
// say what waits for the store (a second request closes it at once).
bool close_requested(const std::weak_ptr<view::AppView>& weak, vn_ui::App& app, vn_ui::Window& w);

// The X server gone (a logout ends it): nothing can be drawn or asked of it any more, and GDK
// would end the process at once. What a close does without the window is done here, on the
// window's thread, before the process ends: the agents' work is told to end, what waits for
// the store is kept, the record writer's last attempt made.
void close_without_display(const std::weak_ptr<view::AppView>& weak, vn_ui::App& app);

// SIGTERM (a logout, `kill`), SIGINT (Ctrl+C where it was started) and SIGHUP (that terminal
// gone) end the workbench as a close of its window does. GLib's handler only notes the signal;
// the closing runs on the window's thread.
void end_on_signals(vn_ui::App& app);

}  // namespace vendrel::app
