// Frames of the two biggest pages of the workbench, headless, with rows sized by their content:
// a split diff of 1,500 rows, and a conversation of 500 message cards with wrapped Markdown-like
// text next to a sidebar and a composer (a view of its own that changes on every keystroke).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

#include "alloc_count.hpp"

namespace {

using namespace vn_ui;

constexpr size_t kDiffRows = 1500;
constexpr size_t kCards = 500;

// ---- split diff ----

struct DiffLine {
  // An empty number and text mark the side on which the row does not exist; make_diff fills both
  // sides of the other rows.
  std::string left_no, left, right_no, right;
  int kind = 0;  // 0 same, 1 changed, 2 added, 3 removed
};

// Rows depend on their index alone, so each run draws the same diff. Both sides are numbered i + 1
// by row, so an added or removed row leaves a gap in the other side's numbers.
std::vector<DiffLine> make_diff() {
  std::vector<DiffLine> lines;
  for (size_t i = 0; i < kDiffRows; ++i) {
    DiffLine d;
    // The first test that matches wins: row 3 is changed, 5 added and 7 removed, while row 124
    // meets both the first and the second test (124 % 11 = 3, 124 % 17 = 5) and counts as changed.
    d.kind = i % 11 == 3 ? 1 : (i % 17 == 5 ? 2 : (i % 23 == 7 ? 3 : 0));
    std::string code = fmt::format("{}auto value_{} = compute(input[{}], options.scale * {});",
                                   std::string((i % 4) * 2, ' '), i, i % 97, i % 13);
    // Row 5 is added, so its left number and text stay empty and its right number is "6".
    d.left_no = d.kind == 2 ? "" : fmt::format("{}", i + 1);
    d.right_no = d.kind == 3 ? "" : fmt::format("{}", i + 1);
    d.left = d.kind == 2 ? "" : code;
    d.right = d.kind == 3 ? "" : (d.kind == 1 ? code + " // changed" : code);
    lines.push_back(std::move(d));
  }
  return lines;
}

// A zero minimum width lets the half shrink below its unwrapped code, which is then clipped; both
// halves can so keep equal widths however long a line is.
Element diff_half(const std::string& no, const std::string& code, Rgba bg) {
  return div()
      .flex_1()
      .min_w(0)
      .flex_row()
      .bg(bg)
      .child(text(no).w(44).flex_none().text_right().pr(8).text_color(0x5c6370))
      .child(text(code).flex_1().min_w(0).whitespace_nowrap().overflow_hidden());
}

Element diff_row(const DiffLine& d, size_t i) {
  // A changed row is tinted on both sides, a removed one only on the left and an added one only on
  // the right; the other halves get the page's own background.
  Rgba left_bg = d.kind == 1 || d.kind == 3 ? rgba(0xe06c75, 0.15f) : Rgba(0x0b0c0e);
  Rgba right_bg = d.kind == 1 || d.kind == 2 ? rgba(0x98c379, 0.15f) : Rgba(0x0b0c0e);
  return div()
      .id(fmt::format("d{}", i))
      .flex_row()
      .font_mono()
      .text_size(12)
      .line_height(18)
      .child(diff_half(d.left_no, d.left, left_bg))
      .child(div().w(1).bg(0x1c1f24))
      .child(diff_half(d.right_no, d.right, right_bg));
}

class DiffPage : public View {
 public:
  std::vector<DiffLine> lines = make_diff();
  // Takes its count from `lines`, so it must stay declared after it: members are initialized in
  // declaration order.
  ListState rows{lines.size()};
  // The row builder captures `this` and reads `lines` by index, so the page must outlive the
  // list's use of it, and the row count in `rows` must match `lines`.
  Element render(Context&) override {
    return div()
        .size_full()
        .flex_col()
        .bg(0x0b0c0e)
        .text_color(0xe6e8eb)
        .text_size(13)
        .child(div().h(36).flex_none().px(12).flex_row().items_center().child(text("src/compute.cpp")))
        .child(list(rows, [this](size_t i, Context&) { return diff_row(lines[i], i); })
                   .id("diff")
                   .flex_1()
                   .min_h(0));
  }
};

// ---- conversation ----

struct Card {
  std::string author, time;
  std::vector<std::string> paragraphs;
  std::vector<std::string> bullets;
  std::string code;
};

// The fixed seed gives the same cards on every run. All texts draw from one sequence, so adding or
// moving a single draw changes every text after it.
std::vector<Card> make_cards() {
  static const char* words[] = {"the",    "workbench", "keeps",  "every",  "session", "in",
                                "its",    "own",       "folder", "and",    "agents",  "edit",
                                "files",  "while",     "you",    "review", "their",   "changes",
                                "before", "merge",     "branch", "with",   "tests"};
  std::vector<Card> cards;
  uint32_t seed = 7;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The shift drops the low bits, which
    // repeat quickly in a generator of this kind. From seed 7 the first value is 27733, so the
    // first paragraph has 20 + 27733 % 60 = 33 words.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xffff;
  };
  auto sentence = [&](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) {
      if (k) s += ' ';
      s += words[next() % (sizeof words / sizeof *words)];
    }
    return s + '.';
  };
  for (size_t i = 0; i < kCards; ++i) {
    Card c;
    c.author = i % 2 ? "Agent" : "You";
    // Division and remainder bind before the addition: card 125 gives 9 + 2 and 5, shown as
    // "11:05".
    c.time = fmt::format("{:02}:{:02}", 9 + i / 60 % 10, i % 60);
    // One to three paragraphs of 20 to 79 words, so that card heights differ and the list can't
    // assume a uniform row.
    size_t paras = 1 + i % 3;
    for (size_t p = 0; p < paras; ++p) c.paragraphs.push_back(sentence(20 + next() % 60));
    if (i % 4 == 1) {
      for (int b = 0; b < 3; ++b) c.bullets.push_back(sentence(6 + next() % 10));
    }
    if (i % 5 == 2) c.code = fmt::format("git commit -m \"step {}\"\nctest --output-on-failure", i);
    cards.push_back(std::move(c));
  }
  return cards;
}

// child() changes `body` in place, which is why its result can be dropped in the loops; the
// finished body is moved into the card last.
Element card(const Card& c, size_t i) {
  Element body = div().flex_col().gap(6);
  for (const auto& p : c.paragraphs) body.child(text(p));
  for (const auto& b : c.bullets) {
    body.child(div().flex_row().gap(6).child(text("•").flex_none()).child(text(b).flex_1().min_w(0)));
  }
  if (!c.code.empty()) {
    body.child(div().bg(0x15171b).rounded(6).p(8).font_mono().text_size(12).child(text(c.code)));
  }
  return div()
      .id(fmt::format("m{}", i))
      .flex_col()
      .gap(4)
      .p(12)
      .mb(8)
      .rounded(8)
      .bg(i % 2 ? Rgba(0x121418) : Rgba(0x16191e))
      .child(div()
                 .flex_row()
                 .items_center()
                 .gap(8)
                 .child(div().size(20).rounded_full().bg(0x2a2f38))
                 .child(text(c.author).font_semibold())
                 .child(spacer())
                 .child(text(c.time).text_xs().text_color(0x8b919c)))
      .child(std::move(body));
}

// The composer: a view of its own whose text changes on every keystroke.
class Composer : public View {
 public:
  // Written from outside by the keystroke benchmark, which has to notify this view afterwards for
  // the new text to be drawn.
  std::string draft;
  Element render(Context&) override {
    return div()
        .id("composer")
        .m(12)
        .p(10)
        .min_h(64)
        .rounded(8)
        .border_1()
        .border_color(0x2a2f38)
        .bg(0x121418)
        .child(text(draft.empty() ? std::string("Message the agent") : draft));
  }
};

class Conversation : public View {
 public:
  std::vector<Card> cards = make_cards();
  // Held by the page rather than made in render, so the draft survives page renders and a
  // benchmark can notify the composer alone.
  std::shared_ptr<Composer> composer = std::make_shared<Composer>();
  ListState rows{cards.size()};
  // The list stays at its end, so the frames measured show the newest cards.
  Conversation() { rows.set_follow_tail(true); }
  Element render(Context&) override {
    Element sidebar = div().w(260).flex_none().flex_col().gap(2).p(8).bg(0x0e1013);
    for (int s = 0; s < 24; ++s) {
      sidebar.child(div()
                        .id(fmt::format("s{}", s))
                        .flex_row()
                        .gap(8)
                        .px(8)
                        .py(6)
                        .rounded(6)
                        .child(text(fmt::format("session {}", s)).truncate())
                        .child(spacer())
                        .child(text("running").text_xs().text_color(0xf0b04a)));
    }
    return div()
        .size_full()
        .flex_row()
        .bg(0x0b0c0e)
        .text_color(0xe6e8eb)
        .text_size(13)
        .child(std::move(sidebar))
        .child(div()
                   .flex_1()
                   .min_w(0)
                   .flex_col()
                   .child(list(rows, [this](size_t i, Context&) { return card(cards[i], i); })
                              .id("conversation")
                              .flex_1()
                              .min_h(0)
                              .px(16))
                   .child(composer));
  }
};

template <typename V>
struct Fixture {
  // The order matters: the window is built from the app and the page, and is destroyed before
  // both.
  TestApp app;
  std::shared_ptr<V> page = std::make_shared<V>();
  TestWindow win{app, page, {1440, 900}};
  // The first frame is drawn here, outside the timed loop, and gives elements the bounds that
  // BM_DiffScroll asks for.
  Fixture() { win.draw(); }
  Window& w() { return win.window(); }
};

// Call it after the loop, when the iteration count is final. Allocations are averaged over
// everything in the loop, including the notify or scroll call: 5,000 more over 100 iterations
// report 50. The primitives are those of the last frame only.
void report_frame(benchmark::State& state, Window& w, uint64_t allocations_before) {
  state.counters["primitives"] = static_cast<double>(w.scene().size());
  state.counters["allocs_per_frame"] = static_cast<double>(g_allocations.load() - allocations_before) /
                                       static_cast<double>(state.iterations());
}

// The diff drawn again unchanged (its view notified): no text is shaped.
void BM_DiffWarm(benchmark::State& state) {
  Fixture<DiffPage> f;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    f.app.app().notify(f.page.get());
    benchmark::DoNotOptimize(f.w().draw().size());
  }
  report_frame(state, f.w(), before);
}
BENCHMARK(BM_DiffWarm)->Unit(benchmark::kMillisecond);

// The wheel moves the diff by three lines a frame, down to the end and back up.
void BM_DiffScroll(benchmark::State& state) {
  Fixture<DiffPage> f;
  Point at = f.win.bounds("diff").center();
  float dir = -1;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // A false answer is taken as reaching an end: that iteration only turns the direction, and its
    // frame is still drawn and counted.
    if (!f.w().scroll_wheel({at, ScrollDelta::lines(0, dir * 3), {}})) dir = -dir;
    benchmark::DoNotOptimize(f.w().draw().size());
  }
  report_frame(state, f.w(), before);
}
BENCHMARK(BM_DiffScroll)->Unit(benchmark::kMillisecond);

// The conversation drawn again unchanged (the page's view notified, as the agents' ticker does).
void BM_ConversationWarm(benchmark::State& state) {
  Fixture<Conversation> f;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    f.app.app().notify(f.page.get());
    benchmark::DoNotOptimize(f.w().draw().size());
  }
  report_frame(state, f.w(), before);
}
BENCHMARK(BM_ConversationWarm)->Unit(benchmark::kMillisecond);

// A keystroke in the composer: only that view changed.
void BM_ConversationComposerKey(benchmark::State& state) {
  Fixture<Conversation> f;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto& draft = f.page->composer->draft;
    // The draft grows to 41 characters and is then cleared, a cycle of 42 frames, one of which
    // shows the placeholder. This bounds the text, so the cost doesn't grow with the iteration
    // count.
    draft = draft.size() > 40 ? std::string() : draft + 'x';
    f.app.app().notify(f.page->composer.get());
    benchmark::DoNotOptimize(f.w().draw().size());
  }
  report_frame(state, f.w(), before);
}
BENCHMARK(BM_ConversationComposerKey)->Unit(benchmark::kMillisecond);

// The window one pixel wider every frame: wrapped text is laid out again at each width.
void BM_ConversationWidthStep(benchmark::State& state) {
  Fixture<Conversation> f;
  float width = 1200;
  for (auto _ : state) {
    // The first timed width is 1201; after 1800 it jumps back to 1200, so widths repeat every 601
    // frames.
    width = width >= 1800 ? 1200 : width + 1;
    f.w().resize({width, 900});
    benchmark::DoNotOptimize(f.w().draw().size());
  }
}
BENCHMARK(BM_ConversationWidthStep)->Unit(benchmark::kMillisecond);

}  // namespace
