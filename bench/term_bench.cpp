#include <benchmark/benchmark.h>
#include <vterm.h>

#include <memory>
#include <string>

#include "vn_term/pane.hpp"

namespace {

class NullWriter : public vn_term::pty::ByteWriter {
 public:
  vn::Status write(std::string_view) override { return {}; }
  vn::Status flush() override { return {}; }
};

// What a busy pane sees: prompts with their marks, coloured listings, compiler output, wide and
// accented characters, true colours.
std::string mixed_output(size_t at_least) {
  std::string s;
  int n = 0;
  while (s.size() < at_least) {
    s += "\x1b]133;D;0\a\x1b]7;file://host/home/user/"
         "project\a\x1b]133;A\a\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/"
         "project\x1b[0m$ \x1b]133;B\a";
    s += "make -j8\r\n\x1b]133;C;cmdline_url=make%20-j8\a";
    for (int i = 0; i < 40; ++i, ++n) {
      s += "drwxr-xr-x  5 user user  4096 Jan  1 12:00 \x1b[1;34msrc_" + std::to_string(n) + "\x1b[0m\r\n";
      s += "-rw-r--r--  1 user user 12288 Jan  1 12:00 \x1b[0;32mbuild.sh\x1b[0m  "
           "\x1b[38;5;208mnotes\x1b[0m\r\n";
      s += "src/vn_term/terminal.cpp:" + std::to_string(100 + i) +
           ":5: \x1b[1;35mwarning:\x1b[0m unused variable 'x' [\x1b[1;35m-Wunused-variable\x1b[0m]\r\n";
      s += "  caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \x1b[38;2;255;128;0mtrue colour\x1b[0m and plain text to "
           "the end "
           "of the line\r\n";
      s += "[ 42%] Building CXX object vn_term/CMakeFiles/vn_term.dir/pane.cpp.o\r\n";
    }
  }
  return s;
}

void BM_Ingest(benchmark::State& state) {
  const std::string data = mixed_output(4 << 20);
  constexpr size_t kTotal = 100 << 20;
  size_t processed = 0;
  for (auto _ : state) {
    vn_term::view::TerminalConfig config;
    config.cols = 200;
    config.rows = 60;
    auto writer = std::make_shared<vn_term::view::SharedWriter>(std::make_unique<NullWriter>());
    vn_term::view::PaneCore pane(writer, config);
    size_t done = 0;
    while (done < kTotal) {
      for (size_t off = 0; off < data.size() && done < kTotal; off += 4096) {
        std::string_view chunk = std::string_view(data).substr(off, 4096);
        benchmark::DoNotOptimize(pane.ingest(chunk));
        done += chunk.size();
      }
    }
    processed += done;
  }
  state.SetBytesProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_Ingest)->Unit(benchmark::kMillisecond)->Iterations(3);

// For reference: libvterm's own parsing of the same bytes into callbacks that do nothing, the
// ceiling of any model built on it.
void BM_LibvtermParseOnly(benchmark::State& state) {
  const std::string data = mixed_output(4 << 20);
  constexpr size_t kTotal = 100 << 20;
  size_t processed = 0;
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
    size_t done = 0;
    while (done < kTotal) {
      for (size_t off = 0; off < data.size() && done < kTotal; off += 4096) {
        size_t n = std::min<size_t>(4096, data.size() - off);
        vterm_input_write(vt, data.data() + off, n);
        done += n;
      }
    }
    vterm_free(vt);
    processed += done;
  }
  state.SetBytesProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_LibvtermParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
