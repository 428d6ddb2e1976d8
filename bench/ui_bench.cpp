// Frames of the element-tree layer, headless: build the tree, lay it out, paint the display
// list. The tree has 2,000 elements of which 1,000 are texts, as a busy page of the workbench.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

#include "alloc_count.hpp"

namespace {

using namespace vn_ui;

// 250 rows of 8 elements (4 of them texts) inside a scrolling list.
class Page : public View {
 public:
  ScrollHandle scroll;
  int frame = 0;
  Element render(Context&) override {
    std::vector<Element> rows;
    rows.reserve(250);
    for (int i = 0; i < 250; ++i) {
      rows.push_back(
          div()
              .id(fmt::format("row-{}", i))
              .flex_row()
              .items_center()
              .gap(8)
              .px(12)
              .h(28)
              .flex_none()
              .rounded(6)
              .hover([](Style& s) { s.bg(0x1a1d22); })
              .child(div().size(18).rounded(5).bg(rgba(0x9db8ff, 0.14f)))
              .child(text(fmt::format("session {} of the sidebar", i)).truncate().font_weight(500))
              .child(text(fmt::format("feat/branch-{}", i)).font_mono().text_xs().text_color(0x9db8ff))
              .child(spacer())
              .child(div()
                         .px(6)
                         .rounded(8)
                         .bg(rgba(0xf0b04a, 0.2f))
                         .child(text(i % 3 == 0 ? "needs you" : "running").text_xs().text_color(0xf0b04a)))
              .child(text(fmt::format("{:02}:{:02}", i / 60, i % 60)).text_xs().text_color(0x8b919c)));
    }
    return div()
        .size_full()
        .flex_col()
        .bg(0x0b0c0e)
        .text_color(0xe6e8eb)
        .font_family(kSystemUiFont)
        .text_size(13)
        .child(
            div().id("list").flex_1().min_h(0).flex_col().overflow_y_scroll().track_scroll(scroll).children(
                std::move(rows)));
  }
};

struct Fixture {
  TestApp app;
  std::shared_ptr<Page> page = std::make_shared<Page>();
  TestWindow win{app, page, {1440, 900}};
  Fixture() { win.draw(); }
};

// Every frame shapes every text anew.
void BM_FrameCold(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.app.app().text().clear_cache();
    f.win.window().refresh();
    benchmark::DoNotOptimize(f.win.window().draw().size());
  }
}
BENCHMARK(BM_FrameCold)->Unit(benchmark::kMillisecond);

// An unchanged page drawn again: everything is rebuilt and laid out, no text is shaped.
void BM_FrameWarm(benchmark::State& state) {
  Fixture f;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    f.win.window().refresh();
    benchmark::DoNotOptimize(f.win.window().draw().size());
  }
  state.counters["primitives"] = static_cast<double>(f.win.window().scene().size());
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameWarm)->Unit(benchmark::kMillisecond);

// The view's render alone: the element tree of the frame, without layout or paint.
void BM_BuildTree(benchmark::State& state) {
  Fixture f;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    Context cx(f.app.app(), &f.win.window(), f.page.get());
    Element e = f.page->render(cx);
    benchmark::DoNotOptimize(e.node());
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);

// The pointer moves to another row: only the display list is painted again.
void BM_HoverRepaint(benchmark::State& state) {
  Fixture f;
  float y = 10;
  for (auto _ : state) {
    y = y > 800 ? 10 : y + 28;
    f.win.window().mouse_move({{100, y}, std::nullopt, {}});
    benchmark::DoNotOptimize(f.win.window().draw().size());
  }
}
BENCHMARK(BM_HoverRepaint)->Unit(benchmark::kMillisecond);

}  // namespace
