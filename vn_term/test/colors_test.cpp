/*
 * Checks how RGB values become HSLA and how a palette resolves named, indexed and RGB colours,
 * with or without overrides. The formula test compares with literal numbers, while the palette
 * tests use hex_to_hsla itself as their yardstick, so a broken conversion is pinned down only by
 * the formula test. Palettes are built afresh in each test that needs one, so changing one there
 * affects no other test.
 */
#include "vn_term/colors.hpp"

#include <gtest/gtest.h>

using namespace vn_term::colors;

namespace {

// Hue is compared as a plain number, without wrapping, so 0 and 1 count as different although both
// mean red.
void expect_near(Hsla got, Hsla want) {
  EXPECT_NEAR(got.h, want.h, 1e-4);
  EXPECT_NEAR(got.s, want.s, 1e-4);
  EXPECT_NEAR(got.l, want.l, 1e-4);
  EXPECT_NEAR(got.a, want.a, 1e-4);
}

TEST(Colors, RgbToHslaFollowsTheHexagonFormula) {
  struct Case {
    uint32_t rgb;
    Hsla want;
  } cases[] = {
      {0xff0000, {0, 1, 0.5f, 1}},
      {0x00ff00, {1.0f / 3, 1, 0.5f, 1}},
      {0x0000ff, {2.0f / 3, 1, 0.5f, 1}},
      {0xff00ff, {5.0f / 6, 1, 0.5f, 1}},  // red is the maximum and (g - b) is negative
      {0xffffff, {0, 0, 1, 1}},
      {0x000000, {0, 0, 0, 1}},
      {0x808080, {0, 0, 128.0f / 255, 1}},
      {0xcc0000, {0, 1, 0.4f, 1}},
      {0x3465a4, {0.59375f, 0.51852f, 0.42353f, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rgb);
    expect_near(hex_to_hsla(c.rgb), c.want);
  }
}

// Cube entries are 16 + 36r + 6g + b: 196 is r = 5, and 22 is g = 1, whose level is 0x5f. Greys
// are 8 + 10k from index 232, so 244 gives 128, or 0x80.
TEST(Colors, DefaultPaletteHasTheCubeAndGreyRamp) {
  auto p = ColorPalette::default_palette();
  struct Case {
    size_t index;
    uint32_t rgb;
  } cases[] = {{0, 0x000000},   {1, 0xcc0000},   {15, 0xeeeeec},  {16, 0x000000},
               {21, 0x0000ff},  {22, 0x005f00},  {196, 0xff0000}, {231, 0xffffff},
               {232, 0x080808}, {244, 0x808080}, {255, 0xeeeeee}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    expect_near(p.indexed[c.index], hex_to_hsla(c.rgb));
  }
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(p.ansi[i], p.indexed[i]);
  expect_near(p.foreground, hex_to_hsla(0xd4d4d4));
  expect_near(p.background, hex_to_hsla(0x1e1e1e));
  expect_near(p.cursor, hex_to_hsla(0xffffff));
}

TEST(Colors, ResolveUsesOverridesForNamedColoursOnly) {
  auto p = ColorPalette::default_palette();
  ColorOverrides none{};
  ColorOverrides red_set{};
  red_set[slot(NamedColor::Red)] = Rgb{255, 0, 0};
  red_set[slot(NamedColor::Background)] = Rgb{0, 0, 255};

  expect_near(p.resolve(NamedColor::Red, none), p.ansi[1]);
  expect_near(p.resolve(NamedColor::Red, red_set), hex_to_hsla(0xff0000));
  // The same slot as index 1, but indexed colours never look at the table.
  expect_near(p.resolve(Indexed{1}, red_set), p.indexed[1]);
  expect_near(p.resolve(NamedColor::Background, red_set), hex_to_hsla(0x0000ff));
  expect_near(p.resolve(NamedColor::Background, none), p.background);
  expect_near(p.resolve(NamedColor::Cursor, none), p.cursor);
  expect_near(p.resolve(Rgb{10, 20, 30}, red_set), hex_to_hsla(0x0a141e));
}

TEST(Colors, DimAndBrightScaleLightness) {
  auto p = ColorPalette::default_palette();
  ColorOverrides none{};
  Hsla white = hex_to_hsla(0xd3d7cf);
  Hsla dim = p.resolve(NamedColor::DimWhite, none);
  EXPECT_NEAR(dim.l, white.l * 0.7f, 1e-4);
  EXPECT_NEAR(dim.h, white.h, 1e-4);
  EXPECT_NEAR(p.resolve(NamedColor::DimBlue, none).l, p.ansi[4].l * 0.7f, 1e-4);
  EXPECT_NEAR(p.resolve(NamedColor::DimForeground, none).l, p.foreground.l * 0.7f, 1e-4);

  // Both results fit a factor of 1.2 capped at 1: 0.9 gives 1.08, held to 1, and 0.5 gives 0.6.
  p.foreground = Hsla{0.2f, 0.5f, 0.9f, 1};
  EXPECT_NEAR(p.resolve(NamedColor::BrightForeground, none).l, 1.0f, 1e-6);
  p.foreground.l = 0.5f;
  EXPECT_NEAR(p.resolve(NamedColor::BrightForeground, none).l, 0.6f, 1e-6);
}

TEST(Colors, GreyTriplesHaveNoHueOrSaturation) {
  auto p = ColorPalette::default_palette();
  // A grey's maximum equals its minimum, so the hue formula would divide by zero; exact comparison
  // also rejects a NaN.
  for (uint8_t v : {0, 1, 77, 200, 255}) {
    Hsla c = p.resolve(Rgb{v, v, v}, ColorOverrides{});
    EXPECT_EQ(c.h, 0);
    EXPECT_EQ(c.s, 0);
  }
}

}  // namespace
