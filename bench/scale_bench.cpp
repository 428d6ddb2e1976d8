// The workbench over a store that has been used for a long while: 500 sessions in 20 open
// projects and 200,000 messages (the last session 20,000, the others 360 each). Headless frames of the
// whole window (the sidebar's rows, the conversation's window of messages), opening the long
// conversation, the start-up repair of a store left with every session running, and the Git tab
// over 100,000 changed files. CPU time of the main thread; `rss_mb` counters are the growth of
// the resident set.
//
//   taskset -c 6,7 build/bench/vn_bench_scale
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "vendrel/app/main.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/code/git_panel.hpp"
#include "vn_base/fs.hpp"
#include "vn_core/sqlite.hpp"
#include "vn_ui/harness.hpp"

namespace {

using vendrel::view::AppView;
using vn_core::store::SessionStatus;
using vn_core::store::Store;

constexpr int kProjects = 20;
constexpr int kSessions = 500;
constexpr int kMessages = 200000;
constexpr int kLongSession = 20000;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Seeds `store`: the sessions spread over the projects, a quarter of them running, the last one
// holding kLongSession messages and the others the rest; returns the last session.
int64_t seed(Store& store) {
  const int64_t bot = store.bots().value().front().id;
  int64_t last = 0;
  {
    std::vector<int64_t> projects;
    for (int p = 0; p < kProjects; ++p) {
      projects.push_back(
          store.add_project(fmt::format("/nonexistent/p{}", p), fmt::format("project-{}", p), "main").value());
    }
    const int per_session = (kMessages - kLongSession) / (kSessions - 1);
    for (int s = 0; s < kSessions; ++s) {
      last = store
                 .create_session(projects[static_cast<size_t>(s % kProjects)], bot, fmt::format("session-{}", s),
                                 "a task", fmt::format("vn/s{}", s), "main",
                                 fmt::format("/nonexistent/p{}/.worktrees/s{}", s % kProjects, s), "Claude Code")
                 .value();
      (void)store.set_session_status(last, s % 4 == 0 ? SessionStatus::Running : SessionStatus::Ready);
      const int n = s + 1 == kSessions ? kLongSession : per_session;
      for (int i = 0; i < n; ++i) {
        if (i % 50 == 7) {
          (void)store.add_message(last, "system", "approval",
                                  vn::Json{{"approval_id", i}, {"title", "Edit"}, {"status", "pending"}});
        } else {
          (void)store.add_message(last, i % 2 ? "bot" : "user", "text",
                                  vn::Json{{"text", fmt::format("message {} {}", i, std::string(120, 'a' + i % 26))}});
        }
      }
    }
  }
  return last;
}

std::shared_ptr<AppView> seeded_view(bool select_long) {
  auto store = Store::in_memory().value();
  const int64_t last = seed(store);
  auto view = std::make_shared<AppView>(std::move(store), std::chrono::steady_clock::now());
  view->core.selected = select_long ? last : last - 1;
  return view;
}

// Every view rendered again, as after a resize.
void BM_WarmFrame500Sessions(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view(false);
  vn_ui::TestWindow win(app, view);
  win.draw();
  for (auto _ : state) {
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_WarmFrame500Sessions)->Unit(benchmark::kMicrosecond);

// The 90 ms ticker's frame while the selected session's bot thinks: the root view renders again.
void BM_TickerFrame500Sessions(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view(false);
  view->bots.thinking.insert(*view->core.selected);
  vn_ui::TestWindow win(app, view);
  win.draw();
  for (auto _ : state) {
    app.advance(std::chrono::milliseconds(90));
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_TickerFrame500Sessions)->Unit(benchmark::kMicrosecond);

// Opening the session of 20,000 messages: its first frame, and what the page then holds.
void BM_OpenLongConversation(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view(false);
  vn_ui::TestWindow win(app, view);
  win.draw();
  const int64_t other = *view->core.selected;
  const int64_t long_one = other + 1;
  double grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    view->core.selected = other;
    app.app().notify(view.get());
    win.draw();
    view->panels.conversation.reset();
    app.app().notify(view.get());
    win.draw();
    const double before = rss_mb();
    state.ResumeTiming();
    view->core.selected = long_one;
    app.app().notify(view.get());
    benchmark::DoNotOptimize(&win.window().draw());
    state.PauseTiming();
    grown = rss_mb() - before;
    state.ResumeTiming();
  }
  state.counters["rss_mb"] = grown;
}
BENCHMARK(BM_OpenLongConversation)->Unit(benchmark::kMillisecond)->Iterations(5);

// The long conversation scrolled from the bottom up by 100 screens, 600 px a frame.
void BM_ScrollLongConversation(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_view(true);
  vn_ui::TestWindow win(app, view);
  win.draw();
  const double before = rss_mb();
  float dir = 1;
  int n = 0;
  for (auto _ : state) {
    if (++n % 1500 == 0) dir = -dir;
    win.scroll("conversation-list", vn_ui::ScrollDelta::pixels(0, dir * 600));
  }
  state.counters["rss_mb"] = rss_mb() - before;
}
BENCHMARK(BM_ScrollLongConversation)->Unit(benchmark::kMicrosecond);

// The start-up's first repair on a store file whose 500 sessions a killed run left running.
void BM_RepairSessionsAtStart(benchmark::State& state) {
  auto dir = vn::TempDir::create().value();
  auto store = Store::open(dir.path() / "vendrel.db").value();
  const int64_t bot = store.bots().value().front().id;
  const int64_t project = store.add_project("/nonexistent/p", "p", "main").value();
  for (int s = 0; s < kSessions; ++s) {
    (void)store.create_session(project, bot, fmt::format("s{}", s), "t", fmt::format("b{}", s), "main",
                               "/nonexistent/wt", "Claude Code");
  }
  auto raw = vn_core::sqlite::Connection::open((dir.path() / "vendrel.db").native()).value();
  for (auto _ : state) {
    state.PauseTiming();
    (void)raw.execute("UPDATE sessions SET status = 'running'");
    state.ResumeTiming();
    benchmark::DoNotOptimize(vendrel::app::repair_sessions_after_restart(store));
  }
}
BENCHMARK(BM_RepairSessionsAtStart)->Unit(benchmark::kMillisecond)->Iterations(10);

// The Git tab of a session with 100,000 changed files: a warm frame, and 15 one-pixel resizes.
std::shared_ptr<AppView> git_view() {
  auto store = Store::in_memory().value();
  const int64_t bot = store.bots().value().front().id;
  const int64_t project = store.add_project("/nonexistent/big", "big", "main").value();
  const int64_t session =
      store.create_session(project, bot, "s", "t", "feat", "main", "/nonexistent/big", "Claude Code").value();
  auto view = std::make_shared<AppView>(std::move(store), std::chrono::steady_clock::now());
  std::vector<vn_git::WorkFile> status;
  for (int i = 0; i < 100000; ++i) {
    const char y = i % 3 == 0 ? '?' : 'M';
    status.push_back({fmt::format("src/module{:03}/file{:05}.cpp", i % 500, i), i % 5 == 0 ? 'M' : ' ', y});
  }
  view->panels.git_status[session] = std::move(status);
  view->panels.git_summary[session] = std::make_shared<vendrel::code::gitpanel::BranchSummary>(
      vendrel::code::gitpanel::BranchSummary{"feat", "main", {}, {}, 0, 0});
  view->core.selected = session;
  view->switches.right_tab = vendrel::view::RightTab::Git;
  return view;
}

void BM_GitTab100kWarmFrame(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = git_view();
  vn_ui::TestWindow win(app, view);
  win.draw();
  for (auto _ : state) {
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_GitTab100kWarmFrame)->Unit(benchmark::kMillisecond);

void BM_GitTab100kResizes(benchmark::State& state) {
  vn_ui::TestApp app;
  const double start = rss_mb();
  auto view = git_view();
  vn_ui::TestWindow win(app, view);
  win.draw();
  const double loaded = rss_mb();
  double after = loaded;
  for (auto _ : state) {
    for (int i = 0; i < 15; ++i) {
      win.resize({1440.f + static_cast<float>(i % 2), 900});
      benchmark::DoNotOptimize(&win.window().draw());
    }
    after = rss_mb();
  }
  state.counters["rss_loaded_mb"] = loaded - start;
  state.counters["rss_resizes_mb"] = after - loaded;
}
BENCHMARK(BM_GitTab100kResizes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
