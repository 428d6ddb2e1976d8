// The changed-files refresh of a running session: `work_status` and `changes` on a repository
// of 20,000 files of which 200 changed (150 edited, 50 new and untracked).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_git/changes.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;

bool run_git(const fs::path& dir, std::vector<std::string> args) {
  vn::process::Command cmd({"git", "-C", dir.string()});
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = vn::process::run(std::move(cmd), {.timeout = std::chrono::minutes(5)});
  return out && out->status.success() && !out->timed_out;
}

void write(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::trunc) << content;
}

// Files written in the same second as the index are "racily clean" to git, which then reads
// every one of them on each run. Files of a real checkout are older than its index.
void age(const fs::path& p) {
  std::error_code ec;
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
}

std::string body(int n) {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "line " + std::to_string(n) + " " + std::to_string(i) + "\n";
  return s;
}

// Made once per run of the benchmark program, removed at its end.
struct BigRepo {
  vn::TempDir dir;
  bool ok = false;

  BigRepo() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    vn::ignore_sigpipe();
    auto d = vn::TempDir::create("vn-git-bench");
    if (!d) return;
    dir = std::move(*d);
    const fs::path& root = dir.path();
    if (!run_git(root, {"init", "-q", "-b", "main"})) return;
    for (int f = 0; f < kFolders; ++f) {
      fs::path folder = root / ("pkg" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        fs::path file = folder / ("file" + std::to_string(i) + ".txt");
        write(file, body(i));
        age(file);
      }
    }
    if (!run_git(root, {"add", "-A"}) || !run_git(root, {"commit", "-q", "-m", "base"})) return;
    if (!run_git(root, {"checkout", "-q", "-b", "session"})) return;
    for (int c = 0; c < 150; ++c) {
      fs::path p = root / ("pkg" + std::to_string(c)) / "file7.txt";
      write(p, body(7) + "edited " + std::to_string(c) + "\n");
    }
    for (int c = 0; c < 50; ++c) write(root / ("pkg" + std::to_string(c)) / "new.txt", body(c));
    ok = true;
  }
};

BigRepo& big_repo() {
  static BigRepo repo;
  return repo;
}

void BM_WorkStatus(benchmark::State& state) {
  auto& repo = big_repo();
  if (!repo.ok) return state.SkipWithError("could not build the repository");
  for (auto _ : state) {
    auto files = vn_git::work_status(repo.dir.path());
    if (!files || files->size() != 200) return state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_WorkStatus)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_Changes(benchmark::State& state) {
  auto& repo = big_repo();
  if (!repo.ok) return state.SkipWithError("could not build the repository");
  for (auto _ : state) {
    auto list = vn_git::changes(repo.dir.path(), "main");
    if (!list || list->size() != 200) return state.SkipWithError("unexpected changes");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Changes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
