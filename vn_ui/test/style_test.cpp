// Colours, key strokes and the inheritance of text styles.
#include "vn_ui/style.hpp"

#include <gtest/gtest.h>

#include "vn_ui/color.hpp"
#include "vn_ui/events.hpp"

namespace vn_ui {
namespace {

// Checks colour conversion, key stroke parsing and text style refinement as plain values, with no
// window or font needed. The first two tests run tables of cases, naming the failing input in the
// message. The last builds a chain in which each style's text part refines an already resolved
// parent, so later expectations rest on the sizes and line heights resolved before them.
TEST(Style, HslaMatchesTheHexColoursItStandsFor) {
  struct Case {
    float h, s, l;
    uint32_t hex;
  } cases[] = {
      {216.5f / 360, 0.237f, 0.810f, 0xc3ccda},
      {223.5f / 360, 1.0f, 0.808f, 0x9db8ff},
      {0, 0, 0.5f, 0x808080},
      {0, 1, 0.5f, 0xff0000},
      {1.0f / 3, 1, 0.5f, 0x00ff00},
      {2.0f / 3, 1, 0.5f, 0x0000ff},
      {1.5f, 1, 0.5f, 0x00ffff},  // hue wraps around the turn
  };
  for (const Case& c : cases) {
    Rgba got = hsla(c.h, c.s, c.l, 0.5f);
    // The hex form leaves alpha out, so a half-transparent colour still equals its six-digit
    // value.
    EXPECT_EQ(to_rgb_hex(got), c.hex) << c.h << " " << c.s << " " << c.l;
    EXPECT_EQ(got.a, 0.5f);
  }
  EXPECT_EQ(to_rgb_hex(Rgba(0x1f2228)), 0x1f2228u);
  // Exact equality holds only if alpha stays a float: in 8-bit steps 0.12 would become 31/255,
  // about 0.1216.
  EXPECT_EQ(rgba(0xf0b04a, 0.12f).a, 0.12f);
}

TEST(Style, KeystrokesParseIntoKeyNamesTypedTextAndModifiers) {
  struct Case {
    const char* written;
    const char* key;
    // Empty when the stroke types nothing, as with enter or a control chord; space does type " ".
    std::optional<std::string> typed;
    // A "cmd-" prefix sets both ctrl and platform, while "ctrl-" sets ctrl alone.
    bool ctrl, alt, shift, platform;
  } cases[] = {
      {"a", "a", "a", false, false, false, false},
      {"shift-a", "a", "A", false, false, true, false},
      {"cmd-b", "b", std::nullopt, true, false, false, true},
      {"alt-cmd-b", "b", std::nullopt, true, true, false, true},
      {"ctrl-c", "c", std::nullopt, true, false, false, false},
      {"shift-tab", "tab", std::nullopt, false, false, true, false},
      {"enter", "enter", std::nullopt, false, false, false, false},
      {"space", "space", " ", false, false, false, false},
      {"ctrl--", "-", std::nullopt, true, false, false, false},
      {"é", "é", "é", false, false, false, false},
  };
  for (const Case& c : cases) {
    Keystroke k = Keystroke::parse(c.written);
    EXPECT_EQ(k.key, c.key) << c.written;
    EXPECT_EQ(k.key_char, c.typed) << c.written;
    EXPECT_EQ(k.modifiers.control, c.ctrl) << c.written;
    EXPECT_EQ(k.modifiers.alt, c.alt) << c.written;
    EXPECT_EQ(k.modifiers.shift, c.shift) << c.written;
    EXPECT_EQ(k.modifiers.platform, c.platform) << c.written;
  }
}

TEST(Style, TextStylesInheritAndResolveRemsAndLineHeightFactors) {
  TextStyle root;
  root.size = 13;
  Style parent;
  parent.text_xs().font_mono().line_height(frac(1.5f)).text_color(0x8b919c);
  TextStyle p = root.refined(parent.text);
  EXPECT_EQ(p.size, 12);
  EXPECT_EQ(p.line_height, 18);
  EXPECT_EQ(p.family, FontFamily(kMonospaceFont));
  // A child changes the size: the line height follows as a factor; the colour is inherited.
  Style child;
  child.text_size(20).font_semibold();
  TextStyle c = p.refined(child.text);
  // The factor 1.5 is applied to the new size, 20 * 1.5 = 30; inheriting the parent's resolved 18
  // would fail here.
  EXPECT_EQ(c.line_height, 30);
  EXPECT_EQ(c.weight, 600);
  EXPECT_EQ(c.color, Rgba(0x8b919c));
  // A fixed line height stays fixed.
  Style fixed;
  fixed.line_height(22).text_size(14);
  // An inherited factor would give 14 * 1.5 = 21 instead.
  EXPECT_EQ(p.refined(fixed.text).line_height, 22);
  Style truncate;
  truncate.truncate();
  TextStyle t = p.refined(truncate.text);
  EXPECT_FALSE(t.wrap);
  EXPECT_TRUE(t.ellipsis);
  // Clipping belongs to the element's layout, so it is read from the style itself, not from the
  // refined text style.
  EXPECT_EQ(truncate.layout.overflow_x, Overflow::Hidden);
}

}  // namespace
}  // namespace vn_ui
