// The whole window headless on the code panels: the review page of a 1,500-row diff (first,
// warm and scroll frames), and the Git tab of a repository of 20,000 files with 300 changes
// (main-thread time of a frame while its status is being read, and once it is known).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "vendrel/code/review.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/code/git_panel.hpp"
#include "vn_base/fs.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/harness.hpp"

namespace {

namespace fs = std::filesystem;
using vendrel::view::AppView;

// A unified diff of 1,500 side-by-side rows: context, changed pairs, added and removed runs.
std::string long_diff() {
  std::string diff =
      "diff --git a/src/compute.cpp b/src/compute.cpp\n--- a/src/compute.cpp\n+++ b/src/compute.cpp\n";
  diff += "@@ -1,1600 +1,1600 @@ namespace compute\n";
  for (int i = 0; i < 1600; ++i) {
    // Indentation cycles through 0, 2, 4 and 6 spaces, and the varying numbers keep the lines from
    // being identical.
    const std::string code = fmt::format("{}auto value_{} = compute(input[{}], options.scale * {});",
                                         std::string(static_cast<size_t>(i % 4) * 2, ' '), i, i % 97, i % 13);
    // Each i makes one row. The first test wins where both hold: 124 leaves 3 by 11 and 5 by 17,
    // and becomes a changed pair, not an added line. So 3 gives a pair, 5 an added line and 4 a
    // context line.
    if (i % 11 == 3) {
      diff += "-" + code + "\n+" + code + " // changed\n";
    } else if (i % 17 == 5) {
      diff += "+" + code + "\n";
    } else {
      diff += " " + code + "\n";
    }
  }
  return diff;
}

struct ReviewSetup {
  std::shared_ptr<AppView> view;
  int64_t session = 0;
};

// Builds a view already on the review page. The repository path doesn't exist, so the list of
// changes and the diff are put straight into the view's caches; the cache key and the page must
// name the same session and file for the page to find the diff. src/new.cpp is only listed, with
// no diff cached.
ReviewSetup review_view(const std::string& diff) {
  auto store = vn_core::store::Store::in_memory().value();
  auto bot = store.create_bot("Dev Bot", "dispatcher").value();
  auto project = store.add_project("/nonexistent/repo", "repo", "main").value();
  auto session = store
                     .create_session(project, bot, "s", "task", "feat", "main",
                                     "/nonexistent/repo/.worktrees/feat", "Claude Code")
                     .value();
  auto view = std::make_shared<AppView>(std::move(store), std::chrono::steady_clock::now());
  view->core.selected = session;
  view->panels.session_changes[session] = {{"M", "src/compute.cpp", 200, 100}, {"A", "src/new.cpp", 10, 0}};
  view->panels.diff_cache[vendrel::code::changes::diff_key(session, "src/compute.cpp")] = diff;
  view->core.page = vendrel::view::page::Review{session, "src/compute.cpp"};
  return {view, session};
}

void BM_ReviewFirstFrame(benchmark::State& state) {
  const std::string diff = long_diff();
  vn_ui::TestApp app;
  for (auto _ : state) {
    state.PauseTiming();
    // A new view and window each time, built off the clock, make every measured frame a window's
    // first; only the app is carried over.
    auto setup = review_view(diff);
    auto win = std::make_unique<vn_ui::TestWindow>(app, setup.view);
    state.ResumeTiming();
    benchmark::DoNotOptimize(&win->window().draw());
  }
}
BENCHMARK(BM_ReviewFirstFrame)->Unit(benchmark::kMillisecond);

void BM_ReviewWarmFrame(benchmark::State& state) {
  vn_ui::TestApp app;
  auto setup = review_view(long_diff());
  vn_ui::TestWindow win(app, setup.view);
  // Takes the costly first frame out of the figure.
  win.draw();
  for (auto _ : state) {
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_ReviewWarmFrame)->Unit(benchmark::kMillisecond);

void BM_ReviewScrollFrame(benchmark::State& state) {
  vn_ui::TestApp app;
  auto setup = review_view(long_diff());
  vn_ui::TestWindow win(app, setup.view);
  win.draw();
  // Asked for after the first draw, since the element has no place in the window until it has been
  // laid out. The wheel events are aimed at its centre.
  const vn_ui::Point at = win.bounds("split-diff").center();
  float dir = 1;
  for (auto _ : state) {
    // Each turn scrolls three lines. When the window reports the event as not handled the
    // direction flips, so a long run goes back and forth over the diff instead of resting at one
    // end.
    if (!win.window().scroll_wheel({at, vn_ui::ScrollDelta::lines(0, dir * 3), {}})) dir = -dir;
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_ReviewScrollFrame)->Unit(benchmark::kMillisecond);

// ---- the Git tab of a big repository ----

void git(const fs::path& dir, std::vector<std::string> args) {
  // The -c options must stand before the subcommand. They give commit an identity, so the setup
  // doesn't depend on the git configuration of the machine.
  args.insert(args.begin(), {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"});
  if (auto out = vn_git::git(dir, args); !out) throw std::runtime_error(out.error().full());
}

// 20,000 committed files on "main", a branch with 300 of them changed.
const fs::path& big_repo() {
  // Built once, on first use, and shared by both Git benchmarks, as making it is slow. The static
  // TempDir also keeps the folder, and the path handed out, alive until the program exits.
  static vn::TempDir dir = [] {
    auto tmp = vn::TempDir::create().value();
    const fs::path repo = tmp.path();
    git(repo, {"init", "-q", "-b", "main"});
    for (int d = 0; d < 200; ++d) {
      fs::create_directories(repo / fmt::format("d{:03}", d));
      for (int f = 0; f < 100; ++f) {
        (void)vn::write_file_atomic(repo / fmt::format("d{:03}/f{:03}.txt", d, f),
                                    fmt::format("{} {}\n", d, f));
      }
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "base"});
    git(repo, {"checkout", "-q", "-b", "feat"});
    // Spreads the changes over 300 different files: 0 to 199 rewrite f000 in every folder, 200 to
    // 299 rewrite f001 in the first hundred, so 250 is d050/f001. They stay uncommitted, for the
    // status to find.
    for (int i = 0; i < 300; ++i) {
      (void)vn::write_file_atomic(repo / fmt::format("d{:03}/f{:03}.txt", i % 200, i / 200), "changed\n");
    }
    return tmp;
  }();
  return dir.path();
}

// Each call makes a new store and view over the same repository, so a benchmark starts with no
// status cached from the one before.
std::shared_ptr<AppView> git_view() {
  auto store = vn_core::store::Store::in_memory().value();
  auto bot = store.create_bot("Dev Bot", "dispatcher").value();
  auto project = store.add_project(big_repo(), "big", "main").value();
  auto session =
      store.create_session(project, bot, "s", "task", "feat", "main", big_repo(), "Claude Code").value();
  auto view = std::make_shared<AppView>(std::move(store), std::chrono::steady_clock::now());
  view->core.selected = session;
  view->switches.right_tab = vendrel::view::RightTab::Git;
  return view;
}

// A frame right after the caches were dropped: it starts the reads and draws what is known.
void BM_GitPanelFrameWhileLoading(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = git_view();
  vn_ui::TestWindow win(app, view);
  win.draw();
  const int64_t session = *view->core.selected;
  for (auto _ : state) {
    // The cached results, the marks of reads under way and the generation are reset together. With
    // a mark left in place, the session could still count as loading and the frame would not start
    // its reads again.
    view->panels.git_status.erase(session);
    view->panels.git_summary.erase(session);
    auto& st = vendrel::code::gitpanel::panel_state(*view);
    st.status_loading.clear();
    st.summary_loading.clear();
    ++st.generation[session];
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
    // Lets the reads just started finish off the clock, so they don't run on into the next
    // measured frame.
    state.PauseTiming();
    (void)app.run_until_idle(std::chrono::seconds(60));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitPanelFrameWhileLoading)->Unit(benchmark::kMillisecond);

void BM_GitPanelFrameLoaded(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = git_view();
  vn_ui::TestWindow win(app, view);
  // The first draw sets off the reads; the loop then runs until the status has arrived.
  win.draw();
  (void)app.run_until([&] { return view->panels.git_status.contains(*view->core.selected); },
                      std::chrono::seconds(60));
  // Draws once with the status in place, so the change from loading to loaded isn't measured.
  win.draw();
  for (auto _ : state) {
    win.window().refresh();
    benchmark::DoNotOptimize(&win.window().draw());
  }
}
BENCHMARK(BM_GitPanelFrameLoaded)->Unit(benchmark::kMillisecond);

}  // namespace
