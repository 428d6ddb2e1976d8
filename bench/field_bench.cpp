// A key typed into the composer of a window that shows a 500-message conversation: from the key
// event to the frame that shows the typed character. The composer is the workbench's own text
// field, a view of its own, so the conversation is not rendered again.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "vendrel/app/input.hpp"
#include "vendrel/app/view.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace {

using namespace vn_ui;

constexpr size_t kMessages = 500;

std::vector<std::string> make_messages() {
  static const char* words[] = {"the", "workbench", "keeps", "every",   "session", "in",    "its",
                                "own", "folder",    "and",   "agents",  "edit",    "files", "while",
                                "you", "review",    "their", "changes", "before",  "merge", "tests"};
  std::vector<std::string> out;
  uint32_t seed = 7;
  for (size_t i = 0; i < kMessages; ++i) {
    std::string s;
    size_t n = 20 + i % 80;
    for (size_t k = 0; k < n; ++k) {
      seed = seed * 1103515245u + 12345u;
      if (k) s += ' ';
      s += words[(seed >> 8) % (sizeof words / sizeof *words)];
    }
    out.push_back(std::move(s));
  }
  return out;
}

class Window500 : public vendrel::view::AppView {
 public:
  Window500() : AppView(std::move(*vn_core::store::Store::in_memory()), std::chrono::steady_clock::now()) {
    rows.set_follow_tail(true);
  }
  std::vector<std::string> messages = make_messages();
  ListState rows{kMessages};
  int renders = 0;

  Element render(Context&) override {
    ++renders;
    Element column = div().flex_1().min_w(0).flex_col().child(
        list(rows,
             [this](size_t i, Context&) {
               return div()
                   .id(fmt::format("m{}", i))
                   .flex_col()
                   .gap(4)
                   .p(12)
                   .mb(8)
                   .rounded(8)
                   .bg(i % 2 ? Rgba(0x121418) : Rgba(0x16191e))
                   .child(text(i % 2 ? "Agent" : "You").font_semibold())
                   .child(text(messages[i]));
             })
            .id("conversation")
            .flex_1()
            .min_h(0)
            .px(16));
    for (const auto& entry : core.fields) column.child(div().id("composer").m(12).child(entry.field));
    return div().size_full().flex_row().bg(0x0b0c0e).text_color(0xe6e8eb).text_size(13).child(
        std::move(column));
  }
};

void BM_ComposerKeyToFrame(benchmark::State& state) {
  TestApp app;
  auto page = std::make_shared<Window500>();
  TestWindow win(app, page, {1440, 900});
  Context cx(app.app(), &win.window(), page.get());
  auto field = vendrel::input::TextField::create(*page, "chat.input", "Message", false, cx);
  field->bare = true;
  cx.focus(field->focus_handle);
  win.draw();
  const int renders = page->renders;
  for (auto _ : state) {
    if (field->text.size() > 200) {
      state.PauseTiming();
      field->clear(cx);
      win.draw();
      state.ResumeTiming();
    }
    win.key("a");
    win.draw();
  }
  state.counters["window_renders"] = page->renders - renders;
}
BENCHMARK(BM_ComposerKeyToFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
