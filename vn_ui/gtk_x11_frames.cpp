/*
 * Turns off GDK's frame synchronisation for a surface once the root window shows no window
 * manager. A surface seen for the first time is looked at on the spot; later frames only queue an
 * idle source when the answer has aged, so the round trip stays off their path. That source holds
 * a bare pointer to the object, so it has to be removed before the object goes. Once the
 * synchronisation is off, nothing more is looked up until another surface comes.
 */
#include "vn_ui/gtk_x11_frames.hpp"

#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace vn_ui {

namespace {

// How long an answer about the window manager stands (as long as GDK means its own to).
constexpr gint64 kFrameSyncRecheckUs = 15 * G_USEC_PER_SEC;

}  // namespace

bool x11_window_manager_runs(GdkDisplay* display) {
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  const Atom check = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SUPPORTING_WM_CHECK");
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  XGetWindowProperty(dpy, gdk_x11_display_get_xrootwindow(display), check, 0, 1, False, XA_WINDOW, &type,
                     &format, &items, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  // Without the property the type stays None and the test fails. Xlib hands format 32 items over
  // as C longs, whatever a long's width, hence the cast.
  const bool runs = type == XA_WINDOW && format == 32 && items == 1 && data &&
                    *reinterpret_cast<unsigned long*>(data) != None;
  if (data) XFree(data);
  return runs;
}

X11FrameSync::~X11FrameSync() {
  forget();
}

// Also the reset between surfaces: off_ must not carry over, or look_up() would return early for
// the new one.
void X11FrameSync::forget() {
  if (recheck_) g_source_remove(recheck_);
  recheck_ = 0;
  if (surface_) g_object_unref(surface_);
  surface_ = nullptr;
  off_ = false;
  checked_at_ = 0;
}

void X11FrameSync::frame(GdkSurface* surface) {
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
  if (surface != surface_) {
    // A new surface starts with the synchronisation on: it is looked at now, before its frame.
    forget();
    surface_ = GDK_SURFACE(g_object_ref(surface));
    look_up();
    return;
  }
  // An answer taken at 100 s serves frames until 115 s; the first frame from then on queues one
  // lookup, and recheck_ keeps further frames from queuing more.
  if (off_ || recheck_ || g_get_monotonic_time() - checked_at_ < kFrameSyncRecheckUs) return;
  recheck_ = g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer data) -> gboolean {
        auto* me = static_cast<X11FrameSync*>(data);
        me->recheck_ = 0;
        me->look_up();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void X11FrameSync::look_up() {
  if (!surface_ || off_) return;
  checked_at_ = g_get_monotonic_time();
  if (x11_window_manager_runs(gdk_surface_get_display(surface_))) return;
  gdk_x11_surface_set_frame_sync_enabled(surface_, FALSE);
  off_ = true;
}

}  // namespace vn_ui
