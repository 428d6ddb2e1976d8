// Keeps a window's frames on X11 from waiting for the X server inside GDK (the GTK backend's).
#pragma once

#include <gtk/gtk.h>

namespace vn_ui {

// Whether a window manager that follows the standard window-manager hints runs on the display
// (it names its check window on the root window). One round trip to the X server.
bool x11_window_manager_runs(GdkDisplay* display);

// After each frame GDK asks whether the window manager takes part in frame synchronisation
// (paces the window's frames by telling it when each one was shown). It remembers a window
// manager it found, but not that there is none: without one (a bare X server, Xvfb) each frame
// waited for a reply from the X server. With no window manager there is nobody to synchronise
// with, so the window's frame synchronisation is turned off, which is what GDK's own answer
// amounts to; GDK then no longer asks. Whether a window manager runs is looked up at the first
// frame of a surface, and again once the answer is older than 15 s, when the window's thread is
// idle, never on a frame's way; while one runs nothing is changed.
// GDK (4.8) has no way to turn the synchronisation back on: a window manager that starts after a
// window was drawn without one finds it paced by its own clock, as under a window manager that
// does not offer the synchronisation.
class X11FrameSync {
 public:
  X11FrameSync() = default;
  X11FrameSync(const X11FrameSync&) = delete;
  X11FrameSync& operator=(const X11FrameSync&) = delete;
  ~X11FrameSync();

  // Before a frame of `surface`. Does nothing off X11.
  void frame(GdkSurface* surface);
  // Whether the synchronisation of the surface was turned off.
  bool turned_off() const { return off_; }

 private:
  void look_up();
  void forget();

  GdkSurface* surface_ = nullptr;  // held
  guint recheck_ = 0;
  gint64 checked_at_ = 0;
  bool off_ = false;
};

}  // namespace vn_ui
