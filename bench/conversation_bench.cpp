// The conversation page over 5,000 messages (Markdown answers, user texts and 200 engine runs of
// 50 steps each), drawn headless: the first frame, a warm frame (every view renders again), a
// ticker frame, one second of a run streaming 50 chunks while the ticker draws, and the worst frame
// of scrolling from the top to the bottom.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "vendrel/view/view.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vn_ui/harness.hpp"

namespace {

using vendrel::view::AppView;
using Clock = std::chrono::steady_clock;

vn::Json run_body(int n, bool running) {
  vn::Json body = {{"engine", "Claude Code"}, {"model", "opus"},     {"reason", "task"},
                   {"prompt", "p"},           {"status", running ? "running" : "done"},
                   {"steps", vn::Json::array()}, {"text", ""},      {"model_set", "opus"}};
  for (int i = 0; i < 50; ++i) {
    body["steps"].push_back({{"id", fmt::format("t{}", i)},
                             {"title", fmt::format("Edit src/file_{}_{}.rs", n, i)},
                             {"kind", i % 3 == 0 ? "edit" : "read"},
                             {"status", "completed"},
                             {"command", nullptr},
                             {"diffs", i % 3 == 0 ? vn::Json::array({{{"path", "src/a.rs"},
                                                                      {"old_text", "fn a() {}\n"},
                                                                      {"new_text", "fn a() {\n  b();\n}\n"}}})
                                                  : vn::Json::array()},
                             {"output", nullptr},
                             {"subagent", nullptr}});
  }
  if (!running) {
    body["text"] = fmt::format("Run {} finished.\n\n- changed 17 files\n- tests pass", n);
    body["ended"] = 1700000000 + n;
  }
  return body;
}

struct Seeded {
  std::shared_ptr<AppView> view;
  int64_t session = 0;
  int64_t last_run = 0;
};

Seeded seeded() {
  Seeded s;
  auto store = vn_core::store::Store::in_memory().value();
  auto bot = store.bots().value().front().id;
  auto project = store.add_project("/nonexistent/p", "p", "main").value();
  s.session = store.create_session(project, bot, "long", "t", "vn/long", "main", "/nonexistent/wt", "Claude Code").value();
  int runs = 0;
  for (int i = 0; i < 5000; ++i) {
    if (i % 25 == 24) {
      ++runs;
      s.last_run = store.add_message(s.session, "bot", "delegated", run_body(runs, runs == 200)).value();
    } else if (i % 2 == 0) {
      store.add_message(s.session, "user", "text", vn::Json{{"text", fmt::format("Please look at item {}", i)}}).value();
    } else {
      store
          .add_message(s.session, "bot", "text",
                       vn::Json{{"text", fmt::format("## Answer {}\n\nThe **fix** is in `src/lib_{}.rs`; see "
                                                     "https://example.com/{}.\n\n- one\n- two\n\n```rust\nfn f() "
                                                     "{{}}\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |",
                                                     i, i, i)}})
          .value();
    }
  }
  s.view = std::make_shared<AppView>(std::move(store), Clock::now());
  s.view->core.selected = s.session;
  s.view->switches.right_panel = false;
  s.view->switches.sidebar = false;
  return s;
}

Seeded& shared() {
  static Seeded s = seeded();
  return s;
}

void BM_ConversationFirstFrame(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    s.view->panels.conversation.reset();
    vn_ui::TestApp app;
    vn_ui::TestWindow win(app, s.view);
    benchmark::DoNotOptimize(&win.draw());
  }
}
BENCHMARK(BM_ConversationFirstFrame)->Unit(benchmark::kMillisecond);

void BM_ConversationWarmFrame(benchmark::State& state) {
  auto& s = shared();
  vn_ui::TestApp app;
  vn_ui::TestWindow win(app, s.view);
  win.draw();
  for (auto _ : state) {
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_ConversationWarmFrame)->Unit(benchmark::kMicrosecond);

void BM_ConversationTickerFrame(benchmark::State& state) {
  auto& s = shared();
  vn_ui::TestApp app;
  vn_ui::TestWindow win(app, s.view);
  win.draw();
  for (auto _ : state) {
    app.app().notify(s.view.get());
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_ConversationTickerFrame)->Unit(benchmark::kMicrosecond);

// One second of the last run streaming: 50 chunks written to its stored body, and the 11 frames
// the 90 ms ticker draws meanwhile. cpu_pct is that second's cost as a share of one core.
void BM_ConversationStreamingSecond(benchmark::State& state) {
  auto& s = shared();
  vn_ui::TestApp app;
  vn_ui::TestWindow win(app, s.view);
  win.draw();
  auto& store = s.view->core.store;
  vn::Json body = store.message(s.last_run).value().body;
  double total_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int chunk = 0; chunk < 50; ++chunk) {
      body["text"] = body["text"].get<std::string>() + "more output from the engine ";
      store.update_message(s.last_run, body).value();
      if (chunk % 5 == 4 || chunk == 49) {
        app.app().notify(s.view.get());
        benchmark::DoNotOptimize(&win.window().draw());
      }
    }
    total_s += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["cpu_pct"] = 100.0 * total_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConversationStreamingSecond)->Unit(benchmark::kMillisecond);

// The CPU time of the calling thread: unlike the wall clock, it leaves out the time other
// processes of a busy machine took the core.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// From the top to the bottom, 600 px a frame; worst_ms is the slowest frame (wall clock),
// worst_cpu_ms the one that took the most CPU time.
void BM_ConversationScrollTopToBottom(benchmark::State& state) {
  auto& s = shared();
  double worst = 0, worst_cpu = 0;
  size_t frames = 0;
  for (auto _ : state) {
    s.view->panels.conversation.reset();
    vn_ui::TestApp app;
    vn_ui::TestWindow win(app, s.view);
    win.draw();
    auto& st = *s.view->panels.conversation;
    st.list.scroll_to_item(0);
    app.app().notify(s.view.get());
    win.draw();
    while (!st.list.following() || frames == 0) {
      const auto start = Clock::now();
      const double cpu_start = thread_cpu_ms();
      win.scroll("conversation-list", vn_ui::ScrollDelta::pixels(0, -600));
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      worst_cpu = std::max(worst_cpu, thread_cpu_ms() - cpu_start);
      ++frames;
      if (st.list.position().item + 1 >= st.list.item_count()) break;
    }
  }
  state.counters["worst_ms"] = worst;
  state.counters["worst_cpu_ms"] = worst_cpu;
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConversationScrollTopToBottom)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
