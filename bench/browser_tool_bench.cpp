// A browser tool call's round trip as the bot makes it, with a warm browser: the bot's tools/call
// POST to the workbench's MCP endpoint, carried through the agents channel to the window's thread,
// run on a browser thread, recorded there as a step of the steps card and answered over HTTP.
//
// Two browsers: `fake` is a CDP peer on loopback that answers every command at once (what the
// workbench itself costs), `docker` the real image in the Docker engine (scripts/agent_browser.sh
// up first), navigating to a test site on this machine. The headless loop of the UI layer stands in
// for the window's thread and runs on a thread of its own; the benchmark's thread is the bot.
//
// p50_ms and p95_ms are the wall times of single calls; cpu_ms_per_call is this process's CPU time
// per call (every thread: endpoint, window's thread, browser threads; Chromium not included).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_cdp.hpp"
#include "support/http_site.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/browser/browser.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_core/mcp.hpp"
#include "vn_ui/harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One workbench: a store with one session, its agents channel and event loop on a thread of its
// own, the MCP endpoint with a token for the session's bot, and the session's browser already up.
class Workbench {
 public:
  Workbench(std::shared_ptr<vn_browser::Browser> browser, std::string page)
      : page_(std::move(page)), tokens_(std::make_shared<vn_core::mcp::Tokens>()) {
    std::promise<std::string> ready;
    auto made = ready.get_future();
    loop_ = std::jthread([this, browser = std::move(browser), ready = std::move(ready)]() mutable {
      run(std::move(browser), ready);
    });
    error_ = made.get();
  }
  ~Workbench() {
    stop_ = true;
    loop_.join();
  }

  const std::string& error() const { return error_; }

  // The same call handed to the endpoint's tool handler directly, without HTTP; the answer as
  // the endpoint would put it ("HTTP/1.1 200" and the result, or the error).
  std::string call_handler(std::string_view tool, const vn::Json& arguments) {
    auto got = handler_->call(key_, tool, arguments);
    return got ? "HTTP/1.1 200 " + got->dump() : "\"isError\":true " + got.error().full();
  }
  const std::string& page() const { return page_; }

  // One tools/call on a fresh connection, as the bot's MCP client makes it; the HTTP answer.
  std::string call(std::string_view tool, const vn::Json& arguments) {
    vn::Json body = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}};
    const std::string text = body.dump();
    const std::string request = fmt::format(
        "POST /mcp/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n{}",
        key_, token_, text.size(), text);
    vn::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
    if (!vn::write_all(fd.get(), request)) return "write failed";
    auto answer = vn::read_to_end(fd.get());
    return answer ? *answer : "read failed";
  }

 private:
  void run(std::shared_ptr<vn_browser::Browser> browser, std::promise<std::string>& ready) {
    vn_ui::TestApp app;
    auto store = vn_core::store::Store::in_memory();
    if (!store) return ready.set_value("no store");
    auto bot = store->create_bot("Ada", "");
    auto project = store->add_project("/nonexistent/p", "p", "main");
    if (!bot || !project) return ready.set_value("no bot or project");
    auto session = store->create_session(*project, *bot, "s", "t", "vn/s", "main", "/nonexistent/p", "");
    if (!session) return ready.set_value("no session");
    auto view = std::make_shared<vendrel::view::AppView>(std::move(*store), Clock::now());
    auto [tx, rx] = vn::channel<vendrel::agents::AgentEvent>();
    view->core.agents_tx = std::make_shared<vendrel::agents::AgentSender>(std::move(tx));
    vendrel::agents::agent_event_loop(view, std::move(rx), app.app());

    auto& record = vendrel::browser::session_browser(*view, *session);
    record.state = vendrel::browser::BrowserState::Headless;
    record.browser = std::move(browser);

    key_ = fmt::format("bot/{}", *session);
    auto token = tokens_->issue(key_);
    handler_ = std::make_shared<vendrel::agents::AppToolHandler>(*view->core.agents_tx);
    auto port = vn_core::mcp::serve(0, tokens_, handler_);
    if (!token || !port) return ready.set_value("no MCP endpoint");
    token_ = *token;
    port_ = *port;
    ready.set_value("");

    while (!stop_) app.run_until([&] { return stop_.load(); }, 1h);
    // The browser goes before the process ends (its container with it).
    record.browser.reset();
  }

  std::string page_;
  std::shared_ptr<vn_core::mcp::Tokens> tokens_;
  std::shared_ptr<vendrel::agents::AppToolHandler> handler_;
  std::string key_;
  std::string token_;
  uint16_t port_ = 0;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::jthread loop_;
};

struct Backends {
  std::unique_ptr<vn_browser::test::FakeCdp> peer;
  std::unique_ptr<Workbench> fake;
  std::unique_ptr<vn_browser::test::HttpSite> site;
  std::unique_ptr<Workbench> docker;
  std::string docker_error;
};

Backends& backends() {
  static Backends b;
  return b;
}

Workbench* fake_workbench() {
  auto& b = backends();
  if (!b.fake) {
    b.peer = std::make_unique<vn_browser::test::FakeCdp>();
    auto browser = vn_browser::Browser::connect("vn-browser-bench-fake", b.peer->ws_url(), 0, false);
    if (!browser) return nullptr;
    b.fake = std::make_unique<Workbench>(*browser, "about:blank");
  }
  return b.fake.get();
}

Workbench* docker_workbench() {
  auto& b = backends();
  if (b.docker || !b.docker_error.empty()) return b.docker.get();
  auto browser = vn_browser::Browser::start(fmt::format("benchtool{}", ::getpid()));
  if (!browser) {
    b.docker_error = fmt::format("{:#}", browser.error());
    return nullptr;
  }
  // The test site listens where the container reaches this machine; the browser's "localhost"
  // points there.
  auto out = vn::process::run(vn::process::Command(
      {"docker", "exec", (*browser)->name(), "getent", "hosts", "host.docker.internal"}));
  std::string host = out ? std::string(vn::trim(out->out)) : "";
  host = host.substr(0, host.find_first_of(" \t"));
  if (host.empty()) host = "127.0.0.1";
  b.site = std::make_unique<vn_browser::test::HttpSite>(
      std::map<std::string, std::string>{
          {"/", vn_browser::test::HttpSite::reply(200, "OK", "text/html",
                                                  "<h1>Loopback page</h1><p>A page on this machine.</p>")}},
      host);
  const std::string page = fmt::format("http://localhost:{}/", b.site->port());
  // The first navigation warms the page up; the calls measured find it loaded.
  if (auto first = (*browser)->navigate(page); !first) {
    b.docker_error = fmt::format("{:#}", first.error());
    return nullptr;
  }
  b.docker = std::make_unique<Workbench>(*browser, page);
  if (!b.docker->error().empty()) b.docker_error = b.docker->error();
  return b.docker.get();
}

// Runs `tool` once per iteration and reports the spread of single calls.
void round_trips(benchmark::State& state, Workbench* bench, std::string_view tool, const vn::Json& arguments,
                 bool over_http = true) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(state.max_iterations));
  const double cpu = cpu_seconds();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string answer = over_http ? bench->call(tool, arguments) : bench->call_handler(tool, arguments);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!answer.starts_with("HTTP/1.1 200") || answer.find("\"isError\":true") != std::string::npos) {
      state.SkipWithError(answer.substr(0, 400).c_str());
      return;
    }
  }
  const double calls = static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * calls))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = ms.back();
  state.counters["cpu_ms_per_call"] = (cpu_seconds() - cpu) * 1e3 / calls;
}

void BM_ToolRoundTrip_Fake_Check(benchmark::State& state) {
  auto* bench = fake_workbench();
  if (!bench || !bench->error().empty()) return state.SkipWithError("no workbench over the fake peer");
  round_trips(state, bench, "browser_check", vn::Json::object());
}
BENCHMARK(BM_ToolRoundTrip_Fake_Check)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without the endpoint's HTTP: what the agents channel, the window's thread and the
// browser thread cost alone.
void BM_ToolRoundTrip_Fake_CheckWithoutHttp(benchmark::State& state) {
  auto* bench = fake_workbench();
  if (!bench || !bench->error().empty()) return state.SkipWithError("no workbench over the fake peer");
  round_trips(state, bench, "browser_check", vn::Json::object(), false);
}
BENCHMARK(BM_ToolRoundTrip_Fake_CheckWithoutHttp)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolRoundTrip_Fake_ReadPage(benchmark::State& state) {
  auto* bench = fake_workbench();
  if (!bench || !bench->error().empty()) return state.SkipWithError("no workbench over the fake peer");
  round_trips(state, bench, "browser_read_page", vn::Json::object());
}
BENCHMARK(BM_ToolRoundTrip_Fake_ReadPage)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolRoundTrip_Docker_Check(benchmark::State& state) {
  auto* bench = docker_workbench();
  if (!bench) return state.SkipWithError(backends().docker_error.c_str());
  round_trips(state, bench, "browser_check", vn::Json::object());
}
BENCHMARK(BM_ToolRoundTrip_Docker_Check)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolRoundTrip_Docker_ReadPage(benchmark::State& state) {
  auto* bench = docker_workbench();
  if (!bench) return state.SkipWithError(backends().docker_error.c_str());
  round_trips(state, bench, "browser_read_page", vn::Json::object());
}
BENCHMARK(BM_ToolRoundTrip_Docker_ReadPage)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A navigation waits for the page's load event and takes a screenshot.
void BM_ToolRoundTrip_Docker_Navigate(benchmark::State& state) {
  auto* bench = docker_workbench();
  if (!bench) return state.SkipWithError(backends().docker_error.c_str());
  round_trips(state, bench, "browser_navigate", {{"url", bench->page()}});
}
BENCHMARK(BM_ToolRoundTrip_Docker_Navigate)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the tools are on, and screenshots go to a folder of this run.
  ::setenv("VN_AGENT_BROWSER", "1", 1);
  auto data = vn::TempDir::create("vn-bench-tool");
  if (data) ::setenv("VN_DATA_DIR", data->path().c_str(), 1);
  vn::ignore_sigpipe();
  vendrel::browser::register_with_agents();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The workbenches end (the docker browser's container is removed) before the process does.
  backends().docker.reset();
  backends().fake.reset();
  backends().site.reset();
  backends().peer.reset();
  benchmark::Shutdown();
  return 0;
}
