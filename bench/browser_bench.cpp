// The agent browser against the real Docker engine and a warm image (scripts/agent_browser.sh up):
// the start up to the first page target, a navigation to a loopback page, a screenshot, CDP calls
// on one connection, and the memory of a process holding one running browser.
#include <benchmark/benchmark.h>

#include "support/http_site.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_browser/browser.hpp"

using namespace std::chrono_literals;
using vn_browser::Browser;

namespace {

// Resident memory of this process in KiB.
long rss_kib() {
  // Returns -1 when the status file can't be read or has no VmRSS line. The 6 skips the label
  // itself; stol then passes over the blanks and stops at the unit, so "VmRSS:   5120 kB" gives
  // 5120.
  auto status = vn::read_file("/proc/self/status");
  if (!status) return -1;
  auto at = status->find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::stol(status->substr(at + 6));
}

// What the benchmarks below have in common: one running browser and the site it visits. A null
// browser means the start failed and `error` says why, so each user checks the browser first.
struct Shared {
  std::shared_ptr<Browser> browser;
  std::unique_ptr<vn_browser::test::HttpSite> site;
  std::string page;
  long rss_before = 0;
  long rss_with_browser = 0;
  std::string error;
};

// Lets main tell whether shared() ever ran: calling it just to clean up would start a browser when
// a filter had left those benchmarks out.
bool g_started = false;

// The static is filled once, on the first call, and a failed start is kept too: later benchmarks
// skip with the same error instead of trying again.
Shared& shared() {
  static Shared s = [] {
    g_started = true;
    Shared s;
    s.rss_before = rss_kib();
    auto b = Browser::start(fmt::format("bench{}", ::getpid()));
    if (!b) {
      s.error = b.error().full();
      return s;
    }
    s.browser = *b;
    auto out = vn::process::run(vn::process::Command(
        {"docker", "exec", s.browser->name(), "getent", "hosts", "host.docker.internal"}));
    std::string host = out ? std::string(vn::trim(out->out)) : "";
    host = host.substr(0, host.find_first_of(" \t"));
    s.site = std::make_unique<vn_browser::test::HttpSite>(
        std::map<std::string, std::string>{
            {"/", vn_browser::test::HttpSite::reply(200, "OK", "text/html", "<h1>Loopback page</h1>")}},
        host);
    s.page = fmt::format("http://localhost:{}/", s.site->port());
    s.rss_with_browser = rss_kib();
    return s;
  }();
  return s;
}

void BM_StartToFirstPage(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    // The process id and the counter keep names apart between parallel runs and between
    // iterations.
    auto b = Browser::start(fmt::format("benchstart{}-{}", ::getpid(), n++));
    if (!b) {
      state.SkipWithError(b.error().full().c_str());
      return;
    }
    // Taking the browser down is kept out of the start-up figure.
    state.PauseTiming();
    b->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstPage)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NavigateLoopback(benchmark::State& state) {
  auto& s = shared();
  if (!s.browser) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    auto r = s.browser->navigate(s.page);
    if (!r) return state.SkipWithError(r.error().full().c_str());
  }
}
BENCHMARK(BM_NavigateLoopback)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Screenshot(benchmark::State& state) {
  auto& s = shared();
  if (!s.browser) return state.SkipWithError(s.error.c_str());
  auto dir = vn::TempDir::create("vn-bench-shots");
  int n = 0;
  for (auto _ : state) {
    auto r = s.browser->screenshot(vn_browser::shot_path(dir->path(), n++));
    if (!r) return state.SkipWithError(r.error().full().c_str());
  }
}
BENCHMARK(BM_Screenshot)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CdpCalls(benchmark::State& state) {
  auto& s = shared();
  if (!s.browser) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    // The expression is trivial, so the time is nearly all the cost of the call itself.
    auto r = s.browser->evaluate("1 + 1");
    if (!r) return state.SkipWithError(r.error().full().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CdpCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemoryWithOneBrowser(benchmark::State& state) {
  auto& s = shared();
  if (!s.browser) return state.SkipWithError(s.error.c_str());
  // The loop is only there because the library needs one; the counters are the result. rss_now
  // also holds whatever the benchmarks run earlier have left in memory.
  for (auto _ : state) benchmark::DoNotOptimize(s.browser->loads());
  state.counters["rss_before_kib"] = static_cast<double>(s.rss_before);
  state.counters["rss_with_browser_kib"] = static_cast<double>(s.rss_with_browser);
  state.counters["rss_now_kib"] = static_cast<double>(rss_kib());
}
BENCHMARK(BM_MemoryWithOneBrowser)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The browser goes (and its container with it) before the process ends.
  if (g_started) {
    shared().browser.reset();
    shared().site.reset();
  }
  benchmark::Shutdown();
  return 0;
}
