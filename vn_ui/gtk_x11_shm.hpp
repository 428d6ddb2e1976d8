// Keeps the X server's shared-memory pixels of a window's frames from being made anew for each
// frame (the GTK backend's, on X11 with the cairo renderer).
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

namespace vn_ui {

// GDK draws each frame of the cairo renderer into an image, and cairo hands it to the X server
// through a shared-memory segment taken from a pool of its own. Cairo destroys a pool as soon as
// nothing in it is in use, which is after every frame: each frame made a new segment and took a
// page fault on every page of it (a whole window's worth on a resize: most of that frame's CPU
// time). Holding one small block in a pool big enough for the window keeps that pool, with its
// pages, from frame to frame. A window calls `frame` before each frame and again before its image
// is drawn (a surface has its size only then in the first frame); the pool goes with the window,
// or at `release`.
class X11ShmPool {
 public:
  X11ShmPool() = default;
  X11ShmPool(const X11ShmPool&) = delete;
  X11ShmPool& operator=(const X11ShmPool&) = delete;
  ~X11ShmPool() { release(); }

  // Before a frame of `surface` (its pixels at its scale): makes sure a pool that holds them is
  // kept. Does nothing off X11 or without the shared-memory extension.
  void frame(GdkSurface* surface);
  // While the window is idle: the pool goes (frames in flight use more than one frame's worth of
  // it, and all of that stays resident) and a new one is kept with one frame's pages present, so
  // that the next frame neither makes a segment nor faults its pages in.
  void renew(GdkSurface* surface);
  void release();
  // Whether a pool is held, and the largest frame it holds in bytes.
  bool held() const { return keep_ != nullptr; }
  size_t capacity() const { return capacity_; }

 private:
  void make(GdkSurface* surface, bool present);
  cairo_surface_t* keep_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vn_ui
