/*
 * Feeds raw terminal output to small Model objects and checks what they hold afterwards: cells,
 * modes, scrollback, colour overrides, selections, and the replies and events they give out. The
 * tests share no state, and a case table builds new models for its entries. Lines are numbered
 * from 0 at the top of the screen, with negative numbers going back into the scrollback. Several
 * tests feed one stream both whole and in pieces and expect the same result, since a write may end
 * inside a sequence or a character.
 */
#include "vn_term/terminal.hpp"

#include <gtest/gtest.h>

#include "vn_base/encoding.hpp"

using namespace vn_term::terminal;
using vn_term::colors::CellColor;
using vn_term::colors::Indexed;
using vn_term::colors::NamedColor;
using vn_term::colors::Rgb;
namespace te = vn_term::event::term_event;

namespace {

// The end column is inclusive. A negative line reads from the scrollback, and trailing blanks are
// left out, so a prompt written as "$ " reads back as "$".
std::string row(const Model& m, int64_t l) {
  return m.text_between({l, 0}, {l, static_cast<uint16_t>(m.cols() - 1)});
}

// The range is half open, and each line ends in CR LF, so the cursor is left on an empty row of
// its own. Ten lines therefore take 11 rows, and a 3-row screen scrolls 8 of them off.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

TEST(Model, WritesTextWithColoursAndAttributes) {
  Model m(20, 4);
  m.process("\x1b[31mR\x1b[38;5;200mI\x1b[38;2;1;2;3mG\x1b[0m\x1b[1;3;4;7;9mS\x1b[0m\x1b[44mb\x1b[48;5;9mc");
  auto cells = m.line(0);
  ASSERT_GE(cells.size(), 6u);
  struct Case {
    size_t col;
    char32_t ch;
    // Palette index 9 is expected as the named BrightRed, while 200 stays Indexed.
    CellColor fg, bg;
    uint16_t flags;
  } cases[] = {
      {0, U'R', NamedColor::Red, NamedColor::Background, 0},
      {1, U'I', Indexed{200}, NamedColor::Background, 0},
      {2, U'G', Rgb{1, 2, 3}, NamedColor::Background, 0},
      {3, U'S', NamedColor::Foreground, NamedColor::Background,
       kBold | kItalic | kUnderline | kReverse | kStrike},
      {4, U'b', NamedColor::Foreground, NamedColor::Blue, 0},
      {5, U'c', NamedColor::Foreground, NamedColor::BrightRed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.col);
    EXPECT_EQ(cells[c.col].ch, c.ch);
    EXPECT_EQ(unpack_color(cells[c.col].fg), c.fg);
    EXPECT_EQ(unpack_color(cells[c.col].bg), c.bg);
    // The flags are compared whole, so an attribute left over from S after the reset would fail on
    // b and c.
    EXPECT_EQ(cells[c.col].flags, c.flags);
  }
  EXPECT_EQ(row(m, 0), "RIGSbc");
}

// The number 8 conceals only when it stands as an attribute of its own. In 38;5;8 it is a palette
// index and is consumed with the colour, but in 48;8 it names no known kind of colour, so just the
// 48 is skipped and the 8 conceals. Likewise 8;38;7;0 ends with a reset, which leaves c visible.
TEST(Model, ConcealedTextAndCursorVisibilityFollowTheProgram) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<bool> hidden;  // per column, from column 0
  } cases[] = {
      {"conceal and reveal", "a\x1b[8mbc\x1b[28md", {false, true, true, false}},
      {"reset ends it", "\x1b[1;8mx\x1b[my\x1b[8mz\x1b[0mw", {true, false, true, false}},
      {"colour parameters are not attributes",
       "\x1b[38;5;8ma\x1b[48;2;8;8;8mb\x1b[38:5:8mc",
       {false, false, false}},
      {"soft reset ends it", "\x1b[8ma\x1b[!pb", {true, false}},
      {"other attributes keep it", "\x1b[8ma\x1b[1mb\x1b[31mc\x1b[1;4md", {true, true, true, true}},
      {"colours keep it",
       "\x1b[8ma\x1b[38;5;208mb\x1b[48;5;28mc\x1b[38;2;0;28;0;1md",
       {true, true, true, true}},
      {"set after a colour in one sequence",
       "\x1b[38;5;1;8ma\x1b[38;2;1;2;3;28mb\x1b[8m\x1b[38;0mc",
       {true, false, false}},
      {"private and intermediate forms are not SGR", "\x1b[>8ma\x1b[8$mb", {false, false}},
      {"grouped arguments and underline colours are skipped",
       "\x1b[8:1ma\x1b[58;5;8mb\x1b[8mc\x1b[28;8:0md\x1b[1;58:5:8me",
       {false, false, true, false, false}},
      {"an extended colour of no known kind is followed by attributes",
       "\x1b[48;8ma\x1b[38;;28mb\x1b[8;38;7;0mc",
       {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Model m(20, 2);
    m.process(c.input);
    auto cells = m.line(0);
    ASSERT_GE(cells.size(), c.hidden.size());
    for (size_t k = 0; k < c.hidden.size(); ++k) {
      // Just the conceal bit is looked at, since many cases change colours and other attributes as
      // well.
      EXPECT_EQ((cells[k].flags & kHidden) != 0, c.hidden[k]) << "column " << k;
    }
  }
  Model split(20, 2);
  // One byte per write, so the parser has to carry a half-read sequence from call to call.
  for (char ch : std::string("\x1b[8mab\x1b[28mc")) split.process(std::string(1, ch));
  auto cells = split.line(0);
  ASSERT_GE(cells.size(), 3u);
  EXPECT_TRUE(cells[0].flags & kHidden);
  EXPECT_TRUE(cells[1].flags & kHidden);
  EXPECT_FALSE(cells[2].flags & kHidden);

  Model m(20, 2);
  EXPECT_TRUE(m.cursor().visible);
  m.process("\x1b[?25l");
  EXPECT_FALSE(m.cursor().visible);
  m.process("\x1b[?25h");
  EXPECT_TRUE(m.cursor().visible);
}

TEST(Model, WideCharactersAndCombiningMarks) {
  Model m(10, 2);
  // The literal is cut after \xad because the b that follows is a hex digit and would become part
  // of the escape. The wide character takes columns 1 and 2, which puts b at 3 and e at 4.
  m.process(
      "a\xe4\xb8\xad"
      "b"
      "e\xcc\x81");
  auto cells = m.line(0);
  EXPECT_EQ(cells[1].ch, U'\u4e2d');
  EXPECT_TRUE(cells[1].flags & kWide);
  EXPECT_TRUE(cells[2].flags & kWideSpacer);
  EXPECT_EQ(cells[3].ch, U'b');
  EXPECT_EQ(cells[4].ch, U'e');
  // The combining mark is kept in the cell of its base letter and takes no column.
  EXPECT_EQ(cells[4].mark, U'\u0301');
  EXPECT_EQ(row(m, 0),
            "a\xe4\xb8\xad"
            "be\xcc\x81");
  // The spacer half adds no character and the mark is left out, so five characters cover columns 0
  // to 5, the last being a blank shown as a space.
  EXPECT_EQ(m.line_chars(0).substr(0, 5), U"a\u4e2dbe ");
  // Writing over the second half of the wide character blanks its first half.
  m.process("\x1b[1;3Hx");
  EXPECT_EQ(row(m, 0), "a xbe\xcc\x81");
}

TEST(Model, LongLinesWrapAndJoinInText) {
  Model m(10, 5);
  m.process(
      "0123456789abcdefghij"
      "XY\r\n"
      "0123456789\r\nnext");
  // The flag sits on the row that runs on, not on the one that continues it: the 22 characters
  // take rows 0 to 2, and rows 0 and 1 carry it.
  EXPECT_TRUE(m.line_wrapped(0));
  EXPECT_TRUE(m.line_wrapped(1));
  EXPECT_FALSE(m.line_wrapped(2));
  EXPECT_FALSE(m.line_wrapped(3));  // exactly full, then CR LF: not a wrap
  // Wrapped rows are joined without a newline; the others end in one.
  EXPECT_EQ(m.text_between({0, 0}, {4, 9}), "0123456789abcdefghijXY\n0123456789\nnext");
}

TEST(Model, ScrollbackKeepsTenThousandLinesAndCountsTheDropped) {
  Model m(20, 5);
  m.process(numbered(0, 20000));
  EXPECT_EQ(m.history_size(), kScrollbackLines);
  // 20,000 lines and the cursor's empty line: 19,996 scrolled off the 5-line screen.
  EXPECT_EQ(m.dropped_lines(), 19996u - kScrollbackLines);
  EXPECT_EQ(row(m, -1), "line 19995");
  // The oldest line kept is 10,000 above the top of the screen: 19,996 - 10,000 = 9,996.
  EXPECT_EQ(row(m, -static_cast<int64_t>(kScrollbackLines)), "line 9996");
  EXPECT_EQ(row(m, 0), "line 19996");
  EXPECT_EQ(row(m, 4), "");
  // A line outside the scrollback or the screen comes back empty, just past either end.
  EXPECT_TRUE(m.line(-10001).empty());
  EXPECT_TRUE(m.line(5).empty());
}

// Lines that fill most of the width move into the scrollback with the screen row's cells, shorter
// ones are copied: neither may show what the row held before, on the screen or in the scrollback,
// once the scrollback is full and its oldest slots are reused, nor when a resize takes them back.
TEST(Model, ScrollbackLinesKeepExactlyTheirCellsWhenMovedOrCopied) {
  Model m(20, 3);
  const std::string full(20, 'A');
  // A full line, erased and written again shorter: its cells past the new text are stale.
  m.process(full + "\x1b[1G\x1b[2K" + std::string(12, 'b') + "\r\n");
  // 16 of 20 columns in red, so that a colour left in a reused row would show up as well as a
  // letter.
  m.process("\x1b[31m" + std::string(16, 'c') + "\x1b[0m\r\n");
  m.process("d\r\n");
  ASSERT_EQ(m.history_size(), 1u);
  EXPECT_EQ(row(m, -1), std::string(12, 'b'));
  // The stored line ends with its text: neither the stale A cells nor padding to 20 columns come
  // along.
  EXPECT_EQ(m.line(-1).size(), 12u);
  // Past the scrollback's size, alternating long and short lines.
  auto text = [](int i) { return i % 2 ? "s" + std::to_string(i) : std::string(19, 'L') + std::to_string(i % 10); };
  // Seven more than the scrollback holds, so its oldest slots are certain to be overwritten. Even
  // numbers give lines of 20 cells and odd ones short lines, so a slot may pass from one kind to
  // the other.
  const int count = static_cast<int>(kScrollbackLines) + 7;
  std::string more;
  for (int i = 0; i < count; ++i) more += text(i) + "\r\n";
  m.process(more + "$ ");
  ASSERT_EQ(m.history_size(), kScrollbackLines);
  const int last = count - 1;
  EXPECT_EQ(row(m, 1), text(last));
  EXPECT_EQ(row(m, 0), text(last - 1));
  EXPECT_EQ(row(m, -1), text(last - 2));
  EXPECT_EQ(row(m, -2), text(last - 3));
  // Row -k holds text(last - 1 - k). With last = 10,006 the oldest is text(5), which is "s5".
  EXPECT_EQ(row(m, -static_cast<int64_t>(kScrollbackLines)), text(last - 1 - static_cast<int>(kScrollbackLines)));
  EXPECT_EQ(row(m, 2), "$");
  // Taken back by a taller screen, then written over: no cell of the old text stays.
  m.resize(20, 6);
  EXPECT_EQ(row(m, 0), text(last - 4));
  EXPECT_EQ(row(m, 1), text(last - 3));
  EXPECT_EQ(row(m, 5), "$");
  m.process("\x1b[2;1Hxy\x1b[1;3H\x1b[K");
  // text(last - 3) is "s10003", and writing over its first two cells gives "xy0003".
  EXPECT_EQ(row(m, 1), "xy" + text(last - 3).substr(2));
  EXPECT_EQ(row(m, 0), "LL");
}

TEST(Model, EraseScrollbackCountsItsLinesAsDropped) {
  Model m(20, 3);
  m.process(numbered(0, 10));
  ASSERT_EQ(m.history_size(), 8u);
  // The view is moved up first, so that erasing has an offset to bring back to 0.
  m.scroll_display(3);
  m.process("\x1b[H\x1b[2J\x1b[3J");
  EXPECT_EQ(m.history_size(), 0u);
  // Just the 8 scrollback lines are counted: 2J clears the screen in place and does not push its
  // rows into the scrollback.
  EXPECT_EQ(m.dropped_lines(), 8u);
  EXPECT_EQ(m.display_offset(), 0u);
}

TEST(Model, ModesTrackedFromTheStreamEvenWhenSplit) {
  // Six parameters of nine digits each: 61 bytes with the "?".
  std::string nines;
  // The 60 bytes built here and the "?" make 61. "001" brings them to 64, which is kept, and
  // "0001" to 65, which is not. Each parameter equals 1, so if a sequence that is too long were
  // cut instead of dropped, app_cursor would be set.
  for (int k = 0; k < 6; ++k) nines += "000000001;";
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    // Fields not named in a case keep their defaults, and the whole struct is compared, so a mode
    // switched on by mistake fails too.
    TermMode want;
  } cases[] = {
      {"DECCKM", {"\x1b[?1h"}, {.app_cursor = true}},
      {"bracketed paste", {"\x1b[?2004h"}, {.bracketed_paste = true}},
      {"alternate scroll on the alt screen",
       {"\x1b[?1049h\x1b[?1007h"},
       {.alt_screen = true, .alternate_scroll = true}},
      {"several in one",
       {"\x1b[?1;2004;1007h"},
       {.app_cursor = true, .bracketed_paste = true, .alternate_scroll = true}},
      {"split everywhere", {"\x1b", "[", "?20", "04", "h"}, {.bracketed_paste = true}},
      {"set then reset", {"\x1b[?2004h\x1b[?1h", "x\x1b[?2004l"}, {.app_cursor = true}},
      {"full reset", {"\x1b[?1;2004h", "\x1b", "c"}, {}},
      {"a soft reset turns the cursor keys' mode off, not bracketed paste", {"\x1b[?1;2004h\x1b[!p"},
       {.bracketed_paste = true}},
      {"not private", {"\x1b[1h\x1b[2004h"}, {}},
      {"text of an OSC string", {"\x1b]2;[?1h\a"}, {}},
      {"ESC ends an OSC string and starts a sequence", {"\x1b]2;t\x1b[?1h"}, {.app_cursor = true}},
      {"64 parameter bytes are kept", {"\x1b[?" + nines + "001h"}, {.app_cursor = true}},
      {"a longer sequence is given up", {"\x1b[?" + nines + "0001h\x1b[?2004h"}, {.bracketed_paste = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Model m(10, 3);
    for (const auto& chunk : c.chunks) m.process(chunk);
    EXPECT_EQ(m.mode(), c.want);
    // A second model gets the same bytes singly, which puts a write boundary at every place in
    // every case.
    Model bytewise(10, 3);
    for (const auto& chunk : c.chunks) {
      for (char ch : chunk) bytewise.process(std::string_view(&ch, 1));
    }
    EXPECT_EQ(bytewise.mode(), c.want) << "fed a byte at a time";
  }
}

TEST(Model, SequencesSplitAtEveryByteDrawTheSame) {
  const std::string stream =
      "\x1b]2;a title\a\x1b[1;31mred\x1b[0m plain\r\n\x1b]52;c;aGk=\x1b\\\x1b[2;5Hmid\x1b[?1h"
      "\xe4\xb8\xad\x1b[K\r\n\x1b]11;#102030\aend";
  Model whole(20, 4);
  whole.process(stream);
  // The cuts run from 0 to the full size, so an empty first or second write is covered too.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Model m(20, 4);
    m.process(std::string_view(stream).substr(0, cut));
    m.process(std::string_view(stream).substr(cut));
    for (int64_t l = 0; l < 4; ++l) {
      auto a = m.line(l), b = whole.line(l);
      // Whole cells are compared, so a colour or attribute lost at the cut fails even where the
      // letters agree.
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "cut " << cut << " line " << l;
    }
    // The cursor key mode and the OSC 11 background leave no mark in the cells, so they are
    // compared on their own.
    ASSERT_EQ(m.mode(), whole.mode());
    ASSERT_EQ(m.color_overrides(), whole.color_overrides());
  }
  // The uncut model is checked against fixed text as well, or both could agree on the same wrong
  // screen.
  EXPECT_EQ(row(whole, 0), "red plain");
  EXPECT_EQ(row(whole, 1), "    mid\xe4\xb8\xad");
  EXPECT_EQ(row(whole, 2), "end");
}

// libvterm keeps 16 arguments of a control sequence and wrote past its array on a 17th: the
// program's output must not take the window down, and the first 16 arguments still count.
TEST(Model, SequencesWithMoreArgumentsThanKeptDrawTheFirstOnes) {
  std::string stream = "\x1b[31";
  // 31 and fifteen 1s fill the 16 arguments. The 4 and 32 that follow would underline A and turn
  // it green if they were kept.
  for (int k = 0; k < 15; ++k) stream += ";1";
  stream += ";4;32mA\x1b[0m";                                            // the 17th and 18th are dropped
  stream += "\x1b[" + std::string(40, ':') + "mB";                      // sub-parameter separators
  stream += "\x1b[" + std::string(70, '0') + std::string(20, ';') + "mC";  // longer than kept here
  stream += "\x1b[1" + std::string(30, ';') + " qD";                      // with an intermediate byte
  stream += "\x1b[?1" + std::string(20, ';') + "hE";
  Model whole(20, 3);
  whole.process(stream);
  EXPECT_EQ(row(whole, 0), "ABCDE");
  auto a = whole.line(0)[0];
  EXPECT_EQ(unpack_color(a.fg), CellColor(NamedColor::Red));
  // Exact equality: an underline bit here would mean that the 17th argument was read.
  EXPECT_EQ(a.flags, kBold);
  // The same stream is also cut at each position, since the count of arguments has to carry over
  // from one write to the next.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Model m(20, 3);
    m.process(std::string_view(stream).substr(0, cut));
    m.process(std::string_view(stream).substr(cut));
    auto got = m.line(0), want = whole.line(0);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "cut " << cut;
  }
}

TEST(Model, AnswersDeviceAttributesCursorAndSizeQueries) {
  Model m(80, 24);
  m.process("\x1b[c");
  EXPECT_EQ(m.take_replies(), "\x1b[?1;2c");
  // The position is reported counted from 1, so the reply repeats the numbers of the move.
  m.process("\x1b[5;10H\x1b[6n");
  EXPECT_EQ(m.take_replies(), "\x1b[5;10R");
  m.process("\x1b[18t");
  // Rows come before columns.
  EXPECT_EQ(m.take_replies(), "\x1b[8;24;80t");
  // Taking the replies empties them, so no answer is sent twice.
  EXPECT_EQ(m.take_replies(), "");
}

TEST(Model, OscStringsBecomeEventsAndColourOverrides) {
  auto [tx, rx] = vn::channel<vn_term::event::TermEvent>();
  Model m(20, 3, tx);
  std::string clip = "\x1b]52;c;" + vn::base64_encode("copied text") + "\a";
  m.process("\x1b]0;first\a");
  // The prefix is 7 bytes long, so the cut falls two characters into the base64 data. The pieces
  // must still give one event with the whole text.
  m.process(clip.substr(0, 9));
  m.process(clip.substr(9));
  // The "?" asks for the clipboard instead of setting it. The first BEL ends the string, and the
  // second stands outside it and rings.
  m.process("\x1b]52;c;?\a\x07");
  m.process("\x1b]2;\x1b\\");
  // One sequence may set several colours. Index 300 is outside the palette and is passed over, and
  // the second value of OSC 10 goes on to the background. Single digits are scaled, so f becomes
  // 255.
  m.process("\x1b]4;1;rgb:ff/80/0;300;#fff\a\x1b]10;#102030;rgb:f/f/f\a\x1b]12;#aabbcc\a");
  std::vector<vn_term::event::TermEvent> got;
  while (auto ev = rx.try_recv()) got.push_back(*ev);
  // The colour sequences send no events; they show up in the overrides alone.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<te::Title>(got[0]).text, "first");
  EXPECT_EQ(std::get<te::ClipboardStore>(got[1]).text, "copied text");
  EXPECT_TRUE(std::holds_alternative<te::ClipboardLoad>(got[2]));
  EXPECT_TRUE(std::holds_alternative<te::Bell>(got[3]));
  EXPECT_EQ(std::get<te::Title>(got[4]).text, "");

  using vn_term::colors::slot;
  // Held by reference, so the checks after the resets below see the current values.
  const auto& o = m.color_overrides();
  EXPECT_EQ(o[1], (Rgb{255, 128, 0}));
  EXPECT_EQ(o[slot(NamedColor::Foreground)], (Rgb{0x10, 0x20, 0x30}));
  EXPECT_EQ(o[slot(NamedColor::Background)], (Rgb{255, 255, 255}));
  EXPECT_EQ(o[slot(NamedColor::Cursor)], (Rgb{0xaa, 0xbb, 0xcc}));
  // 104 without an index clears the palette entries and 110 the foreground; the background has its
  // own reset and must stay set.
  m.process("\x1b]104\a\x1b]110\a");
  EXPECT_FALSE(o[1]);
  EXPECT_FALSE(o[slot(NamedColor::Foreground)]);
  EXPECT_TRUE(o[slot(NamedColor::Background)]);
  EXPECT_EQ(row(m, 0), "");  // none of it printed anything
}

TEST(Model, AlternateScreenKeepsTheMainScreenAndNoScrollback) {
  Model m(10, 3);
  m.process(numbered(0, 5) + "prompt");
  ASSERT_EQ(m.history_size(), 3u);
  m.process("\x1b[?1049h");
  EXPECT_TRUE(m.mode().alt_screen);
  // While the alternate screen is up the size reads as 0, though the main screen's 3 lines are
  // kept and come back on leaving.
  EXPECT_EQ(m.history_size(), 0u);
  EXPECT_EQ(row(m, 0), "");
  // Four lines on three rows scroll "full" off, and it must not reach any scrollback.
  m.process("full\r\nscreen\r\napp\r\nscrolls");
  EXPECT_EQ(m.history_size(), 0u);
  EXPECT_EQ(row(m, 0), "screen");
  m.process("\x1b[?1049l");
  EXPECT_FALSE(m.mode().alt_screen);
  EXPECT_EQ(m.history_size(), 3u);
  EXPECT_EQ(row(m, 2), "prompt");
}

TEST(Model, ScrollRegionsAndLineEditsMoveTheRightCells) {
  // The rows are filled through autowrap, with no line breaks. The last has five letters for six
  // columns, so the text ends before the edge.
  Model m(6, 5);
  m.process(
      "aaaaaa"
      "bbbbbb"
      "cccccc"
      "dddddd"
      "eeeee");
  // Region rows 2-4: scrolling it keeps rows 1 and 5 and pushes nothing to the scrollback.
  m.process("\x1b[2;4r\x1b[4;1H\n");
  EXPECT_EQ(row(m, 0), "aaaaaa");
  EXPECT_EQ(row(m, 1), "cccccc");
  EXPECT_EQ(row(m, 2), "dddddd");
  EXPECT_EQ(row(m, 3), "");
  EXPECT_EQ(row(m, 4), "eeeee");
  EXPECT_EQ(m.history_size(), 0u);
  // Without the region: insert a line at row 2, delete characters, insert blanks.
  m.process("\x1b[r\x1b[2;1H\x1b[L\x1b[1;2H\x1b[2P\x1b[3;3H\x1b[2@");
  EXPECT_EQ(row(m, 0), "aaaa");
  EXPECT_EQ(row(m, 1), "");
  EXPECT_EQ(row(m, 2), "cc  cc");
  EXPECT_EQ(row(m, 3), "dddddd");
  EXPECT_EQ(row(m, 4), "");
  // Reverse index at the top scrolls the screen down; nothing goes to the scrollback.
  m.process("\x1b[1;1H\x1bM");
  EXPECT_EQ(row(m, 0), "");
  EXPECT_EQ(row(m, 1), "aaaa");
  EXPECT_EQ(row(m, 3), "cc  cc");
  EXPECT_EQ(row(m, 4), "dddddd");
  EXPECT_EQ(m.history_size(), 0u);
}

TEST(Model, ResizeMovesLinesToAndFromTheScrollback) {
  Model m(10, 5);
  m.process(numbered(0, 8) + "$ ");
  ASSERT_EQ(m.history_size(), 4u);
  EXPECT_EQ(row(m, 4), "$");
  m.resize(10, 3);
  // The shorter screen gives its top two rows to the scrollback, so the prompt stays visible; the
  // cursor moves with its row from 4 to 2.
  EXPECT_EQ(m.history_size(), 6u);
  EXPECT_EQ(row(m, 2), "$");
  EXPECT_EQ(m.cursor().line, 2);
  EXPECT_EQ(m.cursor().col, 2);
  m.resize(12, 6);
  EXPECT_EQ(m.history_size(), 3u);
  EXPECT_EQ(row(m, 0), "line 3");
  EXPECT_EQ(row(m, 5), "$");
  EXPECT_EQ(m.cursor().line, 5);
  m.process("x");
  // The space after "$" is still there, although reading the row leaves it out.
  EXPECT_EQ(row(m, 5), "$ x");
  EXPECT_EQ(m.take_replies(), "");
}

TEST(Model, DisplayOffsetStaysOnItsLinesAndWithinTheScrollback) {
  Model m(10, 3);
  m.process(numbered(0, 10));
  m.scroll_display(100);
  EXPECT_EQ(m.display_offset(), m.history_size());
  // The offset was held to the 8 lines there are, so going down 5 leaves it at 3.
  m.scroll_display(-5);
  size_t offset = m.display_offset();
  m.process(numbered(10, 12));
  // Two new lines raise the offset to 5, which keeps the same text in view while output arrives
  // below.
  EXPECT_EQ(m.display_offset(), offset + 2);
  m.scroll_display(-1000);
  EXPECT_EQ(m.display_offset(), 0u);
}

// A point names a cell and a side names one of its edges, and a selection runs between two edges.
// The right of column 3 and the left of column 4 are the same edge, so nothing is selected.
// Semantic and Lines grow from a single click, which is why those cases give the same point twice.
TEST(Model, SelectionKindsAndTheirText) {
  struct Case {
    const char* what;
    SelectionKind kind;
    Point a;
    Side sa;
    Point b;
    Side sb;
    std::optional<std::string> want;
  } cases[] = {
      {"click without drag", SelectionKind::Simple, {0, 3}, Side::Left, {0, 3}, Side::Left, std::nullopt},
      {"same boundary from both sides",
       SelectionKind::Simple,
       {0, 3},
       Side::Right,
       {0, 4},
       Side::Left,
       std::nullopt},
      {"one cell", SelectionKind::Simple, {0, 3}, Side::Left, {0, 3}, Side::Right, "l"},
      {"across lines", SelectionKind::Simple, {0, 6}, Side::Left, {1, 3}, Side::Right, "world\nfoo("},
      {"backwards", SelectionKind::Simple, {1, 3}, Side::Right, {0, 6}, Side::Left, "world\nfoo("},
      {"word", SelectionKind::Semantic, {1, 6}, Side::Left, {1, 6}, Side::Left, "a.b"},
      {"word stops at colon and quote", SelectionKind::Semantic, {2, 3}, Side::Left, {2, 3}, Side::Left, "x"},
      {"separator selects itself", SelectionKind::Semantic, {1, 3}, Side::Left, {1, 3}, Side::Left, "("},
      {"words across a wrap",
       SelectionKind::Semantic,
       {3, 13},
       Side::Left,
       {3, 13},
       Side::Left,
       "abcdefghijklmnopqrstuvwxyz"},
      {"line", SelectionKind::Lines, {1, 2}, Side::Left, {1, 2}, Side::Left, "foo(a.b, c)"},
      {"wrapped line is one line",
       SelectionKind::Lines,
       {4, 0},
       Side::Left,
       {4, 0},
       Side::Left,
       "abcdefghijklmnopqrstuvwxyz"},
      {"block", SelectionKind::Block, {0, 1}, Side::Left, {1, 3}, Side::Right, "ell\noo("},
      {"block without width", SelectionKind::Block, {0, 1}, Side::Left, {1, 1}, Side::Left, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // At 20 columns the alphabet wraps after t. A click on n in row 3 or on u in row 4 must
    // therefore find all 26 letters.
    Model m(20, 6);
    m.process("hello world\r\nfoo(a.b, c)\r\nk:\"x\"\r\nabcdefghijklmnopqrstuvwxyz");
    m.start_selection(c.kind, c.a, c.sa);
    m.update_selection(c.b, c.sb);
    EXPECT_EQ(m.selection_text(), c.want);
    // The kind is kept even where there is no text to return.
    EXPECT_EQ(m.selection_kind(), c.kind);
  }
}

TEST(Model, SelectionFollowsItsTextAsOutputScrolls) {
  Model m(10, 3);
  m.process("pick me\r\nb\r\nc");
  m.start_selection(SelectionKind::Lines, {0, 0}, Side::Left);
  // The three rows are full, so two more lines scroll the selected one from 0 to -2, and the
  // selection has to move with it.
  m.process("\r\nd\r\ne");
  auto range = m.selection_range();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->start.line, -2);
  EXPECT_EQ(m.selection_text(), "pick me");
  m.clear_selection();
  EXPECT_FALSE(m.selection_range());
}

}  // namespace
