// The window's thread keeping writes the store refused (a full disk) while the record writer's
// thread keeps a refused run's body of 2 MiB in the same kept file, on the machine's own disk: the
// window's thread's longest wait to add a kept write (its add, the posted flush that follows it,
// and now and then the note that writes were stored).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "vendrel/agents/kept_writes.hpp"
#include "vn_base/fs.hpp"

namespace {

using namespace vendrel;
using Clock = std::chrono::steady_clock;

// `growing`: the body gains 4 KB between the writer's attempts, as a run streaming into a full
// disk does; else the same body comes back at each retry.
void kept_write_wait(benchmark::State& state, bool growing) {
  // Not the temporary folder: it may be a memory file system, where a sync costs nothing.
  auto dir = vn::TempDir::create("/var/tmp/vn-kept-bench");
  if (!dir) {
    state.SkipWithError("no folder in /var/tmp");
    return;
  }
  std::deque<std::function<void()>> posted;  // the window's loop
  auto kept = agents::KeptWrites::at(dir->path() / "kept.jsonl",
                                     [&posted](std::function<void()> task) { posted.push_back(std::move(task)); });
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    vn::Json body = vn::Json::object();
    body["engine"] = "Codex";
    body["text"] = std::string(2 << 20, 'x');
    while (!stop) {
      if (growing) body["text"].get_ref<std::string&>() += std::string(4096, 'y');
      kept->add_record(7, body, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const view::UnsavedWrite write{.session = 1, .event = true, .kind = "note", .text = std::string(200, 'n')};
  double longest = 0, total = 0;
  size_t adds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    kept->add_write(write);
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
    if (++adds % 10 == 0) kept->writes_done(10);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    longest = std::max(longest, ms);
    total += ms;
    state.SetIterationTime(ms / 1000.0);
    // A frame's worth of other work between two writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  writer.join();
  state.counters["longest_wait_ms"] = longest;
  state.counters["mean_wait_ms"] = total / static_cast<double>(std::max<size_t>(adds, 1));
}

void BM_KeptWriteWait_SameBodyRetried(benchmark::State& state) { kept_write_wait(state, false); }
void BM_KeptWriteWait_GrowingBody(benchmark::State& state) { kept_write_wait(state, true); }

}  // namespace

BENCHMARK(BM_KeptWriteWait_SameBodyRetried)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeptWriteWait_GrowingBody)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
