#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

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

// The window's thread's longest wait for a write while an engine streams into its run card and
// other stores open beside the window's on the same file, as the workbench's do: the record
// writer (a connection of its own, opened again after each idle spell), and the inbox's reads
// (a connection for each read). Each iteration is one small write on the window's store; the
// counters give the longest and the mean wait, and the log's size at the end.
void BM_WindowWriteWhileStoresOpenBeside(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  auto f = make_fixture();
  const auto path = f.dir.path() / "vendrel.db";
  const int64_t run = f.store.add_message(f.session, "bot", "delegated", vn::Json::object()).value();
  std::atomic<bool> stop = false;
  // The engine's output: a body growing by a chunk every 2 ms, written by a writer that lets its
  // connection go after 100 ms without a body (the record writer's idle limit, shortened so that
  // the benchmark sees many openings), in bursts of 50 chunks.
  std::jthread engine([&] {
    std::string text;
    std::optional<Store> writer;
    for (int chunk = 0; !stop; ++chunk) {
      text += fmt::format("chunk {:05} {}\n", chunk, std::string(120, 'x'));
      if (text.size() > 64 * 1024) text.erase(0, text.size() - 64 * 1024);
      if (!writer) writer.emplace(Store::open(path).value());
      (void)writer->update_message(run, vn::Json{{"engine", "Codex"}, {"text", text}});
      std::this_thread::sleep_for(2ms);
      if (chunk % 50 == 49) {
        std::this_thread::sleep_for(110ms);
        writer.reset();
      }
    }
  });
  // The inbox's read: a store of its own for each.
  std::jthread inbox([&] {
    while (!stop) {
      if (auto reader = Store::open(path)) {
        benchmark::DoNotOptimize(reader->sessions());
        benchmark::DoNotOptimize(reader->last_message(f.session, "bot", "text"));
      }
      std::this_thread::sleep_for(40ms);
    }
  });
  Clock::duration longest{}, total{};
  int64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!f.store.set_kv("ui:sidebar", n % 2 ? "1" : "0")) state.SkipWithError("write failed");
    const auto took = Clock::now() - start;
    longest = std::max(longest, took);
    total += took;
    ++n;
    state.PauseTiming();
    std::this_thread::sleep_for(3ms);
    state.ResumeTiming();
  }
  stop = true;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["longest_wait_ms"] = ms(longest);
  state.counters["mean_wait_ms"] = n ? ms(total) / static_cast<double>(n) : 0.0;
  std::error_code ec;
  state.counters["log_kb"] = static_cast<double>(std::filesystem::file_size(path.native() + "-wal", ec)) / 1024.0;
}
BENCHMARK(BM_WindowWriteWhileStoresOpenBeside)->Unit(benchmark::kMillisecond)->Iterations(1500)->UseRealTime();

}  // namespace
