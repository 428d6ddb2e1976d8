// The whole window with a session's browser panel open on its Console tab while the page floods
// the console (a peer sending 10,000 console lines a second over CDP): one frame, drawn again from
// scratch each time. rss_mb is the growth of the process's resident memory over the run, which the
// capture's cap bounds; lines is how many lines the peer sent meanwhile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "support/fake_cdp.hpp"
#include "vendrel/browser/browser.hpp"
#include "vendrel/view/view.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace {

using namespace std::chrono_literals;

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096;
}

void BM_BrowserPanelFrameWhileTheConsoleFloods(benchmark::State& state) {
  vn_browser::test::FakeCdp peer;
  auto browser = vn_browser::Browser::connect("vn-browser-bench", peer.ws_url(), 0, false);
  if (!browser) {
    state.SkipWithError("no browser over the fake peer");
    return;
  }
  auto store = vn_core::store::Store::in_memory().value();
  auto bot = store.bots().value().front().id;
  auto project = store.add_project("/nonexistent/p", "p", "main").value();
  auto session = store.create_session(project, bot, "s", "t", "vn/s", "main", "/nonexistent/wt", "Claude Code").value();
  auto view = std::make_shared<vendrel::view::AppView>(std::move(store), std::chrono::steady_clock::now());
  view->core.selected = session;
  view->switches.show_browser = true;
  auto& record = vendrel::browser::session_browser(*view, session);
  record.state = vendrel::browser::BrowserState::Headless;
  record.browser = *browser;
  record.devtools_tab = 1;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::jthread flood([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      // 100 lines every 10 ms.
      for (int i = 0; i < 100; ++i) {
        const uint64_t n = sent++;
        peer.send(fmt::format(R"({{"method":"Runtime.consoleAPICalled","params":{{"type":"{}","args":[{{"type":"string","value":"line {} of the flood"}}]}}}})",
                              n % 10 == 0 ? "error" : "log", n));
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  vn_ui::TestApp app;
  vn_ui::TestWindow win(app, view, {1440, 900});
  win.draw();
  const double rss = resident_bytes();
  for (auto _ : state) {
    vn_ui::Context cx(app.app(), &win.window(), view.get());
    cx.notify();
    win.draw();
  }
  state.counters["rss_mb"] = (resident_bytes() - rss) / 1e6;
  state.counters["console"] = static_cast<double>((*browser)->console().size());
  stop = true;
  flood.join();
  state.counters["lines"] = static_cast<double>(sent.load());
  record.browser.reset();
}
BENCHMARK(BM_BrowserPanelFrameWhileTheConsoleFloods)->Unit(benchmark::kMicrosecond)->MinTime(3);

}  // namespace
