// The GTK 4 backend: runs an App on the GLib main loop with real windows.
//
// One GTK widget per window paints the window's scene with GtkSnapshot (GSK renders it; with
// GSK_RENDERER=cairo it works on any X server, Xvfb included). Input comes from GTK's event
// controllers, text from one GtkIMContext per window, dropped files from a GtkDropTarget, the
// clipboard is GDK's and paths come from GtkFileChooserNative.
#pragma once

#include <functional>

#include "vn_ui/app.hpp"

namespace vn_ui {

// Initialises GTK on the calling thread (which becomes the main thread), creates the App, calls
// `start(app)` (open windows there) and runs the main loop until `app.quit()`. Returns 0, or 1
// when GTK cannot start (no display).
int run_gtk_app(const std::function<void(App&)>& start);

}  // namespace vn_ui
