// Terminal ingest of the four workloads: through the pane directly, through a real pty running
// `cat` (the reader thread, the channel and the pane, as the workbench reads a program), and the
// pty alone (the same reader with nothing ingested: the ceiling of the way in). Best of 5.
//
//   vn_bench_term_ingest                         runs the benchmarks (VN_TERM_BENCH_MIB, default
//                                                100, sets the size of each stream)
//   vn_bench_term_ingest --write-workloads DIR   writes the streams to DIR/<name>.txt and exits
//
// Rates count the bytes `cat` wrote (the terminal's own newline translation adds a few).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/term_workloads.hpp"
#include "vn_term/pane.hpp"
#include "vn_term/parser.hpp"
#include "vn_term/pty.hpp"

namespace {

namespace fs = std::filesystem;

class NullWriter : public vn_term::pty::ByteWriter {
 public:
  vn::Status write(std::string_view) override { return {}; }
  vn::Status flush() override { return {}; }
};

size_t stream_bytes() {
  const char* v = ::getenv("VN_TERM_BENCH_MIB");
  const long mib = v ? std::strtol(v, nullptr, 10) : 100;
  return static_cast<size_t>(std::clamp(mib, 1L, 4096L)) << 20;
}

fs::path g_dir;  // the streams as files, for `cat`

fs::path stream_file(std::string_view name) { return g_dir / (std::string(name) + ".txt"); }

bool write_streams(const fs::path& dir, size_t bytes) {
  for (const auto& w : vn_bench::kWorkloads) {
    const std::string data = w.make(bytes);
    std::ofstream out(dir / (std::string(w.name) + ".txt"), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  return true;
}

vn_term::view::TerminalConfig pane_config() {
  vn_term::view::TerminalConfig config;
  config.cols = 200;
  config.rows = 60;
  return config;
}

std::unique_ptr<vn_term::view::PaneCore> make_pane() {
  auto writer = std::make_shared<vn_term::view::SharedWriter>(std::make_unique<NullWriter>());
  return std::make_unique<vn_term::view::PaneCore>(writer, pane_config());
}

// The pane's model fed straight from memory in the reader's 4 KiB chunks.
void BM_PaneDirect(benchmark::State& state, const vn_bench::Workload* w) {
  const std::string data = w->make(stream_bytes());
  for (auto _ : state) {
    auto pane = make_pane();
    for (size_t off = 0; off < data.size(); off += 4096) {
      benchmark::DoNotOptimize(pane->ingest(std::string_view(data).substr(off, 4096)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// `cat FILE` on a real pty of 200 by 60, read by the pane's reader thread, which ingests each read
// into the pane as a running pane does (or, with `ingest` false, sends it on in chunks that are
// only counted).
void run_cat(benchmark::State& state, const vn_bench::Workload* w, bool ingest) {
  const fs::path file = stream_file(w->name);
  const auto size = static_cast<int64_t>(fs::file_size(file));
  for (auto _ : state) {
    vn_term::pty::PtyConfig config;
    config.shell = "/bin/cat";
    config.args = {file.string()};
    auto session = vn_term::pty::PtySession::spawn(config, 200, 60);
    if (!session) {
      state.SkipWithError(fmt::format("{:#}", session.error()).c_str());
      return;
    }
    auto reader = session->take_reader();
    if (!reader) {
      state.SkipWithError("no pty reader");
      return;
    }
    auto pane = ingest ? make_pane() : nullptr;
    auto [tx, rx] = vn::channel<std::string>();
    std::atomic<size_t> digested = 0;
    vn_term::view::ReaderThread::Digest digest;
    if (pane) {
      digest = [&digested, p = pane.get()](std::string_view bytes) {
        benchmark::DoNotOptimize(p->ingest(bytes));
        digested += bytes.size();
        return true;
      };
    }
    vn_term::view::ReaderThread thread(std::move(*reader), std::move(tx), std::move(digest));
    size_t got = 0;
    while (auto chunk = rx.recv()) {
      got += chunk->size();
      thread.taken(chunk->size());
    }
    got += digested;
    session->child().wait_timeout(std::chrono::seconds(10));
    if (got < static_cast<size_t>(size)) {
      state.SkipWithError("cat's output was cut short");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_PaneViaPty(benchmark::State& state, const vn_bench::Workload* w) { run_cat(state, w, true); }
void BM_PtyAlone(benchmark::State& state, const vn_bench::Workload* w) { run_cat(state, w, false); }

// libvterm's own parsing into callbacks that do nothing: the ceiling of a model built on it.
void BM_LibvtermParseOnly(benchmark::State& state, const vn_bench::Workload* w) {
  const std::string data = w->make(stream_bytes());
  static const VTermStateCallbacks kNothing = {
      .putglyph = [](VTermGlyphInfo*, VTermPos, void*) { return 1; },
      .movecursor = [](VTermPos, VTermPos, int, void*) { return 1; },
      .scrollrect = [](VTermRect, int, int, void*) { return 1; },
      .moverect = nullptr,
      .erase = [](VTermRect, int, void*) { return 1; },
      .initpen = nullptr,
      .setpenattr = [](VTermAttr, VTermValue*, void*) { return 1; },
      .settermprop = [](VTermProp, VTermValue*, void*) { return 1; },
      .bell = nullptr,
      .resize = nullptr,
      .setlineinfo = nullptr,
  };
  for (auto _ : state) {
    VTerm* vt = vterm_new(60, 200);
    vterm_set_utf8(vt, 1);
    VTermState* vs = vterm_obtain_state(vt);
    vterm_state_set_callbacks(vs, &kNothing, nullptr);
    vterm_state_reset(vs, 1);
    for (size_t off = 0; off < data.size(); off += 4096) {
      vterm_input_write(vt, data.data() + off, std::min<size_t>(4096, data.size() - off));
    }
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Our own escape sequence parser into handlers that decode the text to code points and drop
// everything else: the ceiling of the parsing part of a model built on it (libvterm's figure
// above also includes its cursor and pen bookkeeping).
void BM_ParserOnly(benchmark::State& state, const vn_bench::Workload* w) {
  const std::string data = w->make(stream_bytes());
  class Decode : public vn_term::parser::Handler {
   public:
    void text(std::string_view b) override {
      out.clear();
      utf8.decode(b, out);
      chars += out.size();
    }
    void control(uint8_t) override {}
    void escape(std::string_view) override {}
    void csi(const vn_term::parser::Csi& s) override { args += s.args.size(); }
    void osc(std::string_view) override {}
    void dcs(std::string_view) override {}
    vn_term::parser::Utf8Decoder utf8;
    std::u32string out;
    size_t chars = 0, args = 0;
  };
  for (auto _ : state) {
    Decode handler;
    vn_term::parser::Parser parser(handler);
    for (size_t off = 0; off < data.size(); off += 4096) {
      parser.feed(std::string_view(data).substr(off, 4096));
    }
    benchmark::DoNotOptimize(handler.chars + handler.args);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void register_all() {
  using Fn = void (*)(benchmark::State&, const vn_bench::Workload*);
  const std::pair<const char*, Fn> kinds[] = {{"BM_PaneDirect", BM_PaneDirect},
                                              {"BM_PaneViaPty", BM_PaneViaPty},
                                              {"BM_PtyAlone", BM_PtyAlone},
                                              {"BM_LibvtermParseOnly", BM_LibvtermParseOnly},
                                              {"BM_ParserOnly", BM_ParserOnly}};
  for (const auto& w : vn_bench::kWorkloads) {
    for (const auto& [name, fn] : kinds) {
      benchmark::RegisterBenchmark(fmt::format("{}/{}", name, w.name).c_str(), fn, &w)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(5)
          ->ComputeStatistics("max", best)
          ->ComputeStatistics("min", worst)
          ->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--write-workloads") {
    std::error_code ec;
    fs::create_directories(argv[2], ec);
    if (!write_streams(argv[2], stream_bytes())) {
      std::fprintf(stderr, "cannot write the streams to %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  char tmpl[] = "/tmp/vn-term-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  if (!write_streams(g_dir, stream_bytes())) {
    std::fprintf(stderr, "cannot write the streams to %s\n", tmpl);
    return 1;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
