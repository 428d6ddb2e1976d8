#include <benchmark/benchmark.h>

#include "vn_base/fs.hpp"
#include "vn_core/store.hpp"

namespace {

using vn_core::store::Store;

// A run record of about 20 KB: steps with titles and tool output, as an engine run grows it.
vn::Json run_record() {
  vn::Json body = {{"engine", "Claude Code"}, {"status", "running"}, {"steps", vn::Json::array()}};
  for (int i = 0; body.dump().size() < 20 * 1024; ++i) {
    body["steps"].push_back({{"id", fmt::format("tool-{}", i)},
                             {"title", fmt::format("Edit src/module_{}.cpp", i)},
                             {"status", "completed"},
                             {"output", std::string(160, static_cast<char>('a' + i % 26))}});
  }
  return body;
}

struct Fixture {
  vn::TempDir dir;
  Store store;
  int64_t session;
};

Fixture make_fixture() {
  auto dir = vn::TempDir::create("vn-bench").value();
  auto store = Store::open(dir.path() / "vendrel.db").value();
  auto project = store.add_project("/repo", "repo", "main").value();
  auto session =
      store.create_session(project, 1, "s", "t", "b", "main", "/repo/.worktrees/b", "Codex").value();
  return Fixture{std::move(dir), std::move(store), session};
}

void BM_AddAndUpdateRunRecord(benchmark::State& state) {
  auto f = make_fixture();
  vn::Json body = run_record();
  for (auto _ : state) {
    auto id = f.store.add_message(f.session, "bot", "run", body);
    body["status"] = "done";
    auto updated = f.store.update_message(id.value(), body);
    if (!updated) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_AddAndUpdateRunRecord)->Unit(benchmark::kMicrosecond);

// 2,000 messages of short texts; with the argument 1, every tenth is a 20 KB run record instead, as
// in a conversation where engines did the work.
void BM_Messages2000(benchmark::State& state) {
  auto f = make_fixture();
  const bool with_runs = state.range(0) != 0;
  const vn::Json run = run_record();
  for (int i = 0; i < 2000; ++i) {
    if (with_runs && i % 10 == 9) {
      (void)f.store.add_message(f.session, "bot", "run", run);
      continue;
    }
    vn::Json body = {{"text", fmt::format("message {} with some words of conversation in it", i)},
                     {"attachments", vn::Json::array()}};
    (void)f.store.add_message(f.session, i % 2 ? "bot" : "user", "text", body);
  }
  for (auto _ : state) {
    auto list = f.store.messages(f.session);
    if (!list || list->size() != 2000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Messages2000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first start's store: a new database in an empty data folder, from nothing to open.
void BM_OpenNewStore(benchmark::State& state) {
  auto dir = vn::TempDir::create("vn-bench").value();
  int n = 0;
  for (auto _ : state) {
    const auto folder = dir.path() / fmt::format("data-{}", n++);
    auto store = Store::open(folder / "vendrel.db");
    if (!store) state.SkipWithError("open failed");
    state.PauseTiming();
    store = Store::closed();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNewStore)->Unit(benchmark::kMillisecond)->Iterations(40);

// The next starts' store: the database is there.
void BM_OpenExistingStore(benchmark::State& state) {
  auto dir = vn::TempDir::create("vn-bench").value();
  (void)Store::open(dir.path() / "vendrel.db").value();
  for (auto _ : state) {
    auto store = Store::open(dir.path() / "vendrel.db");
    if (!store) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
