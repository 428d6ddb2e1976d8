// A key typed into the composer of the whole window showing a session's 500-message conversation
// (user texts, Markdown answers and engine runs, drawn by the conversation page): from the key
// event to the frame that shows the typed character. The composer's text field is a view of its
// own: the counters show that the window did not render again (window_renders) and that no
// message card was built again (cards_built).
//
// Then one long line in the composer (100 KB and 10 MB, prose or one unbroken word): the frame
// after the whole line is put into the field, and a key typed and erased at its end. The
// rss_mb counter is the growth of the process's resident memory over the run; text_mb the size of
// the line.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <string>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace {

using vendrel::view::AppView;

constexpr int kMessages = 500;

// The real root view, counting its renders.
class CountingView : public AppView {
 public:
  using AppView::AppView;
  vn_ui::Element render(vn_ui::Context& cx) override {
    ++renders;
    return AppView::render(cx);
  }
  int renders = 0;
};

vn::Json run_body(int n) {
  vn::Json body = {{"engine", "Claude Code"},
                   {"model", "opus"},
                   {"reason", "task"},
                   {"prompt", "p"},
                   {"status", "done"},
                   {"steps", vn::Json::array()},
                   {"model_set", "opus"},
                   {"ended", 1700000000 + n},
                   {"text", fmt::format("Run {} finished.\n\n- changed 4 files", n)}};
  for (int i = 0; i < 12; ++i) {
    body["steps"].push_back({{"id", fmt::format("t{}", i)},
                             {"title", fmt::format("Edit src/file_{}_{}.rs", n, i)},
                             {"kind", i % 3 == 0 ? "edit" : "read"},
                             {"status", "completed"},
                             {"command", nullptr},
                             {"diffs", vn::Json::array()},
                             {"output", nullptr},
                             {"subagent", nullptr}});
  }
  return body;
}

std::shared_ptr<CountingView> seeded_window(int messages = kMessages) {
  auto store = vn_core::store::Store::in_memory().value();
  auto bot = store.bots().value().front().id;
  auto project = store.add_project("/nonexistent/p", "p", "main").value();
  auto session =
      store.create_session(project, bot, "long", "t", "vn/long", "main", "/nonexistent/wt", "Claude Code")
          .value();
  for (int i = 0; i < messages; ++i) {
    if (i % 25 == 24) {
      store.add_message(session, "bot", "delegated", run_body(i)).value();
    } else if (i % 2 == 0) {
      store.add_message(session, "user", "text", vn::Json{{"text", fmt::format("Please look at item {}", i)}})
          .value();
    } else {
      store
          .add_message(
              session, "bot", "text",
              vn::Json{{"text", fmt::format("## Answer {}\n\nThe **fix** is in `src/lib_{}.rs`.\n\n- one\n"
                                            "- two\n\n```rust\nfn f() {{}}\n```",
                                            i, i)}})
          .value();
    }
  }
  auto view = std::make_shared<CountingView>(std::move(store), std::chrono::steady_clock::now());
  view->core.selected = session;
  return view;
}

void BM_ComposerKeyToFrame(benchmark::State& state) {
  vn_ui::TestApp app;
  auto view = seeded_window();
  vn_ui::TestWindow win(app, view, {1440, 900});
  win.draw();
  auto field = vendrel::view::find_field(*view, "chat.input");
  if (!field || !view->panels.conversation || view->panels.conversation->ids.size() != kMessages) {
    state.SkipWithError("the window does not show the conversation and its composer");
    return;
  }
  {
    vn_ui::Context cx(app.app(), &win.window(), view.get());
    cx.focus(field->focus_handle);
  }
  win.draw();
  const int renders = view->renders;
  const uint64_t cards = view->panels.conversation->cards_built;
  for (auto _ : state) {
    if (field->text.size() > 200) {
      state.PauseTiming();
      vn_ui::Context cx(app.app(), &win.window(), view.get());
      field->clear(cx);
      win.draw();
      state.ResumeTiming();
    }
    win.key("a");
    win.draw();
  }
  if (field->text.empty() || field->text.find_first_not_of('a') != std::string::npos)
    state.SkipWithError("the keys did not reach the composer");
  state.counters["window_renders"] = view->renders - renders;
  state.counters["cards_built"] = static_cast<double>(view->panels.conversation->cards_built - cards);
}
BENCHMARK(BM_ComposerKeyToFrame)->Unit(benchmark::kMicrosecond);

// The process's resident memory in bytes (0 where /proc cannot be read).
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096;
}

// One line of `bytes` bytes: words of varied length, or (unbroken) one word of letters and
// digits as a pasted token or encoded blob is. `seed` varies the text.
std::string long_line(size_t bytes, bool unbroken, int seed) {
  static constexpr std::string_view kWords[] = {"the",      "quick", "brown", "fox",   "jumps",
                                                "over",     "lazy",  "dog",   "while", "compiler",
                                                "warnings", "stay",  "quiet"};
  static constexpr std::string_view kToken =
      "QmFzZTY0IGVuY29kZWQgYmxvYiBvZiBieXRlcw0KAAECAwQFBgcICQoLDA0ODxA";
  std::string line;
  line.reserve(bytes + 16);
  line += fmt::format("{} ", seed);
  for (size_t i = 0; line.size() < bytes; ++i) {
    if (unbroken) {
      line += kToken;
    } else {
      line += kWords[(i * 7 + static_cast<size_t>(seed)) % std::size(kWords)];
      line += ' ';
    }
  }
  line.resize(bytes);
  return line;
}

struct LongLineWindow {
  LongLineWindow() : view(seeded_window(20)), win(app, view, {1440, 900}) {
    win.draw();
    field = vendrel::view::find_field(*view, "chat.input");
    if (field) {
      vn_ui::Context cx(app.app(), &win.window(), view.get());
      cx.focus(field->focus_handle);
    }
    win.draw();
  }
  void set(std::string text) {
    vn_ui::Context cx(app.app(), &win.window(), view.get());
    field->set_text(std::move(text), cx);
  }
  vn_ui::TestApp app;
  std::shared_ptr<CountingView> view;
  vn_ui::TestWindow win;
  std::shared_ptr<vendrel::view::input::TextField> field;
};

// The whole line put into the composer (as `set_field` or a paste does), to the frame that shows
// it. Each round puts a different line.
void BM_ComposerLongLineFrame(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const bool unbroken = state.range(1) != 0;
  LongLineWindow w;
  if (!w.field) {
    state.SkipWithError("the window does not show the composer");
    return;
  }
  const std::string lines[2] = {long_line(bytes, unbroken, 1), long_line(bytes, unbroken, 2)};
  const double rss = resident_bytes();
  int round = 0;
  for (auto _ : state) {
    w.set(lines[round++ % 2]);
    w.win.draw();
  }
  if (w.field->text.size() != bytes) state.SkipWithError("the composer does not hold the line");
  state.counters["rss_mb"] = (resident_bytes() - rss) / 1e6;
  state.counters["text_mb"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ComposerLongLineFrame)
    ->ArgsProduct({{100'000, 10'000'000}, {0, 1}})
    ->ArgNames({"bytes", "unbroken"})
    ->Unit(benchmark::kMillisecond);

// With the long line in the composer: a key typed at its end, the frame, Backspace, the frame.
void BM_ComposerLongLineKey(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const bool unbroken = state.range(1) != 0;
  LongLineWindow w;
  if (!w.field) {
    state.SkipWithError("the window does not show the composer");
    return;
  }
  w.set(long_line(bytes, unbroken, 1));
  w.win.draw();
  const double rss = resident_bytes();
  for (auto _ : state) {
    w.win.key("x");
    w.win.draw();
    w.win.key("backspace");
    w.win.draw();
  }
  if (w.field->text != long_line(bytes, unbroken, 1))
    state.SkipWithError("the keys did not edit the line's end");
  state.counters["rss_mb"] = (resident_bytes() - rss) / 1e6;
}
BENCHMARK(BM_ComposerLongLineKey)
    ->ArgsProduct({{100'000, 10'000'000}, {0, 1}})
    ->ArgNames({"bytes", "unbroken"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
