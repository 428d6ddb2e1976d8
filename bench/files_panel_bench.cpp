// The Files tab's hot paths: reading and sorting a folder of 10,000 files (on the background
// pool), and a whole window frame with the tree at its 600-row cap drawn from the cached
// listings, with change markers.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "vendrel/view/view.hpp"
#include "vendrel/code/file_tree.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace {

namespace fs = std::filesystem;

// A worktree of 10,000 files and a folder, made once.
const fs::path& worktree() {
  static vn::TempDir dir = *vn::TempDir::create("vn-bench-tree");
  static fs::path root = [] {
    fs::path r = dir.path() / "wt";
    fs::create_directories(r / "src");
    for (int i = 0; i < 10000; ++i) std::ofstream(r / ("file-" + std::to_string(i) + ".txt")).put('x');
    for (int i = 0; i < 50; ++i) std::ofstream(r / "src" / ("m" + std::to_string(i) + ".rs")).put('x');
    return r;
  }();
  return root;
}

void BM_ReadDirListing10k(benchmark::State& state) {
  const fs::path& root = worktree();
  for (auto _ : state) benchmark::DoNotOptimize(vendrel::code::files::read_dir_listing(root));
}
BENCHMARK(BM_ReadDirListing10k)->Unit(benchmark::kMillisecond);

void BM_FrameWithTheTreeAtItsCap(benchmark::State& state) {
  const fs::path& root = worktree();
  vn_ui::TestApp app;
  auto store = vn_core::store::Store::in_memory();
  auto view = std::make_shared<vendrel::view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  int64_t project = *view->core.store.add_project(root, "wt", "");
  int64_t bot = *view->core.store.create_bot("Dev Bot", "engineer");
  int64_t session = *view->core.store.create_session(project, bot, "s", "t", "", "", root, "claude");
  view->core.selected = session;
  view->panels.expanded_dirs.insert(vendrel::code::files::dir_key(root / "src"));
  std::vector<vn_git::Change> changes;
  for (int i = 0; i < 2000; i += 3) changes.push_back({"M", "file-" + std::to_string(i) + ".txt", 1, 1});
  changes.push_back({"A", "src/m7.rs", 3, 0});
  view->panels.session_changes[session] = std::move(changes);
  vn_ui::TestWindow win(app, view, {1600, 1000});
  win.draw();
  app.run_until_idle();
  win.draw();  // the listings are cached now
  std::vector<vendrel::code::files::TreeRow> rows;
  size_t counter = 0;
  vn_ui::Context cx(app.app(), &win.window(), view.get());
  vendrel::code::files::collect_tree_rows(*view, root, 0, root, {}, counter, rows, cx);
  state.counters["tree_rows"] = static_cast<double>(rows.size());
  for (auto _ : state) {
    vn_ui::Context(app.app(), &win.window(), view.get()).notify();
    win.draw();
  }
}
BENCHMARK(BM_FrameWithTheTreeAtItsCap)->Unit(benchmark::kMillisecond);

}  // namespace
