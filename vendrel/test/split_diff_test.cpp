// The side-by-side rows of unified diffs, and the cells and virtual list that draw them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "vendrel/view/view.hpp"
#include "vendrel/code/review.hpp"
#include "vn_ui/harness.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::code::changes {
namespace {

// A row as text: "@@ …" for a hunk; "{side} | {side}" for a line, a side being "_" when missing,
// else " 12 text" (context), "-12 text" (removed) or "+12 text" (added).
std::string describe(const DiffRow& row) {
  // The early return leaves Line as the alternative that std::get reads below; on a Hunk that
  // std::get would throw.
  if (const auto* h = std::get_if<DiffRow::Hunk>(&row.row)) return h->text;
  const auto& l = std::get<DiffRow::Line>(row.row);
  // An unchanged side prints a space in place of its mark, so a context row shows " 12 ctx" on the
  // left and " 14 ctx" on the right, each side with its own line number.
  auto side = [](const std::optional<DiffSide>& s, char mark) {
    if (!s) return std::string("_");
    return fmt::format("{}{} {}", s->unchanged ? ' ' : mark, s->line, s->text);
  };
  return side(l.left, '-') + " | " + side(l.right, '+');
}

// Flattens the whole diff, so one comparison checks the texts, the order and the number of rows.
std::vector<std::string> describe(std::string_view diff) {
  std::vector<std::string> out;
  for (const auto& row : split_diff_rows(diff)) out.push_back(describe(row));
  return out;
}

TEST(SplitDiff, RowsOfUnifiedDiffs) {
  // In the first case the header starts the sides at 12 and 14. The context line takes both
  // numbers, "-old" becomes left 13 and "+new" right 15 in the same row, and "+more" is right 16
  // with no removed line left to face it, hence "_".
  struct Case {
    const char* name;
    std::string diff;
    std::vector<std::string> rows;
  } cases[] = {
      {"context, then one removed facing two added",
       "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -12,3 +14,4 @@ fn\n "
       "ctx\n-old\n+new\n+more\n",
       {"@@ -12,3 +14,4 @@ fn", " 12 ctx |  14 ctx", "-13 old | +15 new", "_ | +16 more"}},
      {"a new file counts from 1 on the right",
       "diff --git a/n b/n\nnew file mode 100644\nindex 0..1\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 "
       "@@\n+a\n+b\n",
       {"@@ -0,0 +1,2 @@", "_ | +1 a", "_ | +2 b"}},
      {"inside a hunk, --- and +++ lines are removed and added lines",
       "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n--- x\n+++ y\n",
       {"@@ -1,1 +1,1 @@", "-1 -- x | +1 ++ y"}},
      {"an empty line is an empty context row that advances both sides",
       "@@ -3,2 +7,2 @@\n\n a\n",
       {"@@ -3,2 +7,2 @@", " 3  |  7 ", " 4 a |  8 a"}},
      {"one number in the header starts the old side there and the new side at 1",
       "@@ -5 @@\n x\n",
       {"@@ -5 @@", " 5 x |  1 x"}},
      {"git's missing-newline note is no row and counts nothing",
       "@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n c\n",
       {"@@ -1,2 +1,2 @@", "-1 a | +1 b", " 2 c |  2 c"}},
      {"mode and rename headers of a second file are dropped",
       "diff --git a/a b/a\n@@ -1 +1 @@\n-x\n+y\ndiff --git a/b b/c\nold mode 100644\nnew mode 100755\n"
       "similarity index 90%\nrename from b\nrename to c\n--- a/b\n+++ b/c\n@@ -4 +4 @@\n q\n",
       {"@@ -1 +1 @@", "-1 x | +1 y", "@@ -4 +4 @@", " 4 q |  4 q"}},
      {"carriage returns before line feeds go, a final line feed adds no row",
       "@@ -1 +1 @@\r\n a\r\n",
       {"@@ -1 +1 @@", " 1 a |  1 a"}},
      {"a text that is no diff reads as context rows",
       "fatal: bad\nrevision",
       {" 1 fatal: bad |  1 fatal: bad", " 2 revision |  2 revision"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.diff), c.rows) << c.name;
}

TEST(SplitDiff, AtMostFifteenHundredRows) {
  // One header and 2,000 removed lines would make 2,001 rows, more than the cap lets through.
  std::string diff = "@@ -1,2000 +1,0 @@\n";
  for (int i = 0; i < 2000; ++i) diff += fmt::format("-line {}\n", i);
  auto rows = split_diff_rows(diff);
  ASSERT_EQ(rows.size(), kMaxDiffRows);
  EXPECT_EQ(describe(rows.back()), "-1499 line 1498 | _");
  EXPECT_EQ(split_diff_rows(diff, 10).size(), 10u);
}

// A view that shows one split diff.
class DiffHost : public vn_ui::View {
 public:
  // The rows are made once here; render only draws from the stored diff_.
  explicit DiffHost(std::string_view diff) : diff_(make_split_diff(diff)) {}
  vn_ui::Element render(vn_ui::Context&) override {
    return vn_ui::div().id("host").flex_col().size_full().child(render_split_diff(diff_));
  }
  SplitDiffView diff_;
};

TEST(SplitDiff, OnlyRowsInViewAreBuiltAndCellsTakeTheirKindsColours) {
  // One hunk row and 1,499 pairs make 1,500 rows, exactly the cap, so nothing is cut off before
  // the list is drawn.
  std::string diff = "@@ -1,1500 +1,1500 @@\n";
  // The tab after "new" is expected below as four spaces, whatever column it starts in.
  for (int i = 0; i < 1499; ++i) diff += fmt::format("-old {}\n+new\t{}\n", i, i);
  vn_ui::TestApp app;
  auto host = std::make_shared<DiffHost>(diff);
  vn_ui::TestWindow win(app, host, {900, 400});
  // A hunk row gives one text and a paired row four: number and text of the left side, then of the
  // right. All rows would give 1 + 1499 * 4 = 5,997 texts, while the 300 allowed below is about 75
  // rows.
  const auto texts = win.texts("split-diff");
  // 1,500 rows of 21 px or more cannot all be built in 400 px; the first ones are.
  EXPECT_LT(texts.size(), 300u);
  // This has to stop the test when it fails, because the range below reads up to begin() + 5.
  ASSERT_GE(texts.size(), 7u);
  EXPECT_EQ(texts[0], "@@ -1,1500 +1,1500 @@");
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.begin() + 5),
            (std::vector<std::string>{"1", "old 0", "1", "new    0"}));

  // The cell's fill, seen left of its number: none for plain text, red for removed, green for
  // added, grey for a missing side.
  struct Cell {
    CellKind kind;
    // The checks compare channels with each other instead of with fixed colours, so a shade may
    // change as long as its hue stays. The 0.01 is the margin between channels.
    std::function<bool(vn_ui::Rgba)> fill;
  } cells[] = {{CellKind::Plain, [](vn_ui::Rgba c) { return c.a == 0 || (c.r == c.g && c.g == c.b); }},
               {CellKind::Removed, [](vn_ui::Rgba c) { return c.r > c.g + 0.01f; }},
               {CellKind::Added, [](vn_ui::Rgba c) { return c.g > c.r + 0.01f; }},
               {CellKind::Empty, [](vn_ui::Rgba c) { return c.a > 0 && c.r < c.b + 0.01f && c.r > 0; }}};
  for (const auto& c : cells) {
    class One : public vn_ui::View {
     public:
      explicit One(CellKind k) : kind(k) {}
      vn_ui::Element render(vn_ui::Context&) override {
        // The number 7 is passed for every kind, so the Empty case also shows that a cell told to
        // have no number leaves it out.
        return vn_ui::div().flex_row().w(400).child(
            render_diff_cell(kind != CellKind::Empty, 7, "", kind).id("cell"));
      }
      CellKind kind;
    };
    vn_ui::TestWindow one(app, std::make_shared<One>(c.kind), {400, 100});
    auto texts = one.texts("cell");
    ASSERT_EQ(texts.size(), 2u);
    // An empty side has no number; an empty text is one space so that the row keeps its height.
    EXPECT_EQ(texts[0], c.kind == CellKind::Empty ? "" : "7");
    EXPECT_EQ(texts[1], " ");
    const auto b = one.bounds("cell");
    EXPECT_GT(b.size.height, 10);
    // Two pixels in from the left edge and halfway down, the sample meets the fill and not a
    // glyph. The height check above keeps this point inside a cell that has really been laid out.
    const vn_ui::Rgba fill = one.color_at({b.left() + 2, b.top() + b.size.height / 2});
    EXPECT_TRUE(c.fill(fill)) << static_cast<int>(c.kind) << ": " << fill.r << " " << fill.g << " " << fill.b
                              << " " << fill.a;
  }
}

}  // namespace
}  // namespace vendrel::code::changes
