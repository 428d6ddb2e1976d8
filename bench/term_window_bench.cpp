// The session shell of the running workbench (on a private X server, as in the end-to-end tests)
// running `cat FILE` until the frame that shows the prompt again: for each file, each run's
// seconds, its frames, the longest gap between two frames and the frames that took over 16 ms
// (the lines VN_FRAME_TIMES makes the workbench print). bench/term_compare.sh runs it beside
// other terminals on the same X server.
//
//   vn_bench_term_window RUNS FILE...
//
// With VN_BENCH_DISPLAY set, the workbench runs on that X server instead of a private one; with
// VN_BENCH_VENDREL, that executable (another build, to time the two alternately) instead of this
// build's.
// One line a run: "run FILE K SECONDS FRAMES LONGEST_GAP_MS FRAMES_OVER_16MS"; on standard error
// the first frames of each run, its mean frame and every frame over 16 ms.
//
//   vn_bench_term_window keys N SCRIPT
//
// Key to program instead: the session shell runs SCRIPT's reader (bench/term_keys.py), and SCRIPT
// presses N keys on the window through XTest; its line "keys N MEDIAN_MS P90_MS MIN_MS MAX_MS" is
// printed.
//
//   vn_bench_term_window grid
//
// The session shell's grid and the pixels of its cell, one line "grid COLS ROWS CELL_WIDTH
// LINE_HEIGHT": bench/term_compare.sh gives the other terminals the same grid and cell.
#include <sys/stat.h>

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
#include "vendrel/terminal/terminal.hpp"
#include "vn_base/process.hpp"
#include "vn_ui/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vendrel::test::App;
using vendrel::test::AppOptions;

int64_t g_session = 0;

struct Frame {
  double ms = 0;       // from the start of its paint phases to their end
  int64_t end_us = 0;  // the monotonic clock at its end
  double scene_ms = 0, nodes_ms = 0;  // of it: the window's scene, and its render nodes
  long long faults = 0;               // the window thread's page faults during the frame
  double cpu_ms = 0;                  // the window thread's CPU time during the frame
};

// The "frame N us at T" lines of `text`.
std::vector<Frame> frames(std::string_view text) {
  std::vector<Frame> out;
  size_t at = 0;
  while ((at = text.find("frame ", at)) != std::string_view::npos) {
    const bool line_start = at == 0 || text[at - 1] == '\n';
    at += 6;
    if (!line_start) continue;
    long long us = 0, end = 0, scene = 0, nodes = 0, faults = 0, cpu = 0;
    const std::string line(text.substr(at, text.find('\n', at) - at));
    if (std::sscanf(line.c_str(), "%lld us at %lld scene %lld us nodes %lld us faults %lld cpu %lld", &us,
                    &end, &scene, &nodes, &faults, &cpu) >= 2) {
      out.push_back({us / 1000.0, end, scene / 1000.0, nodes / 1000.0, faults, cpu / 1000.0});
    }
  }
  return out;
}

// The times T of the "WHAT at T" lines of `text` (see vn::mark_time).
std::vector<int64_t> marks(std::string_view text, std::string_view what) {
  std::vector<int64_t> out;
  const std::string line = std::string(what) + " at ";
  size_t at = 0;
  while ((at = text.find(line, at)) != std::string_view::npos) {
    const bool line_start = at == 0 || text[at - 1] == '\n';
    at += line.size();
    long long t = 0;
    if (line_start && std::sscanf(std::string(text.substr(at, 20)).c_str(), "%lld", &t) == 1)
      out.push_back(t);
  }
  return out;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The key-to-program run (see the top of the file).
int measure_keys(App& app, const fs::path& dir, int keys, const std::string& script) {
  const fs::path fifo = dir / "keys.fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 1;
  auto xdotool = vn::process::run(vn::process::Command({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                                                        "^Tarrowind$"})
                                      .set_env("DISPLAY", app.display()),
                                  {.timeout = 30s});
  if (!xdotool || !xdotool->status.success() || xdotool->out.empty()) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  const std::string window = xdotool->out.substr(0, xdotool->out.find('\n'));
  if (app.send(fmt::format("send python3 {} reader {}\\n", script, fifo.string())).value_or("") != "ok") return 1;
  auto sent = vn::process::run(vn::process::Command({"python3", script, "send", window, fifo.string(),
                                                     std::to_string(keys)})
                                   .set_env("DISPLAY", app.display()),
                               {.timeout = 300s});
  (void)app.send("send q");
  if (!sent || !sent->status.success()) {
    std::fprintf(stderr, "the keys were not measured: %s\n", sent ? (sent->out + sent->err).c_str() : sent.error().full().c_str());
    return 1;
  }
  std::printf("%s", sent->out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keys = argc >= 2 && std::string_view(argv[1]) == "keys";
  const bool grid = argc == 2 && std::string_view(argv[1]) == "grid";
  if ((argc < 3 && !grid) || (keys && argc < 4)) {
    std::fprintf(stderr, "usage: %s RUNS FILE... | %s keys N SCRIPT | %s grid\n", argv[0], argv[0], argv[0]);
    return 2;
  }
  const int runs = keys ? 0 : std::max(1, std::atoi(argv[1]));
  auto dir = vn::TempDir::create("vn-term-window");
  if (!dir) return 1;
  const fs::path worktree = dir->path() / "worktree";
  fs::create_directories(worktree);
  auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
  AppOptions options;
  options.seed = [&](vn_core::store::Store& store) {
    auto project = store.add_project(worktree, "app", "main");
    auto bots = store.bots();
    if (!project || !bots || bots->empty()) return;
    auto id = store.create_session(*project, bots->front().id, "term", "a task", "vn/term", "main", worktree,
                                   "Claude Code");
    if (!id) return;
    g_session = *id;
    (void)store.set_kv("selected_session", std::to_string(*id));
  };
  options.prepare = [](const App& app) { std::ofstream(app.home() / ".zshrc") << "PS1='$ '\n"; };
  options.env = {{"VN_FRAME_TIMES", "1"}, {"SHELL", zsh ? zsh->string() : std::string("/usr/bin/zsh")}};
  if (auto d = vn::env_var("VN_BENCH_DISPLAY")) options.display = *d;
  if (auto b = vn::env_var("VN_BENCH_VENDREL")) options.binary = fs::path(*b);
  auto started = App::start(options);
  if (!started) {
    std::fprintf(stderr, "the workbench did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  App& app = **started;
  if (app.send(fmt::format("action open_shell {}", g_session)).value_or("") != "ok") return 1;
  auto ready = app.wait_until(
      [](const vn::Json& s) { return s["shell"].is_object() && s["shell"]["cwd"].is_string(); }, 30s);
  if (!ready) {
    std::fprintf(stderr, "no shell: %s\n", ready.error().full().c_str());
    return 1;
  }
  if (keys) return measure_keys(app, dir->path(), std::max(1, std::atoi(argv[2])), argv[3]);
  if (grid) {
    const vn::Json view = (*ready)["shell"]["view"];
    if (!view.is_object() || !view["cols"].is_number() || !view["rows"].is_number()) return 1;
    // The pane's cell: its font's "M" and line height, times the pane's line-height factor.
    const auto theme = vendrel::terminal::terminal_theme();
    vn_ui::TextSystem text;
    const vn_ui::Size cell = text.cell_size(vn_ui::FontFamily(theme.font_family), theme.font_size);
    std::printf("grid %d %d %.2f %.2f\n", view["cols"].get<int>(), view["rows"].get<int>(), cell.width,
                cell.height * theme.line_height);
    return 0;
  }
  int status = 0;
  // Each command is typed into a window idle for longer than the second after which it gives back
  // its frames' heap memory, as a user's next command mostly is: the first frame after an idle
  // pause counts, with what it costs to get that memory again. VN_TERM_BENCH_PAUSE_MS changes it.
  const int pause_ms =
      std::max(300, std::atoi(vn::env_var("VN_TERM_BENCH_PAUSE_MS").value_or("1500").c_str()));
  for (int k = 0; k < runs; ++k) {
    for (int f = 2; f < argc; ++f) {
      const std::string file = argv[f];
      const std::string done = fmt::format("$ cat {} (exit 0)", file);
      // The events keep the commands run: one more such event marks this run's end.
      auto before = app.state();
      size_t seen = 0;
      if (before && (*before)["events"].is_array()) {
        for (const auto& e : (*before)["events"]) seen += e == done;
      }
      // The frames of the state request are behind too.
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      const size_t from = app.stderr_text().size();
      const int64_t t0 = now_us();
      if (app.send("send cat " + file + "\\n").value_or("") != "ok") return 1;
      // The end is watched for in what the workbench prints, not asked of it: a state request costs
      // its window's thread a frame's worth of work, which no other terminal timed beside it pays.
      const auto limit = std::chrono::steady_clock::now() + 600s;
      bool finished = false;
      auto finished_mark = [&] {
        const std::string text = app.stderr_text();
        const std::string_view since = std::string_view(text).substr(std::min(from, text.size()));
        return !marks(since, "shell command finished").empty();
      };
      while (!(finished = finished_mark()) && std::chrono::steady_clock::now() < limit && app.running()) {
        std::this_thread::sleep_for(20ms);
      }
      // The command's event, once the run is over: it ran and exited 0.
      auto ended = finished ? app.state() : vn::Result<vn::Json>(vn::fail("the command did not finish"));
      size_t now_seen = 0;
      if (ended && (*ended)["events"].is_array()) {
        for (const auto& e : (*ended)["events"]) now_seen += e == done;
      }
      if (now_seen <= seen) {
        std::printf("run %s %d failed\n", file.c_str(), k);
        status = 1;
        continue;
      }
      // The frame that shows the prompt: the first one to start after the prompt's bytes were read
      // (the pane marks its end). Frames after it (the finished command written to the store, a
      // blinking cursor) are not the run's. Without the mark, the last frame drawn by the time the
      // run's end was seen, or just after it.
      const int64_t seen_at = now_us();
      std::this_thread::sleep_for(300ms);
      const std::string printed = app.stderr_text().substr(from);
      auto fr = frames(printed);
      auto prompts = marks(printed, "shell prompt read");
      std::erase_if(prompts, [&](int64_t t) { return t > seen_at; });
      auto finishes = marks(printed, "shell command finished");
      int64_t end_at = seen_at + 50000;
      double prompt_drawn = -1;  // ms from the prompt's bytes to its frame's end
      if (!prompts.empty()) {
        auto shown = std::ranges::find_if(fr, [&](const Frame& x) {
          return x.end_us - static_cast<int64_t>(x.ms * 1000) >= prompts.back();
        });
        if (shown != fr.end()) {
          end_at = shown->end_us;
          prompt_drawn = static_cast<double>(shown->end_us - prompts.back()) / 1000.0;
        }
      }
      // Whether the finished command was written (to the store, with its sync of the disk) before
      // the prompt's frame ended: then its write held that frame back.
      const bool written_first = std::ranges::any_of(finishes, [&](int64_t t) { return t < end_at; });
      std::erase_if(fr, [&](const Frame& x) { return x.end_us > end_at; });
      if (fr.empty()) {
        std::printf("run %s %d failed\n", file.c_str(), k);
        status = 1;
        continue;
      }
      double gap = static_cast<double>(fr.front().end_us - t0) / 1000.0;
      size_t gap_at = 0;  // the frame that ended the longest gap
      for (size_t i = 1; i < fr.size(); ++i) {
        const double g = static_cast<double>(fr[i].end_us - fr[i - 1].end_us) / 1000.0;
        if (g > gap) gap = g, gap_at = i;
      }
      const auto over_cpu = std::ranges::count_if(fr, [](const Frame& x) { return x.cpu_ms > 16.0; });
      std::fprintf(
          stderr,
          "longest gap %s %d: %.1f ms, ended by frame %zu of %zu (%.1f ms after the command); %zu frames "
          "over 16 ms of the window thread's CPU; the prompt drawn %.1f ms after its bytes were read, "
          "the finished command written %s\n",
          file.c_str(), k, gap, gap_at + 1, fr.size(), static_cast<double>(fr[gap_at].end_us - t0) / 1000.0,
          static_cast<size_t>(over_cpu), prompt_drawn,
          finishes.empty() ? "never"
          : written_first  ? "before the prompt's frame"
                           : "after it");
      // The first frames after the command: when each ended and how long it took, where the
      // stalls of a command's start show.
      const auto describe = [&](const Frame& x) {
        return fmt::format(" {:.1f}/{:.1f}({:.1f}+{:.1f},{}pf,{:.1f}cpu)",
                           static_cast<double>(x.end_us - t0) / 1000.0, x.ms, x.scene_ms, x.nodes_ms,
                           x.faults, x.cpu_ms);
      };
      std::string first;
      for (size_t i = 0; i < fr.size() && i < 8; ++i) first += describe(fr[i]);
      std::fprintf(stderr,
                   "first frames %s %d (ms after the command / ms drawing (of it scene + render nodes, page "
                   "faults, ms of the window thread's CPU)):%s\n",
                   file.c_str(), k, first.c_str());
      // What a frame of the run costs on average, first frames and all.
      double sum_ms = 0, sum_scene = 0, sum_nodes = 0, sum_cpu = 0;
      for (const Frame& x : fr) sum_ms += x.ms, sum_scene += x.scene_ms, sum_nodes += x.nodes_ms, sum_cpu += x.cpu_ms;
      const auto count = static_cast<double>(fr.size());
      std::fprintf(stderr, "mean frame %s %d: %.2f ms drawing (scene %.2f + render nodes %.2f), %.2f ms CPU\n",
                   file.c_str(), k, sum_ms / count, sum_scene / count, sum_nodes / count, sum_cpu / count);
      // Every frame over 16 ms, where it fell in the run (the first frames show above).
      std::string slow;
      for (const Frame& x : fr) {
        if (x.ms <= 16.0) continue;
        slow += describe(x);
      }
      if (!slow.empty()) std::fprintf(stderr, "slow frames %s %d:%s\n", file.c_str(), k, slow.c_str());
      const auto over = std::ranges::count_if(fr, [](const Frame& x) { return x.ms > 16.0; });
      std::printf("run %s %d %.3f %zu %.1f %zu\n", file.c_str(), k,
                  static_cast<double>(fr.back().end_us - t0) / 1e6, fr.size(), gap,
                  static_cast<size_t>(over));
      std::fflush(stdout);
    }
  }
  return status;
}
