/*
 * Two separate watchers of the display's "xevent" signal, which sees raw X events before GDK
 * handles them. One clears the time of key presses while no window manager runs; the other offers
 * a press to a callback early and notes the result for the window's key handler to collect. Both
 * return FALSE throughout, so GDK still gets the event. A non-null display_ means the signal is
 * connected, and the destructors rely on that.
 */
#include "vn_ui/gtk_x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>

#include "vn_ui/gtk_x11_frames.hpp"

namespace vn_ui {

namespace {

// How long an answer about the window manager stands (as long as GDK means its own to).
constexpr gint64 kRecheckUs = 15 * G_USEC_PER_SEC;

}  // namespace

X11KeyPressTimes::X11KeyPressTimes(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  int event = 0, error = 0;
  // The server assigns the extension's opcode, so it is asked for here and later compared with
  // each generic event's.
  if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error)) {
    xi_opcode_ = -1;
    return;
  }
  display_ = GDK_DISPLAY(g_object_ref(display));
  look_up();
  // Before GDK's own handling of the event, which runs last.
  handler_ = g_signal_connect(display_, "xevent", G_CALLBACK(on_xevent), this);
}

X11KeyPressTimes::~X11KeyPressTimes() {
  if (recheck_) g_source_remove(recheck_);
  if (display_) {
    g_signal_handler_disconnect(display_, handler_);
    g_object_unref(display_);
  }
}

gboolean X11KeyPressTimes::on_xevent(GdkDisplay*, void* xevent, gpointer data) {
  auto* self = static_cast<X11KeyPressTimes*>(data);
  auto* xe = static_cast<XEvent*>(xevent);
  // GDK has fetched a generic event's data before it hands the event round.
  if (xe->type != GenericEvent || xe->xcookie.extension != self->xi_opcode_ ||
      xe->xcookie.evtype != XI_KeyPress || !xe->xcookie.data) {
    return FALSE;
  }
  // The press at hand still uses the old answer; the lookup waits for idle, and recheck_ keeps it
  // to one at a time.
  if (!self->recheck_ && g_get_monotonic_time() - self->checked_at_ >= kRecheckUs) {
    self->recheck_ = g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer data) -> gboolean {
          auto* me = static_cast<X11KeyPressTimes*>(data);
          me->recheck_ = 0;
          me->look_up();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }
  // Written into the event itself, so GDK's handling, which comes after, reads the changed time.
  if (self->without_wm_) static_cast<XIDeviceEvent*>(xe->xcookie.data)->time = CurrentTime;
  return FALSE;
}

void X11KeyPressTimes::look_up() {
  without_wm_ = !x11_window_manager_runs(display_);
  checked_at_ = g_get_monotonic_time();
}

X11KeysAhead::X11KeysAhead(GtkWindow* window, std::function<bool(const Press&)> take)
    : window_(window), take_(std::move(take)) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  int event = 0, error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error)) return;
  lock_mods_ = LockMask | XkbKeysymToModifiers(dpy, XK_Num_Lock);
  display_ = GDK_DISPLAY(g_object_ref(display));
  handler_ = g_signal_connect(display_, "xevent", G_CALLBACK(on_xevent), this);
}

X11KeysAhead::~X11KeysAhead() {
  if (display_) {
    g_signal_handler_disconnect(display_, handler_);
    g_object_unref(display_);
  }
}

// Entries ahead of the match are dropped, and so is everything when nothing matches. With {38,
// true} waiting, taken(38) gives true and a second taken(38) gives false; taken(40) would give
// false and discard the entry.
bool X11KeysAhead::taken(guint keycode) {
  while (!seen_.empty()) {
    const Seen s = seen_.front();
    seen_.pop_front();
    if (s.keycode == keycode) return s.taken;
  }
  return false;
}

gboolean X11KeysAhead::on_xevent(GdkDisplay*, void* xevent, gpointer data) {
  auto* self = static_cast<X11KeysAhead*>(data);
  auto* xe = static_cast<XEvent*>(xevent);
  if (xe->type != GenericEvent || xe->xcookie.extension != self->xi_opcode_ ||
      xe->xcookie.evtype != XI_KeyPress || !xe->xcookie.data) {
    return FALSE;
  }
  const auto* ev = static_cast<const XIDeviceEvent*>(xe->xcookie.data);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(self->window_));
  if (!surface || ev->event != gdk_x11_surface_get_xid(surface)) return FALSE;
  const auto keycode = static_cast<guint>(ev->detail);
  // A press seen before and never handled: this one waits its turn.
  const bool in_turn = self->seen_.empty();
  // If A was never collected when B comes, A is dropped and B is stored as not taken without being
  // offered. Once taken() collects B the queue is empty, and the next press is offered again.
  self->seen_.clear();
  const unsigned mods = static_cast<unsigned>(ev->mods.effective);
  bool taken = false;
  // Shift with Caps Lock leaves no bits after the mask and passes; Control leaves its own bit, so
  // the press goes GDK's way alone.
  if (in_turn && (mods & ~(ShiftMask | self->lock_mods_)) == 0) {
    Press p;
    p.keycode = keycode;
    p.state = static_cast<GdkModifierType>(mods);
    p.group = ev->group.effective;
    if (gdk_display_translate_key(self->display_, keycode, p.state, p.group, &p.keyval, nullptr, nullptr,
                                  nullptr)) {
      taken = self->take_(p);
    }
  }
  // Recorded even when not offered or not translated: the key handler then gets false for it, and
  // the next press can tell whether this one was handled.
  self->seen_.push_back({keycode, taken});
  return FALSE;
}

}  // namespace vn_ui
