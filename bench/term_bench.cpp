#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>

#include "term_workloads.hpp"
#include "vn_base/fd.hpp"
#include "vn_term/pane.hpp"
#include "vn_term/view.hpp"
#include "vn_ui/gtk_scene.hpp"
#include "vn_ui/harness.hpp"

namespace {

// The heap as the window's process sets it up (vn_ui::run_gtk_app): the memory of a freed frame
// image is kept for the next frame, not given back and faulted in again.
const bool kHeapAsTheWindow = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return true;
}();

class NullWriter : public vn_term::pty::ByteWriter {
 public:
  vn::Status write(std::string_view) override { return {}; }
  vn::Status flush() override { return {}; }
};

// What a busy pane sees: prompts with their marks, coloured listings, compiler output, wide and
// accented characters, true colours.
std::string mixed_output(size_t at_least) {
  std::string s;
  int n = 0;
  while (s.size() < at_least) {
    s += "\x1b]133;D;0;nonce=n0nce\a\x1b]7;file://host/home/user/"
         "project\a\x1b]133;A;nonce=n0nce\a\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/"
         "project\x1b[0m$ \x1b]133;B;nonce=n0nce\a";
    s += "make -j8\r\n\x1b]133;C;cmdline_url=make%20-j8;nonce=n0nce\a";
    for (int i = 0; i < 40; ++i, ++n) {
      s += "drwxr-xr-x  5 user user  4096 Jan  1 12:00 \x1b[1;34msrc_" + std::to_string(n) + "\x1b[0m\r\n";
      s += "-rw-r--r--  1 user user 12288 Jan  1 12:00 \x1b[0;32mbuild.sh\x1b[0m  "
           "\x1b[38;5;208mnotes\x1b[0m\r\n";
      s += "src/vn_term/terminal.cpp:" + std::to_string(100 + i) +
           ":5: \x1b[1;35mwarning:\x1b[0m unused variable 'x' [\x1b[1;35m-Wunused-variable\x1b[0m]\r\n";
      s += "  caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \x1b[38;2;255;128;0mtrue colour\x1b[0m and plain text to "
           "the end "
           "of the line\r\n";
      s += "[ 42%] Building CXX object vn_term/CMakeFiles/vn_term.dir/pane.cpp.o\r\n";
    }
  }
  return s;
}

void BM_Ingest(benchmark::State& state) {
  const std::string data = mixed_output(4 << 20);
  constexpr size_t kTotal = 100 << 20;
  size_t processed = 0;
  for (auto _ : state) {
    vn_term::view::TerminalConfig config;
    config.cols = 200;
    config.rows = 60;
    config.ask_nonce = "n0nce";  // the marks are the shell's
    auto writer = std::make_shared<vn_term::view::SharedWriter>(std::make_unique<NullWriter>());
    vn_term::view::PaneCore pane(writer, config);
    size_t done = 0;
    while (done < kTotal) {
      for (size_t off = 0; off < data.size() && done < kTotal; off += 4096) {
        std::string_view chunk = std::string_view(data).substr(off, 4096);
        benchmark::DoNotOptimize(pane.ingest(chunk));
        done += chunk.size();
      }
    }
    processed += done;
  }
  state.SetBytesProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_Ingest)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- output that once took time out of proportion to its size

// Ingests `data` through a 200 by 60 pane in 4 KiB chunks, as the reader thread hands it over.
void ingest_in_chunks(benchmark::State& state, const std::string& data) {
  size_t processed = 0;
  for (auto _ : state) {
    vn_term::view::TerminalConfig config;
    config.cols = 200;
    config.rows = 60;
    config.ask_nonce = "n0nce";
    auto writer = std::make_shared<vn_term::view::SharedWriter>(std::make_unique<NullWriter>());
    vn_term::view::PaneCore pane(writer, config);
    for (size_t off = 0; off < data.size(); off += 4096) {
      benchmark::DoNotOptimize(pane.ingest(std::string_view(data).substr(off, 4096)));
    }
    processed += data.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(processed));
}

// 80,000 command blocks on one line: a mark must not go over every block kept.
void BM_IngestMarksWithoutLines(benchmark::State& state) {
  std::string data = "\n";
  for (int k = 0; k < 80000; ++k) {
    data += "\x1b]133;A;nonce=n0nce\a\x1b]133;C;nonce=n0nce\a\x1b]133;D;0;nonce=n0nce\a";
  }
  ingest_in_chunks(state, data);
}
BENCHMARK(BM_IngestMarksWithoutLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// 16 MiB of a mark's beginning that never ends: the scanner must not go back over its carry.
void BM_IngestUnfinishedMarks(benchmark::State& state) {
  std::string data;
  while (data.size() < 16 << 20) data += "\x1b]133;";
  ingest_in_chunks(state, data);
}
BENCHMARK(BM_IngestUnfinishedMarks)->Unit(benchmark::kMillisecond)->Iterations(3);

// A pane asked for 10,000 by 10,000 cells, then written at its far corner.
void BM_HugePane(benchmark::State& state) {
  for (auto _ : state) {
    vn_term::terminal::Model m(10000, 10000);
    m.process("\x1b[10000;10000Hx");
    benchmark::DoNotOptimize(m.line(m.screen_lines() - 1).size());
  }
}
BENCHMARK(BM_HugePane)->Unit(benchmark::kMillisecond);

// ---- the pane view

// A 200 by 60 pane: the window is sized so that the painted grid has exactly that many cells.
struct PaneFixture {
  vn_ui::TestApp app;
  std::shared_ptr<vn_term::view::TerminalView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  explicit PaneFixture(std::unique_ptr<vn_term::pty::ByteWriter> writer) {
    vn_term::view::TerminalConfig config;
    config.font_family = "JetBrainsMono Nerd Font Mono";
    config.font_size = 13;
    config.line_height = 1.2f;
    config.padding = {12, 12, 12, 12};
    config.cols = 200;
    config.rows = 60;
    config.ask_nonce = "n0nce";
    vn_ui::Size cell = app.app().text().cell_size(vn_ui::FontFamily(config.font_family), config.font_size);
    const float width = 24 + 200 * cell.width + cell.width / 2;
    const float height = 24 + 60 * cell.height * config.line_height + cell.height / 2;
    view = std::make_shared<vn_term::view::TerminalView>(
        std::make_shared<vn_term::view::SharedWriter>(std::move(writer)), config);
    win = std::make_unique<vn_ui::TestWindow>(app, view, vn_ui::Size{width, height});
    win->window().focus(view->focus_handle());
    win->draw();
  }
};

// Every cell holds a character; colours (16, 256 and true colour), bold and underline change
// every few cells, as in a coloured listing or a compiler's output.
std::string coloured_screen(int cols, int rows) {
  static const char* const kPens[] = {
      "\x1b[0m",    "\x1b[1;34m",  "\x1b[32m",  "\x1b[38;5;208m", "\x1b[38;2;255;128;0m",
      "\x1b[4;35m", "\x1b[43;30m", "\x1b[1;31m"};
  std::string s = "\x1b[H";
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789 ";
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (c % 7 == 0) s += kPens[(r + c / 7) % 8];
      s += text[static_cast<size_t>(r * 3 + c) % text.size()];
    }
    if (r + 1 < rows) s += "\r\n";
  }
  return s + "\x1b[0m";
}

// Two full screens that differ on every line, given in turn: each one written rewrites the whole
// pane.
class RewrittenScreens {
 public:
  const std::string& next() { return screens_[k_++ % 2]; }

 private:
  std::string screens_[2] = {coloured_screen(200, 60), coloured_screen(200, 60).substr(3) + "x"};
  size_t k_ = 0;
};

// One forced frame of a full pane when nothing changed since the last (every view renders and
// paints again, as after a resize): render, lay out, paint the grid into the display list.
void BM_PaneFrameWarm(benchmark::State& state) {
  PaneFixture f(std::make_unique<NullWriter>());
  {
    auto m = f.view->core().model()->lock();
    if (m->cols() != 200 || m->screen_lines() != 60) {
      state.SkipWithError("the pane is not 200 by 60");
      return;
    }
  }
  vn_ui::Context cx(f.app.app(), &f.win->window(), f.view.get());
  f.view->ingest(coloured_screen(200, 60), cx);
  f.win->window().refresh();
  f.win->window().draw();
  for (auto _ : state) {
    f.win->window().refresh();
    benchmark::DoNotOptimize(f.win->window().draw().size());
  }
  state.counters["primitives"] = static_cast<double>(f.win->window().scene().size());
}
BENCHMARK(BM_PaneFrameWarm)->Unit(benchmark::kMicrosecond);

// What GTK's cairo renderer does with the frame of a full pane that it draws in full: the scene
// as render nodes, drawn into an image the size of the pane's window.
void draw_with_cairo(const vn_ui::Scene& scene, vn_ui::Size size) {
  // The window draws each frame into memory it keeps from frame to frame (X shared memory), the
  // part to draw cleared first; one image kept for the benchmark's run stands in for it.
  struct Target {
    cairo_surface_t* surface = nullptr;
    int width = 0, height = 0;
    ~Target() {
      if (surface) cairo_surface_destroy(surface);
    }
  };
  static Target target;
  const int width = static_cast<int>(std::ceil(size.width)), height = static_cast<int>(std::ceil(size.height));
  if (!target.surface || target.width != width || target.height != height) {
    if (target.surface) cairo_surface_destroy(target.surface);
    target.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    target.width = width;
    target.height = height;
  }
  GskRenderNode* node = vn_ui::scene_node(scene);
  cairo_t* cr = cairo_create(target.surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (node) gsk_render_node_draw(node, cr);
  cairo_destroy(cr);
  if (node) gsk_render_node_unref(node);
}

// The pane's frame drawn again while nothing in it changed (another part of the window changed,
// or the window was uncovered): from the second time on, its lines come from their images.
void BM_PaneCairoDraw(benchmark::State& state) {
  g_type_ensure(gsk_color_node_get_type());  // registers the node types, as starting GTK does
  PaneFixture f(std::make_unique<NullWriter>());
  vn_ui::Context cx(f.app.app(), &f.win->window(), f.view.get());
  f.view->ingest(coloured_screen(200, 60), cx);
  f.win->window().refresh();
  const vn_ui::Scene& scene = f.win->window().draw();
  for (auto _ : state) draw_with_cairo(scene, f.win->window().viewport_size());
  state.counters["primitives"] = static_cast<double>(scene.size());
}
BENCHMARK(BM_PaneCairoDraw)->Unit(benchmark::kMicrosecond);

// The cairo drawing alone of a frame in which every line of a full pane changed (each line drawn
// straight into the frame, none from an image).
void BM_PaneCairoDrawAllNew(benchmark::State& state) {
  g_type_ensure(gsk_color_node_get_type());
  PaneFixture f(std::make_unique<NullWriter>());
  vn_ui::Context cx(f.app.app(), &f.win->window(), f.view.get());
  RewrittenScreens screens;
  for (auto _ : state) {
    state.PauseTiming();
    f.view->ingest(screens.next(), cx);
    f.win->window().refresh();
    const vn_ui::Scene& scene = f.win->window().draw();
    state.ResumeTiming();
    draw_with_cairo(scene, f.win->window().viewport_size());
  }
}
BENCHMARK(BM_PaneCairoDrawAllNew)->Unit(benchmark::kMicrosecond);

// A whole frame (render, lay out, paint, cairo) after the next 16 KiB of one of the comparison's
// streams: text never drawn before, a screenful of new lines (or, on the alternate screen, a
// screen's worth of scattered writes), as each frame of a long `cat` draws.
void BM_PaneFrameNewOutput(benchmark::State& state) {
  g_type_ensure(gsk_color_node_get_type());
  const vn_bench::Workload& w = vn_bench::kWorkloads[static_cast<size_t>(state.range(0))];
  state.SetLabel(std::string(w.name));
  constexpr size_t kChunk = 16 << 10;
  const std::string stream = w.make(size_t{32} << 20);
  PaneFixture f(std::make_unique<NullWriter>());
  vn_ui::Context cx(f.app.app(), &f.win->window(), f.view.get());
  size_t at = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (at + kChunk > stream.size()) at = 0;
    f.view->ingest(std::string_view(stream).substr(at, kChunk), cx);
    at += kChunk;
    state.ResumeTiming();
    f.win->window().refresh();
    draw_with_cairo(f.win->window().draw(), f.win->window().viewport_size());
  }
}
BENCHMARK(BM_PaneFrameNewOutput)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A whole frame of a full pane whose program rewrote the whole screen: render, lay out, paint,
// and draw with cairo.
void BM_PaneFrameAfterOutputWithCairo(benchmark::State& state) {
  g_type_ensure(gsk_color_node_get_type());
  PaneFixture f(std::make_unique<NullWriter>());
  vn_ui::Context cx(f.app.app(), &f.win->window(), f.view.get());
  RewrittenScreens screens;
  for (auto _ : state) {
    state.PauseTiming();
    f.view->ingest(screens.next(), cx);
    state.ResumeTiming();
    f.win->window().refresh();
    draw_with_cairo(f.win->window().draw(), f.win->window().viewport_size());
  }
}
BENCHMARK(BM_PaneFrameAfterOutputWithCairo)->Unit(benchmark::kMicrosecond);

// The same frame when the program rewrote the whole screen since the last one.
void BM_PaneFrameAfterOutput(benchmark::State& state) {
  PaneFixture f(std::make_unique<NullWriter>());
  vn_ui::Context cx(f.app.app(), &f.win->window(), f.view.get());
  RewrittenScreens screens;
  for (auto _ : state) {
    state.PauseTiming();
    f.view->ingest(screens.next(), cx);
    state.ResumeTiming();
    f.win->window().refresh();
    benchmark::DoNotOptimize(f.win->window().draw().size());
  }
}
BENCHMARK(BM_PaneFrameAfterOutput)->Unit(benchmark::kMicrosecond);

// A frame after the program rewrote one line of the full pane: the other rows are drawn from the
// last frame.
void BM_PaneFrameAfterOneLine(benchmark::State& state) {
  PaneFixture f(std::make_unique<NullWriter>());
  vn_ui::Context cx(f.app.app(), &f.win->window(), f.view.get());
  f.view->ingest(coloured_screen(200, 60), cx);
  f.win->window().refresh();
  f.win->window().draw();
  const std::string lines[2] = {"\x1b[30;1H\x1b[32mnew output\x1b[0m\x1b[K",
                                "\x1b[30;1H\x1b[31mother output\x1b[0m\x1b[K"};
  size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.view->ingest(lines[k++ % 2], cx);
    state.ResumeTiming();
    f.app.app().notify(f.view.get());
    benchmark::DoNotOptimize(f.win->window().draw().size());
  }
}
BENCHMARK(BM_PaneFrameAfterOneLine)->Unit(benchmark::kMicrosecond);

// A full pane in a window whose other views change (a ticker, a sidebar): the pane's frame is
// the one it painted last, with the pointer elsewhere or resting over the pane.
void BM_PaneFrameUnchanged(benchmark::State& state) {
  struct Holder : vn_ui::View {
    std::shared_ptr<vn_term::view::TerminalView> pane;
    int ticks = 0;
    vn_ui::Element render(vn_ui::Context&) override {
      return vn_ui::div().size_full().flex_col().child(vn_ui::text(std::to_string(ticks))).child(
          vn_ui::div().flex_grow().child(pane));
    }
  };
  PaneFixture f(std::make_unique<NullWriter>());
  auto holder = std::make_shared<Holder>();
  holder->pane = f.view;
  const vn_ui::Size size = f.win->window().viewport_size();
  vn_ui::TestWindow win(f.app, holder, {size.width, size.height + 40});
  vn_ui::Context cx(f.app.app(), &win.window(), f.view.get());
  f.view->ingest(coloured_screen(200, 60), cx);
  win.window().refresh();
  win.window().draw();
  if (state.range(0)) {
    // The pointer rests over the pane.
    win.move_to({size.width / 2, size.height / 2 + 40});
    win.window().draw();
  }
  for (auto _ : state) {
    ++holder->ticks;
    f.app.app().notify(holder.get());
    benchmark::DoNotOptimize(win.window().draw().size());
  }
  state.counters["primitives"] = static_cast<double>(win.window().scene().size());
}
BENCHMARK(BM_PaneFrameUnchanged)->Arg(0)->Arg(1)->ArgName("pointer_over")->Unit(benchmark::kMicrosecond);

// A key press until its bytes are in the pane's writer: dispatch, the pane's key handler,
// encoding and the write.
void BM_KeyToWriter(benchmark::State& state) {
  struct Counting : vn_term::pty::ByteWriter {
    size_t bytes = 0;
    vn::Status write(std::string_view b) override {
      bytes += b.size();
      return {};
    }
    vn::Status flush() override { return {}; }
  };
  auto writer = std::make_unique<Counting>();
  Counting* counting = writer.get();
  PaneFixture f(std::move(writer));
  const vn_ui::KeyDownEvent key{vn_ui::Keystroke::parse("ctrl-c"), false};
  for (auto _ : state) benchmark::DoNotOptimize(f.win->window().key_down(key));
  if (counting->bytes != static_cast<size_t>(state.iterations()))
    state.SkipWithError("keys were not written");
}
BENCHMARK(BM_KeyToWriter)->Unit(benchmark::kMicrosecond);

// A key press until its byte can be read on the program's side of a real pseudo-terminal: the
// pane, the pty writer's thread, the kernel's terminal layer.
void BM_KeyToProgram(benchmark::State& state) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  vn::Fd slave(::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  tcgetattr(slave.get(), &raw);
  cfmakeraw(&raw);
  tcsetattr(slave.get(), TCSANOW, &raw);
  PaneFixture f(std::make_unique<vn_term::pty::PtyWriter>(vn::Fd(master)));
  const vn_ui::KeyDownEvent key{vn_ui::Keystroke::parse("ctrl-c"), false};
  char buf[64];
  for (auto _ : state) {
    f.win->window().key_down(key);
    pollfd p{slave.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || ::read(slave.get(), buf, sizeof buf) != 1 || buf[0] != 0x03) {
      state.SkipWithError("the key did not arrive");
      break;
    }
  }
}
BENCHMARK(BM_KeyToProgram)->Unit(benchmark::kMicrosecond);

}  // namespace
