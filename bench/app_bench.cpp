// The whole workbench through its control socket: the `state` round trip with a long
// conversation in the selected session. The app runs on a private X server, as in the e2e tests.
#include <benchmark/benchmark.h>

#include <memory>

#include "support/app_fixture.hpp"

namespace {

using vendrel::test::App;

// 2,000 messages alternating between the user and the bot, a few hundred bytes each.
void seed_long_conversation(vn_core::store::Store& store) {
  auto project = store.add_project("/nonexistent/repo", "repo", "main").value();
  auto bot = store.create_bot("Dispatcher", "dispatcher").value();
  auto session = store
                     .create_session(project, bot, "long", "a long task", "vn/long", "main",
                                     "/nonexistent/repo/.worktrees/long", "Claude Code")
                     .value();
  store.set_session_status(session, vn_core::store::SessionStatus::Ready).value();
  for (int i = 0; i < 2000; ++i) {
    bool user = i % 2 == 0;
    std::string text = fmt::format("{} {}: {}", user ? "Please look at" : "I changed", i,
                                   std::string(user ? 120 : 360, static_cast<char>('a' + i % 26)));
    store.add_message(session, user ? "user" : "bot", "text", vn::Json{{"text", text}}).value();
  }
  store.set_kv("selected_session", std::to_string(session)).value();
}

void BM_StateRoundTrip(benchmark::State& state) {
  static std::unique_ptr<App> app = [] {
    auto started = App::start({.seed = seed_long_conversation});
    if (!started) {
      fmt::print(stderr, "the app did not start: {:#}\n", started.error());
      std::exit(1);
    }
    return std::move(*started);
  }();
  auto conn = app->connect().value();
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = conn.ask("state");
    if (!reply) {
      state.SkipWithError(reply.error().full().c_str());
      return;
    }
    bytes = reply->size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
