// Keeps a key press on X11 from waiting for the X server inside GDK (the GTK backend's).
#pragma once

#include <gtk/gtk.h>

namespace vn_ui {

// On every key press GDK records the press's time as the window's user time (what a window
// manager reads to tell whether a new window may take the focus), and first asks whether the
// window manager supports a separate window for it. It remembers a window manager it found, but
// not that there is none: without one (a bare X server, Xvfb) each key press waited for a reply
// from the X server before the key reached the window. With no window manager the user time has
// no reader, so the presses go on to GDK without a time (a press without one records nothing).
// Whether a window manager runs is looked up at the start, and again once the answer is older
// than 15 s, when the window's thread is idle, never on a key's way.
class X11KeyPressTimes {
 public:
  // Watches the display's events until destroyed; off X11 or without XInput 2 does nothing.
  explicit X11KeyPressTimes(GdkDisplay* display);
  X11KeyPressTimes(const X11KeyPressTimes&) = delete;
  X11KeyPressTimes& operator=(const X11KeyPressTimes&) = delete;
  ~X11KeyPressTimes();

 private:
  static gboolean on_xevent(GdkDisplay* display, void* xevent, gpointer self);
  void look_up();

  GdkDisplay* display_ = nullptr;
  gulong handler_ = 0;
  guint recheck_ = 0;
  int xi_opcode_ = -1;
  gint64 checked_at_ = 0;
  bool without_wm_ = false;
};

}  // namespace vn_ui
