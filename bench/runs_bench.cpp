// Engine runs on the main thread: streamed message chunks applied to a run card (the live copy
// stores the body at most every flush delay), and the size and storing time of a long run's body.
#include <benchmark/benchmark.h>

#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/agents/engines.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

// The source folder of the build (a file the build writes).
extern const char vn_bench_source_dir[];

namespace {

using namespace vendrel;
using vn_engine::AcpEvent;

struct RunCard {
  vn::TempDir dir = *vn::TempDir::create("vn-runs-bench");
  vn_ui::TestApp app;
  std::shared_ptr<view::AppView> view = std::make_shared<view::AppView>(
      *vn_core::store::Store::open(dir.path() / "store.db"), std::chrono::steady_clock::now());
  int64_t session = 0;
  int64_t message = 0;

  RunCard() {
    auto& store = view->core.store;
    auto project = store.add_project(dir.path(), "p", "main");
    auto bot = store.create_bot("Ada", "");
    session = *store.create_session(*project, *bot, "s", "task", "feat", "main", dir.path(), "");
    message =
        *store.add_message(session, "bot", "delegated", agents::EngineRunRecord::start("E", "m", "r", "p"));
    view->runs.main_runs[session] = message;
  }
};

// 100,000 chunks of 40 bytes, with a frame's worth of time (16 ms) passing every 1,000 chunks so
// the flush timer stores the body as it would while the window draws.
void BM_ChunksAppliedToRunCard(benchmark::State& state) {
  const AcpEvent chunk = AcpEvent::MessageChunk{std::string(39, 'x') + "\n"};
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RunCard card;
    vn_ui::Context cx(card.app.app(), nullptr, card.view.get());
    state.ResumeTiming();
    for (int i = 1; i <= 100000; ++i) {
      agents::apply_engine_event(*card.view, card.session, card.message, chunk, cx);
      if (i % 1000 == 0) {
        // One frame: the flush timer, when due, runs here; the longest frame is reported.
        const auto start = std::chrono::steady_clock::now();
        card.app.advance(std::chrono::milliseconds(16));
        longest = std::max(
            longest,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    }
    agents::release_run_record(*card.view, card.message);
    state.PauseTiming();
    if (card.view->core.store.message(card.message)->body["text"].get_ref<const std::string&>().size() !=
        4000000)
      state.SkipWithError("the stored text is not the chunks");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  state.counters["longest_flush_ms"] = longest;
}
BENCHMARK(BM_ChunksAppliedToRunCard)->Unit(benchmark::kMillisecond);

// Storing the body of a run with 10,000 steps once (what each step of such a run costs).
void BM_StoreRunWithTenThousandSteps(benchmark::State& state) {
  RunCard card;
  vn::Json body = agents::EngineRunRecord::start("E", "m", "r", "p");
  for (int i = 0; i < 10000; ++i) {
    body["steps"].push_back(
        agents::EngineStep::of(AcpEvent::ToolCall{.id = "toolu_" + std::to_string(i),
                                                  .title = "Read src/module_" + std::to_string(i) + ".cpp",
                                                  .kind = "read",
                                                  .status = "completed"}));
  }
  state.counters["body_bytes"] = static_cast<double>(vn::dump_json(body).size());
  for (auto _ : state) {
    if (!card.view->core.store.update_message(card.message, body)) state.SkipWithError("store failed");
  }
}
BENCHMARK(BM_StoreRunWithTenThousandSteps)->Unit(benchmark::kMillisecond);

// From the start of a delegation on the main thread to the engine's ACP session being open
// (initialize and session/new answered) with the scripted agent on the ACP SDK.
void BM_DelegationToSessionOpen(benchmark::State& state) {
  const std::string agent = std::string(vn_bench_source_dir) + "/vn_engine/test/acp_test_agent.mjs";
  for (auto _ : state) {
    state.PauseTiming();
    RunCard card;
    auto& v = *card.view;
    auto [tx, rx] = vn::channel<agents::AgentEvent>();
    v.core.agents_tx = std::make_shared<agents::AgentSender>(std::move(tx));
    v.core.known_engines = {agents::KnownEngine{
        .spec = {.name = "Test agent", .command = "node", .args = {agent}}, .installed = true}};
    v.runs.main_runs.clear();
    auto bot = *v.core.store.bot(v.core.store.session(card.session)->bot_id);
    bot.engines = {"Test agent"};
    (void)v.core.store.save_bot(bot);
    vn_ui::Context cx(card.app.app(), nullptr, card.view.get());
    state.ResumeTiming();
    bool ok = false;
    agents::start_engine_run(
        v, card.session, "Test agent", "", "[]", "bench", {}, cx,
        [&](view::AppView&, agents::StartResult r, vn_ui::Context&) { ok = r.has_value(); });
    while (ok) {
      auto e = rx.recv_timeout(std::chrono::seconds(30));
      if (!e) {
        state.SkipWithError("no session opened");
        break;
      }
      if (std::holds_alternative<agents::event::RunSessionOpened>(e->value)) break;
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError("the run did not start");
    // Let the run end and its engine go before the next round.
    while (auto e = rx.recv_timeout(std::chrono::seconds(30))) {
      if (std::holds_alternative<agents::event::RunEnded>(e->value)) break;
    }
    card.app.run_until_idle(std::chrono::seconds(5));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DelegationToSessionOpen)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
