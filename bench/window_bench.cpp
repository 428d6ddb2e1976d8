// The whole window drawn headless from a seeded store: 20 projects, all expanded, with 25 sessions
// each (500 in all), the selected session with 500 messages. A warm frame renders every view again (as after a resize); a ticker
// frame is what the 90 ms activity ticker draws while a bot turn runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "vendrel/sessions/inbox.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/gtk_scene.hpp"
#include "vn_ui/harness.hpp"

namespace {

using vendrel::view::AppView;
using vn_core::store::SessionStatus;

std::shared_ptr<AppView> seeded_view() {
  auto store = vn_core::store::Store::in_memory().value();
  auto bot = store.bots().value().front().id;
  int64_t selected = 0;
  for (int p = 0; p < 20; ++p) {
    auto project =
        store.add_project(fmt::format("/nonexistent/p{}", p), fmt::format("project-{}", p), "main").value();
    for (int s = 0; s < 25; ++s) {
      auto id = store
                    .create_session(project, bot, fmt::format("session-{}-{}", p, s), "a task",
                                    fmt::format("vn/s{}-{}", p, s), "main",
                                    fmt::format("/nonexistent/p{}/.worktrees/s{}", p, s), "Claude Code")
                    .value();
      store.set_session_status(id, s % 3 == 0 ? SessionStatus::Running : SessionStatus::Ready).value();
      store.add_message(id, "bot", "text", vn::Json{{"text", fmt::format("done: step {}", s)}}).value();
      selected = id;
    }
  }
  for (int i = 0; i < 500; ++i) {
    bool user = i % 2 == 0;
    store
        .add_message(selected, user ? "user" : "bot", "text",
                     vn::Json{{"text", fmt::format("message {} {}", i, std::string(200, 'a' + i % 26))}})
        .value();
  }
  auto view = std::make_shared<AppView>(std::move(store), std::chrono::steady_clock::now());
  view->core.selected = selected;
  return view;
}

void BM_WindowWarmFrame(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view();
  vn_ui::TestWindow win(app, view);
  win.draw();
  for (auto _ : state) {
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_WindowWarmFrame)->Unit(benchmark::kMicrosecond);

void BM_InboxPageFrame(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view();
  view->core.page = vendrel::view::page::Inbox{};
  vn_ui::TestWindow win(app, view);
  win.draw();
  for (auto _ : state) {
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_InboxPageFrame)->Unit(benchmark::kMicrosecond);

// The inbox page's frame when its three-second list has expired and one session's bot has
// written since: the frame the refresh lands in.
void BM_InboxPageRefresh(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view();
  view->core.page = vendrel::view::page::Inbox{};
  vn_ui::TestWindow win(app, view);
  win.draw();
  const int64_t session = *view->core.selected;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)view->core.store.add_message(session, "bot", "text",
                                       vn::Json{{"text", fmt::format("Done: step {}", ++n)}});
    view->dialogs.inbox->built -= std::chrono::seconds(3);
    state.ResumeTiming();
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_InboxPageRefresh)->Unit(benchmark::kMicrosecond);

void BM_WindowTickerFrame(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view();
  view->bots.thinking.insert(*view->core.selected);
  vn_ui::TestWindow win(app, view);
  win.draw();
  for (auto _ : state) {
    app.advance(std::chrono::milliseconds(90));
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_WindowTickerFrame)->Unit(benchmark::kMicrosecond);

// What GTK's cairo renderer does with a frame of the whole window that it draws in full (a
// resize): the scene as render nodes, drawn into a new window-sized image.
void BM_WindowCairoDraw(benchmark::State& state) {
  g_type_ensure(gsk_color_node_get_type());  // registers the node types, as starting GTK does
  vn_ui::TestApp app;
  auto view = seeded_view();
  vn_ui::TestWindow win(app, view);
  const vn_ui::Scene& scene = win.draw();
  for (auto _ : state) {
    GskRenderNode* node = vn_ui::scene_node(scene);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1440, 900);
    cairo_t* cr = cairo_create(surface);
    if (node) gsk_render_node_draw(node, cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (node) gsk_render_node_unref(node);
  }
}
BENCHMARK(BM_WindowCairoDraw)->Unit(benchmark::kMicrosecond);

}  // namespace
