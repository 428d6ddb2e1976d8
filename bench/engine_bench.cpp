#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "vn_engine/client.hpp"

namespace {

using namespace std::chrono_literals;

// A client connected to pipes that the benchmark plays the engine on.
struct Wired {
  vn::Fd engine_stdin;   // kept open so the client's writes have a reader
  vn::Fd engine_stdout;  // where the benchmark writes the engine's lines
  vn::Receiver<vn_engine::AcpEvent> events;
  std::shared_ptr<vn_engine::AcpClient> client;

  Wired() {
    vn::ignore_sigpipe();
    auto in = vn::make_pipe();
    auto out = vn::make_pipe();
    if (!in || !out) std::abort();
    engine_stdin = std::move(in->first);
    engine_stdout = std::move(out->second);
    auto [tx, rx] = vn::channel<vn_engine::AcpEvent>();
    events = std::move(rx);
    auto started =
        vn_engine::AcpClient::connect(vn_engine::EngineSpec{.name = "bench"}, "/", std::move(in->second),
                                      std::move(out->first), std::move(tx), nullptr);
    if (!started) std::abort();
    client = std::move(*started);
  }
};

std::string chunk_line(int i) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"s","update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"word {} "}}}}}}}})"
      "\n",
      i);
}

// Events per second through the reader: a stream of small message chunks, written as fast as
// the pipe takes them, until every event is on the channel.
void BM_ReaderMessageChunks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string stream;
  for (int i = 0; i < n; ++i) stream += chunk_line(i);
  for (auto _ : state) {
    Wired w;
    std::jthread writer([&] { (void)vn::write_all(w.engine_stdout.get(), stream); });
    for (int i = 0; i < n; ++i) {
      auto e = w.events.recv_timeout(30s);
      if (!e) {
        state.SkipWithError("an event was missing");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReaderMessageChunks)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time from writing one update line to its event arriving on the channel.
void BM_UpdateLineToEvent(benchmark::State& state) {
  Wired w;
  std::string line = chunk_line(1);
  for (auto _ : state) {
    (void)vn::write_all(w.engine_stdout.get(), line);
    auto e = w.events.recv_timeout(30s);
    if (!e) {
      state.SkipWithError("the event was missing");
      break;
    }
  }
}
BENCHMARK(BM_UpdateLineToEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
