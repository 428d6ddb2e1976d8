// The display's end under a running window.
#pragma once

#include <functional>

namespace vn_ui {

// What runs when the display's connection breaks (the X server ended), on the window's thread,
// before the process ends: nothing can be drawn then, but what must be kept can be. One hook;
// a later call replaces it. The GTK backend installs the watch as it starts (on X11).
void on_display_lost(std::function<void()> hook);
// Installs the watch on the default display (the GTK backend calls it).
void watch_display_loss();

}  // namespace vn_ui
