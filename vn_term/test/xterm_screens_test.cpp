// Byte sequences and the screens xterm shows for them: the text of every row, the cursor and,
// where a case is about them, the colours and attributes of a cell. Each case is fed as its reads,
// in one read, and cut in two at every byte (at its end only, for the long ones): read boundaries
// never change the screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vn_term/terminal.hpp"
#include "vn_term/test/reference/twin.hpp"

using namespace vn_term::terminal;
using vn_term::colors::CellColor;
using vn_term::colors::NamedColor;
using vn_term::colors::Rgb;

namespace {

struct CellWant {
  int row, col;
  std::optional<CellColor> fg, bg;
  uint16_t flags_on = 0, flags_off = 0;
};

struct Screen {
  const char* what;
  uint16_t cols, rows;
  std::vector<std::string> reads;
  std::vector<std::string> want;  // rows from the top; the rest are blank
  int64_t line;
  uint16_t col;
  std::vector<CellWant> cells = {};
  bool visible = true;
};

std::vector<std::string> rows_of(const Model& m) {
  std::vector<std::string> out;
  for (int64_t l = 0; l < m.screen_lines(); ++l) {
    out.push_back(m.text_between({l, 0}, {l, static_cast<uint16_t>(m.cols() - 1)}));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

void expect_screen(const Screen& c, const Model& m, const std::string& how) {
  SCOPED_TRACE(how);
  EXPECT_EQ(rows_of(m), c.want);
  EXPECT_EQ(m.cursor().line, c.line);
  EXPECT_EQ(m.cursor().col, c.col);
  EXPECT_EQ(m.cursor().visible, c.visible);
  for (const CellWant& w : c.cells) {
    SCOPED_TRACE(fmt::format("cell {},{}", w.row, w.col));
    const auto line = m.line(w.row);
    ASSERT_LT(static_cast<size_t>(w.col), line.size());
    const Cell& cell = line[static_cast<size_t>(w.col)];
    if (w.fg) {
      EXPECT_EQ(unpack_color(cell.fg), *w.fg);
    }
    if (w.bg) {
      EXPECT_EQ(unpack_color(cell.bg), *w.bg);
    }
    EXPECT_EQ(cell.flags & w.flags_on, w.flags_on);
    EXPECT_EQ(cell.flags & w.flags_off, 0);
  }
}

std::string x_then(size_t total, std::string tail) {
  return std::string(total - tail.size(), 'x') + tail;
}

const std::vector<Screen>& screens() {
  const CellColor fg = NamedColor::Foreground, bg = NamedColor::Background;
  static const std::vector<Screen> cases = {
      // A character cut by a read boundary after ASCII.
      {"three bytes cut after ASCII", 10, 2, {"a\xe4", "\xb8\xad" "b"}, {"a\xe4\xb8\xad" "b"}, 0, 4},
      {"two bytes cut after ASCII", 10, 2, {"a\xc3", "\xa9" "b"}, {"a\xc3\xa9" "b"}, 0, 3},
      {"four bytes cut after ASCII", 10, 2, {"a\xf0\x9f", "\x98\x80" "b"}, {"a\xf0\x9f\x98\x80" "b"}, 0, 4},
      {"box drawing cut after ASCII", 10, 2, {"x\xe2", "\x94\x80y"}, {"x\xe2\x94\x80y"}, 0, 3},
      {"a character cut at a 64 KiB read", 10, 1, {x_then(64 << 10, "\x1b[2K\ra\xe4"), "\xb8\xad" "b"},
       {"a\xe4\xb8\xad" "b"}, 0, 4},
      {"a mark in the next read joins the glyph in the last column", 10, 2, {"zzzzzzzzze", "\xcc\x81x"},
       {"zzzzzzzzze\xcc\x81", "x"}, 1, 1},
      {"a mark in the next read joins a wide glyph in the last columns", 10, 2,
       {"zzzzzzzz\xe4\xb8\xad", "\xcc\x81x"}, {"zzzzzzzz\xe4\xb8\xad\xcc\x81", "x"}, 1, 1},
      // Restoring a cursor never saved: the default colours, and the cursor stays shown.
      {"mode 1049 reset with nothing saved", 10, 2, {"\x1b[?1049lhello"}, {"hello"}, 0, 5,
       {{0, 0, fg, bg, 0, kReverse | kHidden}}},
      {"DECRC with nothing saved", 10, 2, {"\x1b" "8hello"}, {"hello"}, 0, 5, {{0, 4, fg, bg}}},
      {"DECRC after a reset", 10, 2, {"\x1b[31m\x1b" "c\x1b" "8hello"}, {"hello"}, 0, 5, {{0, 1, fg, bg}}},
      {"restore keeps the cursor shown", 10, 2, {"\x1b[?25l\x1b" "7\x1b[?25h\x1b" "8"}, {}, 0, 0},
      {"restore keeps the cursor hidden", 10, 2, {"\x1b" "7\x1b[?25l\x1b" "8"}, {}, 0, 0, {}, false},
      // CSI s and CSI u save and restore the cursor while left and right margins are off.
      {"CSI s and CSI u", 10, 2, {"ab\x1b[sXY\x1b[uZ"}, {"abZY"}, 0, 3},
      {"a progress line", 20, 2, {"Progress: \x1b[s10%\x1b[u50%\x1b[u100%"}, {"Progress: 100%"}, 0, 14},
      {"CSI u restores the pen too", 10, 2, {"\x1b[32m\x1b[sa\x1b[0m\x1b[ub"}, {"b"}, 0, 1,
       {{0, 0, CellColor{NamedColor::Green}, bg}}},
      {"CSI s sets the margins while they are on", 10, 2, {"ab\x1b[?69h\x1b[3;5sX"}, {"Xb"}, 0, 1},
      // A wide glyph that ends in the last column leaves the cursor there.
      {"backspace after a wide glyph in the last columns", 10, 2, {"\t\xe4\xb8\xad\bX"}, {"        X"}, 0, 9},
      {"cursor left after a wide glyph in the last columns", 10, 2, {"\t\xe4\xb8\xad\x1b[DX"}, {"        X"}, 0, 9},
      // A line feed on the bottom margin while the next glyph waits to wrap.
      {"line feed on the last row waiting to wrap", 10, 5, {"\x1b[5;1Habcdefghij\nk"},
       {"", "", "", "abcdefghij", "         k"}, 4, 9},
      {"line feed on a region's bottom waiting to wrap", 10, 5, {"\x1b[2;4r\x1b[4;1Habcdefghij\nk"},
       {"", "", "abcdefghij", "         k"}, 3, 9},
      // Colours with colons: a colour space before red, green and blue.
      {"colon RGB with an empty colour space", 10, 2, {"\x1b[38:2::255:100:0mX"}, {"X"}, 0, 1,
       {{0, 0, CellColor{Rgb{255, 100, 0}}, bg}}},
      {"colon RGB with a colour space", 10, 2, {"\x1b[38:2:0:255:100:0mX"}, {"X"}, 0, 1,
       {{0, 0, CellColor{Rgb{255, 100, 0}}, bg}}},
      {"colon RGB background", 10, 2, {"\x1b[48:2::1:2:3mX"}, {"X"}, 0, 1, {{0, 0, fg, CellColor{Rgb{1, 2, 3}}}}},
      {"colon RGB without a colour space", 10, 2, {"\x1b[38:2:7:8:9mX"}, {"X"}, 0, 1,
       {{0, 0, CellColor{Rgb{7, 8, 9}}, bg}}},
      // Faint.
      {"faint, then normal intensity", 10, 2, {"\x1b[2mX\x1b[22mY\x1b[1;2mZ\x1b[22mW"}, {"XYZW"}, 0, 4,
       {{0, 0, {}, {}, kFaint}, {0, 1, {}, {}, 0, kFaint}, {0, 2, {}, {}, kFaint | kBold}, {0, 3, {}, {}, 0, kFaint | kBold}}},
      // DCS strings run no controls and only ESC \ ends them.
      {"controls inside a DCS string", 10, 2, {"AB\x1bP1$rabc\r\ndef\x1b\\CD"}, {"ABCD"}, 0, 4},
      {"BEL inside a DCS string", 10, 2, {"AB\x1bP1$rabc\x07XY\x1b\\CD"}, {"ABCD"}, 0, 4},
      // Insert and delete line go to the left margin.
      {"delete line", 10, 3, {"g\x1b[M"}, {}, 0, 0},
      {"insert lines", 10, 3, {"d\x1b[2L"}, {"", "", "d"}, 0, 0},
      // DECALN, REP, invalid scroll regions, mode 47.
      {"DECALN homes the cursor", 4, 2, {"ab\x1b#8"}, {"EEEE", "EEEE"}, 0, 0},
      {"REP wraps", 10, 3, {"c\x1b[12b"}, {"cccccccccc", "ccc"}, 1, 3},
      {"REP after a control repeats nothing", 10, 3, {"x\b\x1b[5b"}, {"x"}, 0, 0},
      {"REP after SGR repeats nothing", 10, 3, {"c\x1b[m\x1b[3b"}, {"c"}, 0, 1},
      {"a region with its top below its bottom is ignored", 10, 3, {"ab\x1b[4;1rc"}, {"abc"}, 0, 3},
      {"a one-line region is ignored", 10, 3, {"ab\x1b[0;1rc"}, {"abc"}, 0, 3},
      {"a region past the screen is ignored", 10, 3, {"ab\x1b[5;5rc"}, {"abc"}, 0, 3},
      {"an ignored region keeps the one before", 10, 3, {"\x1b[1;2r\x1b[3;1r\x1b[2;1Hx\ny"}, {"x", " y"}, 1, 2},
      {"mode 47 shows the alternate screen", 10, 3, {"main\x1b[?47h\r\nalt"}, {"", "alt"}, 1, 3},
      {"mode 47 reset shows the main screen", 10, 3, {"main\x1b[?47h\r\nalt\x1b[?47l"}, {"main"}, 1, 3},
      {"mode 47 shows the alternate screen as it was left", 10, 4,
       {"main\x1b[?47h\x1b[2;1Halt\x1b[?47l\x1b[?47h\x1b[3;1Hz"}, {"", "alt", "z"}, 2, 1},
      {"DECALN resets the margins", 10, 4, {"\x1b[2;3r\x1b[?6h\x1b#8X\x1b[?6l"},
       {"XEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 0, 0},
      {"a reset forgets the saved cursor", 10, 4, {"AB\x1b[31m\x1b" "7\x1b" "c\x1b" "8hello\x1b[Hx"}, {"xello"}, 0,
       1, {{0, 1, CellColor{NamedColor::Foreground}, CellColor{NamedColor::Background}}}},
      // Inserting and deleting characters on the right half of a wide glyph.
      {"delete on the right half of a wide glyph", 10, 2,
       {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[3Gx\x1b[6G\x1b[1P|"}, {"\xe4\xb8\xadx  |"}, 0, 6},
      {"insert on the right half of a wide glyph", 10, 2, {"\xe4\xb8\xad\xe6\x96\x87\x1b[2G\x1b[@|"},
       {" | \xe6\x96\x87"}, 0, 2},
      // Up and down stop at the scroll region's margin when the cursor starts on its side of it.
      {"cursor down inside a region stops at its bottom", 10, 5, {"\x1b[2;4r\x1b[3;1H\x1b[5BX"},
       {"", "", "", "X"}, 3, 1},
      {"next line inside a region stops at its bottom", 10, 5, {"\x1b[1;3r\x1b[5EX"}, {"", "", "X"}, 2, 1},
      {"cursor up inside a region stops at its top", 10, 5, {"\x1b[2;4r\x1b[3;1H\x1b[5AX"}, {"", "X"}, 1, 1},
      {"cursor down from above a region stops at its bottom", 10, 5, {"\x1b[2;4r\x1b[9BX"},
       {"", "", "", "X"}, 3, 1},
      {"cursor up from below a region stops at its top", 10, 5, {"\x1b[2;4r\x1b[5;1H\x1b[9AX"},
       {"", "X"}, 1, 1},
      {"previous line from below a region stops at its top", 10, 5, {"\x1b[2;4r\x1b[5;1H\x1b[9FX"},
       {"", "X"}, 1, 1},
      {"cursor up below a region moves inside the screen", 10, 5, {"\x1b[2;4r\x1b[5;1H\x1b[2AX"},
       {"", "", "X"}, 2, 1},
      {"VPR goes past a region's bottom", 10, 5, {"\x1b[2;4r\x1b[3;1H\x1b[5eX"}, {"", "", "", "", "X"}, 4, 1},
      // Inserting, deleting and erasing characters end the wait to wrap.
      {"DCH ends the wait to wrap", 10, 3, {"abcdefghij\x1b[PX"}, {"abcdefghiX"}, 0, 9},
      {"ICH ends the wait to wrap", 10, 3, {"abcdefghij\x1b[@X"}, {"abcdefghiX"}, 0, 9},
      {"ECH ends the wait to wrap", 10, 3, {"abcdefghij\x1b[XX"}, {"abcdefghiX"}, 0, 9},
      {"EL ends the wait to wrap", 10, 3, {"abcdefghij\x1b[KX"}, {"abcdefghiX"}, 0, 9},
      {"EL 1 ends the wait to wrap", 10, 3, {"abcdefghij\x1b[1KX"}, {"         X"}, 0, 9},
      {"ED ends the wait to wrap", 10, 3, {"abcdefghij\x1b[JX"}, {"abcdefghiX"}, 0, 9},
      // Without autowrap, a wide glyph that does not fit before the edge is dropped.
      {"no autowrap drops a wide glyph at the edge", 10, 3, {"\x1b[?7labcdefghi\xe4\xb8\xad\rZ"},
       {"Zbcdefghi"}, 0, 1},
      {"no autowrap, text after a dropped wide glyph", 10, 3, {"\x1b[?7labcdefghi\xe4\xb8\xad\xe6\x96\x87X"},
       {"abcdefghiX"}, 0, 9},
      {"no autowrap, a wide glyph in the last two columns", 10, 3, {"\x1b[?7labcdefgh\xe4\xb8\xadX"},
       {"abcdefgh X"}, 0, 9},
      // ICH and DCH act outside the scroll region's rows, not outside the left and right margins.
      {"ICH above a region", 10, 5, {"abc\x1b[2;4r\x1b[1;1H\x1b[@"}, {" abc"}, 0, 0},
      {"DCH above a region", 10, 5, {"abc\x1b[2;4r\x1b[1;1H\x1b[P"}, {"bc"}, 0, 0},
      {"DCH left of the left margin", 10, 5, {"\x1b[?69h\x1b[3;6sabcdefgh\x1b[1;1H\x1b[2P"},
       {"abcdef", "  gh"}, 0, 0},
      // An erase that starts or ends on half of a wide glyph takes the whole glyph.
      {"ECH on a wide glyph's right half", 20, 3, {"\xe4\xb8\xad\xe6\x96\x87\x1b[2G\x1b[X"},
       {"  \xe6\x96\x87"}, 0, 1},
      {"ECH on a wide glyph's left half", 20, 3, {"\xe4\xb8\xad\xe6\x96\x87\x1b[1G\x1b[X"},
       {"  \xe6\x96\x87"}, 0, 0},
      {"ECH from a right half into a left half", 20, 3,
       {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[4G\x1b[2X"},
       {"\xe4\xb8\xad"}, 0, 3},
      {"EL on a wide glyph's right half", 20, 3, {"\xe4\xb8\xad\xe6\x96\x87\x1b[2G\x1b[K"}, {}, 0, 1},
      {"EL 1 on a wide glyph's right half", 20, 3, {"\xe4\xb8\xad\xe6\x96\x87\x1b[2G\x1b[1K"},
       {"  \xe6\x96\x87"}, 0, 1},
      {"EL 1 on a wide glyph's left half", 20, 3, {"\xe4\xb8\xad\xe6\x96\x87\x1b[3G\x1b[1K"}, {}, 0, 2},
      {"ED on a wide glyph's right half", 20, 3, {"\xe4\xb8\xad\xe6\x96\x87\x1b[4G\x1b[J"},
       {"\xe4\xb8\xad"}, 0, 3},
      {"ED 1 on a wide glyph's left half", 20, 3, {"\xe4\xb8\xad\xe6\x96\x87\x1b[3G\x1b[1J"}, {}, 0, 2},
      // Insert mode makes room for both columns of a wide glyph.
      {"insert mode and a wide glyph", 10, 3, {"\x1b[4habcdefg\x1b[1;3H\xe4\xb8\xad"},
       {"ab\xe4\xb8\xad" "cdefg"}, 0, 4},
      {"insert mode and a wide glyph on a full line", 10, 3, {"\x1b[4habcdefghij\x1b[1;3H\xe4\xb8\xad"},
       {"ab\xe4\xb8\xad" "cdefgh"}, 0, 4},
      {"insert mode, a wide glyph on a wide glyph's right half", 10, 3,
       {"\x1b[4h\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[1;2H\xe4\xb8\xad"},
       {" \xe4\xb8\xad \xe6\x96\x87\xe5\xad\x97"}, 0, 3},
      // Left and right margins: text wraps at the right margin to the left one, and a carriage
      // return goes to the left margin.
      {"text wraps at the right margin", 10, 3, {"\x1b[?69h\x1b[1;5s\x1b[1;1Habcdefgh"},
       {"abcde", "fgh"}, 1, 3},
      {"carriage return to the left margin", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;4Hab\rX\nY"},
       {"  Xab", "   Y"}, 1, 4},
      {"carriage return left of the left margin", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;2H\rX"}, {"X"}, 0, 1},
      {"text right of the right margin wraps at the edge", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;8Habcdef"},
       {"       abc", "  def"}, 1, 5},
      {"text left of the left margin wraps at the right one", 10, 3,
       {"\x1b[?69h\x1b[3;6s\x1b[1;1Habcdefghijklm"},
       {"abcdef", "  ghij", "  klm"}, 2, 5},
      {"insert mode inside the margins", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;4H\x1b[4habcd"},
       {"   abc", "  d"}, 1, 3},
      {"no autowrap stops at the right margin", 10, 3, {"\x1b[?7l\x1b[?69h\x1b[3;6s\x1b[1;4Habcdefg"},
       {"   abg"}, 0, 5},
      {"ICH at the right margin waiting to wrap", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;4Habc\x1b[@X"},
       {"   abX"}, 0, 5},
      {"a wide glyph wraps at the right margin", 10, 3,
       {"\x1b[?69h\x1b[1;5s\x1b[1;1Hab\xe4\xb8\xad\xe6\x96\x87X"},
       {"ab\xe4\xb8\xad", "\xe6\x96\x87X"}, 1, 3},
      // REP repeats only what text printed.
      {"REP after REP repeats nothing", 10, 3, {"a\x1b[2b\x1b[3b"}, {"aaa"}, 0, 3},
      {"REP after text after REP", 10, 3, {"a\x1b[2bb\x1b[2b"}, {"aaabbb"}, 0, 6},
      {"REP after a combining mark on the character under the cursor", 10, 2, {"A\r\xcc\x81\x1b[bB"},
       {"B"}, 0, 1},
      // The alternate screen: 1047 clears it on the way out, 1049 on the way in.
      {"mode 1047 set on the alternate screen", 10, 3, {"\x1b[?1049hAB\x1b[?1047h"}, {"AB"}, 0, 2},
      {"mode 1047 set shows what mode 47 left", 10, 3, {"\x1b[?47hA\x1b[?47l\x1b[?1047h"}, {"A"}, 0, 1},
      {"mode 1047 reset clears the alternate screen", 10, 3, {"\x1b[?1047hA\x1b[?1047l\x1b[?47h"}, {}, 0, 1},
      {"mode 1049 set on the alternate screen clears it", 10, 3, {"\x1b[?47hAB\x1b[?1049h"}, {}, 0, 2},
      {"mode 1049 reset leaves the alternate screen", 10, 3, {"\x1b[?1049hAB\x1b[?1049l\x1b[?47h"},
       {"AB"}, 0, 0},
      // Combining marks that follow no glyph go on the cell under the cursor, blank or not (a blank
      // shows the mark alone).
      {"a combining mark alone", 10, 3, {"\xcc\x81"}, {" \xcc\x81"}, 0, 0},
      {"a combining mark alone, then text", 10, 3, {"\xcc\x81X"}, {"X"}, 0, 1},
      {"a combining mark on a blank cell", 10, 3, {"ab\x1b[5G\xcc\x81X"}, {"ab  X"}, 0, 5},
      {"a combining mark after the cursor moved", 10, 3, {"ab\x1b[2G\xcc\x81"}, {"ab\xcc\x81"}, 0, 1},
      {"a combining mark after the cursor moved away and back", 10, 3, {"a\x1b[C\x1b[D\xcc\x81"},
       {"a \xcc\x81"}, 0, 1},
      {"a combining mark on a wide glyph's right half", 10, 3, {"\xe4\xb8\xad\x1b[1;2H\xcc\x81"},
       {"\xe4\xb8\xad\xcc\x81"}, 0, 1},
      // A sequence that places the cursor or edits the line, where the cursor stays: the mark goes
      // on the cell under the cursor. An SGR between leaves the glyph before it as it was.
      {"a combining mark after CHA to the same column", 10, 3, {"abc\x1b[1Gx\x1b[2G\xcc\x81"},
       {"xb\xcc\x81" "c"}, 0, 1},
      {"a combining mark after CUF at the edge", 10, 3, {"abcdefghij\x1b[1;9Hx\x1b[C\xcc\x81"},
       {"abcdefghxj\xcc\x81"}, 0, 9},
      {"a combining mark after DCH", 10, 3, {"abc\x1b[1Gx\x1b[P\xcc\x81"}, {"xc\xcc\x81"}, 0, 1},
      {"a combining mark after CUP to the same cell", 10, 3, {"abc\x1b[1Gx\x1b[1;2H\xcc\x81"},
       {"xb\xcc\x81" "c"}, 0, 1},
      {"a combining mark after ECH", 10, 3, {"abc\x1b[1Gx\x1b[X\xcc\x81"}, {"x \xcc\x81" "c"}, 0, 1},
      {"a combining mark after an SGR joins the glyph in its own colours", 10, 3,
       {"abc\x1b[1Gx\x1b[1;31m\xcc\x81"}, {"x\xcc\x81" "bc"}, 0, 1, {{0, 0, fg, bg, 0, kBold}}},
      // Each screen has a saved cursor of its own; restoring one never saved goes home in the
      // default colours.
      {"mode 1049 keeps the main screen's saved cursor", 10, 3,
       {"\x1b[2;3H\x1b[?1049h\x1b[3;5H\x1b" "7\x1b[?1049lX"}, {"", "  X"}, 1, 3},
      {"DECSC on the alternate screen of mode 47", 10, 4,
       {"\x1b[2;3H\x1b[?47h\x1b[3;5H\x1b" "7\x1b[?47l\x1b" "8X"}, {"X"}, 0, 1},
      {"DECSC on the alternate screen of mode 1047", 10, 4,
       {"\x1b[2;3H\x1b[?1047h\x1b[3;5H\x1b" "7\x1b[?1047l\x1b" "8X"}, {"X"}, 0, 1},
      {"CSI s on either screen", 10, 4, {"\x1b[2;3H\x1b[s\x1b[?1049h\x1b[3;5H\x1b[s\x1b[?1049l\x1b[uX"},
       {"", "  X"}, 1, 3},
      {"mode 1048 on either screen", 10, 4,
       {"\x1b[2;3H\x1b[?1048h\x1b[?47h\x1b[3;5H\x1b[?1048h\x1b[?47l\x1b[?1048lX"}, {"", "  X"}, 1, 3},
      {"DECRC on the alternate screen with nothing saved there", 10, 4,
       {"\x1b[31m\x1b[2;3H\x1b" "7\x1b[?47h\x1b[3;5H\x1b" "8X"}, {"X"}, 0, 1, {{0, 0, fg, bg}}},
      {"mode 1049 set twice saves on the alternate screen the second time", 10, 4,
       {"\x1b[2;3H\x1b[?1049h\x1b[3;5H\x1b[?1049h\x1b[?1049lX"}, {"", "  X"}, 1, 3},
      // Autowrap turned off while a glyph waits to wrap: the next glyph overwrites the last column.
      {"autowrap off while waiting to wrap", 9, 4, {"abcdefghi\x1b[?7ls"}, {"abcdefghs"}, 0, 8},
      {"autowrap off after a wide glyph in the last columns", 9, 4, {"abcdefg\xe4\xb8\xad\x1b[?7ls"},
       {"abcdefg s"}, 0, 8},
      {"autowrap off and on again while waiting to wrap", 9, 4, {"abcdefghi\x1b[?7l\x1b[?7hs"},
       {"abcdefghi", "s"}, 1, 1},
      {"autowrap off while waiting to wrap, then a wide glyph", 9, 4, {"abcdefghi\x1b[?7l\xe4\xb8\xad"},
       {"abcdefghi"}, 0, 8},
      // DECSTR: the pen, the regions, origin mode, autowrap, insert mode, the character sets and
      // the saved cursor (of the screen showing) reset; the cursor and the tab stops stay.
      {"DECSTR resets the pen", 10, 3, {"\x1b[1;31mA\x1b[!pB"}, {"AB"}, 0, 2,
       {{0, 0, CellColor{NamedColor::Red}, bg, kBold}, {0, 1, fg, bg, 0, kBold}}},
      {"DECSTR with arguments resets the pen", 10, 3, {"abc\x1b[31m\x1b[2!pX"}, {"abcX"}, 0, 4, {{0, 3, fg, bg}}},
      {"DECSTR resets concealment", 10, 3, {"\x1b[8mA\x1b[!pB"}, {"AB"}, 0, 2,
       {{0, 0, {}, {}, kHidden}, {0, 1, {}, {}, 0, kHidden}}},
      {"DECSTR resets the scroll region", 10, 5, {"\x1b[2;4r\x1b[!p\x1b[99BX"}, {"", "", "", "", "X"}, 4, 1},
      {"DECSTR resets origin mode", 10, 5, {"\x1b[2;4r\x1b[?6h\x1b[!p\x1b[HX"}, {"X"}, 0, 1},
      {"DECSTR turns autowrap on", 10, 3, {"\x1b[?7l\x1b[!pabcdefghijk"}, {"abcdefghij", "k"}, 1, 1},
      {"DECSTR resets insert mode", 10, 3, {"\x1b[4habc\x1b[!p\rX"}, {"Xbc"}, 0, 1},
      {"DECSTR resets the saved cursor", 10, 5, {"\x1b[2;3H\x1b" "7\x1b[4;5H\x1b[!p\x1b" "8X"}, {"X"}, 0, 1},
      {"DECSTR on the alternate screen keeps the main screen's saved cursor", 10, 5,
       {"\x1b[2;3H\x1b" "7\x1b[?1049h\x1b[!p\x1b[?1049lX"}, {"", "  X"}, 1, 3},
      {"DECSTR resets the character sets", 10, 3, {"\x1b(0\x1b[!pq\x1b)0\x0e\x1b[!pq"}, {"qq"}, 0, 2},
      {"DECSTR resets the left and right margins", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[!p\x1b[1;1Habcdefgh"},
       {"abcdefgh"}, 0, 8},
      {"DECSTR leaves the cursor where it is", 10, 3, {"\x1b[2;3H\x1b[!pX"}, {"", "  X"}, 1, 3},
      {"DECSTR shows the cursor", 10, 3, {"\x1b[?25l\x1b[!p"}, {}, 0, 0},
      {"DECSTR keeps the tab stops", 10, 3, {"\x1b[3g\x1b[!p\tX"}, {"         X"}, 0, 9},
      {"DECSTR keeps the wait to wrap", 10, 3, {"abcdefghij\x1b[!pX"}, {"abcdefghij", "X"}, 1, 1},
      {"DECSTR keeps the wait to wrap at the right margin", 10, 3,
       {"\x1b[?69h\x1b[3;6s\x1b[1;4Habc\x1b[!pX"}, {"   abc", "X"}, 1, 1},
      // Left and right margins.
      {"margins that leave no column are ignored, cursor and all", 10, 3, {"\x1b[?69h\x1b[2;3Hab\x1b[5;3sX"},
       {"", "  abX"}, 1, 5},
      {"a one-column margin is ignored", 10, 3, {"\x1b[?69h\x1b[2;3Hab\x1b[3;3sX"}, {"", "  abX"}, 1, 5},
      {"an ignored margin keeps the ones before", 10, 3, {"\x1b[?69h\x1b[1;5s\x1b[5;3s\x1b[1;1Habcdefg"},
       {"abcde", "fg"}, 1, 2},
      {"a right margin past the edge is the edge", 10, 3, {"\x1b[?69h\x1b[2;3Hab\x1b[3;11sX"}, {"X", "  ab"}, 0, 1},
      {"a tab stops at the right margin", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;4H\tX"}, {"     X"}, 0, 5},
      {"a tab from right of the right margin goes back to it", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;8H\tX"},
       {"     X"}, 0, 5},
      {"backspace stops at the left margin", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;3H\bX"}, {"  X"}, 0, 3},
      {"backspace left of the left margin", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;2H\bX"}, {"X"}, 0, 1},
      {"NEL goes to the left margin", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[1;5H\x1b" "EX"}, {"", "  X"}, 1, 3},
      {"a line feed in newline mode goes to the left margin", 10, 3,
       {"\x1b[20h\x1b[?69h\x1b[3;6s\x1b[1;5H\nX"}, {"", "  X"}, 1, 3},
      {"a line feed at the bottom right of the margins scrolls nothing", 10, 3,
       {"aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\x1b[?69h\x1b[3;6s\x1b[3;9H\nX"},
       {"aaaaaaaaaa", "bbbbbbbbbb", "ccccccccXc"}, 2, 9},
      {"IND at the bottom right of the margins scrolls nothing", 10, 3,
       {"aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\x1b[?69h\x1b[3;6s\x1b[3;9H\x1b" "DX"},
       {"aaaaaaaaaa", "bbbbbbbbbb", "ccccccccXc"}, 2, 9},
      {"a form feed at the bottom left of the margins scrolls nothing", 10, 3,
       {"aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\x1b[?69h\x1b[3;6s\x1b[3;1H\fX"},
       {"aaaaaaaaaa", "bbbbbbbbbb", "Xccccccccc"}, 2, 1},
      {"RI at the top right of the margins scrolls nothing", 10, 3,
       {"aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\x1b[?69h\x1b[3;6s\x1b[1;9H\x1bMX"},
       {"aaaaaaaaXa", "bbbbbbbbbb", "cccccccccc"}, 0, 9},
      {"mode 69 reset forgets the margins", 10, 3, {"\x1b[?69h\x1b[3;6s\x1b[?69l\x1b[?69h\x1b[1;1Habcdefgh"},
       {"abcdefgh"}, 0, 8},
      // RI and the screens' switches end the wait to wrap where xterm's do; REP, DECALN and the
      // restored cursor.
      {"RI on the top margin ends the wait to wrap", 10, 3, {"abcdefghij\x1bMX"}, {"         X", "abcdefghij"}, 0, 9},
      {"RI on the top row above a region ends the wait to wrap", 10, 3,
       {"abcdefghij\x1b[2;3r\x1b[1;1Habcdefghij\x1bMX"}, {"abcdefghiX"}, 0, 9},
      {"mode 1049 set ends the wait to wrap", 10, 3, {"abcdefghij\x1b[?1049hX"}, {"         X"}, 0, 9},
      {"mode 1047 reset ends the wait to wrap", 10, 3, {"\x1b[?1047habcdefghij\x1b[?1047lX"}, {"         X"}, 0, 9},
      {"mode 47 keeps the wait to wrap", 10, 3, {"abcdefghij\x1b[?47hX"}, {"", "X"}, 1, 1},
      {"REP after a glyph with a mark repeats the glyph alone", 10, 3, {"e\xcc\x81\x1b[2b"}, {"e\xcc\x81" "ee"}, 0, 3},
      {"DECALN writes plain E's", 4, 2, {"\x1b[1;31;44m\x1b#8"}, {"EEEE", "EEEE"}, 0, 0,
       {{0, 0, fg, bg, 0, kBold}, {1, 3, fg, bg, 0, kBold}}},
      {"DECRC restores origin mode", 10, 5, {"\x1b[2;4r\x1b[?6h\x1b" "7\x1b[?6l\x1b" "8\x1b[HX"}, {"", "X"}, 1, 1},
      {"CSI u restores origin mode", 10, 5, {"\x1b[2;4r\x1b[?6h\x1b[s\x1b[?6l\x1b[u\x1b[HX"}, {"", "X"}, 1, 1},
      {"mode 1048 restores origin mode", 10, 5, {"\x1b[2;4r\x1b[?6h\x1b[?1048h\x1b[?6l\x1b[?1048l\x1b[HX"},
       {"", "X"}, 1, 1},
      {"DECRC restores concealment", 10, 3, {"\x1b[8m\x1b" "7\x1b[28m\x1b" "8A\x1b[28m\x1b" "7\x1b[8m\x1b" "8B"}, {"AB"}, 0, 2,
       {{0, 0, {}, {}, kHidden}, {0, 1, {}, {}, 0, kHidden}}},
  };
  return cases;
}

TEST(XtermScreens, EverySequenceShowsWhatXtermShowsWhereverTheReadsEnd) {
  for (const Screen& c : screens()) {
    SCOPED_TRACE(c.what);
    std::string all;
    for (const auto& r : c.reads) all += r;
    {
      Model m(c.cols, c.rows);
      for (const auto& r : c.reads) m.process(r);
      expect_screen(c, m, "as read");
    }
    {
      Model m(c.cols, c.rows);
      m.process(all);
      expect_screen(c, m, "in one read");
    }
    const size_t first_cut = all.size() > 4096 ? all.size() - 16 : 1;
    for (size_t cut = first_cut; cut < all.size(); ++cut) {
      Model m(c.cols, c.rows);
      m.process(std::string_view(all).substr(0, cut));
      m.process(std::string_view(all).substr(cut));
      expect_screen(c, m, fmt::format("cut at byte {}: \"{}\" then \"{}\"", cut,
                                      vn_term::reference::escaped(all.substr(0, std::min<size_t>(cut, 40))),
                                      vn_term::reference::escaped(all.substr(cut, 40))));
      if (testing::Test::HasFailure()) return;
    }
    if (testing::Test::HasFailure()) return;
  }
}

// Every character of every length cut at every byte after ASCII, and after ASCII that fills the
// line, in reads of one byte too.
TEST(XtermScreens, EveryCutOfACharacterAfterAsciiShowsTheCharacter) {
  const std::string chars[] = {"\xc3\xa9", "\xe4\xb8\xad", "\xe2\x94\x82", "\xf0\x9f\x98\x80", "\xcc\x81"};
  for (const std::string& ch : chars) {
    for (const std::string& before : {std::string("a"), std::string("abcdefg"), std::string(9, 'z')}) {
      const std::string all = before + ch + "b";
      Model whole(10, 3);
      whole.process(all);
      for (size_t cut = before.size(); cut <= before.size() + ch.size(); ++cut) {
        SCOPED_TRACE(vn_term::reference::escaped(all) + fmt::format(" cut at {}", cut));
        Model m(10, 3);
        m.process(all.substr(0, cut));
        m.process(all.substr(cut));
        EXPECT_EQ(rows_of(m), rows_of(whole));
        EXPECT_EQ(m.cursor().line, whole.cursor().line);
        EXPECT_EQ(m.cursor().col, whole.cursor().col);
      }
      Model bytes(10, 3);
      for (char b : all) bytes.process(std::string_view(&b, 1));
      EXPECT_EQ(rows_of(bytes), rows_of(whole)) << vn_term::reference::escaped(all) << " byte by byte";
      // And the whole read shows the character itself, not a replacement.
      EXPECT_EQ(rows_of(whole)[0].find("\xef\xbf\xbd"), std::string::npos) << vn_term::reference::escaped(all);
    }
  }
}

}  // namespace
