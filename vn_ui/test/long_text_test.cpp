// Long texts: cut into blocks, laid out block by block, and shaped only where they show.
#include "vn_ui/long_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vn_ui {
namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

size_t chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !continuation(c);
  return n;
}

std::string repeat(std::string_view piece, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// The root: a box of a fixed width that clips, holding one text.
class OneText : public View {
 public:
  OneText(std::string text, float width) : text_(std::move(text)), width_(width) {}
  Element render(Context&) override {
    return div().id("root").size_full().overflow_hidden().child(
        div().id("box").w(width_).flex_col().child(vn_ui::text(text_).id("long")));
  }

 private:
  std::string text_;
  float width_;
};

// The texts painted, in order, with their tops.
std::vector<const TextPrim*> painted_texts(const Scene& scene) {
  std::vector<const TextPrim*> out;
  for (const Primitive& p : scene.primitives()) {
    if (const auto* t = std::get_if<TextPrim>(&p)) out.push_back(t);
  }
  return out;
}

TEST(LongText, BlocksCoverTheTextAndEndAtALineFeedASpaceOrACharacter) {
  constexpr size_t kBlock = LongTexts::kBlockBytes;
  struct Case {
    const char* name;
    std::string text;
    char cut_after;  // what every block but the last ends with ('\0': a whole character)
  };
  const Case cases[] = {
      {"short lines", repeat(std::string(99, 'x') + "\n", 40'000), '\n'},
      {"one line of words", repeat("lorem ipsum dolor sit amet ", 40'000), ' '},
      {"one unbroken word of two-byte characters", repeat("\u00e9", 40'000), '\0'},
      {"one unbroken word of four-byte characters", repeat("a\U0001F600", 40'000), '\0'},
      {"words, then a line feed at the end", repeat("ab ", 30'000) + "\n", ' '},
      {"empty lines", repeat("two words\n\n\n", 40'000), '\n'},
      {"one space, early in a block", repeat("x", 2'148) + " " + repeat("y", 40'000), '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextBlocks split = LongTexts::split(c.text);
    ASSERT_FALSE(split.blocks.empty());
    size_t pos = 0;
    size_t longest = 0;
    for (size_t i = 0; i < split.blocks.size(); ++i) {
      const TextBlock& b = split.blocks[i];
      const bool last = i + 1 == split.blocks.size();
      ASSERT_EQ(b.start, pos) << "block " << i;
      ASSERT_GT(b.end, b.start);
      ASSERT_LE(b.end - b.start, kBlock);
      ASSERT_FALSE(continuation(c.text[b.start])) << "block " << i << " starts inside a character";
      const std::string_view whole = std::string_view(c.text).substr(b.start, b.end - b.start);
      const bool cut_at_line_feed = !last && whole.back() == '\n';
      // A line feed that ends a block is left out of what is shaped; the one ending the text is not.
      EXPECT_EQ(b.shaped_end, cut_at_line_feed ? b.end - 1 : b.end) << "block " << i;
      const std::string_view shaped = std::string_view(c.text).substr(b.start, b.shaped_end - b.start);
      EXPECT_EQ(b.chars, chars(shaped));
      EXPECT_EQ(b.paragraphs, 1 + static_cast<size_t>(std::count(shaped.begin(), shaped.end(), '\n')));
      EXPECT_EQ(b.hash, std::hash<std::string_view>{}(shaped));
      if (!last && c.cut_after != '\0') {
        EXPECT_EQ(whole.back(), c.cut_after) << "block " << i;
      }
      if (!last && c.cut_after == ' ') {
        EXPECT_GE(whole.size(), kBlock * 3 / 4) << "block " << i;
      }
      if (!last && c.cut_after == '\0') {
        EXPECT_GT(whole.size(), kBlock - 4) << "block " << i;
      }
      pos = b.end;
    }
    EXPECT_EQ(pos, c.text.size());
    for (size_t from = 0; from <= c.text.size();) {
      size_t to = c.text.find('\n', from);
      if (to == std::string::npos) to = c.text.size();
      longest = std::max(longest, chars(std::string_view(c.text).substr(from, to - from)));
      from = to + 1;
    }
    EXPECT_EQ(split.longest_paragraph, longest);
  }
}

bool same_blocks(const TextBlocks& a, const TextBlocks& b) {
  if (a.blocks.size() != b.blocks.size() || a.longest_paragraph != b.longest_paragraph) return false;
  for (size_t i = 0; i < a.blocks.size(); ++i) {
    const TextBlock& x = a.blocks[i];
    const TextBlock& y = b.blocks[i];
    if (x.start != y.start || x.end != y.end || x.shaped_end != y.shaped_end || x.hash != y.hash ||
        x.chars != y.chars || x.paragraphs != y.paragraphs || x.carry != y.carry || x.longest != y.longest)
      return false;
  }
  return true;
}

// The blocks kept from an element's last text, split again where the edit can reach, are those
// of the new text split whole; an edit at the end keeps the blocks before it.
TEST(LongText, BlocksKeptAcrossEditsAreThoseOfTheWholeSplit) {
  const std::string words = repeat("lorem ipsum dolor sit amet ", 200'000);
  const std::string lines = repeat(std::string(150, 'x') + "\n", 200'000);
  struct Edit {
    const char* name;
    std::string text;
  };
  const auto with = [](std::string s, size_t at, std::string_view put) { return s.replace(at, 1, put); };
  for (const std::string& base : {words, lines, repeat("\u00e9", 200'000)}) {
    const Edit edits[] = {
        {"a character typed at the end", base + "x"},
        {"a line feed typed at the end", base + "\n"},
        {"the last character erased", base.substr(0, base.size() - 1)},
        {"half of it cut away", base.substr(0, base.size() / 2)},
        {"a line feed put in near the start", with(base, 3, "\n")},
        {"a space taken out in the middle", with(base, base.size() / 2, "Q")},
        {"a line feed put in just past the first block", with(base, LongTexts::kBlockBytes + 1, "\n")},
        {"the same text again", base},
        {"another text", lines.substr(0, 70'000)},
    };
    for (const Edit& e : edits) {
      SCOPED_TRACE(e.name);
      LongTexts texts;
      const auto first = texts.split_kept(7, base);
      ASSERT_TRUE(same_blocks(*first, LongTexts::split(base)));
      const auto kept = texts.split_kept(7, e.text);
      EXPECT_TRUE(same_blocks(*kept, LongTexts::split(e.text)));
    }
  }
}

// Cut at line feeds, a long text lays out as one Pango layout of it would: the same height, and
// its blocks painted one under the other, in order, with nothing left out.
TEST(LongText, WholeLinesLayOutAsOneLayoutWould) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += fmt::format("{} ", i) + repeat("every line of this paragraph has words ", 300 + i * 40);
    text += i % 9 == 4 ? "\n\n" : "\n";
  }
  ASSERT_GT(text.size(), LongTexts::kLongText);
  TestApp app;
  auto view = std::make_shared<OneText>(text, 1300.f);
  TestWindow win(app, view, {1400, 8000});
  win.draw();
  TextStyle style;
  style.family = FontFamily(kSystemUiFont);
  style.size = kRemPx;
  TextSystem reference;
  const float height = reference.layout(text, style, {}, 1300.f)->size().height;
  ASSERT_LT(height, 8000.f) << "the whole text should show";
  EXPECT_NEAR(win.bounds("long").size.height, height, 1.f);

  const std::vector<const TextPrim*> texts = painted_texts(win.scene());
  ASSERT_GT(texts.size(), 1u);
  std::string joined;
  float bottom = win.bounds("long").top();
  for (const TextPrim* t : texts) {
    EXPECT_NEAR(t->origin.y, bottom, 0.01f);
    bottom = t->origin.y + t->layout->size().height;
    if (!joined.empty()) joined += '\n';
    joined += t->layout->text();
  }
  EXPECT_EQ(joined, text);
}

// A line of 10 MB: the frame comes back having shaped only the blocks in sight, which fill the
// window from the text's top down; the text still takes the height of all its lines.
TEST(LongText, ATenMegabyteLineShapesOnlyWhatShows) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"words", repeat("the quick brown fox jumps over the lazy dog ", 10'000'000)},
      {"one unbroken word", repeat("QmFzZTY0IGVuY29kZWQgYmxvYiBvZiBieXRlcw0K", 10'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    auto view = std::make_shared<OneText>(c.line, 600.f);
    TestWindow win(app, view, {800, 600});
    win.draw();
    const Bounds box = win.bounds("long");
    EXPECT_NEAR(box.size.width, 600.f, 1.f);
    // Some 70 characters a line at this width: over a hundred thousand lines.
    EXPECT_GT(box.size.height, 100'000.f);

    const std::vector<const TextPrim*> texts = painted_texts(win.scene());
    ASSERT_FALSE(texts.empty());
    size_t shaped = 0;
    for (const TextPrim* t : texts) {
      EXPECT_LE(t->layout->size().width, 600.5f);
      EXPECT_EQ(c.line.compare(shaped, t->layout->text().size(), t->layout->text()), 0);
      shaped += t->layout->text().size();
    }
    EXPECT_GE(texts.back()->origin.y + texts.back()->layout->size().height, 600.f)
        << "the window is not filled";
    EXPECT_LT(shaped, 64u << 10);
    EXPECT_LT(app.app().text().cached_bytes(), c.line.size());
  }
}

}  // namespace
}  // namespace vn_ui
