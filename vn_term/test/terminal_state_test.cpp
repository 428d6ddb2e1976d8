// The model's own state layer: cursor movement, tab stops, margins, editing, character sets,
// modes, saving the cursor and the replies to requests, each checked on a small screen. The
// oracle test compares the same behaviour with the reference model on random output; these cases
// pin what a program sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vn_term/terminal.hpp"

using namespace vn_term::terminal;
using vn_term::colors::CellColor;
using vn_term::colors::NamedColor;

namespace {

// Reads the screen from the top row down and trims empty rows from the end, so a wanted list stops
// at its last row with text. An empty row above that one stays as "", as in {"", "x", " z"}.
std::vector<std::string> rows(const Model& m) {
  std::vector<std::string> out;
  for (int64_t l = 0; l < m.screen_lines(); ++l) {
    out.push_back(m.text_between({l, 0}, {l, static_cast<uint16_t>(m.cols() - 1)}));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(ModelState, CursorTabsMarginsAndEditingOnAnEightByThreeScreen) {
  struct Case {
    const char* what;
    std::string in;
    std::vector<std::string> want;
    int64_t line;
    uint16_t col;
  } cases[] = {
      {"relative and absolute moves", "\x1b[5;5H\x1b[2A\x1b[3Dx\x1b[E\x1b[2;3fy\x1b[10G\x1b[3dz",
       {" x", "  y", "       z"}, 2, 7},
      {"tab stops: set, forward, back, cleared, the edge", "\tA\x1b[5Ge\x1bHf\r\x1b[2Iq\x1b[Zr\x1b[3gt\t",
       {"    ertq"}, 0, 7},
      {"insert mode, then newline mode", "abc\x1b[4h\rXY\x1b[4l\x1b[20h\nZ", {"XYabc", "Z"}, 1, 1},
      {"origin mode keeps the cursor in the margins", "\x1b[2;4r\x1b[?6h\x1b[Hx\x1b[9Bz\x1b[?6l", {"", "x", " z"}, 0, 0},
      {"line drawing through G0, G1 (SO/SI) and G2 (SS2)", "\x1b(0lqk\x1b(B\x1b)0\x0emq\x0f\x1b*0\x1bNx",
       {"\u250c\u2500\u2510\u2514\u2500\u2502"}, 0, 6},
      {"REP wraps as text does, and a REP right after it repeats nothing", "ab\x1b[21b\x1b[99b",
       {"abbbbbbb", "bbbbbbbb", "bbbbbbb"}, 2, 7},
      {"without autowrap the last column is overwritten", "\x1b[?7labcdefghijk", {"abcdefgk"}, 0, 7},
      {"insert, delete and erase characters", "abcdefgh\x1b[1;2H\x1b[2@\x1b[P\x1b[3X", {"a   def"}, 0, 1},
      {"inserting within left and right margins", "abcdefgh\x1b[1;3H\x1b[?69h\x1b[2;6s\x1b[1;3H\x1b[@",
       {"ab cdegh"}, 0, 2},
      {"index and reverse index scroll only the region", "\x1b[2;3r\x1b[3;1Hx\n\n\x1b[2;1H\x1bM\x1bMy", {"", "y"}, 1,
       1},
      {"combining marks and a wide glyph that does not fit", "e\xcc\x81\xe4\xb8\xad\xcc\x81" "abcd\xe4\xb8\xad",
       {"e\xcc\x81\xe4\xb8\xad\xcc\x81" "abcd", "\xe4\xb8\xad"}, 1, 2},
      {"the alternate screen with the saved cursor", "ab\x1b[?1049hXY\x1b[?1049lc", {"abc"}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model per case keeps modes, margins and tab stops from leaking into the next one. In
    // the REP case 2 letters and 21 repeats make 23 cells, which fill rows of 8, 8 and 7.
    Model m(8, 3);
    m.process(c.in);
    EXPECT_EQ(rows(m), c.want);
    EXPECT_EQ(m.cursor().line, c.line);
    // A glyph written in the last column leaves the cursor on that column until more text comes,
    // which is why several cases end at column 7 of 8.
    EXPECT_EQ(m.cursor().col, c.col);
  }
}

TEST(ModelState, SavedCursorKeepsThePenAndErasingTakesTheBackground) {
  Model m(8, 3);
  // The literals are split after \x1b because a hex escape takes in any hex digits that follow it:
  // "\x1b7" would be a single character. ESC 7 is sent while the pen is red and bold, and ESC 8
  // comes after a reset and a move, so C must get both its place and its look from the saved
  // state.
  m.process("\x1b[31;1mA\x1b" "7\x1b[0m\x1b[2;2HB\x1b" "8C");
  EXPECT_EQ(rows(m), (std::vector<std::string>{"AC", " B"}));
  const Cell c = m.line(0)[1];
  EXPECT_EQ(unpack_color(c.fg), CellColor(NamedColor::Red));
  EXPECT_TRUE(c.flags & kBold);
  // B was written after SGR 0, which shows that the pen really was plain before ESC 8 made it bold
  // again.
  EXPECT_FALSE(m.line(1)[1].flags & kBold);

  m.process("\x1b[44m\x1b[2J");
  for (int64_t l = 0; l < 3; ++l) {
    // Erasing with a coloured background has to store cells out to the full width, or the colour
    // would end where the text did. The size is asserted because column 7 is indexed next.
    ASSERT_EQ(m.line(l).size(), 8u);
    EXPECT_EQ(unpack_color(m.line(l)[7].bg), CellColor(NamedColor::Blue));
    // An erased cell holds 0, not a space.
    EXPECT_EQ(m.line(l)[7].ch, 0u);
  }
}

TEST(ModelState, SgrTakesEveryFormOfColourAndUnderline) {
  Model m(20, 2);
  // Semicolon and colon forms are mixed in one sequence, so reading a colour must consume exactly
  // its own arguments: 38:2:9:8:7 is one group, and 4:3 and 103 still apply after it. For C, 4:0
  // must not be read as a plain 4, which would underline it.
  m.process("\x1b[38;5;100;48;2;1;2;3mA\x1b[38:2:9:8:7;4:3;103mB\x1b[0;91;4:0mC\x1b[38;5;3mD");
  auto cells = m.line(0);
  ASSERT_GE(cells.size(), 4u);
  EXPECT_EQ(unpack_color(cells[0].fg), CellColor(vn_term::colors::Indexed{100}));
  EXPECT_EQ(unpack_color(cells[0].bg), CellColor(vn_term::colors::Rgb{1, 2, 3}));
  EXPECT_EQ(unpack_color(cells[1].fg), CellColor(vn_term::colors::Rgb{9, 8, 7}));
  EXPECT_EQ(unpack_color(cells[1].bg), CellColor(NamedColor::BrightYellow));
  EXPECT_TRUE(cells[1].flags & kUnderline);
  EXPECT_EQ(unpack_color(cells[2].fg), CellColor(NamedColor::BrightRed));
  EXPECT_EQ(unpack_color(cells[2].bg), CellColor(NamedColor::Background));
  EXPECT_FALSE(cells[2].flags & kUnderline);
  // Palette index 3 compares equal to the named Yellow, while index 100 above stays Indexed.
  EXPECT_EQ(unpack_color(cells[3].fg), CellColor(NamedColor::Yellow));
}

TEST(ModelState, AnswersStatusAndModeRequests) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"primary and secondary device attributes", "\x1b[c\x1b[>c", "\x1b[?1;2c\x1b[>0;100;0c"},
      {"status and cursor position, origin mode counted from the top", "\x1b[5n\x1b[2;3r\x1b[?6h\x1b[6n\x1b[?6n",
       "\x1b[0n\x1b[2;1R\x1b[?2;1R"},
      {"DEC modes set, reset and unknown", "\x1b[?2004h\x1b[?2004$p\x1b[?7l\x1b[?7$p\x1b[?9999$p",
       "\x1b[?2004;1$y\x1b[?7;2$y\x1b[?9999;0$y"},
      {"the pen, margins and cursor shape", "\x1b[1;4:3;38;5;100;48;2;1;2;3m\x1bP$qm\x1b\\\x1b[2;3r\x1bP$qr\x1b\\\x1b[4 q\x1bP$q q\x1b\\",
       "\x1bP1$r1;4:3;38:5:100;48:2:1:2:3m\x1b\\\x1bP1$r2;3r\x1b\\\x1bP1$r4 q\x1b\\"},
      {"an unknown setting", "\x1bP$qx\x1b\\", "\x1bP0$r\x1b\\"},
      {"the text area's size", "\x1b[18t", "\x1b[8;3;8t"},
      {"8-bit controls once asked for", "\x1b G\x1b[c\x1bP$qx\x1b\\", "\x9b?1;2c\x90" "0$r\x9c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Model m(8, 3);
    m.process(c.in);
    // One string holds the replies in the order of the requests. With margins 2;3 and origin mode
    // on, the cursor sits on the region's top row and is reported as 1, not 2.
    EXPECT_EQ(m.take_replies(), c.want);
  }
}

// Decoding must not depend on how output is cut into writes beyond what a cut-short sequence
// implies: a write whose code points outnumber its bytes (a sequence cut short at its start and
// more after it) prints every one of them.
TEST(ModelState, AWriteWithMoreCodePointsThanBytesPrintsThemAll) {
  Model m(12, 1);
  m.process("\xf0");
  // The byte held from the first write and the three bytes that follow it are each malformed, so 4
  // new bytes give 5 code points: four replacement characters and S. Room reserved by the size of
  // this write alone would be one short.
  m.process("\xd9\xe6\xddS");
  EXPECT_EQ(m.line_chars(0).substr(0, 5), U"\uFFFD\uFFFD\uFFFD\uFFFDS");
}

TEST(ModelState, OscStringsUpToOneMebibyteAreRead) {
  auto [tx, rx] = vn::channel<vn_term::event::TermEvent>();
  Model m(10, 2, tx);
  const std::string big(1 << 19, 'a');
  m.process("\x1b]2;" + big + "\a");
  // One byte over the limit. The X after the terminator must still print, so the parser has to
  // keep discarding up to the BEL instead of showing the rest as text.
  m.process("\x1b]2;" + std::string((1 << 20) + 1, 'b') + "\aX");
  m.process("\x1b]2;a\rb\a");
  std::vector<std::string> titles;
  while (auto ev = rx.try_recv()) {
    if (auto* t = std::get_if<vn_term::event::term_event::Title>(&*ev)) titles.push_back(t->text);
  }
  ASSERT_EQ(titles.size(), 2u);  // the string past 1 MiB is dropped whole
  EXPECT_EQ(titles[0].size(), big.size());
  EXPECT_EQ(titles[1], "a\rb");  // a control inside the string is part of it, not run
  EXPECT_EQ(m.line_chars(0).substr(0, 1), U"X");
  // X left the cursor at column 1; had the carriage return in the last title been run, it would be
  // at 0.
  EXPECT_EQ(m.cursor().col, 1);
}

}  // namespace
