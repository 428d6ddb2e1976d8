#include "vn_ui/gtk_app.hpp"

#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_base/timing.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/gtk_clipboard.hpp"
#include "vn_ui/gtk_input.hpp"
#include "vn_ui/gtk_scene.hpp"
#include "vn_ui/display_lost.hpp"
#include "vn_ui/gtk_x11_frames.hpp"
#include "vn_ui/gtk_x11_keys.hpp"
#include "vn_ui/gtk_x11_shm.hpp"
#include "vn_ui/heap_pages.hpp"
#include "vn_ui/window.hpp"

namespace vn_ui {

class GtkWindowBackend;

}  // namespace vn_ui

// ---------------------------------------------------------------------------------------------
// The drawing widget: a plain GtkWidget whose snapshot paints the window's scene.

extern "C" {

struct VnSurface {
  GtkWidget parent;
  vn_ui::GtkWindowBackend* owner;
};
struct VnSurfaceClass {
  GtkWidgetClass parent_class;
};

static void vn_surface_snapshot(GtkWidget* widget, GtkSnapshot* snapshot);

G_DEFINE_TYPE(VnSurface, vn_surface, GTK_TYPE_WIDGET)

static void vn_surface_class_init(VnSurfaceClass* klass) {
  GTK_WIDGET_CLASS(klass)->snapshot = vn_surface_snapshot;
}

static void vn_surface_init(VnSurface* self) {
  self->owner = nullptr;
}
}

namespace vn_ui {

namespace {

// A frame's time for characters drawn the first time (see TextSystem::set_first_use_budget).
constexpr std::chrono::microseconds kFirstUseBudget{3000};

// The heap's free top is made present ahead of the window thread's allocations (see
// heap_pages::keep_ahead), on a background thread: as much as a frame's image and the lines a
// terminal allocates between frames, and at least this much.
constexpr size_t kHeapAheadMin = size_t{16} << 20;
size_t g_heap_ahead = kHeapAheadMin;  // raised by a window whose frames are larger

// Memory made present ahead is for the frames after the first: until a window has shown its
// first frame, no job does it, so that none takes a core from the start (on two cores they
// slowed the first frame). Window thread only.
bool g_first_frame_shown = false;

// After heap_pages::advise_grown (the pages made present are then huge ones).
void keep_heap_ahead(App& app) {
  if (!g_first_frame_shown) return;
  heap_pages::keep_ahead(g_heap_ahead, [&app](std::function<void()> job) { app.spawn_background(std::move(job)); });
}

// The pointer's buttons in an event's state: they choose no symbol of a key.
constexpr guint kPointerButtons =
    GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;

}  // namespace

// ---------------------------------------------------------------------------------------------
// One GTK window.

class GtkWindowBackend : public PlatformWindow {
 public:
  GtkWindowBackend(Window& window, const WindowOptions& options) : window_(window) {
    gtk_ = GTK_WINDOW(gtk_window_new());
    g_object_ref_sink(gtk_);
    gtk_window_set_title(gtk_, options.title.c_str());
    gtk_window_set_default_size(gtk_, static_cast<int>(options.size.width),
                                static_cast<int>(options.size.height));
    surface_ = GTK_WIDGET(g_object_new(vn_surface_get_type(), nullptr));
    reinterpret_cast<VnSurface*>(surface_)->owner = this;
    gtk_widget_set_focusable(surface_, TRUE);
    gtk_widget_set_hexpand(surface_, TRUE);
    gtk_widget_set_vexpand(surface_, TRUE);
    // The window's minimum is its content's: GTK gives the desktop that size as the window's
    // smallest, and never lays the content out smaller.
    if (options.min_size.width > 0 || options.min_size.height > 0) {
      gtk_widget_set_size_request(surface_, static_cast<int>(options.min_size.width),
                                  static_cast<int>(options.min_size.height));
    }
    gtk_window_set_child(gtk_, surface_);
    // The window's own background (the theme's) is drawn by snapshot(), and only where the scene
    // does not paint every pixel itself (the workbench's does): drawn by GTK under every frame, it
    // filled the whole window once more each time.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(gtk_)), "window_bg_color",
                                   &background_);
    gtk_widget_add_css_class(GTK_WIDGET(gtk_), "vn-window");
    static GtkCssProvider* const no_background = [] {
      GtkCssProvider* css = gtk_css_provider_new();
      gtk_css_provider_load_from_data(css, "window.vn-window { background: none; }", -1);
      gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      return css;
    }();
    G_GNUC_END_IGNORE_DEPRECATIONS
    (void)no_background;

    g_signal_connect(gtk_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkWindowBackend*>(self);
                       if (!me->destroying_) me->window_.request_close();
                       return TRUE;  // we destroy the window ourselves once allowed
                     }),
                     this);
    g_signal_connect(gtk_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->active_changed();
                     }),
                     this);

    // Pointer.
    GtkEventController* motion = gtk_event_controller_motion_new();
    g_signal_connect(motion, "motion",
                     G_CALLBACK(+[](GtkEventControllerMotion* c, double x, double y, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->on_motion(GTK_EVENT_CONTROLLER(c), x, y);
                     }),
                     this);
    g_signal_connect(motion, "leave", G_CALLBACK(+[](GtkEventControllerMotion*, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->window_.mouse_leave();
                     }),
                     this);
    gtk_widget_add_controller(surface_, motion);

    GtkEventController* legacy = gtk_event_controller_legacy_new();
    g_signal_connect(legacy, "event",
                     G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* e, gpointer self) -> gboolean {
                       return static_cast<GtkWindowBackend*>(self)->on_event(e);
                     }),
                     this);
    gtk_widget_add_controller(surface_, legacy);

    GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
    g_signal_connect(
        scroll, "scroll",
        G_CALLBACK(+[](GtkEventControllerScroll* c, double dx, double dy, gpointer self) -> gboolean {
          return static_cast<GtkWindowBackend*>(self)->on_scroll(c, dx, dy);
        }),
        this);
    gtk_widget_add_controller(surface_, scroll);

    // Keys and the input method.
    im_ = gtk_im_multicontext_new();
    gtk_im_context_set_client_widget(im_, surface_);
    g_signal_connect(im_, "commit", G_CALLBACK(+[](GtkIMContext*, const char* text, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->on_commit(text ? text : "");
                     }),
                     this);
    g_signal_connect(im_, "preedit-start", G_CALLBACK(+[](GtkIMContext*, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->im_at_rest_ = false;
                     }),
                     this);
    g_signal_connect(im_, "preedit-changed", G_CALLBACK(+[](GtkIMContext* im, gpointer self) {
                       char* str = nullptr;
                       int cursor = 0;
                       gtk_im_context_get_preedit_string(im, &str, nullptr, &cursor);
                       std::string text = str ? str : "";
                       g_free(str);
                       if (!text.empty()) static_cast<GtkWindowBackend*>(self)->im_at_rest_ = false;
                       static_cast<GtkWindowBackend*>(self)->window_.ime_preedit(
                           text, utf16_units_of_chars(text, cursor));
                     }),
                     this);
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey* c, guint keyval, guint keycode,
                                    GdkModifierType state, gpointer self) -> gboolean {
                       return static_cast<GtkWindowBackend*>(self)->on_key(c, keyval, keycode, state, true);
                     }),
                     this);
    g_signal_connect(keys, "key-released",
                     G_CALLBACK(+[](GtkEventControllerKey* c, guint keyval, guint keycode,
                                    GdkModifierType state, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->on_key(c, keyval, keycode, state, false);
                     }),
                     this);
    gtk_widget_add_controller(surface_, keys);

    // Files dragged in from other programs.
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    g_signal_connect(drop, "enter", G_CALLBACK(+[](GtkDropTarget*, double x, double y, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->window_.file_drag(Point{float(x), float(y)});
                       return GDK_ACTION_COPY;
                     }),
                     this);
    g_signal_connect(drop, "motion", G_CALLBACK(+[](GtkDropTarget*, double x, double y, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->window_.file_drag(Point{float(x), float(y)});
                       return GDK_ACTION_COPY;
                     }),
                     this);
    g_signal_connect(drop, "leave", G_CALLBACK(+[](GtkDropTarget*, gpointer self) {
                       static_cast<GtkWindowBackend*>(self)->window_.file_drag(std::nullopt);
                     }),
                     this);
    g_signal_connect(
        drop, "drop",
        G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double x, double y, gpointer self) -> gboolean {
          return static_cast<GtkWindowBackend*>(self)->on_drop(value, x, y);
        }),
        this);
    gtk_widget_add_controller(surface_, GTK_EVENT_CONTROLLER(drop));

    gtk_window_present(gtk_);
    gtk_widget_grab_focus(surface_);
    keys_ahead_ = std::make_unique<X11KeysAhead>(
        gtk_, [this](const X11KeysAhead::Press& p) { return take_key_ahead(p); });
    GdkFrameClock* clock = gtk_widget_get_frame_clock(surface_);
    if (clock) {
      after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                        static_cast<GtkWindowBackend*>(self)->after_paint();
                                      }),
                                      this);
      before_paint_ = g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                         static_cast<GtkWindowBackend*>(self)->before_paint();
                                       }),
                                       this);
      clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    }
  }

  ~GtkWindowBackend() override {
    if (render_hook_) g_signal_remove_emission_hook(g_signal_lookup("render", GDK_TYPE_SURFACE), render_hook_);
    keys_ahead_.reset();
    if (pool_timer_) g_source_remove(pool_timer_);
    frame_reserve_.release();
    let_go_of_clock();
    g_signal_handlers_disconnect_by_data(im_, this);
    gtk_im_context_set_client_widget(im_, nullptr);
    g_object_unref(im_);
    reinterpret_cast<VnSurface*>(surface_)->owner = nullptr;
    g_signal_handlers_disconnect_by_data(gtk_, this);
    if (!destroying_) {
      destroying_ = true;
      gtk_window_destroy(gtk_);
    }
    g_object_unref(gtk_);
  }

  // ---- PlatformWindow ----
  void request_frame() override {
    if (!destroying_ && !sizing_) gtk_widget_queue_draw(surface_);
  }
  void set_title(const std::string& title) override { gtk_window_set_title(gtk_, title.c_str()); }
  void set_cursor(Cursor c) override { gtk_widget_set_cursor_from_name(surface_, cursor_name(c)); }
  void activate() override { gtk_window_present(gtk_); }
  void zoom() override {
    if (gtk_window_is_maximized(gtk_)) {
      gtk_window_unmaximize(gtk_);
    } else {
      gtk_window_maximize(gtk_);
    }
  }
  void minimize() override { gtk_window_minimize(gtk_); }
  void titlebar_double_click() override {
    char* action = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-titlebar-double-click", &action, nullptr);
    std::string a = action ? action : "toggle-maximize";
    g_free(action);
    if (a == "toggle-maximize") {
      zoom();
    } else if (a == "minimize") {
      minimize();
    }
    // "none", "lower" and "menu" have nothing to do for a window without its own title bar.
  }
  void prompt_for_paths(const PathPromptOptions& options, PathPromptCallback done) override {
    GtkFileChooserAction action = options.directories && !options.files
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = options.prompt.empty() ? "Open" : options.prompt.c_str();
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title, gtk_, action, title, "Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), options.multiple);
    auto* cb = new PathPromptCallback(std::move(done));
    g_signal_connect(native, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                       std::unique_ptr<PathPromptCallback> done(static_cast<PathPromptCallback*>(data));
                       std::optional<std::vector<std::filesystem::path>> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                         for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                           GFile* f = G_FILE(g_list_model_get_item(files, i));
                           if (char* p = g_file_get_path(f)) {
                             paths->emplace_back(p);
                             g_free(p);
                           }
                           g_object_unref(f);
                         }
                         g_object_unref(files);
                       }
                       g_object_unref(dialog);
                       if (*done) (*done)(std::move(paths));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }
  void input_handler_changed() override {
    bool has = window_.input_handler() != nullptr;
    if (has != im_focused_) {
      im_focused_ = has;
      if (has && gtk_window_is_active(gtk_)) {
        gtk_im_context_focus_in(im_);
      } else {
        gtk_im_context_focus_out(im_);
      }
    }
    if (auto b = window_.input_cursor_bounds()) {
      GdkRectangle r{static_cast<int>(b->origin.x), static_cast<int>(b->origin.y),
                     std::max(1, static_cast<int>(b->size.width)),
                     std::max(1, static_cast<int>(b->size.height))};
      gtk_im_context_set_cursor_location(im_, &r);
    }
  }
  void close() override {
    if (destroying_) return;
    destroying_ = true;
    // Before the window goes: destroying it disposes its frame clock, which drops every handler
    // of the clock, and ours could then no longer be disconnected by their ids.
    let_go_of_clock();
    gtk_window_destroy(gtk_);
  }

  // Disconnects the paint handlers from the frame clock and drops our reference to it; once only.
  void let_go_of_clock() {
    if (!clock_) return;
    for (gulong* id : {&after_paint_, &before_paint_}) {
      if (*id && g_signal_handler_is_connected(clock_, *id)) g_signal_handler_disconnect(clock_, *id);
      *id = 0;
    }
    g_object_unref(clock_);
    clock_ = nullptr;
  }

  // ---- GTK callbacks ----
  void snapshot(GtkSnapshot* s) {
    // The first frame's surface has its size only once laid out (it has none when the frame
    // begins): its pool is made here, before its image is drawn.
    shm_.frame(gtk_native_get_surface(GTK_NATIVE(gtk_)));
    float w = static_cast<float>(gtk_widget_get_width(surface_));
    float h = static_cast<float>(gtk_widget_get_height(surface_));
    // The frame being drawn is the one the new size asks for: a frame requested for it now would
    // be drawn again right after this one, with nothing changed.
    sizing_ = true;
    window_.resize({w, h}, static_cast<float>(gtk_widget_get_scale_factor(surface_)));
    sizing_ = false;
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(gtk_)); surface && !draw_ahead_set_) {
      // Glyphs are drawn ahead on a surface made as the frames' are (see TextSystem). Set here,
      // right before the first frame draws, not when it begins: the text system may still be
      // loading the first frame's fonts on another thread (App::prepare_text), and this is its
      // first use on the window's thread.
      draw_ahead_set_ = true;
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      cairo_surface_t* like_frames =
          gdk_surface_create_similar_surface(surface, CAIRO_CONTENT_COLOR_ALPHA, 256, 256);
      G_GNUC_END_IGNORE_DEPRECATIONS
      window_.app().text().set_draw_ahead_surface(like_frames);
      cairo_surface_destroy(like_frames);
    }
    const gint64 t0 = paint_start_ != 0 ? g_get_monotonic_time() : 0;
    const Scene& scene = window_.draw();
    const gint64 t1 = paint_start_ != 0 ? g_get_monotonic_time() : 0;
    if (!paints_everything(scene, w, h)) {
      graphene_rect_t all;
      graphene_rect_init(&all, 0, 0, w, h);
      gtk_snapshot_append_color(s, &background_, &all);
    }
    append_scene(scene, s, static_cast<float>(gtk_widget_get_scale_factor(surface_)));
    if (paint_start_ != 0) {
      scene_us_ = t1 - t0;
      nodes_us_ = g_get_monotonic_time() - t1;
    }
    // The frame's image is allocated next: it gets the memory held since the last frame.
    frame_reserve_.release();
  }

 private:
  // The window thread's page faults so far (with VN_FRAME_TIMES: each frame's are reported).
  static long thread_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
  }
  // The window thread's CPU time so far, in us (with VN_FRAME_TIMES: each frame's is reported).
  static gint64 thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  }

  // Whether the scene starts with an opaque fill of the whole surface (a view's background).
  static bool paints_everything(const Scene& scene, float w, float h) {
    auto it = scene.begin();
    if (it == scene.end()) return false;
    auto* q = std::get_if<QuadPrim>(&*it);
    return q && q->background.a >= 1 && !q->radii.any() && q->bounds.left() <= 0 && q->bounds.top() <= 0 &&
           q->bounds.right() >= w && q->bounds.bottom() >= h;
  }

  // With VN_FRAME_TIMES: the window's surface drew in the frame clock's cycle under way (see
  // after_paint).
  static gboolean on_surface_render(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (n > 0 && G_VALUE_HOLDS_OBJECT(&params[0]) &&
        g_value_get_object(&params[0]) == gtk_native_get_surface(GTK_NATIVE(self->gtk_))) {
      self->rendered_ = true;
    }
    return TRUE;
  }

  void before_paint() {
    if (vn::frame_times_wanted()) {
      if (!render_hook_) {
        render_hook_ = g_signal_add_emission_hook(g_signal_lookup("render", GDK_TYPE_SURFACE), 0,
                                                  on_surface_render, this, nullptr);
      }
      rendered_ = false;
      paint_start_ = g_get_monotonic_time();
      faults_at_start_ = thread_faults();
      cpu_at_start_ = thread_cpu_us();
    }
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(gtk_));
    shm_.frame(surface);
    frame_sync_.frame(surface);
    heap_pages::advise_grown();
  }

  // The frame's image memory is held between frames (see heap_pages::FrameReserve): as much as
  // a whole window's pixels.
  void hold_frame_reserve() {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(gtk_));
    if (!surface) return;
    const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
    const size_t bytes = static_cast<size_t>(std::max(1, gdk_surface_get_width(surface) * scale)) *
                         static_cast<size_t>(std::max(1, gdk_surface_get_height(surface) * scale)) * 4;
    // Past the heap's mmap threshold (run_gtk_app) an image is a mapping of its own anyway.
    if (bytes >= (size_t{32} << 20)) return;
    if (frame_reserve_.held()) return;
    g_heap_ahead = std::max(g_heap_ahead, bytes + kHeapAheadMin / 2);
    // The reserve is taken from the heap's free top: it lands on memory made present ahead.
    heap_pages::advise_grown();
    keep_heap_ahead(window_.app());
    frame_reserve_.hold(bytes);
  }

  void after_paint() {
    window_.mark_presented();
    // A frame asked for while this one was drawn (a canvas's prepaint that notifies): GTK drops a
    // redraw queued during the widget's snapshot, as it marks the widget drawn once the snapshot
    // ends; queued now, it comes at the next cycle.
    if (window_.needs_frame() && !destroying_) gtk_widget_queue_draw(surface_);
    g_first_frame_shown = true;
    hold_frame_reserve();
    last_frame_ = g_get_monotonic_time();
    // The heap memory the frames' images used (see run_gtk_app) is let go a second after the
    // last frame, all but the frame reserve: the first frame after the pause takes its image from
    // that, where the heap's trimmed memory cost it a page fault on every page of the image (some
    // 660 for a terminal pane, 2 to 5 ms; one window's pixels more of an idle window's resident
    // memory). The frames' shared memory keeps one frame's pages: a new segment after an idle
    // pause cost the next frame a page fault on every page of a window's image (some 1,400
    // faults, 6-9 ms of the window thread and a stall of up to tens of ms on a loaded machine:
    // the first key typed into an idle shell), while the pool as frames left it holds two or
    // three frames' pages (the X server still reads one image while the next is drawn): 13 MB
    // of an idle window's resident memory after a busy minute.
    if (!pool_timer_) {
      pool_timer_ = g_timeout_add(1000, +[](gpointer self) -> gboolean {
        auto* me = static_cast<GtkWindowBackend*>(self);
        if (g_get_monotonic_time() - me->last_frame_ < 1000000) return G_SOURCE_CONTINUE;
        heap_pages::give_back();
        me->shm_.renew(gtk_native_get_surface(GTK_NATIVE(me->gtk_)));
        me->pool_timer_ = 0;
        return G_SOURCE_REMOVE;
      }, this);
    }
    // One line a frame: how long it took from the start of its paint phases (update, layout,
    // paint) to the end, drawing included, and when it ended (the monotonic clock, in us); then
    // how much of it went to the window's scene and to its render nodes (the rest is GTK's:
    // mostly the renderer drawing the nodes), the window thread's page faults and its CPU time
    // during the frame (less than the frame's time when the thread waited or was preempted).
    // A cycle of the frame clock in which the window drew nothing is no frame: GTK runs one
    // after a change of the window's size, for a phase asked for while it laid the window out.
    if (paint_start_ != 0 && !rendered_) {
      paint_start_ = 0;
      scene_us_ = nodes_us_ = 0;
    }
    if (paint_start_ != 0) {
      const gint64 end = g_get_monotonic_time();
      std::fprintf(stderr, "frame %lld us at %lld scene %lld us nodes %lld us faults %ld cpu %lld us\n",
                   static_cast<long long>(end - paint_start_), static_cast<long long>(end),
                   static_cast<long long>(scene_us_), static_cast<long long>(nodes_us_),
                   thread_faults() - faults_at_start_,
                   static_cast<long long>(thread_cpu_us() - cpu_at_start_));
      paint_start_ = 0;
      scene_us_ = nodes_us_ = 0;
    }
  }

  void active_changed() {
    if (!im_focused_) return;
    if (gtk_window_is_active(gtk_)) {
      gtk_im_context_focus_in(im_);
    } else {
      gtk_im_context_focus_out(im_);
    }
  }

  void on_motion(GtkEventController* c, double x, double y) {
    GdkModifierType state = gtk_event_controller_get_current_event_state(c);
    std::optional<MouseButton> pressed;
    if (state & GDK_BUTTON1_MASK) {
      pressed = MouseButton::Left;
    } else if (state & GDK_BUTTON3_MASK) {
      pressed = MouseButton::Right;
    } else if (state & GDK_BUTTON2_MASK) {
      pressed = MouseButton::Middle;
    }
    pointer_ = {static_cast<float>(x), static_cast<float>(y)};
    window_.mouse_move({pointer_, pressed, modifiers_of(state)});
  }

  gboolean on_event(GdkEvent* e) {
    GdkEventType type = gdk_event_get_event_type(e);
    if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) return FALSE;
    auto button = button_of(gdk_button_event_get_button(e));
    if (!button) return FALSE;
    double x = 0, y = 0;
    gdk_event_get_position(e, &x, &y);
    // Event positions are in surface coordinates: take away the window's decorations.
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(gtk_), &sx, &sy);
    graphene_point_t in{static_cast<float>(x - sx), static_cast<float>(y - sy)}, out;
    if (!gtk_widget_compute_point(GTK_WIDGET(gtk_), surface_, &in, &out)) out = in;
    Point p{out.x, out.y};
    Modifiers mods = modifiers_of(gdk_event_get_modifier_state(e));
    if (type == GDK_BUTTON_PRESS) {
      gtk_widget_grab_focus(surface_);
      guint32 time = gdk_event_get_time(e);
      int dbl_time = 400, dbl_distance = 5;
      g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &dbl_time,
                   "gtk-double-click-distance", &dbl_distance, nullptr);
      bool repeat = last_button_ == *button && time - last_time_ <= static_cast<guint32>(dbl_time) &&
                    std::abs(p.x - last_point_.x) <= static_cast<float>(dbl_distance) &&
                    std::abs(p.y - last_point_.y) <= static_cast<float>(dbl_distance);
      click_count_ = repeat ? click_count_ + 1 : 1;
      last_button_ = *button;
      last_time_ = time;
      last_point_ = p;
      window_.mouse_down({*button, p, mods, click_count_});
    } else {
      window_.mouse_up({*button, p, mods, click_count_});
    }
    return TRUE;
  }

  gboolean on_scroll(GtkEventControllerScroll* c, double dx, double dy) {
    GdkModifierType state = gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(c));
    ScrollDelta delta;
    if (gtk_event_controller_scroll_get_unit(c) == GDK_SCROLL_UNIT_SURFACE) {
      delta = ScrollDelta::pixels(static_cast<float>(-dx), static_cast<float>(-dy));
    } else {
      // A wheel notch moves three lines.
      delta = ScrollDelta::lines(static_cast<float>(-dx * 3), static_cast<float>(-dy * 3));
    }
    window_.scroll_wheel({pointer_, delta, modifiers_of(state)});
    return TRUE;
  }

  gboolean on_key(GtkEventControllerKey* c, guint keyval, guint keycode, GdkModifierType state, bool press) {
    GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(c));
    if (!press) {
      if (keyval == last_key_) key_down_ = false;
      if (window_.input_handler() && event) gtk_im_context_filter_keypress(im_, event);
      return FALSE;
    }
    const guint group = event ? gdk_key_event_get_layout(event) : 0;
    Keystroke k = keystroke_of(keyval, keycode, state, static_cast<int>(group));
    bool repeat = keyval == last_key_ && key_down_;
    last_key_ = keyval;
    key_down_ = true;
    const bool ahead = keys_ahead_ && keys_ahead_->taken(keycode);
    if (window_.key_down({k, repeat, ahead})) return TRUE;
    if (!window_.input_handler() || !event) return FALSE;
    // The text sent ahead for a typed key is what the input method commits for it now.
    if (ahead && k.key_char) ahead_text_ = k.key_char;
    const gboolean filtered = gtk_im_context_filter_keypress(im_, event);
    ahead_text_.reset();
    return filtered;
  }

  Keystroke keystroke_of(guint keyval, guint keycode, GdkModifierType state, int group) const {
    Keystroke k;
    k.modifiers = modifiers_of(state);
    // The key's name is that of its unshifted symbol ("1", not "!"). Without a modifier held the
    // symbol GDK gave is that one already: the keyboard map is looked up again only for keys
    // pressed with a modifier.
    guint base = keyval;
    if ((state & ~kPointerButtons) != 0) {
      GdkDisplay* display = gtk_widget_get_display(surface_);
      guint unshifted = 0;
      if (gdk_display_translate_key(display, keycode, GdkModifierType(0), group, &unshifted, nullptr, nullptr,
                                    nullptr) &&
          unshifted) {
        base = unshifted;
      }
    }
    k.key = key_name(base == GDK_KEY_ISO_Left_Tab ? GDK_KEY_Tab : base);
    if (keyval != GDK_KEY_Tab && keyval != GDK_KEY_ISO_Left_Tab) {
      gunichar ch = gdk_keyval_to_unicode(keyval);
      if (ch && g_unichar_isprint(ch) && !k.modifiers.control && !k.modifiers.alt) {
        std::string s;
        vn::append_utf8(s, static_cast<char32_t>(ch));
        k.key_char = s;
      }
    }
    return k;
  }

  // A press as it comes from the X server (X11KeysAhead): sent ahead when it is one whose bytes
  // are sure. Return, BackSpace, Tab and the arrows without modifiers go to the focused element's
  // own key handler whatever the input method does; a printable Latin-1 character (Shift at most)
  // is what GTK's own input method commits for it when no composition of it runs and its compose
  // table is the built-in one, where no sequence starts with such a character. Any other input
  // method, a composition (a dead key, the compose key, a Unicode entry) and every other key go
  // the ordinary way.
  bool take_key_ahead(const X11KeysAhead::Press& p) {
    if (gtk_root_get_focus(GTK_ROOT(gtk_)) != surface_) return false;
    const bool shifted = (p.state & GDK_SHIFT_MASK) != 0;
    bool typed = false;
    switch (p.keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_BackSpace:
      case GDK_KEY_Tab:
      case GDK_KEY_Left:
      case GDK_KEY_Right:
      case GDK_KEY_Up:
      case GDK_KEY_Down:
        if (shifted) return false;
        break;
      default:
        if (!((p.keyval >= 0x20 && p.keyval <= 0x7e) || (p.keyval >= 0xa0 && p.keyval <= 0xff))) return false;
        if (!simple_im_at_rest()) return false;
        typed = true;
        break;
    }
    const Keystroke k = keystroke_of(p.keyval, p.keycode, p.state, p.group);
    if (typed && !k.key_char) return false;
    return window_.send_key_ahead(k, typed ? std::optional<std::string_view>(*k.key_char) : std::nullopt);
  }

  // GTK's own input method, with nothing begun since it last committed text, and its compose
  // table the built-in one.
  bool simple_im_at_rest() const {
    if (!im_at_rest_ || !builtin_compose_table()) return false;
    const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(im_));
    return id && std::string_view(id) == "gtk-im-context-simple";
  }

  void on_commit(std::string_view text) {
    im_at_rest_ = true;
    if (ahead_text_ && text == *ahead_text_) {
      ahead_text_.reset();
      window_.ime_commit_sent_ahead(text);
      return;
    }
    window_.ime_commit(text);
  }

  gboolean on_drop(const GValue* value, double x, double y) {
    if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
    std::vector<std::filesystem::path> paths;
    for (GSList* l = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value))); l;
         l = l->next) {
      if (char* p = g_file_get_path(G_FILE(l->data))) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    if (paths.empty()) return FALSE;
    window_.file_drop({std::move(paths), {static_cast<float>(x), static_cast<float>(y)}});
    return TRUE;
  }

  Window& window_;
  GtkWindow* gtk_ = nullptr;
  GtkWidget* surface_ = nullptr;
  GtkIMContext* im_ = nullptr;
  GdkFrameClock* clock_ = nullptr;
  gulong after_paint_ = 0;
  gulong before_paint_ = 0;
  gint64 paint_start_ = 0;
  gint64 scene_us_ = 0, nodes_us_ = 0;  // of the frame being painted (with VN_FRAME_TIMES)
  long faults_at_start_ = 0;
  gint64 cpu_at_start_ = 0;
  gulong render_hook_ = 0;  // with VN_FRAME_TIMES
  bool rendered_ = false;
  GdkRGBA background_{1, 1, 1, 1};  // the theme's window background
  X11ShmPool shm_;
  X11FrameSync frame_sync_;
  bool draw_ahead_set_ = false;
  gint64 last_frame_ = 0;
  guint pool_timer_ = 0;
  heap_pages::FrameReserve frame_reserve_;
  bool destroying_ = false;
  bool sizing_ = false;  // in snapshot(), telling the window its size
  bool im_focused_ = false;
  Point pointer_;
  MouseButton last_button_ = MouseButton::Left;
  guint32 last_time_ = 0;
  Point last_point_;
  int click_count_ = 1;
  guint last_key_ = 0;
  bool key_down_ = false;
  std::unique_ptr<X11KeysAhead> keys_ahead_;
  // The input method's state as its signals tell it: false from the start of a composition (or
  // any text shown as one) until it next commits text.
  bool im_at_rest_ = true;
  // While the input method filters a press sent ahead: the text sent for it.
  std::optional<std::string> ahead_text_;
};

// ---------------------------------------------------------------------------------------------

namespace {

// The App's main queue as a GLib source: ready when a task is posted (its eventfd) or a timer
// is due.
struct QueueSource {
  GSource base;
  App* app;
};

gboolean queue_prepare(GSource* source, gint* timeout) {
  App* app = reinterpret_cast<QueueSource*>(source)->app;
  *timeout = -1;
  if (app->queue()->has_posted()) return TRUE;
  if (auto next = app->queue()->next_deadline()) {
    auto now = app->now();
    if (*next <= now) return TRUE;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    *timeout = static_cast<gint>(std::min<int64_t>(ms, G_MAXINT));
  }
  return FALSE;
}

gboolean queue_check(GSource* source) {
  App* app = reinterpret_cast<QueueSource*>(source)->app;
  if (app->queue()->has_posted()) return TRUE;
  auto next = app->queue()->next_deadline();
  return next && *next <= app->now();
}

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  App& app = *reinterpret_cast<QueueSource*>(source)->app;
  app.run_pending();
  // What the drain grew (a terminal's new lines) is in huge pages before it is touched much, and
  // what the next lines will take is made present.
  heap_pages::advise_grown();
  keep_heap_ahead(app);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

class GtkPlatform : public Platform {
 public:
  ~GtkPlatform() override {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
  }
  std::unique_ptr<PlatformWindow> open_window(Window& window, const WindowOptions& options) override {
    return std::make_unique<GtkWindowBackend>(window, options);
  }
  Clipboard& clipboard() override { return *clipboard_; }
  void quit() override {
    running_ = false;
    g_main_context_wakeup(nullptr);
  }
  void attach(App& app) override {
    source_ = g_source_new(&queue_funcs, sizeof(QueueSource));
    reinterpret_cast<QueueSource*>(source_)->app = &app;
    g_source_add_unix_fd(source_, app.queue()->fd(), G_IO_IN);
    // Below the redraw's priority: a queue that always has work (a pane's output streaming in)
    // must not keep the frame clock from painting. Input events stay above both.
    g_source_set_priority(source_, GDK_PRIORITY_REDRAW + 10);
    g_source_attach(source_, nullptr);
    key_times_ = std::make_unique<X11KeyPressTimes>(gdk_display_get_default());
    // Characters never drawn before (a screenful of new emoji, the first one a font lacks) are
    // spread over frames rather than holding one up.
    app.text().set_first_use_budget(kFirstUseBudget);
    // The interface font is the desktop's.
    char* font = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &font, nullptr);
    if (font) {
      PangoFontDescription* fd = pango_font_description_from_string(font);
      const char* family = pango_font_description_get_family(fd);
      if (family && *family)
        app.text().set_family(kSystemUiFont, std::string(family) + ",FontAwesome,sans-serif");
      pango_font_description_free(fd);
      g_free(font);
    }
  }
  bool running_ = true;

 private:
  std::unique_ptr<Clipboard> clipboard_ = make_gdk_clipboard();
  GSource* source_ = nullptr;
  std::unique_ptr<X11KeyPressTimes> key_times_;
};

}  // namespace

int run_gtk_app(const std::function<void(App&)>& start) {
  // GTK draws each frame of the cairo renderer into an image it allocates for that frame, a whole
  // window's pixels. Freed, such an image at the top of the heap went back to the system, and the
  // next frame took a page fault on every page of it again (and had it zeroed): on a loaded
  // machine tens of milliseconds a frame, the longest stalls of a terminal streaming output. The
  // heap keeps freed memory while frames are drawn; a window gives it back once idle.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A page fault costs as much as drawing a few hundred cells on some (virtual) machines: the heap
  // grows in huge pages, a fault for 2 MiB instead of 4 KiB.
  heap_pages::start(32 << 20);
  // A display that takes no client yet is waited for a while, and held until GTK has its own
  // connection (see wait_for_display).
  {
    auto held = wait_for_display(std::chrono::seconds(10));
    if (!held || !gtk_init_check()) return 1;
  }
  watch_display_loss();
  auto platform = std::make_unique<GtkPlatform>();
  GtkPlatform* p = platform.get();
  {
    App app(std::move(platform));
    // Everything from here on runs on the window's thread: what would block it fails the guard.
    vn::WindowThreadScope window_thread;
    start(app);
    while (p->running_) g_main_context_iteration(nullptr, TRUE);
  }
  return 0;
}

}  // namespace vn_ui

extern "C" {
static void vn_surface_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  auto* self = reinterpret_cast<VnSurface*>(widget);
  if (self->owner) self->owner->snapshot(snapshot);
}
}
