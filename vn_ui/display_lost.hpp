// The display's end under a running window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vn_ui {

// What runs when the display's connection breaks (the X server ended), on the window's thread,
// before the process ends: nothing can be drawn then, but what must be kept can be. One hook;
// a later call replaces it. The GTK backend installs the watch as it starts (on X11).
void on_display_lost(std::function<void()> hook);
// Installs the watch on the default display (the GTK backend calls it).
void watch_display_loss();

// A connection to the display, closed when it goes (empty where GTK would not use X11).
using DisplayHold = std::unique_ptr<void, void (*)(void*)>;
// Before GTK opens the X display: waits, up to `limit`, until the display named by DISPLAY takes a
// client, and holds that connection. An X server that resets as its last client leaves takes none
// for a moment after the window before it closed (a start right after a quit), longer on a loaded
// machine; held until GTK has opened its own, the connection keeps it from resetting meanwhile.
// Says so once on standard error while it waits. Nothing when the display never took a client.
std::optional<DisplayHold> wait_for_display(std::chrono::milliseconds limit);

}  // namespace vn_ui
