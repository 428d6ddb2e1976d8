// The agent side's hot paths: bot text deltas applied by the agents loop on the main thread (a
// headless app on an in-memory store), and a `remember` tool call over the running workbench's
// MCP endpoint on loopback, answered on its main thread (the app on a private X server, as in
// the e2e tests).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "support/app_fixture.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/harness.hpp"

namespace {

using vendrel::test::App;

// A burst of 100,000 text deltas of one session, queued, then drained by the loop. The loop
// takes at most 256 events per turn of the main loop, so the time of one turn is the figure to
// hold against a frame: 256 / items_per_second.
void BM_BotDeltaBurst(benchmark::State& state) {
  constexpr int kDeltas = 100000;
  vn_ui::TestApp app;
  auto view = std::make_shared<vendrel::view::AppView>(vn_core::store::Store::in_memory().value(),
                                                       std::chrono::steady_clock::now());
  const int64_t session = 1;
  auto [tx, rx] = vn::channel<vendrel::agents::AgentEvent>();
  vendrel::agents::agent_event_loop(view, std::move(rx), app.app());
  for (auto _ : state) {
    state.PauseTiming();
    view->bots.thinking.insert(session);
    for (int i = 0; i < kDeltas; ++i) {
      (void)tx.send(vendrel::agents::event::Bot{session, vn_bot::BotEvent::Delta{"token "}});
    }
    (void)tx.send(vendrel::agents::event::TurnEnded{session});
    state.ResumeTiming();
    if (!app.run_until([&] { return !view->bots.thinking.contains(session); }, std::chrono::seconds(60))) {
      state.SkipWithError("the loop did not drain the burst");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kDeltas + 1));
}
BENCHMARK(BM_BotDeltaBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

// Main-thread time of starting a bot turn over a session of 2,000 messages whose conversation
// starts over, so the brief is built from the whole history. claude is not on PATH here: the job
// fails at once on the pool and is left out of the figure.
void BM_StartBotTurnWithBrief(benchmark::State& state) {
  auto dir = vn::TempDir::create().value();
  ::setenv("VN_DATA_DIR", dir.path().c_str(), 1);
  ::setenv("PATH", dir.path().c_str(), 1);
  vn_ui::TestApp app;
  auto view = std::make_shared<vendrel::view::AppView>(vn_core::store::Store::in_memory().value(),
                                                       std::chrono::steady_clock::now());
  auto& store = view->core.store;
  auto project = store.add_project(dir.path(), "p", "main").value();
  auto bot = store.create_bot("Ada", "").value();
  const int64_t session =
      store.create_session(project, bot, "s", "task", "feat", "main", dir.path(), "").value();
  for (int i = 0; i < 2000; ++i) {
    vn::Json body = vn::Json::object();
    body["text"] = fmt::format("message {} with a few words of text in it", i);
    (void)store.add_message(session, i % 2 ? "bot" : "user", "text", body);
  }
  auto [tx, rx] = vn::channel<vendrel::agents::AgentEvent>();
  view->core.agents_tx = std::make_shared<vendrel::agents::AgentSender>(tx);
  view->core.mcp_server =
      vendrel::view::McpEndpoint{.port = 1, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
  vn_ui::Context cx(app.app(), nullptr, view.get());
  for (auto _ : state) {
    state.PauseTiming();
    view->bots.thinking.clear();
    (void)store.set_kv(fmt::format("ctx:{}", session), "250000");
    state.ResumeTiming();
    vendrel::agents::start_bot_turn(*view, session, "next", {}, false, cx);
  }
}
BENCHMARK(BM_StartBotTurnWithBrief)->Unit(benchmark::kMillisecond);

void seed_session(vn_core::store::Store& store) {
  auto project = store.add_project("/nonexistent/repo", "repo", "main").value();
  auto bot = store.create_bot("Dispatcher", "dispatcher").value();
  store.create_session(project, bot, "bench", "a task", "vn/bench", "main", "/nonexistent/repo/.wt/bench", "")
      .value();
}

// One tools/call of `remember` as the bot of session 1, on a fresh connection as the endpoint
// serves one request per connection; false unless a successful tool result came back.
bool remember(uint16_t port, const std::string& token, int n) {
  std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"remember","arguments":{{"text":"note {}"}}}}}})",
      n, n);
  std::string req = fmt::format(
      "POST /mcp/bot/1 HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
      token, body.size(), body);
  vn::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!vn::write_all(fd.get(), req)) return false;
  auto answer = vn::read_to_end(fd.get());
  return answer && answer->starts_with("HTTP/1.1 200 OK\r\n") &&
         answer->find("remembered") != std::string::npos && answer->find("isError") == std::string::npos;
}

void BM_McpRememberRoundTrip(benchmark::State& state) {
  static std::unique_ptr<App> app = [] {
    auto started = App::start({.seed = seed_session});
    if (!started) {
      fmt::print(stderr, "the app did not start: {:#}\n", started.error());
      std::exit(1);
    }
    return std::move(*started);
  }();
  auto doc = app->state().value();
  auto port = doc["mcp_port"].get<uint16_t>();
  auto token = app->mcp_token("bot/1").value();
  int n = 0;
  for (auto _ : state) {
    if (!remember(port, token, ++n)) {
      state.SkipWithError("remember failed");
      return;
    }
  }
}
BENCHMARK(BM_McpRememberRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
