#include "vn_ui/gtk_x11_shm.hpp"

#include <cairo-xlib.h>
#include <cairo.h>
#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vn_ui/heap_pages.hpp"

namespace vn_ui {

namespace {

// Cairo's pools hand out blocks of powers of two, the largest the first request's size rounded
// up: the pool made for `bytes` holds any frame up to that.
size_t block_for(size_t bytes) {
  size_t block = size_t{1} << 16;
  while (block <= bytes) block <<= 1;
  return block;
}

}  // namespace

void X11ShmPool::frame(GdkSurface* surface) { make(surface, false); }

void X11ShmPool::renew(GdkSurface* surface) {
  if (!keep_) return;
  release();
  make(surface, true);
}

void X11ShmPool::make(GdkSurface* surface, bool present) {
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
  const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
  const size_t width = static_cast<size_t>(std::max(1, gdk_surface_get_width(surface) * scale));
  const size_t height = static_cast<size_t>(std::max(1, gdk_surface_get_height(surface) * scale));
  // A surface not yet laid out (the first frame's when it begins) is 1 by 1: a pool for that
  // holds nothing, and the frame's own pool would go with its image.
  if (width * height <= 1) return;
  const size_t bytes = width * 4 * height;
  if (keep_ && bytes <= capacity_) return;
  // Beyond what a frame could sensibly need, keep nothing: cairo reserves eight times a pool's
  // largest block.
  constexpr size_t kLargest = size_t{64} << 20;
  if (bytes > kLargest) {
    release();
    return;
  }
  release();
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  if (!dpy) return;
  // Any drawable of the display reaches its pools; the root window needs no size of its own.
  const int screen = DefaultScreen(dpy);
  cairo_surface_t* root = cairo_xlib_surface_create(dpy, RootWindow(dpy, screen), DefaultVisual(dpy, screen), 1, 1);
  // A pool for the frame's size, then a small block of it that stays, then the frame-sized block
  // given back: the pool lives on with room for a whole frame. Without the extension these are
  // plain images and nothing is kept.
  cairo_surface_t* whole = cairo_surface_create_similar_image(root, CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                              static_cast<int>(height));
  cairo_surface_t* keep = cairo_surface_create_similar_image(root, CAIRO_FORMAT_ARGB32, 16, 16);
  const bool shared = cairo_surface_status(whole) == CAIRO_STATUS_SUCCESS &&
                      cairo_surface_get_device(whole) != nullptr && cairo_surface_get_device(keep) != nullptr;
  if (shared && present) {
    // The frame-sized block's pages made present: the next frame's image is taken from the same
    // block. The kernel fills them in one call; where it cannot, they are written.
    cairo_surface_flush(whole);
    unsigned char* data = cairo_image_surface_get_data(whole);
    const size_t size = static_cast<size_t>(cairo_image_surface_get_stride(whole)) *
                        static_cast<size_t>(cairo_image_surface_get_height(whole));
    if (data && !heap_pages::make_present(data, size)) std::memset(data, 0, size);
  }
  cairo_surface_destroy(whole);
  cairo_surface_destroy(root);
  if (!shared || cairo_surface_status(keep) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(keep);
    return;
  }
  keep_ = keep;
  capacity_ = block_for(bytes);
}

void X11ShmPool::release() {
  if (!keep_) return;
  cairo_surface_destroy(keep_);
  keep_ = nullptr;
  capacity_ = 0;
}

}  // namespace vn_ui
