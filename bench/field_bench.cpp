// A key typed into the composer of the whole window showing a session's 500-message conversation
// (user texts, Markdown answers and engine runs, drawn by the conversation page): from the key
// event to the frame that shows the typed character. The composer's text field is a view of its
// own: the counters show that the window did not render again (window_renders) and that no
// message card was built again (cards_built).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "vendrel/app/field_submit.hpp"
#include "vendrel/app/input.hpp"
#include "vendrel/app/view.hpp"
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

std::shared_ptr<CountingView> seeded_window() {
  auto store = vn_core::store::Store::in_memory().value();
  auto bot = store.bots().value().front().id;
  auto project = store.add_project("/nonexistent/p", "p", "main").value();
  auto session =
      store.create_session(project, bot, "long", "t", "vn/long", "main", "/nonexistent/wt", "Claude Code")
          .value();
  for (int i = 0; i < kMessages; ++i) {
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
  if (!field || !view->panels.conversation || view->panels.conversation->messages.size() != kMessages) {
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

}  // namespace
