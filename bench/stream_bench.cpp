// The running workbench (on a private X server, as in the end-to-end tests) while one engine
// streams 50 message chunks a second into the run card of the selected session's conversation:
// the workbench's own CPU (its threads, not its children's) as a share of one core, and its frames
// (the time from the start of a frame's paint phases to their end, drawing included: the lines
// VN_FRAME_TIMES makes it print): the worst, the mean, the 99th percentile and how many took over
// 8 ms.
//
//   taskset -c 0,1 xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build/bench/vn_bench_stream
//
// STREAM_SECONDS sets how long the measured stretch is (10 by default); STREAM_DUMP names a file
// that gets the stretch's frame lines, to see which frames were slow and when.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/app_fixture.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

// The source folder of the build (a file the build writes).
extern const char vn_bench_source_dir[];

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vendrel::test::App;
using vendrel::test::AppOptions;

constexpr int kRate = 50;

fs::path source_dir() {
  return fs::path(vn::env_var("VN_SOURCE_DIR").value_or(vn_bench_source_dir));
}

struct Seeded {
  vn::TempDir repos;
  int64_t session = 0;
};

void seed(Seeded& out, vn_core::store::Store& store) {
  const fs::path repo = fs::canonical(out.repos.path()) / "repo";
  fs::create_directories(repo);
  (void)vn_git::git(repo, {"init", "-q", "-b", "main"});
  std::ofstream(repo / "README") << "hello\n";
  (void)vn_git::git(repo, {"add", "-A"});
  (void)vn_git::git(repo,
                    {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
  const fs::path worktree = repo.parent_path() / "wt";
  (void)vn_git::add_worktree(repo, worktree, "feat", "main");
  auto project = store.add_project(repo, "repo", "main").value();
  auto bot_id = store.create_bot("Dispatcher", "dispatcher").value();
  auto bot = *store.bot(bot_id);
  bot.engines = {"Test agent"};
  (void)store.save_bot(bot);
  out.session =
      store.create_session(project, bot_id, "stream", "a task", "feat", "main", worktree, "").value();
  (void)store.set_session_status(out.session, vn_core::store::SessionStatus::Ready);
  (void)store.set_kv("selected_session", std::to_string(out.session));
}

// User and system CPU time of a process so far (its threads, not its children), in seconds.
double cpu_seconds(pid_t pid) {
  auto stat = vn::read_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After ") " come field 3 (state) onwards; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The frame times (ms) of the "frame N us" lines in `text`.
std::vector<double> frame_times(std::string_view text) {
  std::vector<double> out;
  size_t at = 0;
  while ((at = text.find("frame ", at)) != std::string_view::npos) {
    if (at > 0 && text[at - 1] != '\n') {
      at += 6;
      continue;
    }
    at += 6;
    size_t end = text.find(" us", at);
    if (end == std::string_view::npos) break;
    try {
      out.push_back(std::stod(std::string(text.substr(at, end - at))) / 1000.0);
    } catch (...) {
    }
    at = end;
  }
  return out;
}

void BM_EngineStreamIntoVisibleRunCard(benchmark::State& state) {
  const int seconds = std::max(1, std::atoi(vn::env_var("STREAM_SECONDS").value_or("10").c_str()));
  Seeded seeded{.repos = vn::TempDir::create("vn-stream-bench").value()};
  AppOptions options;
  options.seed = [&](vn_core::store::Store& store) { seed(seeded, store); };
  options.prepare = [](const App& app) {
    const fs::path config = app.root() / "config" / "vendrel" / "config.toml";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[[engines]]\nname = \"Test agent\"\ncommand = \"node\"\nargs = [\""
                          << (source_dir() / "vn_engine/test/acp_test_agent.mjs").string() << "\"]\n";
  };
  options.env = {{"VN_FRAME_TIMES", "1"}};
  auto started = App::start(options);
  if (!started) {
    state.SkipWithError(started.error().full().c_str());
    return;
  }
  App& app = **started;

  double cpu_share = 0, worst = 0, mean = 0, p99 = 0, over_8ms = 0;
  size_t frames = 0;
  for (auto _ : state) {
    auto doc = app.state().value();
    auto token = app.mcp_token(fmt::format("bot/{}", seeded.session)).value();
    // A second on either side of the measured stretch: the run's start and end stay out of it.
    const int chunks = (seconds + 2) * kRate;
    const std::string steps = fmt::format(R"([{{"stream":{{"chunks":{},"rate":{}}}}}])", chunks, kRate);
    vn::Json call = {
        {"name", "delegate_to_engine"},
        {"arguments", {{"engine", "Test agent"}, {"model", ""}, {"prompt", steps}, {"reason", "S: stream"}}}};
    auto url = fmt::format("http://127.0.0.1:{}/mcp/bot/{}", doc["mcp_port"].get<int>(), seeded.session);
    auto out = vn::process::run(
        vn::process::Command({"node", (source_dir() / "vendrel/test/peers/mcp_tool_client.cjs").string(),
                              (source_dir() / "tests/node").string(), url, token,
                              vn::Json::array({call}).dump()}),
        {.timeout = 120s});
    if (!out || !out->status.success()) {
      state.SkipWithError("the delegation failed");
      return;
    }
    // The engine streams once it runs; a second later the run's start is behind.
    auto running = app.wait_until([](const vn::Json& s) { return !s["engines_running"].empty(); }, 60s);
    if (!running) {
      state.SkipWithError(running.error().full().c_str());
      return;
    }
    // Nothing asks the workbench anything while it is measured.
    std::this_thread::sleep_for(1s);
    const size_t from = app.stderr_text().size();
    const double cpu_before = cpu_seconds(app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds(app.pid()) - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string printed = app.stderr_text();
    const auto times = frame_times(std::string_view(printed).substr(from));
    if (auto dump = vn::env_var("STREAM_DUMP")) std::ofstream(*dump) << printed.substr(from);
    state.SetIterationTime(wall);
    cpu_share = cpu / wall;
    frames = times.size();
    worst = times.empty() ? 0 : *std::ranges::max_element(times);
    mean = 0;
    for (double t : times) mean += t;
    if (!times.empty()) {
      mean /= static_cast<double>(times.size());
      auto sorted = times;
      std::ranges::sort(sorted);
      p99 = sorted[sorted.size() * 99 / 100];
      over_8ms = static_cast<double>(std::ranges::count_if(sorted, [](double t) { return t > 8.0; }));
    }
    (void)app.wait_until(
        [](const vn::Json& s) { return s["engines_running"].empty() && s["bots_thinking"].empty(); }, 60s);
  }
  state.counters["cpu_pct_of_core"] = cpu_share * 100;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["worst_frame_ms"] = worst;
  state.counters["mean_frame_ms"] = mean;
  state.counters["p99_frame_ms"] = p99;
  state.counters["frames_over_8ms"] = over_8ms;
}
BENCHMARK(BM_EngineStreamIntoVisibleRunCard)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
