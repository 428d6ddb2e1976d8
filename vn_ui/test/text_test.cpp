// The text system (Pango): wrapping, cutting with "…", highlights, measuring, the cache, and
// clickable ranges of interactive texts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vn_ui {
namespace {

TextStyle style(float size = 13, std::string_view family = kSystemUiFont) {
  TextStyle s;
  s.family = FontFamily(family);
  s.size = size;
  return s;
}

TEST(Text, WrapsAtTheWidthOrCutsOneLineWithAnEllipsis) {
  TextSystem ts;
  const std::string line = "The quick brown fox jumps over the lazy dog and keeps on running";
  TextStyle wrap = style();
  auto natural = ts.layout(line, wrap);
  EXPECT_EQ(natural->line_count(), 1u);
  auto wrapped = ts.layout(line, wrap, {}, 120.f);
  EXPECT_GT(wrapped->line_count(), 2u);
  EXPECT_LE(wrapped->size().width, 120.f);
  EXPECT_NEAR(wrapped->size().height, natural->size().height * static_cast<float>(wrapped->line_count()),
              1.f);

  TextStyle cut = style();
  cut.wrap = false;
  cut.ellipsis = true;
  auto short_one = ts.layout(line, cut, {}, 120.f);
  EXPECT_TRUE(short_one->is_ellipsized());
  EXPECT_EQ(short_one->line_count(), 1u);
  EXPECT_LE(short_one->size().width, 120.f);
  EXPECT_FALSE(ts.layout(line, cut, {}, 2000.f)->is_ellipsized());
  // A box sized to the text and then snapped to whole pixels may be up to a pixel narrower: the
  // text is not cut (nor wrapped) for that, but it is for anything more.
  const float w = natural->size().width;
  EXPECT_FALSE(ts.layout(line, cut, {}, w - 0.9f)->is_ellipsized());
  EXPECT_EQ(ts.layout(line, wrap, {}, w - 0.9f)->line_count(), 1u);
  EXPECT_TRUE(ts.layout(line, cut, {}, w - 3.f)->is_ellipsized());
  // No wrapping and no ellipsis: one line, whatever the width.
  TextStyle nowrap = style();
  nowrap.wrap = false;
  EXPECT_EQ(ts.layout(line, nowrap, {}, 50.f)->size().width, natural->size().width);
}

// A word longer than the width is cut where it must be, and nothing is drawn at the cut that is
// not in the text: as many glyphs as characters, no hyphen added.
TEST(Text, AWordCutAtTheWidthGetsNoHyphenThatIsNotInTheText) {
  TextSystem ts;
  std::string word;
  while (word.size() < 120) word += "pastedwordsthatwrap";
  for (const float width : {60.f, 100.f, 170.f}) {
    SCOPED_TRACE(width);
    auto wrapped = ts.layout(word, style(), {}, width);
    ASSERT_GT(wrapped->line_count(), 2u);
    size_t glyphs = 0;
    PangoLayoutIter* it = pango_layout_get_iter(wrapped->pango());
    do {
      if (PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it))
        glyphs += static_cast<size_t>(run->glyphs->num_glyphs);
    } while (pango_layout_iter_next_run(it));
    pango_layout_iter_free(it);
    EXPECT_EQ(glyphs, word.size());
  }
}

TEST(Text, LineHeightAndSizeSetTheBox) {
  TextSystem ts;
  TextStyle s = style(14);
  s.line_height = 22;
  auto two = ts.layout("one\ntwo", s);
  EXPECT_EQ(two->line_count(), 2u);
  EXPECT_NEAR(two->size().height, 44, 0.5);
  EXPECT_LT(ts.layout("M", style(12))->size().width, ts.layout("M", style(17))->size().width);
}

TEST(Text, MinContentIsTheLongestWord) {
  TextSystem ts;
  TextStyle s = style();
  float longest = ts.layout("extraordinarily", s)->size().width;
  EXPECT_NEAR(ts.min_content_width("a extraordinarily b", s), longest, 0.5);
  TextStyle nowrap = s;
  nowrap.wrap = false;
  EXPECT_NEAR(ts.min_content_width("a extraordinarily b", nowrap),
              ts.layout("a extraordinarily b", s)->size().width, 0.5);
}

TEST(Text, MonospaceCellsLineUp) {
  TextSystem ts;
  Size cell = ts.cell_size(FontFamily(kMonospaceFont), 13);
  ASSERT_GT(cell.width, 0);
  ASSERT_GT(cell.height, cell.width);
  TextStyle mono = style(13, kMonospaceFont);
  EXPECT_NEAR(ts.shape_line("iiiiiiiiii", mono)->size().width, 10 * cell.width, 0.1);
  EXPECT_NEAR(ts.shape_line("WWWWWWWWWW", mono)->size().width, 10 * cell.width, 0.1);
}

TEST(Text, HighlightsOutsideTheTextOrInsideACharacterAreIgnored) {
  TextSystem ts;
  const std::string t = "héllo wörld";
  HighlightStyle bold{.weight = 700};
  std::vector<TextHighlight> bad = {{2, 3, bold},    // inside the two bytes of "é"
                                    {4, 2, bold},    // reversed
                                    {5, 500, bold},  // past the end
                                    {0, 0, bold}};   // empty
  auto plain = ts.layout(t, style());
  auto with_bad = ts.layout(t, style(), bad);
  EXPECT_EQ(with_bad->size(), plain->size());
  auto bolded = ts.layout(t, style(), std::vector<TextHighlight>{{0, t.size(), bold}});
  EXPECT_GT(bolded->size().width, plain->size().width);
}

TEST(Text, TheCacheDropsTheLeastRecentlyUsedBeyondItsBounds) {
  struct Case {
    const char* what;
    std::function<void(TextSystem&)> bound;
    std::function<bool(const TextSystem&)> within;
  };
  for (const Case& c : std::vector<Case>{
           {"a number of layouts", [](TextSystem& ts) { ts.set_max_cached(10); },
            [](const TextSystem& ts) { return ts.cached_layouts() <= 10; }},
           {"a memory budget", [](TextSystem& ts) { ts.set_memory_budget(20'000); },
            [](const TextSystem& ts) { return ts.cached_bytes() <= 20'000; }},
       }) {
    SCOPED_TRACE(c.what);
    TextSystem ts;
    c.bound(ts);
    auto lay = [&](int i) { ts.layout(fmt::format("text {}", i), style()); };
    for (int i = 0; i < 100; ++i) {
      lay(i);
      if (i % 5 == 0) lay(0);  // text 0 stays in use
      EXPECT_TRUE(c.within(ts)) << ts.cached_layouts() << " layouts, " << ts.cached_bytes() << " bytes";
    }
    EXPECT_GE(ts.cached_layouts(), 2u);
    const uint64_t shaped = ts.layouts_shaped();
    lay(99);  // the newest
    lay(0);   // the oldest, used recently
    EXPECT_EQ(ts.layouts_shaped(), shaped);
    lay(50);  // long since pushed out
    EXPECT_EQ(ts.layouts_shaped(), shaped + 1);
  }
}

class Link : public View {
 public:
  std::vector<size_t> clicked;
  Element render(Context& cx) override {
    return div().size_full().child(
        text("see https://example.org and src/main.rs for more")
            .id("md-0")
            .whitespace_nowrap()
            .highlights({{4, 23, {.color = Rgba(0x9db8ff)}}, {28, 39, {.color = Rgba(0x9db8ff)}}})
            .on_range_click({{4, 23}, {28, 39}},
                            cx.listener(this, [](Link& self, size_t range, const ClickEvent&, Context&) {
                              self.clicked.push_back(range);
                            })));
  }
};

// A window dragged narrower or wider asks for the same texts at widths a pixel or two apart. A
// wrapped layout is kept for the widths at which its lines break the same; whatever it gives must be
// what a layout made afresh at that width gives: the same lines, size and positions.
TEST(Text, AWrappedTextAtANearbyWidthBreaksAsOneMadeAfresh) {
  const std::vector<std::string> texts = {
      "The quick brown fox jumps over the lazy dog and keeps on running until the sun goes down",
      "first paragraph of a few words\nsecond one, a little longer than the first one was",
      std::string(120, 'x') + " and a word",
      "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u05d6\u05d4 \u05d8\u05e7\u05e1\u05d8 "
      "\u05d0\u05e8\u05d5\u05da \u05de\u05d0\u05d5\u05d3 \u05e9\u05e6\u05e8\u05d9\u05da "
      "\u05dc\u05e9\u05d1\u05d5\u05e8 \u05e9\u05d5\u05e8\u05d5\u05ea",
      // A word broken at characters, with hyphens, on lines of its own.
      "message 12 " + std::string(200, 'a'),
      "AVAWAYAVAWAY To Ty Wa Yo LTA AV office affluent fluffier waffle\u00adiron co-operate  two  spaces",
      "tab\tseparated\tcolumns of words that wrap over\tthe lines",
      "an English line with \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd in it and more words after",
      "\U0001F600 emoji \U0001F680 and CJK \u6f22\u5b57\u304b\u306a\u4ea4\u3058\u308a\u6587 wrap as well too",
  };
  std::vector<float> widths;
  for (float w = 320; w >= 60; w -= 2) widths.push_back(w);
  for (float w = 61; w <= 321; w += 3) widths.push_back(w);
  // A pixel at a time, wider and narrower, as the window's edge is dragged.
  for (float w = 90; w <= 200; w += 1) widths.push_back(w);
  for (float w = 200; w >= 90; w -= 1) widths.push_back(w);
  TextSystem kept, fresh;
  const TextStyle s = style();
  for (const std::string& text : texts) {
    const uint64_t shaped = kept.layouts_shaped();
    for (float w : widths) {
      auto a = kept.layout(text, s, {}, w);
      fresh.clear_cache();
      auto b = fresh.layout(text, s, {}, w);
      ASSERT_EQ(a->line_count(), b->line_count()) << text << " at " << w;
      EXPECT_EQ(a->size().width, b->size().width) << text << " at " << w;
      EXPECT_EQ(a->size().height, b->size().height) << text << " at " << w;
      for (float y = 2; y < b->size().height; y += 8) {
        for (float x = 0; x <= w; x += 7) {
          EXPECT_EQ(a->index_at({x, y}), b->index_at({x, y})) << text << " at " << w << ", " << x << "," << y;
        }
      }
    }
    if (text == texts[0] || text == texts[4]) {
      EXPECT_LT(kept.layouts_shaped() - shaped, widths.size() / 3) << "every width was shaped anew: " << text;
    }
  }
}

// A wrapped text is drawn with the lines its box's height was measured for, though snapping the
// box to whole pixels made it a fraction of a pixel wider: here wide enough for the text on one
// line, which drawn at that width left the box's second line empty (and shaped the text once
// more, at a width the measure had not asked for).
class Snapped : public View {
 public:
  std::string words;
  float width = 1000;
  Element render(Context&) override {
    return div().size_full().child(div().w(width + 0.45f).pl(0.45f).flex_col().child(text(words).id("t")));
  }
};

TEST(Text, AWrappedTextIsDrawnWithTheLinesItsBoxWasMeasuredFor) {
  TestApp app;
  auto v = std::make_shared<Snapped>();
  TestWindow win(app, v, {400, 100});
  auto drawn = [&]() -> ShapedText {
    for (const Primitive& p : win.draw().primitives()) {
      auto* t = std::get_if<TextPrim>(&p);
      if (t && t->layout->text() == v->words) return t->layout;
    }
    return nullptr;
  };
  // A box a fraction of a pixel narrower than the text on one line, less the pixel of slack a text
  // sized to its box is given, whose right edge snapping takes up to the next pixel: the text's
  // natural width N and a whole number j with N - 2 <= j < N - 1.1 give the box j + 0.1, from
  // 0.45, drawn as j + 1.
  bool tried = false;
  for (const char* words : {"wordy wordy", "wordy wordy wordy", "some words", "a few words here"}) {
    v->words = words;
    v->width = 1000;
    app.app().notify(v.get());
    ShapedText one = drawn();
    ASSERT_TRUE(one);
    ASSERT_EQ(one->line_count(), 1u);
    const float natural = one->size().width;
    const float j = std::ceil(natural - 2);
    if (!(j < natural - 1.1f)) continue;
    tried = true;
    SCOPED_TRACE(words);
    v->width = j + 0.1f;
    app.app().notify(v.get());
    const uint64_t shaped = app.app().text().layouts_shaped();
    ShapedText wrapped = drawn();
    ASSERT_TRUE(wrapped);
    const Bounds box = win.bounds("t");
    EXPECT_GT(box.size.width, j + 0.1f) << "the box was not snapped wider";
    EXPECT_EQ(wrapped->line_count(), 2u);
    EXPECT_NEAR(wrapped->size().height, box.size.height, 1);
    EXPECT_EQ(app.app().text().layouts_shaped() - shaped, 1u) << "shaped at the measured width and again";
  }
  EXPECT_TRUE(tried);
}

TEST(Text, AClickPressedAndReleasedInsideOneRangeCallsItsHandler) {
  TestApp app;
  auto v = std::make_shared<Link>();
  TestWindow win(app, v, {600, 100});
  win.draw();
  TextSystem& ts = app.app().text();
  TextStyle s;
  s.size = kRemPx;
  auto x_of = [&](size_t byte) {
    return ts.layout(std::string("see https://example.org and src/main.rs for more").substr(0, byte), s)
        ->size()
        .width;
  };
  Bounds b = win.bounds("md-0");
  float y = b.center().y;
  win.click_at({b.left() + x_of(10), y});  // inside the address
  win.click_at({b.left() + x_of(30), y});  // inside the path
  win.click_at({b.left() + x_of(25), y});  // between them
  EXPECT_EQ(v->clicked, (std::vector<size_t>{0, 1}));
  win.move_to({b.left() + x_of(10), y});
  EXPECT_EQ(win.window().cursor(), Cursor::Pointer);
  win.move_to({b.left() + x_of(25), y});
  EXPECT_EQ(win.window().cursor(), Cursor::Default);
  // Pressed in one range, released in the other: no click.
  win.mouse_down({b.left() + x_of(10), y});
  win.mouse_up({b.left() + x_of(30), y});
  EXPECT_EQ(v->clicked.size(), 2u);
}

class Header : public View {
 public:
  std::string name = "a session name long enough to need cutting";
  Element render(Context&) override {
    return div()
        .size_full()
        .flex_row()
        .items_center()
        .gap(10)
        .px(24)
        .h(40)
        .child(text(name).id("name").flex_1().min_w(0).truncate().font_weight(600))
        .child(text("⎇ main").id("branch").flex_none().font_mono().text_xs());
  }
};

TEST(Text, ARowCutsItsFlexibleTextAndKeepsTheFixedOne) {
  TestApp app;
  auto v = std::make_shared<Header>();
  TestWindow win(app, v, {200, 40});
  Bounds name = win.bounds("name");
  Bounds branch = win.bounds("branch");
  EXPECT_EQ(name.left(), 24);
  EXPECT_NEAR(branch.right(), 176, 0.5);
  EXPECT_NEAR(name.right() + 10, branch.left(), 0.5);
  auto name_cut = [&] {
    std::optional<bool> cut;
    for (const Primitive& p : win.draw().primitives()) {
      auto* t = std::get_if<TextPrim>(&p);
      if (t && t->layout->text() == v->name) cut = t->layout->is_ellipsized();
    }
    return cut;
  };
  EXPECT_EQ(name_cut(), true);
  // Wide enough, nothing is cut.
  win.resize({1000, 40});
  EXPECT_EQ(name_cut(), false);
}

// Fonts loaded ahead on a thread of their own (a window's first frame's, while GTK opens the
// window): the text system's first use on the window's thread waits for the loading to end, since
// the text system serves one thread at a time.
TEST(Text, TheFirstUseWaitsForWhatLoadsAhead) {
  TestApp app;
  std::latch go(1);
  std::atomic<bool> loaded{false};
  std::thread::id loader;
  const size_t fonts_before = app.app().text().fonts_asked_for();
  app.app().prepare_text([&](TextSystem& ts) {
    go.wait();
    (void)ts.layout("x", style(17));
    loader = std::this_thread::get_id();
    loaded = true;
  });
  // The loading goes on while this thread does something else.
  std::jthread release([&] { go.count_down(); });
  TextSystem& ts = app.app().text();
  EXPECT_TRUE(loaded) << "the text system was used while fonts were loading into it";
  EXPECT_NE(loader, std::this_thread::get_id());
  EXPECT_EQ(ts.fonts_asked_for(), fonts_before + 1);
}

}  // namespace
}  // namespace vn_ui
