// The terminal model against output no program should send but any program may: each case here
// once crashed the process or hung it inside libvterm with the model's lock held.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vn_term/terminal.hpp"

using namespace vn_term::terminal;

namespace {

std::string hostile_row(const Model& m, int64_t l) {
  return m.text_between({l, 0}, {l, static_cast<uint16_t>(m.cols() - 1)});
}

std::string hostile_times(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// Runs `fn` on a thread of its own and tells whether it returned within a minute. A hung call is
// left behind (its state is its own) and the test fails instead of waiting for ever.
bool finishes(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return future.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

struct Resize {
  uint16_t cols, rows;
};
using Step = std::variant<std::string, Resize>;

void play(Model& m, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (const auto* bytes = std::get_if<std::string>(&step)) {
      m.process(*bytes);
    } else {
      const auto& r = std::get<Resize>(step);
      m.resize(r.cols, r.rows);
    }
  }
}

// What every model must keep whatever it was fed: the cursor inside the grid, every line no wider
// than the grid, and text still written where the cursor is.
void expect_sound(Model& m) {
  auto cur = m.cursor();
  EXPECT_LT(cur.line, m.screen_lines());
  EXPECT_LT(cur.col, m.cols());
  for (int64_t l = -static_cast<int64_t>(m.history_size()); l < m.screen_lines(); ++l) {
    EXPECT_LE(m.line(l).size(), m.cols()) << "line " << l;
  }
  m.process("\x1b[m\x1b[4l\x1b[H\x1b[2Kok");
  EXPECT_EQ(hostile_row(m, 0), "ok");
}

// Inputs that once crashed or hung the model, as they were found (sizes are columns by rows), and
// their near relatives. None
// may crash (under the sanitizers: touch memory outside the grid) or hang.
TEST(HostileOutput, InputsThatOnceCrashedOrHungRunToTheEnd) {
  struct Case {
    const char* what;
    uint16_t cols, rows;
    std::vector<Step> steps;
  } cases[] = {
      {"C1 sent as UTF-8 in insert mode", 80, 24, {"\x1b[4h" + hostile_times("\xc2\x9b", 10) + hostile_times("x", 10)}},
      {"smallest C1 case", 8, 33, {"\x1b[4h\xc2\x9b\x32"}},
      {"C1 after a control", 8, 4, {"\x1b[4hA\xc2\r\x9b" + hostile_times("\xc2\x9b", 9) + "\x1bH\x1b[5@"}},
      {"C1 split across writes", 8, 4, {"\x1b[4h\xc2", "\x9b", "\xc2\x1b[1m", "\x9b\t\x1bH\x1b[3g"}},
      {"scroll region below the new last row", 8, 33, {"\x1b[7r", Resize{193, 2}, "\n\n"}},
      {"region then shrink and reverse index",
       20,
       10,
       {"\x1b[4;9r\x1b[9H", Resize{20, 3}, "\x1bM\n\x1b[S\x1b[T"}},
      {"left and right margins past the new width",
       30,
       5,
       {"\x1b[?69h\x1b[20;28s\x1b[1;25H", Resize{10, 5}, "abc\x1b[2@\x1b[P\x1b[L\x1b[M\n\n\n\n\n"}},
      {"REP as the first output", 80, 24, {"\x1b[b"}},
      {"REP after a zero-width glyph at the start of a line", 80, 24, {"A\r\xe2\x80\x8d\x1b[b"}},
      {"REP after a zero-width glyph, arguments past the kept ones",
       80,
       24,
       {"\xe2\x80\x8d\x1b[5" + hostile_times(";1", 20) + "b"}},
      {"REP after a zero-width glyph, sequence longer than kept",
       80,
       24,
       {"\xe2\x80\x8d\x1b[" + std::string(80, '0') + "3b"}},
      {"REP after the alignment test only", 10, 3, {"\x1b#8\x1b[b"}},
      {"REP after a C1 sent as UTF-8", 10, 3, {"\xc2\x9b\x1b[4b"}},
      {"REP begun after escape intermediates", 10, 3, {"\x1b#[b", "\x1b (\x7f[3b"}},
      {"a long sequence begun after escape intermediates", 20, 3, {"\x1b([31" + hostile_times(";1", 30) + "mA"}},
      {"status requests ended by BEL", 20, 3, {"\x1bP$q0\a", "\x1bP$qH\a\x1bP$qg\a\x1bP$q\"p\a"}},
      {"controls inside an escape do not hide a long sequence",
       20,
       3,
       {"\x1b\r[31" + hostile_times(";1", 30) + "mA\x1b\x7f[" + hostile_times("1;", 30) + "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = std::make_shared<Model>(c.cols, c.rows);
    ASSERT_TRUE(finishes([m, steps = c.steps] { play(*m, steps); }));
    expect_sound(*m);
  }
}

TEST(HostileOutput, C1ControlsSentAsUtf8AreDroppedAndNothingElse) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"insert mode, as found", "\x1b[4h" + hostile_times("\xc2\x9b", 10) + hostile_times("x", 10), "xxxxxxxxxx"},
      {"dropped with its lead byte",
       "a\xc2\x85"
       "b\xc2\x9f"
       "c\xc2\x80",
       "abc"},
      {"a control between the two bytes",
       "a\xc2\r\x9b"
       "b",
       "b"},
      {"an escape sequence between the two bytes",
       "a\xc2\x1b[1m\x9b"
       "b",
       "ab"},
      {"other characters after C2 are kept", "\xc2\xa9 \xc2\xbf", "\xc2\xa9 \xc2\xbf"},
      {"a lead byte without its follower shows as U+FFFD",
       "\xc2"
       "A",
       "\xef\xbf\xbd"
       "A"},
      {"a second lead byte",
       "\xc2\xc2\x9b"
       "A",
       "\xef\xbf\xbd"
       "A"},
      {"overlong forms are refused by the decoder",
       "\xe0\x82\x9b"
       "A",
       "\xef\xbf\xbd"
       "A"},
      {"past U+10FFFF, and the old five- and six-byte forms",
       "\xf4\x90\x80\x80"
       "\xf8\x88\x80\x80\x80\xfd\xbf\xbf\xbf\xbf\xbf"
       "A",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"inside an OSC string nothing is touched",
       "\x1b]2;\xc2\x9b\a"
       "A",
       "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Model whole(20, 2);
    whole.process(c.in);
    EXPECT_EQ(hostile_row(whole, 0), c.want);
    // The same when split anywhere.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      Model m(20, 2);
      m.process(std::string_view(c.in).substr(0, cut));
      m.process(std::string_view(c.in).substr(cut));
      ASSERT_EQ(hostile_row(m, 0), c.want) << "cut " << cut;
      ASSERT_EQ(m.cursor().col, whole.cursor().col) << "cut " << cut;
    }
  }
}

TEST(HostileOutput, RepeatsOnlyAGlyphWithWidth) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"repeats the last glyph", "ab\x1b[3b", "abbbb"},
      {"wraps over the edge", "a\x1b[99b", "aaaaaaaaaa"},
      {"nothing after a control", "a\r\x1b[3bX", "X"},
      {"nothing before it", "\x1b[3bX", "X"},
      {"a zero-width glyph before it",
       "A\r\xe2\x80\x8d\x1b[b"
       "B",
       "B"},
      {"text after the alignment test",
       "\x1b#8\x1b[H"
       "q\x1b[2b",
       "qqqEEEEEEE"},
      {"the alignment test does not make one", "\x1b#8\x1b[H\x1b[2b", "EEEEEEEEEE"},
      {"nothing after a reset",
       "z\x1b"
       "c\x1b[2b",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = std::make_shared<Model>(10, 2);
    ASSERT_TRUE(finishes([m, in = c.in] { m->process(in); }));
    EXPECT_EQ(hostile_row(*m, 0), c.want);
  }
}

TEST(HostileOutput, ResizeResetsTheMarginsAndKeepsTheCursor) {
  Model m(20, 10);
  m.process("\x1b[3;8r\x1b[5;4H");
  m.resize(20, 6);
  EXPECT_EQ(m.cursor().line, 4);
  EXPECT_EQ(m.cursor().col, 3);
  // The whole screen scrolls now: line feeds at the bottom push the top line out.
  m.process(
      "\x1b[H"
      "top\x1b[6H"
      "\n\nlast");
  EXPECT_EQ(m.history_size(), 2u);
  EXPECT_EQ(hostile_row(m, -2), "top");
  EXPECT_EQ(hostile_row(m, 5), "last");
}

// A resize may come while a control sequence is cut between two writes.
TEST(HostileOutput, ResizeInTheMiddleOfASequence) {
  struct Case {
    const char* what;
    std::string before, after;
    std::string want;
  } cases[] = {
      {"a colour goes on", "\x1b[3", "1mR", "R"},
      {"arguments past the kept ones", "\x1b[1" + hostile_times(";1", 20), "1mB", "B"},
      {"a sequence too long to keep is dropped", "\x1b[" + std::string(80, '0'), "1mX", "X"},
      {"the alignment test goes on", "\x1b#", "8", "EEEEEEEEEEEE"},
      {"an escape not yet sent", "\x1b", "[1mY", "Y"},
      {"an OSC string", "\x1b]2;ti", "tle\aZ", "Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Model m(10, 4);
    m.process(c.before);
    m.resize(12, 3);
    m.process(c.after);
    EXPECT_EQ(hostile_row(m, 0), c.want);
  }
  Model m(10, 4);
  m.process("\x1b[3");
  m.resize(12, 3);
  m.process("1mR");
  EXPECT_EQ(unpack_color(m.line(0)[0].fg), vn_term::colors::CellColor(vn_term::colors::NamedColor::Red));
}

// Scrollback lines keep the cells they had; after the pane narrows, a line shows what fits.
TEST(HostileOutput, ScrollbackLinesFromAWiderScreenAreCutToTheWidth) {
  Model m(10, 2);
  m.process("0123456789\r\nabc\r\n\r\n");
  m.resize(4, 2);
  ASSERT_GE(m.history_size(), 2u);
  for (int64_t l = -static_cast<int64_t>(m.history_size()); l < 2; ++l) EXPECT_LE(m.line(l).size(), 4u) << l;
  EXPECT_EQ(hostile_row(m, -static_cast<int64_t>(m.history_size())), "0123");
}

TEST(HostileOutput, HugePanesAreCutToTheLargestGridAndAllocatedAsWritten) {
  const size_t before = mallinfo2().uordblks;
  Model m(10000, 10000);
  const size_t used = mallinfo2().uordblks - before;
  EXPECT_EQ(m.cols(), kMaxCols);
  EXPECT_EQ(m.screen_lines(), kMaxRows);
  // Rows get their cells when written: an empty grid of the largest size holds none of them.
  EXPECT_LT(used, size_t{kMaxCols} * kMaxRows * sizeof(Cell) / 8);
  m.resize(65535, 3);
  EXPECT_EQ(m.cols(), kMaxCols);
  EXPECT_EQ(m.screen_lines(), 3);
  m.resize(40000, 40000);
  m.process("\x1b[" + std::to_string(kMaxRows) + ";" + std::to_string(kMaxCols) + "HZ\x1b[2;3Ha");
  auto last = m.line(kMaxRows - 1);
  ASSERT_EQ(last.size(), kMaxCols);
  EXPECT_EQ(last[kMaxCols - 1].ch, U'Z');
  EXPECT_EQ(hostile_row(m, 1), "  a");
  // A coloured erase of a line fills the whole width.
  m.process("\x1b[44m\x1b[2K");
  EXPECT_EQ(m.line(1).size(), kMaxCols);
}

}  // namespace
