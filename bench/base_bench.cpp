/*
 * Times two building blocks the rest of the program leans on: one producer thread passing integers
 * through a channel to the benchmark thread, and running the external `true` command to its end.
 */
#include <benchmark/benchmark.h>

#include <thread>

#include "vn_base/channel.hpp"
#include "vn_base/process.hpp"

namespace {

void BM_ChannelThroughput(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    auto [tx, rx] = vn::channel<int64_t>();
    // The thread's lambda owns the sender, so it goes away after the last value, which ends the
    // recv loop.
    std::jthread producer([tx = std::move(tx), n] {
      for (int64_t i = 0; i < n; ++i) (void)tx.send(i);
    });
    int64_t sum = 0;
    while (auto v = rx.recv()) sum += *v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelThroughput)->Arg(100000);

void BM_SpawnTrue(benchmark::State& state) {
  vn::ignore_sigpipe();
  for (auto _ : state) {
    auto out = vn::process::run(vn::process::Command({"true"}));
    if (!out || !out->status.success()) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond);

}  // namespace
