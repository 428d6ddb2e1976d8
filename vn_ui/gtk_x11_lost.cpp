// The X server's end under a running window (a logout ends it). GDK's handler of a broken
// connection ends the process at once, with no chance to keep anything; this one first runs what
// the application asked for (on_display_lost), on the window's thread, where the connection broke.
#include <gdk/x11/gdkx.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <functional>
#include <thread>
#include <utility>

#include "vn_ui/display_lost.hpp"

namespace vn_ui {

namespace {

struct Lost {
  std::function<void()> hook;
  std::thread::id window_thread;
  bool running = false;
};

Lost& lost() {
  static Lost* l = new Lost();  // never destroyed: the handler may run during the process's end
  return *l;
}

int on_io_error(Display*) {
  Lost& l = lost();
  std::fprintf(stderr, "the display is gone: closing\n");
  // Only the window's thread may touch the application's state; a second error while the hook
  // runs (it draws nothing, but a library might ask the server) ends the process as before.
  if (l.hook && !l.running && std::this_thread::get_id() == l.window_thread) {
    l.running = true;
    l.hook();
  }
  std::fflush(nullptr);
  // Xlib ends the process when this returns; the hook has done what a close does.
  ::_exit(0);
}

}  // namespace

void on_display_lost(std::function<void()> hook) {
  lost().hook = std::move(hook);
}

void watch_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  lost().window_thread = std::this_thread::get_id();
  // GDK set its own handler as it opened the display; this one replaces it, for every display.
  XSetIOErrorHandler(on_io_error);
}

std::optional<DisplayHold> wait_for_display(std::chrono::milliseconds limit) {
  const char* name = std::getenv("DISPLAY");
  const char* backend = std::getenv("GDK_BACKEND");
  const bool x11 = backend ? std::string_view(backend).starts_with("x11") : !std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name || !x11) return DisplayHold(nullptr, [](void*) {});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool said = false;
  while (true) {
    if (Display* display = XOpenDisplay(name))
      return DisplayHold(display, [](void* d) { XCloseDisplay(static_cast<Display*>(d)); });
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!said) {
      std::fprintf(stderr, "cannot open the display %s yet: trying again for up to %lld s\n", name,
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vn_ui
