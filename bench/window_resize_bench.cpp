// Resizing the running workbench's window (on a private X server, as in the end-to-end tests), on
// a store of 20 projects with 25 sessions each (500 in all) and a selected session of 500
// messages, or on an empty one:
//
// - steps: the window made 1 px wider and narrower in turn, each step waiting for its frame; the
//   workbench's CPU time a step (all its threads), and the frames' own times;
// - drag: a resize every 16.7 ms for 2 s (2 px a step, as a pointer dragging the window's edge),
//   without waiting: the frames drawn a second, the longest gap between two, and the CPU time.
//
//   vn_bench_window_resize [STEPS=40] [empty|seeded]...
//
// With VN_BENCH_DISPLAY set, the workbench runs on that X server instead of a private one.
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

void seed_500(vn_core::store::Store& store) {
  auto bots = store.bots();
  if (!bots || bots->empty()) return;
  const int64_t bot = bots->front().id;
  int64_t selected = 0;
  for (int p = 0; p < 20; ++p) {
    auto project = store.add_project(fmt::format("/nonexistent/p{}", p), fmt::format("project-{}", p), "main");
    if (!project) return;
    for (int s = 0; s < 25; ++s) {
      auto id = store.create_session(*project, bot, fmt::format("session-{}-{}", p, s), "a task",
                                     fmt::format("vn/s{}-{}", p, s), "main",
                                     fmt::format("/nonexistent/p{}/.worktrees/s{}", p, s), "Claude Code");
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

int measure(const std::string& name, int steps) {
  AppOptions options;
  if (name == "seeded") options.seed = seed_500;
  options.env = {{"VN_FRAME_TIMES", "1"}};
  if (auto d = vn::env_var("VN_BENCH_DISPLAY")) options.display = *d;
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
  auto frame_count = [&] { return frames(app.stderr_text()).size(); };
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
  settle();
  constexpr int kWidth = 1400, kHeight = 880;
  x({"windowsize", id, std::to_string(kWidth), std::to_string(kHeight)});
  settle();

  // Steps of 1 px, each waiting for its frame.
  const size_t from = app.stderr_text().size();
  const double cpu0 = cpu_ms(app.pid()), tcpu0 = thread_cpu_ms(app.pid());
  int lost = 0;
  for (int k = 0; k < steps; ++k) {
    const size_t before = frame_count();
    x({"windowsize", id, std::to_string(kWidth + (k % 2 == 0 ? 1 : 0)), std::to_string(kHeight)});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (frame_count() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (frame_count() == before) ++lost;
  }
  std::this_thread::sleep_for(100ms);
  const double cpu1 = cpu_ms(app.pid()), tcpu1 = thread_cpu_ms(app.pid());
  std::vector<double> step_ms;
  for (const Frame& f : frames(std::string_view(app.stderr_text()).substr(from))) step_ms.push_back(f.ms);
  std::printf("%s steps: %d of 1 px, %zu frames (%d without one), CPU a step %.2f ms (threads %.2f ms), "
              "frame p50 %.2f ms, p90 %.2f ms, max %.2f ms\n",
              name.c_str(), steps, step_ms.size(), lost, (cpu1 - cpu0) / steps, (tcpu1 - tcpu0) / steps,
              percentile(step_ms, 0.5), percentile(step_ms, 0.9), percentile(step_ms, 1.0));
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
