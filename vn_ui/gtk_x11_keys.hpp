// Keeps a key press on X11 from waiting for the X server inside GDK (the GTK backend's).
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>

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

// A window's key presses as they come from the X server, before GDK translates and dispatches
// them (GDK's translation and its dispatch to the key handler take a good part of a key's way to
// a terminal's program). Each press of the window's own X window whose modifiers are at most
// Shift and the locks is offered to `take` with its symbol, as GDK's keyboard map gives it;
// `take` returns whether it sent what the key stands for. GDK translates an event only once the
// one before it has been dispatched, so the presses before it have all been handled: a press
// that comes while an earlier one was never handled is not offered (keys keep their order).
// Off X11 or without XInput 2 nothing is offered.
class X11KeysAhead {
 public:
  struct Press {
    guint keyval = 0;
    guint keycode = 0;
    GdkModifierType state{};
    int group = 0;
  };
  X11KeysAhead(GtkWindow* window, std::function<bool(const Press&)> take);
  X11KeysAhead(const X11KeysAhead&) = delete;
  X11KeysAhead& operator=(const X11KeysAhead&) = delete;
  ~X11KeysAhead();

  // The window's key handler calls this for each press it gets, in order: whether `take` sent
  // that press (the oldest press seen with this key code).
  bool taken(guint keycode);

 private:
  static gboolean on_xevent(GdkDisplay* display, void* xevent, gpointer self);

  struct Seen {
    guint keycode = 0;
    bool taken = false;
  };
  GtkWindow* window_ = nullptr;
  GdkDisplay* display_ = nullptr;
  std::function<bool(const Press&)> take_;
  gulong handler_ = 0;
  int xi_opcode_ = -1;
  unsigned lock_mods_ = 0;  // Caps Lock's, Num Lock's
  std::deque<Seen> seen_;
};

}  // namespace vn_ui
