// Screens that programs draw with combining marks, saved character sets and the column mode,
// against what an independent emulator shows for the same bytes. The expected screens were
// recorded once from xterm with test/support/record_screen.sh (20x4); the reference model shares
// these behaviours with ours, so it cannot tell them apart.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vn_term/terminal.hpp"

using namespace vn_term::terminal;

namespace {

// Canonical decomposition, so that a precomposed character and its base with marks compare equal
// (the recording prints some glyphs precomposed).
std::string nfd(const std::string& s) {
  std::unique_ptr<gchar, decltype(&g_free)> out(
      g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFD), g_free);
  return out ? std::string(out.get()) : s;
}

std::vector<std::string> screen(const Model& m) {
  std::vector<std::string> out;
  for (int64_t l = 0; l < m.screen_lines(); ++l) {
    out.push_back(nfd(m.text_between({l, 0}, {l, static_cast<uint16_t>(m.cols() - 1)})));
  }
  return out;
}

struct Recorded {
  const char* name;
  std::string bytes;
  std::vector<std::string> expected;  // the four rows
};

const std::vector<Recorded>& recorded() {
  static const std::vector<Recorded> cases = {
      // e + dot below + circumflex: both marks stay on the e.
      {"two marks on one letter", "Vie\xcc\xa3\xcc\x82t", {"Vi\xe1\xba\xb9\xcc\x82t", "", "", ""}},
      // Hangul leading, vowel and trailing jamo make one syllable block; without the trailing one, another.
      {"hangul jamo",
       "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8 \xe1\x84\x80\xe1\x85\xa1",
       {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8 \xe1\x84\x80\xe1\x85\xa1", "", "", ""}},
      {"four marks",
       "a\xcc\x81\xcc\x82\xcc\x83\xcc\x84"
       "b e\xcc\x81x",
       {"\xc3\xa1\xcc\x82\xcc\x83\xcc\x84"
        "b \xc3\xa9x",
        "", "", ""}},
      // DECSC with ASCII in G0, line drawing designated after it, DECRC: letters again.
      {"restore brings back ASCII",
       "\x1b"
       "7\x1b(0\x1b"
       "8lqqk",
       {"lqqk", "", "", ""}},
      {"restore brings back line drawing",
       "\x1b(0\x1b"
       "7\x1b(B\x1b"
       "8lqqk\x1b(Blqqk",
       {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90lqqk", "", "", ""}},
      // The shift state is saved too: G1 (line drawing) in use at the save is in use after the restore.
      {"restore brings back the shift to G1",
       "\x1b)0\x0e\x1b"
       "7\x0f\x1b"
       "8lqk\x0flqk",
       {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90lqk", "", "", ""}},
      {"restore brings back G2 and its locking shift",
       "\x1b*0\x1bn\x1b"
       "7\x1b*B\x1b(B\x0f\x1b"
       "8q\x0fq",
       {"\xe2\x94\x80q", "", "", ""}},
      // Nothing saved: the sets a program starts with.
      {"restore without a save",
       "\x1b(0\x0e\x1b"
       "8lqk",
       {"lqk", "", "", ""}},
      // DECCOLM clears the screen, resets the margins and homes the cursor, set or reset.
      {"column mode set", "line1\r\nline2\r\nline3\x1b[2;3r\x1b[2;2H\x1b[?3hX\r\n\n\nY", {"X", "", "", "Y"}},
      {"column mode reset", "\x1b[7mline1\x1b[m\r\nline2\x1b[?3lX", {"X", "", "", ""}},
  };
  return cases;
}

TEST(Fidelity, ScreensMatchTheRecordedEmulator) {
  for (const Recorded& c : recorded()) {
    std::vector<std::string> expected;
    for (const std::string& line : c.expected) expected.push_back(nfd(line));
    Model whole(20, 4);
    whole.process(c.bytes);
    EXPECT_EQ(screen(whole), expected) << c.name;
    // Split at every byte: a mark or sequence that arrives in a later read lands the same.
    Model split(20, 4);
    for (char b : c.bytes) split.process(std::string_view(&b, 1));
    EXPECT_EQ(screen(split), expected) << c.name << " (byte by byte)";
  }
}

// Each combining mark of a cell is kept in order, the ones past the limit dropped; cells with the
// same marks share their sequence, so that the store stays small.
TEST(Fidelity, CellsKeepEveryMarkInOrder) {
  Model m(20, 2);
  std::string many = "o";
  for (int k = 0; k < 10; ++k) many += "\xcc\x80";  // U+0300 ten times
  m.process("e\xcc\xa3\xcc\x82 e\xcc\xa3\xcc\x82 " + many);
  const auto cells = m.line(0);
  EXPECT_EQ(m.marks(cells[0]), std::u32string(U"\u0323\u0302"));
  EXPECT_EQ(cells[0].mark, cells[2].mark);
  EXPECT_EQ(m.marks(cells[4]), std::u32string(kMaxMarks, U'\u0300'));
  EXPECT_TRUE(m.marks(cells[1]).empty());
}

}  // namespace
