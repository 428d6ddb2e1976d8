// Resizing the running workbench's window (on a private X server, as in the end-to-end tests), on
// a store of 20 projects with 25 sessions each (500 in all) and a selected session of 500
// messages, or on an empty one. The projects are real git repositories in a temporary folder and
// each session has its worktree there, so that the window draws what a user's would: the sidebar's
// projects and sessions, the selected conversation, and the Files tab of its worktree.
//
// - steps: the window made 1 px wider STEPS times, then 1 px narrower STEPS times, one step at a
//   time. Each step is measured on its own: the workbench's CPU time (all its threads, from the
//   scheduler's nanosecond counts) from just before the resize until it has drawn no frame for
//   150 ms, so that whatever the step set off (a second frame, work handed to other threads) is
//   counted with it, and the frames it drew (threads that end within a step would go uncounted:
//   a resize starts none). Printed: the first five steps (the first resize since
//   start), and for the wider, the narrower and all steps the median, 90th percentile and the
//   worst step, and how many steps drew one frame, more, or none. Steps go one way at a time:
//   going back and forth between two widths would find every text already laid out at both.
//   The first step comes once start-up work is over (no frame and under 2 ms of CPU in 500 ms),
//   so that it is charged with its own work only.
// - drag: a resize every 16.7 ms for 2 s (2 px a step, as a pointer dragging the window's edge),
//   without waiting: the frames drawn a second, the longest gap between two, and the CPU time.
//
//   vn_bench_window_resize [STEPS=40] [empty|seeded]...
//
// A frame is a line "frame N us at T ..." the workbench prints with VN_FRAME_TIMES for each cycle
// of its frame clock in which it drew. With VN_BENCH_DISPLAY set, the workbench runs on that X
// server instead of a private one (one with a window manager, say); with VN_BENCH_BINARY, that
// executable runs instead of the one just built (an earlier build, to compare). RESIZE_DUMP=FILE
// keeps each step's CPU time and frames in FILE, and the workbench's frame lines from the first
// step on (the drag's included). RESIZE_SHOT=PREFIX keeps a picture of the window before the
// first step in PREFIX-empty.png and PREFIX-seeded.png.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vendrel::test::App;
using vendrel::test::AppOptions;

struct Frame {
  double ms = 0;       // from the start of its paint phases to their end
  int64_t end_us = 0;  // the monotonic clock at its end
};

// The "frame N us at T" lines of `text`.
std::vector<Frame> frames(std::string_view text) {
  std::vector<Frame> out;
  size_t at = 0;
  while ((at = text.find("frame ", at)) != std::string_view::npos) {
    const bool line_start = at == 0 || text[at - 1] == '\n';
    at += 6;
    if (!line_start) continue;
    long long us = 0, end = 0;
    const std::string line(text.substr(at, text.find('\n', at) - at));
    if (std::sscanf(line.c_str(), "%lld us at %lld", &us, &end) == 2) out.push_back({us / 1000.0, end});
  }
  return out;
}

// CPU time of every thread of `pid` so far, in ms (threads that ended are counted by the
// process's own total, read in clock ticks).
double cpu_ms(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12]));
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Nanosecond CPU time of the live threads of `pid` (scheduler statistics), in ms.
double thread_cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e6;
  }
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

bool run(std::vector<std::string> argv, const std::string& display, std::string* out = nullptr) {
  vn::process::RunOptions opts;
  opts.timeout = 60s;
  auto result = vn::process::run(vn::process::Command(std::move(argv)).set_env("DISPLAY", display), opts);
  if (!result || !result->status.success()) return false;
  if (out) *out = result->out;
  return true;
}

// Runs git in `dir`; says why and ends the benchmark when it fails: a seed whose folders are
// not what it says would measure another screen.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  vn::process::RunOptions opts;
  opts.timeout = 60s;
  auto result = vn::process::run(vn::process::Command(argv), opts);
  if (result && result->status.success()) return;
  std::fprintf(stderr, "seeding: git %s in %s failed: %s\n", args.front().c_str(), dir.c_str(),
               result ? (result->out + result->err).c_str() : result.error().full().c_str());
  std::exit(1);
}

// 20 projects, each a git repository under `root` with one commit, and 25 sessions each, each on
// its own branch in a worktree of its own (made by git, as the new-session dialog makes them);
// the last session holds 500 messages and is selected.
void seed_500(const fs::path& root, vn_core::store::Store& store) {
  auto bots = store.bots();
  if (!bots || bots->empty()) return;
  const int64_t bot = bots->front().id;
  int64_t selected = 0;
  for (int p = 0; p < 20; ++p) {
    const fs::path folder = root / fmt::format("project-{}", p);
    fs::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    git(folder, {"config", "user.name", "Bench"});
    git(folder, {"config", "user.email", "bench@example.invalid"});
    std::ofstream(folder / "README.md") << fmt::format("# project {}\n", p);
    std::ofstream(folder / ".git" / "info" / "exclude", std::ios::app) << ".worktrees/\n";
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "first"});
    auto project = store.add_project(folder, fmt::format("project-{}", p), "main");
    if (!project) return;
    for (int s = 0; s < 25; ++s) {
      const std::string branch = fmt::format("vn/s{}-{}", p, s);
      const fs::path worktree = folder / ".worktrees" / fmt::format("s{}", s);
      git(folder, {"worktree", "add", "-q", "-b", branch, worktree.string(), "main"});
      auto id = store.create_session(*project, bot, fmt::format("session-{}-{}", p, s), "a task", branch,
                                     "main", worktree, "Claude Code");
      if (!id) return;
      (void)store.add_message(*id, "bot", "text", vn::Json{{"text", fmt::format("done: step {}", s)}});
      selected = *id;
    }
  }
  for (int i = 0; i < 500; ++i) {
    (void)store.add_message(selected, i % 2 == 0 ? "user" : "bot", "text",
                            vn::Json{{"text", fmt::format("message {} {}", i, std::string(200, 'a' + i % 26))}});
  }
  (void)store.set_kv("selected_session", std::to_string(selected));
}

// The workbench's CPU time in one step: from just before the resize to the end of what it drew
// for it, and the frames it drew.
struct Step {
  double cpu_ms = 0;
  int frames = 0;
};

std::string step_summary(const std::vector<Step>& steps) {
  std::vector<double> cpu;
  int one = 0, more = 0, none = 0;
  for (const Step& s : steps) {
    cpu.push_back(s.cpu_ms);
    (s.frames == 1 ? one : s.frames == 0 ? none : more)++;
  }
  return fmt::format("CPU a step median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms; frames a step: 1 in {}, 2 or more in {}, "
                     "none in {}",
                     percentile(cpu, 0.5), percentile(cpu, 0.9), percentile(cpu, 1.0), one, more, none);
}

int measure(const std::string& name, int steps) {
  AppOptions options;
  auto folders = vn::TempDir::create("vn-bench-resize");
  if (!folders) {
    std::fprintf(stderr, "no folder for the projects: %s\n", folders.error().full().c_str());
    return 1;
  }
  if (name == "seeded")
    options.seed = [&](vn_core::store::Store& store) { seed_500(folders->path(), store); };
  options.env = {{"VN_FRAME_TIMES", "1"}};
  if (auto d = vn::env_var("VN_BENCH_DISPLAY")) options.display = *d;
  if (auto b = vn::env_var("VN_BENCH_BINARY")) options.binary = *b;
  auto started = App::start(options);
  if (!started) {
    std::fprintf(stderr, "the workbench did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  App& app = **started;
  const std::string display = app.display();
  auto x = [&](std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv), display, out);
  };
  std::string id;
  if (!x({"search", "--sync", "--onlyvisible", "--name", "^Tarrowind$"}, &id) || id.empty()) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  id = id.substr(0, id.find('\n'));
  // Frames so far, counted on from where the last count ended (the bench polls it every few
  // milliseconds on the workbench's cores: it reads only what is new).
  size_t counted = 0, counted_to = 0;
  auto frame_count = [&] {
    const std::string text = app.stderr_text();
    size_t at = counted_to;
    while ((at = text.find("frame ", at)) != std::string::npos) {
      const size_t eol = text.find('\n', at);
      if (eol == std::string::npos) break;  // a line still being written
      if (at == 0 || text[at - 1] == '\n') ++counted;
      at = eol + 1;
      counted_to = at;
    }
    return counted;
  };
  // Settled: no frame for 500 ms.
  auto settle = [&] {
    size_t n = frame_count();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(500ms);
      const size_t m = frame_count();
      if (m == n && m > 0) return;
      n = m;
    }
  };
  // Start-up work done: no frame and under 2 ms of CPU for 500 ms (30 s at most).
  auto idle = [&] {
    for (int i = 0; i < 60; ++i) {
      const size_t n = frame_count();
      const double c = thread_cpu_ms(app.pid());
      std::this_thread::sleep_for(500ms);
      if (frame_count() == n && n > 0 && thread_cpu_ms(app.pid()) - c < 2) return;
    }
  };
  idle();
  // What the steps resize, for a person to look at.
  if (auto shot = vn::env_var("RESIZE_SHOT")) {
    if (!run({"import", "-window", id, fmt::format("{}-{}.png", *shot, name)}, display))
      std::fprintf(stderr, "no picture of the window\n");
  }
  std::string geometry;
  x({"getwindowgeometry", "--shell", id}, &geometry);
  int width = 1440, height = 900;
  if (size_t at = geometry.find("WIDTH="); at != std::string::npos) width = std::atoi(geometry.c_str() + at + 6);
  if (size_t at = geometry.find("HEIGHT="); at != std::string::npos) height = std::atoi(geometry.c_str() + at + 7);

  // One resize: the workbench's CPU from just before it until it has drawn no frame for 150 ms
  // (a frame scheduled by the first is counted with it).
  const size_t steps_from = app.stderr_text().size();
  int lost = 0;
  auto step = [&](int w) {
    const size_t before = frame_count();
    const double cpu0 = thread_cpu_ms(app.pid());
    x({"windowsize", id, std::to_string(w), std::to_string(height)});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (frame_count() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    size_t n = frame_count();
    if (n == before) ++lost;
    auto quiet_from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_from < 150ms) {
      std::this_thread::sleep_for(2ms);
      if (frame_count() != n) {
        n = frame_count();
        quiet_from = std::chrono::steady_clock::now();
      }
    }
    return Step{thread_cpu_ms(app.pid()) - cpu0, static_cast<int>(n - before)};
  };
  std::vector<Step> wider, narrower;
  for (int k = 1; k <= steps; ++k) wider.push_back(step(width + k));
  for (int k = steps - 1; k >= 0; --k) narrower.push_back(step(width + k));
  std::string first;
  for (size_t k = 0; k < std::min<size_t>(5, wider.size()); ++k)
    first += fmt::format("{}{:.2f} ms ({} frame{})", k ? ", " : "", wider[k].cpu_ms, wider[k].frames,
                         wider[k].frames == 1 ? "" : "s");
  std::printf("%s steps of 1 px from %dx%d: the first after start %s\n", name.c_str(), width, height, first.c_str());
  std::printf("%s %d steps wider: %s\n", name.c_str(), steps, step_summary(wider).c_str());
  std::printf("%s %d steps narrower: %s\n", name.c_str(), steps, step_summary(narrower).c_str());
  std::vector<Step> all = wider;
  all.insert(all.end(), narrower.begin(), narrower.end());
  std::printf("%s all %zu steps: %s\n", name.c_str(), all.size(), step_summary(all).c_str());
  std::fflush(stdout);
  settle();
  constexpr int kWidth = 1400, kHeight = 880;
  x({"windowsize", id, std::to_string(kWidth), std::to_string(kHeight)});
  settle();

  // A drag: 120 resizes 16.7 ms apart, in one xdotool run.
  std::vector<std::string> chain;
  for (int k = 0; k < 120; ++k) {
    for (const std::string& a : {std::string("windowsize"), id, std::to_string(kWidth - 2 * k),
                                 std::to_string(kHeight - k), std::string("sleep"), std::string("0.0167")}) {
      chain.push_back(a);
    }
  }
  const size_t drag_from = app.stderr_text().size();
  const double dcpu0 = cpu_ms(app.pid()), dtcpu0 = thread_cpu_ms(app.pid());
  const auto t0 = std::chrono::steady_clock::now();
  x(chain);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double dcpu1 = cpu_ms(app.pid()), dtcpu1 = thread_cpu_ms(app.pid());
  std::this_thread::sleep_for(200ms);
  auto fr = frames(std::string_view(app.stderr_text()).substr(drag_from));
  std::vector<double> ms;
  double gap = 0;
  for (size_t i = 0; i < fr.size(); ++i) {
    ms.push_back(fr[i].ms);
    if (i > 0) gap = std::max(gap, static_cast<double>(fr[i].end_us - fr[i - 1].end_us) / 1000.0);
  }
  // The drag cannot be drawn faster than xdotool resizes: the rate is read against its resizes.
  std::printf("%s drag: %.2f s, 120 resizes (%.1f a second), %zu frames (%.1f a second), longest gap %.1f ms, "
              "frame p50 %.2f ms, p99 %.2f ms, CPU %.1f %% of a core (threads %.1f %%)\n",
              name.c_str(), secs, 120.0 / secs, fr.size(), static_cast<double>(fr.size()) / secs, gap,
              percentile(ms, 0.5),
              percentile(ms, 0.99), (dcpu1 - dcpu0) / secs / 10.0, (dtcpu1 - dtcpu0) / secs / 10.0);
  std::fflush(stdout);
  if (auto dump = vn::env_var("RESIZE_DUMP")) {
    std::ofstream out(*dump);
    for (const Step& s : all) out << "step " << s.cpu_ms << " ms " << s.frames << " frames\n";
    out << std::string_view(app.stderr_text()).substr(steps_from);
  }
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
  std::vector<std::string> stores;
  for (int i = 2; i < argc; ++i) stores.emplace_back(argv[i]);
  if (stores.empty()) stores = {"empty", "seeded"};
  int status = 0;
  for (const auto& s : stores) status |= measure(s, steps);
  return status;
}
