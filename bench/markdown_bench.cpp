// Markdown of long answers: a 248 KB paragraph of mixed spans (strong, emphasis, code, links and
// bare addresses) parsed and turned into elements, a table of 8,000 rows parsed and turned into
// elements, and a reply streamed in small deltas whose live blocks follow every delta.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "vendrel/view/markdown.hpp"

namespace {

namespace md = vendrel::view::markdown;

// One paragraph of about `bytes` bytes: lines of mixed spans joined by soft breaks.
std::string mixed_spans(size_t bytes) {
  std::string t;
  for (size_t i = 0; t.size() < bytes; ++i) {
    t += fmt::format("plain {0} **bold {0}** and *em {0}* with `src/f_{0}.rs`, [link {0}](https://ex.com/{0}) "
                     "and https://a.io/{0}.\n",
                     i);
  }
  return t;
}

std::string table(size_t rows) {
  std::string t = "| name | size | note |\n|---|---|---|\n";
  for (size_t i = 0; i < rows; ++i) t += fmt::format("| row {0} | {1} | **n** `{0}` |\n", i, i * 7);
  return t;
}

// A reply as a bot writes it: paragraphs, lists and code, separated by blank lines.
std::string reply(size_t bytes) {
  std::string t;
  for (size_t i = 0; t.size() < bytes; ++i) {
    t += fmt::format("## Step {0}\n\nThe **change** in `src/m_{0}.rs` keeps *the order*; see https://ex.com/{0}.\n\n"
                     "- first {0}\n- second {0}\n\n```rust\nfn f_{0}() {{\n    g({0});\n}}\n```\n\n",
                     i);
  }
  return t;
}

const std::string& mixed_text() {
  static const std::string t = mixed_spans(248 * 1024);
  return t;
}
const std::string& table_text() {
  static const std::string t = table(8000);
  return t;
}

void BM_ParseMixedSpans248K(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(md::parse_blocks(mixed_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mixed_text().size()));
}
BENCHMARK(BM_ParseMixedSpans248K)->Unit(benchmark::kMillisecond);

// Emphasis and a link on every few words, one paragraph: the parser library itself walks all the
// emphasis marks of the paragraph at every link, so this one stays quadratic in the library.
void BM_ParseDenseEmphasisAndLinks248K(benchmark::State& state) {
  static const std::string text = [] {
    std::string t;
    for (size_t i = 0; t.size() < 248 * 1024; ++i) t += fmt::format("*e{0}* [l{0}](u) ", i);
    return t;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(md::parse_blocks(text));
}
BENCHMARK(BM_ParseDenseEmphasisAndLinks248K)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RenderMixedSpans248K(benchmark::State& state) {
  const md::Blocks blocks = md::parse_blocks(mixed_text());
  for (auto _ : state) benchmark::DoNotOptimize(md::render_blocks(blocks, "m"));
}
BENCHMARK(BM_RenderMixedSpans248K)->Unit(benchmark::kMillisecond);

void BM_ParseTable8000Rows(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(md::parse_blocks(table_text()));
}
BENCHMARK(BM_ParseTable8000Rows)->Unit(benchmark::kMillisecond);

void BM_RenderTable8000Rows(benchmark::State& state) {
  const md::Blocks blocks = md::parse_blocks(table_text());
  for (auto _ : state) benchmark::DoNotOptimize(md::render_blocks(blocks, "t"));
}
BENCHMARK(BM_RenderTable8000Rows)->Unit(benchmark::kMillisecond);

// A 64 KB reply arriving in deltas of 40 bytes: the live blocks (with the cursor) after every delta.
void BM_LiveReply64KIn40ByteDeltas(benchmark::State& state) {
  static const std::string text = reply(64 * 1024);
  for (auto _ : state) {
    md::LiveBlocks live;
    size_t blocks = 0;
    for (size_t at = 40; at < text.size() + 40; at += 40) {
      live.update(std::string_view(text).substr(0, std::min(at, text.size())), "\u258d");
      blocks += live.blocks().size();
    }
    benchmark::DoNotOptimize(blocks);
  }
}
BENCHMARK(BM_LiveReply64KIn40ByteDeltas)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
