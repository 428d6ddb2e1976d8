// GTK on a private X server. A real window draws a test view; a screenshot of the screen taken
// with ImageMagick's `import` shows it where it belongs. The clipboard round-trips text and images.
// A key pressed through XTest (xdotool) reaches the window without a request to the X server.
//
// The picture stays in the build folder as vn_ui_screenshot.png.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/gtk_app.hpp"
#include "vn_ui/gtk_x11_frames.hpp"
#include "vn_ui/screen.hpp"
#include "vn_ui/vn_ui.hpp"

// Last: X11's headers define macros such as None and Status.
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <cairo-xlib.h>
#include <gdk/x11/gdkx.h>

namespace vn_ui {
namespace {

constexpr uint32_t kBackground = 0x0b0c0e;
constexpr uint32_t kBox = 0x7aa2ff;
constexpr uint32_t kBorder = 0xf0b04a;

constexpr uint32_t kIcon = 0x5ad17a;

class Sample : public View {
 public:
  std::filesystem::path icon;  // a black square, drawn in kIcon
  Element render(Context&) override {
    return div()
        .size_full()
        .bg(kBackground)
        .text_color(0xe6e8eb)
        .flex_col()
        .p(40)
        .gap(20)
        .child(div()
                   .flex_row()
                   .gap(40)
                   .child(div().id("box").w(120).h(80).bg(kBox))
                   .child(div().id("framed").w(120).h(80).border(4).border_color(kBorder).rounded(12))
                   .child(svg(icon).id("icon").w(24).h(24).text_color(kIcon)))
        .child(text("Screenshot ✓").id("label").text_size(32).font_weight(700))
        .child(div().id("mono").font_mono().child(text("monospace 0123456789 \uf013 \uf0c6 \uf062")))
        .child(text("\U0001F600").id("emoji").text_size(32))
        .child(text("styled: bold, italic, link")
                   .id("styled")
                   .highlights({{8, 12, {.weight = 700}},
                                {14, 20, {.italic = true}},
                                {22, 26, {.color = Rgba(0x9db8ff), .underline = true}}}));
  }
};

// One private X server for the tests of this program; GTK opens it once.
class Gtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto screen = start_private_screen(800, 600);
    if (!screen) return;
    xvfb_ = new PrivateScreen(std::move(*screen));
    // GTK reads these when it starts, on this (still single) thread.
    setenv("DISPLAY", xvfb_->display.c_str(), 1);
    setenv("GSK_RENDERER", "cairo", 1);
    setenv("GTK_A11Y", "none", 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(xvfb_) << "Xvfb did not start"; }
  static PrivateScreen* xvfb_;
};
PrivateScreen* Gtk::xvfb_ = nullptr;

TEST_F(Gtk, AWindowShowsTheViewOnScreen) {
  const std::string display = xvfb_->display;
  const char* build = getenv("VN_BUILD_DIR");
  auto tmp = vn::TempDir::create("vn-ui-shot");
  ASSERT_TRUE(tmp);
  const std::filesystem::path shot =
      build ? std::filesystem::path(build) / "vn_ui_screenshot.png" : tmp->path() / "vn_ui_screenshot.png";
  std::filesystem::remove(shot);
  ASSERT_TRUE(vn::write_file_atomic(tmp->path() / "icon.svg",
                                    "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24'>"
                                    "<rect width='24' height='24' fill='black'/></svg>"));

  std::optional<std::string> failure;
  std::optional<Bounds> box_in_window;
  int rc = run_gtk_app([&](App& app) {
    auto view = std::make_shared<Sample>();
    view->icon = tmp->path() / "icon.svg";
    Window& win = app.open_window(view, {.title = "vn_ui screenshot", .size = {600, 400}});
    auto started = std::chrono::steady_clock::now();
    auto poll_frame = std::make_shared<std::function<void()>>();
    *poll_frame = [&app, &win, &failure, &box_in_window, shot, display, started, poll_frame] {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
        failure = "no frame reached the screen within 30 s";
        app.quit();
        return;
      }
      // Two frames on screen, and the last one shows every image (the icon takes two turns).
      if (win.frames_presented() < 2 || app.images().loading() || win.needs_frame()) {
        app.after(std::chrono::milliseconds(20), [poll_frame] { (*poll_frame)(); });
        return;
      }
      box_in_window = win.find("box")->bounds;
      screenshot_then_quit(app, display, shot, failure);
    };
    app.after(std::chrono::milliseconds(20), [poll_frame] { (*poll_frame)(); });
  });
  ASSERT_EQ(rc, 0) << "GTK could not open the display " << display;
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(box_in_window);
  EXPECT_EQ(*box_in_window, bounds(40, 40, 120, 80));

  std::string error;
  auto img = decode_image(ImageSource::file(shot), std::nullopt, std::nullopt, &error);
  ASSERT_TRUE(img) << error;
  // Find the blue box on the screen; the window sits wherever the X server put it.
  int min_x = img->width(), min_y = img->height(), max_x = -1, max_y = -1;
  for (int y = 0; y < img->height(); ++y) {
    for (int x = 0; x < img->width(); ++x) {
      if (to_rgb_hex(img->pixel(x, y)) == kBox) {
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
      }
    }
  }
  ASSERT_GE(max_x, 0) << "the box is not on the screen: " << shot;
  EXPECT_EQ(max_x - min_x + 1, 120);
  EXPECT_EQ(max_y - min_y + 1, 80);
  const int ox = min_x - 40, oy = min_y - 40;  // the window's origin on the screen
  auto at = [&](int x, int y) { return to_rgb_hex(img->pixel(ox + x, oy + y)); };
  EXPECT_EQ(at(20, 20), kBackground);
  // The framed box: its border on the left edge, background inside.
  EXPECT_EQ(at(200 + 2, 80), kBorder);
  EXPECT_EQ(at(200 + 60, 80), kBackground);
  // The icon, tinted as it is painted.
  EXPECT_EQ(at(360 + 12, 40 + 12), kIcon);
  // Text was drawn: light pixels in the label's row, none in the empty area below everything.
  auto light_pixels = [&](int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        Rgba c = img->pixel(ox + x, oy + y);
        if (c.r > 0.7f && c.g > 0.7f && c.b > 0.7f) ++n;
      }
    }
    return n;
  };
  EXPECT_GT(light_pixels(40, 140, 300, 40), 200) << "no text in the label: " << shot;
  EXPECT_GT(light_pixels(40, 180, 300, 25), 50) << "no monospace text: " << shot;
  EXPECT_EQ(light_pixels(40, 340, 500, 40), 0);
  // The emoji comes from the colour emoji font: yellow pixels where it stands.
  int yellow = 0;
  for (int y = 260; y < 310; ++y) {
    for (int x = 40; x < 100; ++x) {
      Rgba c = img->pixel(ox + x, oy + y);
      if (c.r > 0.8f && c.g > 0.6f && c.b < 0.4f) ++yellow;
    }
  }
  EXPECT_GT(yellow, 100) << "no colour emoji: " << shot;
}

// A view that asks to be rendered again while its first frame is drawn, as a canvas watching the
// window's width does from its prepaint, and then draws as it is.
class NotifiesWhileDrawn : public View {
 public:
  int renders = 0;
  Element render(Context&) override {
    const bool first = ++renders == 1;
    return div()
        .size_full()
        .bg(kBackground)
        .child(canvas([](Bounds, Painter&) {}).size_full().on_prepaint([first](Bounds, Context& cx) {
          if (first) cx.notify();
        }));
  }
};

// The frame asked for while a frame is drawn is drawn, with nothing else asking for one.
TEST_F(Gtk, AFrameAskedForWhileAFrameIsDrawnIsDrawn) {
  std::optional<std::string> failure;
  int renders = 0;
  int rc = run_gtk_app([&](App& app) {
    auto view = std::make_shared<NotifiesWhileDrawn>();
    app.open_window(view, {.title = "vn_ui again", .size = {300, 200}});
    auto started = std::chrono::steady_clock::now();
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&app, &failure, &renders, view, started, poll] {
      renders = view->renders;
      if (renders >= 2) {
        app.quit();
        return;
      }
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
        failure = "the view was not rendered again within 30 s";
        app.quit();
        return;
      }
      app.after(std::chrono::milliseconds(20), [poll] { (*poll)(); });
    };
    app.after(std::chrono::milliseconds(20), [poll] { (*poll)(); });
  });
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(failure) << *failure;
  EXPECT_EQ(renders, 2);
}

// A channel that never runs dry (a pane's output streaming in) is drained between frames: the
// window keeps drawing, at a priority the queue's work cannot starve.
TEST_F(Gtk, FramesReachTheScreenWhileAChannelStreams) {
  struct Counter : View {
    uint64_t items = 0;
    Element render(Context&) override { return div().size_full().child(text(std::to_string(items))); }
  };
  std::optional<std::string> failure;
  uint64_t frames_while_streaming = 0, items = 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> in_flight{0};
  auto [tx, rx] = vn::channel<int>();
  // Keeps thousands of items waiting, so that the queue always has work.
  std::jthread sender([tx = std::move(tx), &stop, &in_flight]() mutable {
    while (!stop) {
      if (in_flight.load() < 20000) {
        ++in_flight;
        if (!tx.send(1)) return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Read by the drain after the start callback has returned.
  const auto start = std::chrono::steady_clock::now();
  std::optional<uint64_t> first;
  int rc = run_gtk_app([&](App& app) {
    auto view = std::make_shared<Counter>();
    Window& win = app.open_window(view, {.title = "streaming", .size = {300, 200}});
    Context cx(app, &win, view.get());
    cx.drain(std::move(rx), [&, view, a = &app, w = &win](int) {
      --in_flight;
      ++view->items;
      // Work of a few microseconds an item, as ingesting output is.
      const auto t = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - t < std::chrono::microseconds(20)) {
      }
      a->notify(view.get());
      if (!first && w->frames_presented() > 0) first = w->frames_presented();
      if (first && w->frames_presented() >= *first + 10) {
        frames_while_streaming = w->frames_presented() - *first;
        items = view->items;
        stop = true;
        a->quit();
      } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        failure = "the window drew " + std::to_string(w->frames_presented()) + " frames in 30 s of streaming";
        stop = true;
        a->quit();
      }
    });
  });
  stop = true;
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_GE(frames_while_streaming, 10u);
  EXPECT_GT(items, 0u);
}

// The GDK surface of the first of GTK's windows; null when there is none.
GdkSurface* first_window_surface() {
  GList* toplevels = gtk_window_list_toplevels();
  GdkSurface* surface = toplevels ? gtk_native_get_surface(GTK_NATIVE(toplevels->data)) : nullptr;
  g_list_free(toplevels);
  return surface;
}

// The X server's shared-memory segments this process has mapped.
int shared_segments() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("/SYSV") != std::string::npos;
  return n;
}

// Resident kB of the process's shared-memory segments.
long shared_resident_kb() {
  std::ifstream smaps("/proc/self/smaps");
  long kb = 0;
  bool sysv = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') > line.find('-')) {
      sysv = line.find("/SYSV") != std::string::npos;
    } else if (sysv && line.starts_with("Rss:")) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

// Frames that each draw the whole window (its colour changes) hand their pixels to the X server
// through shared memory that stays from frame to frame: no page of it is faulted in again. The
// segment stays through an idle pause too, with one frame's pages (the heap's frame memory goes
// after a second).
TEST_F(Gtk, WholeWindowFramesReuseTheirSharedMemory) {
  struct Flat : View {
    uint32_t color = 0x203040;
    Element render(Context&) override { return div().size_full().bg(Rgba(color)); }
  };
  constexpr int kWidth = 600, kHeight = 400, kWarm = 3, kMeasured = 12;
  std::optional<std::string> failure;
  long faults = -1;
  int segments_while_drawing = -1, segments_idle = -1;
  long resident_while_drawing = -1, resident_idle = -1;
  long faults_after_idle = -1;
  bool idle_frame_asked = false;
  auto thread_faults = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
  };
  // Read by the steps after the start callback has returned.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since;
  int drawn = 0;
  uint64_t waiting_for = 1;
  long faults_before = 0;
  int rc = run_gtk_app([&](App& app) {
    auto view = std::make_shared<Flat>();
    Window& win = app.open_window(view, {.title = "whole frames", .size = {kWidth, kHeight}});
    auto step = std::make_shared<std::function<void()>>();
    *step = [&, step, view, w = &win, a = &app] {
      const auto now = std::chrono::steady_clock::now();
      if (now - start > std::chrono::seconds(30)) {
        failure = "the window drew " + std::to_string(w->frames_presented()) + " frames in 30 s";
        a->quit();
        return;
      }
      if (drawn < kWarm + kMeasured) {
        if (w->frames_presented() >= waiting_for && !w->needs_frame()) {
          ++drawn;
          if (drawn == kWarm) faults_before = thread_faults();
          if (drawn == kWarm + kMeasured) {
            faults = thread_faults() - faults_before;
            segments_while_drawing = shared_segments();
            // A frame whose image the X server still read when the next one was drawn: that one
            // took another block of the pool, and the pages of both stay.
            ::Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
            const int screen = DefaultScreen(dpy);
            cairo_surface_t* root =
                cairo_xlib_surface_create(dpy, RootWindow(dpy, screen), DefaultVisual(dpy, screen), 1, 1);
            cairo_surface_t* read = cairo_surface_create_similar_image(root, CAIRO_FORMAT_ARGB32, kWidth, kHeight);
            cairo_surface_t* next = cairo_surface_create_similar_image(root, CAIRO_FORMAT_ARGB32, kWidth, kHeight);
            for (cairo_surface_t* image : {read, next}) {
              if (unsigned char* data = cairo_image_surface_get_data(image)) {
                std::memset(data, 0x40, static_cast<size_t>(cairo_image_surface_get_stride(image)) * kHeight);
              }
            }
            cairo_surface_destroy(next);
            cairo_surface_destroy(read);
            cairo_surface_destroy(root);
            resident_while_drawing = shared_resident_kb();
            idle_since = now;
          } else {
            view->color ^= 0x00ff00;
            a->notify(view.get());
            waiting_for = w->frames_presented() + 1;
          }
        }
      } else if (!idle_frame_asked) {
        // Past the time an idle window gives back its frames' heap memory: a check every second
        // finds a second without frames.
        if (now - idle_since > std::chrono::milliseconds(2500)) {
          segments_idle = shared_segments();
          resident_idle = shared_resident_kb();
          idle_frame_asked = true;
          faults_before = thread_faults();
          view->color ^= 0x00ff00;
          a->notify(view.get());
          waiting_for = w->frames_presented() + 1;
        }
      } else if (w->frames_presented() >= waiting_for && !w->needs_frame()) {
        faults_after_idle = thread_faults() - faults_before;
        a->quit();
        return;
      }
      a->after(std::chrono::milliseconds(5), [step] { (*step)(); });
    };
    app.after(std::chrono::milliseconds(5), [step] { (*step)(); });
  });
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(failure) << *failure;
  // One frame's pixels are kWidth x kHeight x 4 bytes: a new segment each frame would fault in
  // that many pages again every frame.
  const long pages_a_frame = kWidth * kHeight * 4 / 4096;
  EXPECT_LT(faults, pages_a_frame) << faults << " page faults in " << kMeasured << " frames";
  EXPECT_GE(segments_while_drawing, 1);
  // The heap's frame memory is given back while idle and faulted in again by the next frame; a
  // new segment would cost that frame as many pages once more.
  EXPECT_GE(segments_idle, 1) << "the window gave its shared memory back while idle";
  EXPECT_GE(faults_after_idle, 0) << "no frame after the idle pause";
  // While drawing, frames take turns between blocks of the pool (the X server still reads the
  // last image); idle, one frame's pages stay and no more.
  const long frame_kb = kWidth * kHeight * 4 / 1024;
  EXPECT_GE(resident_while_drawing, 2 * frame_kb);
  EXPECT_GE(resident_idle, frame_kb) << "an idle window keeps one frame's pages";
  EXPECT_LE(resident_idle, frame_kb + 64) << "an idle window keeps more than one frame's pages";
}

// The colour nodes of a window's render nodes that fill a whole `width` x `height`.
int whole_window_fills(GskRenderNode* node, float width, float height) {
  if (!node) return 0;
  switch (gsk_render_node_get_node_type(node)) {
    case GSK_COLOR_NODE: {
      graphene_rect_t b;
      gsk_render_node_get_bounds(node, &b);
      return b.size.width >= width && b.size.height >= height;
    }
    case GSK_CONTAINER_NODE: {
      int n = 0;
      for (guint k = 0; k < gsk_container_node_get_n_children(node); ++k)
        n += whole_window_fills(gsk_container_node_get_child(node, k), width, height);
      return n;
    }
    case GSK_TRANSFORM_NODE:
      return whole_window_fills(gsk_transform_node_get_child(node), width, height);
    case GSK_CLIP_NODE:
      return whole_window_fills(gsk_clip_node_get_child(node), width, height);
    case GSK_ROUNDED_CLIP_NODE:
      return whole_window_fills(gsk_rounded_clip_node_get_child(node), width, height);
    case GSK_OPACITY_NODE:
      return whole_window_fills(gsk_opacity_node_get_child(node), width, height);
    case GSK_DEBUG_NODE:
      return whole_window_fills(gsk_debug_node_get_child(node), width, height);
    default:
      return 0;
  }
}

// A window's frame fills the whole window once: with the view's background where the view paints
// one over the whole window (the theme's background under it would never be seen), else with the
// theme's background, under what the view paints.
TEST_F(Gtk, AFrameFillsTheWholeWindowOnce) {
  struct Painted : View {
    Element render(Context&) override { return div().size_full().bg(Rgba(0x203040)).child(text("painted")); }
  };
  struct Bare : View {
    Element render(Context&) override { return div().p(20).child(text("on the theme's background")); }
  };
  constexpr int kWidth = 400, kHeight = 300;
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, int>> fills;
  int rc = run_gtk_app([&](App& app) {
    Window& painted = app.open_window(std::make_shared<Painted>(), {.title = "painted", .size = {kWidth, kHeight}});
    Window& bare = app.open_window(std::make_shared<Bare>(), {.title = "bare", .size = {kWidth, kHeight}});
    const auto start = std::chrono::steady_clock::now();
    auto step = std::make_shared<std::function<void()>>();
    *step = [&, step, start, p = &painted, b = &bare, a = &app] {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        failure = "the windows drew no frame in 30 s";
        a->quit();
        return;
      }
      if (p->frames_presented() < 1 || b->frames_presented() < 1 || p->needs_frame() || b->needs_frame()) {
        a->after(std::chrono::milliseconds(10), [step] { (*step)(); });
        return;
      }
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* l = toplevels; l; l = l->next) {
        GtkWidget* window = GTK_WIDGET(l->data);
        if (!gtk_widget_get_mapped(window)) continue;
        GdkPaintable* paintable = gtk_widget_paintable_new(window);
        GtkSnapshot* snapshot = gtk_snapshot_new();
        const int w = gtk_widget_get_width(window), h = gtk_widget_get_height(window);
        gdk_paintable_snapshot(paintable, snapshot, w, h);
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        fills.emplace_back(gtk_window_get_title(GTK_WINDOW(window)),
                           whole_window_fills(node, static_cast<float>(w), static_cast<float>(h)));
        if (node) gsk_render_node_unref(node);
        g_object_unref(paintable);
      }
      g_list_free(toplevels);
      a->quit();
    };
    app.after(std::chrono::milliseconds(10), [step] { (*step)(); });
  });
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(failure) << *failure;
  std::sort(fills.begin(), fills.end());
  const std::vector<std::pair<std::string, int>> once{{"bare", 1}, {"painted", 1}};
  EXPECT_EQ(fills, once);
}

// The shared memory the first frame's pixels went through stays for the frames after: the first
// frame's surface has no size when its frame begins, and a pool made then held nothing, so that
// the next frame faulted in a whole window's pages of a new segment.
TEST_F(Gtk, TheFirstFramesSharedMemoryStaysForTheFramesAfter) {
  struct Flat : View {
    uint32_t color = 0x203040;
    Element render(Context&) override { return div().size_full().bg(Rgba(color)); }
  };
  constexpr int kWidth = 640, kHeight = 480;
  std::optional<std::string> failure;
  int segments_after_first = -1;
  long faults_after_first = 0, faults_next = -1;
  auto thread_faults = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
  };
  const auto start = std::chrono::steady_clock::now();
  int rc = run_gtk_app([&](App& app) {
    auto view = std::make_shared<Flat>();
    Window& win = app.open_window(view, {.title = "first frames", .size = {kWidth, kHeight}});
    // Right after the first frame is on screen: the frames after it draw the whole window again.
    win.when_presented([&, view, a = &app] {
      segments_after_first = shared_segments();
      faults_after_first = thread_faults();
      view->color ^= 0x00ff00;
      a->notify(view.get());
    });
    auto step = std::make_shared<std::function<void()>>();
    *step = [&, step, w = &win, a = &app] {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        failure = "the window drew " + std::to_string(w->frames_presented()) + " frames in 30 s";
        a->quit();
        return;
      }
      if (segments_after_first >= 0 && w->frames_presented() >= 2 && !w->needs_frame()) {
        faults_next = thread_faults() - faults_after_first;
        a->quit();
        return;
      }
      a->after(std::chrono::milliseconds(5), [step] { (*step)(); });
    };
    app.after(std::chrono::milliseconds(5), [step] { (*step)(); });
  });
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_GE(segments_after_first, 1) << "no shared-memory segment kept after the first frame";
  const long pages_a_frame = kWidth * kHeight * 4 / 4096;
  EXPECT_LT(faults_next, pages_a_frame / 2) << faults_next << " page faults in the frames after the first";
}

// The private X server runs no window manager. A key press goes from the X server's event to the
// window's key handler without the window asking the X server anything on the way (GDK asked, on
// every key press, whether a window manager runs: the key waited for the reply).
// Without a window manager a window's frame synchronisation is turned off at its first frame (GDK
// would ask the X server about it after every frame); with one (here a second client that names
// a check window on the root window, as a window manager does) it is left alone.
TEST_F(Gtk, FrameSynchronisationIsTurnedOffOnlyWithoutAWindowManager) {
  struct Blank : View {
    Element render(Context&) override { return div().size_full().bg(kBackground); }
  };
  std::optional<std::string> failure;
  std::optional<bool> runs_without, off_without, runs_with, off_with;
  const auto start = std::chrono::steady_clock::now();
  int rc = run_gtk_app([&](App& app) {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) {
      failure = "no X11 display";
      app.quit();
      return;
    }
    Window& win = app.open_window(std::make_shared<Blank>(), {.title = "frames", .size = {300, 200}});
    auto step = std::make_shared<std::function<void()>>();
    *step = [&, step, display, w = &win, a = &app] {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        failure = "no frame in 30 s";
        a->quit();
        return;
      }
      if (w->frames_presented() == 0) {
        a->after(std::chrono::milliseconds(20), [step] { (*step)(); });
        return;
      }
      GdkSurface* surface = first_window_surface();
      if (!surface) {
        failure = "no window";
        a->quit();
        return;
      }
      runs_without = x11_window_manager_runs(display);
      {
        X11FrameSync sync;
        sync.frame(surface);
        off_without = sync.turned_off();
      }
      // The check window of a window manager, named by a client of its own.
      ::Display* other = XOpenDisplay(xvfb_->display.c_str());
      if (!other) {
        failure = "no second connection";
        a->quit();
        return;
      }
      const ::Window root = DefaultRootWindow(other);
      const ::Window check = XCreateSimpleWindow(other, root, 0, 0, 1, 1, 0, 0, 0);
      const Atom name = XInternAtom(other, "_NET_SUPPORTING_WM_CHECK", False);
      for (::Window on : {check, root}) {
        XChangeProperty(other, on, name, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check), 1);
      }
      XSync(other, False);
      runs_with = x11_window_manager_runs(display);
      {
        X11FrameSync sync;
        sync.frame(surface);
        off_with = sync.turned_off();
      }
      XDeleteProperty(other, root, name);
      XDestroyWindow(other, check);
      XCloseDisplay(other);
      a->quit();
    };
    app.after(std::chrono::milliseconds(20), [step] { (*step)(); });
  });
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(runs_without, false);
  EXPECT_EQ(off_without, true);
  EXPECT_EQ(runs_with, true);
  EXPECT_EQ(off_with, false);
}

TEST_F(Gtk, AKeyPressReachesTheWindowWithoutARequestOnItsWay) {
  struct Keys : View {
    std::function<void(const KeyDownEvent&)> pressed;
    Element render(Context&) override {
      return div().size_full().bg(kBackground).on_key_down([this](const KeyDownEvent& e, Context&) {
        pressed(e);
      });
    }
  };
  struct Probe {
    ::Display* dpy = nullptr;
    int xi_opcode = -1;
    std::optional<unsigned long> at_event;  // the display's next request when the press came in
  } probe;
  std::optional<std::string> failure;
  std::vector<std::string> keys;
  std::optional<unsigned long> at_event, at_handler;  // of the measured press ("a")
  std::jthread typist;
  const auto start = std::chrono::steady_clock::now();
  int rc = run_gtk_app([&](App& app) {
    GdkDisplay* display = gdk_display_get_default();
    int event = 0, error = 0;
    if (!GDK_IS_X11_DISPLAY(display) ||
        !XQueryExtension(gdk_x11_display_get_xdisplay(display), "XInputExtension", &probe.xi_opcode, &event,
                         &error)) {
      failure = "no X11 display with XInput 2";
      app.quit();
      return;
    }
    probe.dpy = gdk_x11_display_get_xdisplay(display);
    g_signal_connect(display, "xevent", G_CALLBACK(+[](GdkDisplay*, XEvent* xe, gpointer data) -> gboolean {
                       auto* p = static_cast<Probe*>(data);
                       if (xe->type == GenericEvent && xe->xcookie.extension == p->xi_opcode &&
                           xe->xcookie.evtype == XI_KeyPress) {
                         p->at_event = XNextRequest(p->dpy);
                       }
                       return FALSE;
                     }),
                     &probe);
    auto view = std::make_shared<Keys>();
    view->pressed = [&, a = &app](const KeyDownEvent& e) {
      keys.push_back(e.keystroke.key);
      // The first press ("b") warms GDK up (its keymap); the second is measured.
      if (e.keystroke.key == "a") {
        at_event = probe.at_event;
        at_handler = XNextRequest(probe.dpy);
        a->quit();
      }
    };
    Window& win = app.open_window(view, {.title = "keys", .size = {300, 200}});
    auto step = std::make_shared<std::function<void()>>();
    *step = [&, step, w = &win, a = &app] {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        failure = "the keys did not reach the window in 30 s (seen: " + std::to_string(keys.size()) + ")";
        a->quit();
        return;
      }
      if (!typist.joinable() && w->frames_presented() > 0 && !w->needs_frame()) {
        // The keyboard to the window (no window manager gives it), then the keys from another
        // client, off the window's thread.
        GdkSurface* surface = first_window_surface();
        if (!surface) {
          failure = "no window";
          a->quit();
          return;
        }
        XSetInputFocus(probe.dpy, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
        XSync(probe.dpy, False);
        typist = std::jthread([] {
          (void)vn::process::run(vn::process::Command({"xdotool", "key", "--delay", "200", "b", "a"}),
                                 {.timeout = std::chrono::seconds(20)});
        });
      }
      a->after(std::chrono::milliseconds(20), [step] { (*step)(); });
    };
    app.after(std::chrono::milliseconds(20), [step] { (*step)(); });
  });
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(at_event) << "the press did not come as an XInput 2 event";
  ASSERT_TRUE(at_handler);
  EXPECT_EQ(*at_handler, *at_event) << *at_handler - *at_event
                                    << " requests between the press and its handler";
}

TEST_F(Gtk, KeysTheKeymapLacksGetASpareCodeOnceAndUnknownNamesAreRefused) {
  ::Display* dpy = XOpenDisplay(xvfb_->display.c_str());
  ASSERT_TRUE(dpy);
  auto code_of = [&](const char* name) {
    // A fresh look at the server's keymap, not Xlib's copy from before the change.
    if (dpy) XCloseDisplay(dpy);
    dpy = XOpenDisplay(xvfb_->display.c_str());
    return dpy ? XKeysymToKeycode(dpy, XStringToKeysym(name)) : KeyCode{0};
  };
  const KeyCode a_before = code_of("a");
  ASSERT_NE(a_before, 0);
  ASSERT_EQ(code_of("U2713"), 0) << "the check mark is in Xvfb's keymap already";

  const std::string keys[] = {"a", "U2713", "dead_acute"};
  auto added = add_keys_to_keymap(xvfb_->display, keys);
  ASSERT_TRUE(added) << added.error();
  const KeyCode check = code_of("U2713"), acute = code_of("dead_acute");
  EXPECT_NE(check, 0);
  EXPECT_NE(acute, 0);
  EXPECT_NE(check, acute);
  EXPECT_EQ(code_of("a"), a_before) << "a key the keymap had was mapped again";

  // Once there, a key keeps its code; a name that is no key symbol is an error.
  added = add_keys_to_keymap(xvfb_->display, keys);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(code_of("U2713"), check);
  EXPECT_EQ(code_of("dead_acute"), acute);
  const std::string bad[] = {"no_such_key"};
  auto refused = add_keys_to_keymap(xvfb_->display, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no key symbol is called no_such_key");
  if (dpy) XCloseDisplay(dpy);
}

TEST_F(Gtk, TheClipboardGivesBackTextAndImagesAsEncodedBytes) {
  std::vector<ClipboardContent> reads;
  int rc = run_gtk_app([&](App& app) {
    app.quit_on_last_window = false;
    Clipboard& cb = app.clipboard();
    cb.write_text("héllo\nworld");
    cb.read([&app, &cb, &reads](ClipboardContent first) {
      reads.push_back(std::move(first));
      // An image (as another program would offer it) comes back as PNG bytes.
      GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
      gdk_pixbuf_fill(pb, 0x7aa2ffff);
      GdkTexture* tex = gdk_texture_new_for_pixbuf(pb);
      gdk_clipboard_set_texture(gdk_display_get_clipboard(gdk_display_get_default()), tex);
      g_object_unref(tex);
      g_object_unref(pb);
      cb.read([&app, &reads](ClipboardContent second) {
        reads.push_back(std::move(second));
        app.quit();
      });
    });
    app.after(std::chrono::seconds(20), [&app] { app.quit(); });
  });
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].text, "héllo\nworld");
  EXPECT_FALSE(reads[0].image);
  ASSERT_TRUE(reads[1].image);
  EXPECT_FALSE(reads[1].text);
  EXPECT_EQ(reads[1].image->mime, "image/png");
  auto img = decode_image(ImageSource::bytes(reads[1].image->bytes));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 3);
  EXPECT_EQ(to_rgb_hex(img->pixel(1, 1)), 0x7aa2ffu);
}

}  // namespace
}  // namespace vn_ui
