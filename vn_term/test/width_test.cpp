// Cell widths and combining marks against libvterm's, for every code point UTF-8 can carry.
#include "vn_term/width.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <string>

#include "vn_base/text.hpp"

namespace {

int g_width = 0;
uint32_t g_first = 0, g_second = 0;

int putglyph(VTermGlyphInfo* info, VTermPos, void*) {
  g_width = info->width;
  g_first = info->chars[0];
  g_second = g_first ? info->chars[1] : 0;
  return 1;
}

TEST(CellWidth, WidthAndCombiningEqualLibvtermsForEveryCodePoint) {
  VTermStateCallbacks callbacks{};
  callbacks.putglyph = putglyph;
  VTerm* vt = vterm_new(4, 40);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  vterm_state_set_callbacks(state, &callbacks, nullptr);
  vterm_state_reset(state, 1);
  int checked = 0;
  for (char32_t cp = 0x20; cp <= 0x10ffff; ++cp) {
    if (cp == 0x7f || (cp >= 0xd800 && cp <= 0xdfff)) continue;  // text never carries these
    std::string s = "\x1b[H";
    vn::append_utf8(s, cp);
    g_width = 100;
    vterm_input_write(vt, s.data(), s.size());
    const int width = vn_term::width::cell_width(cp);
    ASSERT_EQ(width, g_width) << std::hex << static_cast<uint32_t>(cp);
    // A combining mark joins the glyph before it.
    s = "\x1b[Ha";
    vn::append_utf8(s, cp);
    vterm_input_write(vt, s.data(), s.size());
    const bool joined = g_first == 'a' && g_second == cp;
    ASSERT_EQ(vn_term::width::combining(cp, width), joined) << std::hex << static_cast<uint32_t>(cp);
    ++checked;
  }
  vterm_free(vt);
  EXPECT_EQ(checked, 0x110000 - 0x20 - 1 - 0x800);
  // Controls print nothing of their own.
  EXPECT_EQ(vn_term::width::cell_width(0), 0);
  EXPECT_EQ(vn_term::width::cell_width(U'\n'), -1);
  EXPECT_EQ(vn_term::width::cell_width(0x7f), -1);
}

}  // namespace
