// The window's thread keeping writes the store refused (a full disk) while the record writer's
// thread keeps a refused run's body of 2 MiB in the same kept file, on the machine's own disk: the
// window's thread's longest wait to add a kept write (its add, the posted flush that follows it,
// and now and then the note that writes were stored).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "vendrel/agents/kept_writes.hpp"
#include "vn_base/fs.hpp"

namespace {
constexpr auto kSlowSync = std::chrono::milliseconds(100);
std::atomic<bool> g_slow_sync = false;
}  // namespace

// A slow disk: each sync of the kept file takes kSlowSync while the slow-disk benchmark runs.
extern "C" int fdatasync(int fd) {
  if (g_slow_sync) std::this_thread::sleep_for(kSlowSync);
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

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

// The kept file's disk slow: each sync takes kSlowSync (a disk busy with other work, a network
// mount). The window's thread adds kept writes (and asks what the banner and the status bar say),
// the record writer's thread hands a refused, growing body to the file after each attempt, as its
// loop does: the longest wait of each on the kept file.

void kept_slow_disk(benchmark::State& state) {
  auto dir = vn::TempDir::create("/var/tmp/vn-kept-bench");
  if (!dir) {
    state.SkipWithError("no folder in /var/tmp");
    return;
  }
  auto kept = agents::KeptWrites::at(dir->path() / "kept.jsonl");
  g_slow_sync = true;
  std::atomic<bool> stop = false;
  std::atomic<double> writer_longest = 0;
  std::jthread writer([&] {
    vn::Json body = vn::Json::object();
    body["text"] = std::string(256 << 10, 'x');
    while (!stop) {
      body["text"].get_ref<std::string&>() += std::string(4096, 'y');
      const auto start = Clock::now();
      // What the writer's loop does with a refused body after its attempt.
      kept->add_record(7, body, 1);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      writer_longest = std::max(writer_longest.load(), ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const view::UnsavedWrite write{.session = 1, .event = true, .kind = "note", .text = std::string(200, 'n')};
  double longest = 0;
  size_t adds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    kept->add_write(write);
    if (++adds % 10 == 0) kept->writes_done(10);
    benchmark::DoNotOptimize(kept->unwritten());
    benchmark::DoNotOptimize(kept->where());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    longest = std::max(longest, ms);
    state.SetIterationTime(ms / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  writer.join();
  g_slow_sync = false;
  state.counters["window_longest_wait_ms"] = longest;
  state.counters["writer_longest_wait_ms"] = writer_longest.load();
}

void BM_KeptWriteWait_SameBodyRetried(benchmark::State& state) { kept_write_wait(state, false); }
void BM_KeptWriteWait_GrowingBody(benchmark::State& state) { kept_write_wait(state, true); }

}  // namespace

BENCHMARK(BM_KeptWriteWait_SameBodyRetried)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeptWriteWait_GrowingBody)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(kept_slow_disk)->Name("BM_KeptSlowDisk")->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
