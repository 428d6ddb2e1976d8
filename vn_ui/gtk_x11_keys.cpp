#include "vn_ui/gtk_x11_keys.hpp"

#include <X11/extensions/XInput2.h>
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
  if (self->without_wm_) static_cast<XIDeviceEvent*>(xe->xcookie.data)->time = CurrentTime;
  return FALSE;
}

void X11KeyPressTimes::look_up() {
  without_wm_ = !x11_window_manager_runs(display_);
  checked_at_ = g_get_monotonic_time();
}

}  // namespace vn_ui
