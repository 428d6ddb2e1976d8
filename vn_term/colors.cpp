/*
 * Converts RGB colours to HSLA, builds the default palette from them, and resolves a cell's colour
 * against that palette. Resolving takes a direct RGB value as it is, reads an index from the
 * 256-entry table, and for a name tries the override slot before the palette's own entry or a
 * shade scaled from it.
 */
#include "vn_term/colors.hpp"

#include <algorithm>
#include <cmath>

namespace vn_term::colors {

Hsla rgb_to_hsla(Rgb c) {
  float r = c.r / 255.0f, g = c.g / 255.0f, b = c.b / 255.0f;
  float max = std::max({r, g, b}), min = std::min({r, g, b});
  Hsla out;
  out.l = (max + min) / 2;
  out.a = 1;
  // Greys keep hue and saturation 0. Returning here also avoids dividing by zero, as d is 0 and,
  // for black and white, so is the divisor of the saturation.
  if (max == min) return out;
  float d = max - min;
  out.s = d / (1 - std::fabs(2 * out.l - 1));
  float deg;
  if (max == r) {
    deg = 60 * std::fmod((g - b) / d, 6.0f);
  } else if (max == g) {
    deg = 60 * ((b - r) / d + 2);
  } else {
    deg = 60 * ((r - g) / d + 4);
  }
  // Reds that lean to blue come out negative: (255, 0, 128) gives about -30 degrees, which becomes
  // 330.
  if (deg < 0) deg += 360;
  out.h = deg / 360;
  return out;
}

Hsla hex_to_hsla(uint32_t rgb) {
  return rgb_to_hsla(
      Rgb{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)});
}

ColorPalette ColorPalette::default_palette() {
  static constexpr uint32_t kBase[16] = {0x000000, 0xcc0000, 0x4e9a06, 0xc4a000, 0x3465a4, 0x75507b,
                                         0x06989a, 0xd3d7cf, 0x555753, 0xef2929, 0x8ae234, 0xfce94f,
                                         0x729fcf, 0xad7fa8, 0x34e2e2, 0xeeeeec};
  ColorPalette p;
  for (size_t i = 0; i < 16; ++i) {
    p.indexed[i] = hex_to_hsla(kBase[i]);
    p.ansi[i] = p.indexed[i];
  }
  // The cube levels are 0, 95, 135, 175, 215 and 255. Index 196 is 16 + 36 * 5, so r is 5, g and b
  // are 0, and the colour is pure red.
  auto step = [](int s) { return static_cast<uint8_t>(s == 0 ? 0 : 40 * s + 55); };
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < 6; ++g) {
      for (int b = 0; b < 6; ++b)
        p.indexed[16 + 36 * r + 6 * g + b] = rgb_to_hsla({step(r), step(g), step(b)});
    }
  }
  for (int k = 0; k < 24; ++k) {
    auto v = static_cast<uint8_t>(8 + 10 * k);
    p.indexed[232 + k] = rgb_to_hsla({v, v, v});
  }
  p.foreground = hex_to_hsla(0xd4d4d4);
  p.background = hex_to_hsla(0x1e1e1e);
  p.cursor = hex_to_hsla(0xffffff);
  return p;
}

Hsla ColorPalette::resolve(const CellColor& color, const ColorOverrides& overrides) const {
  if (const auto* rgb = std::get_if<Rgb>(&color)) return rgb_to_hsla(*rgb);
  if (const auto* idx = std::get_if<Indexed>(&color)) return indexed[idx->index];
  NamedColor n = std::get<NamedColor>(color);
  // An override is returned unscaled, even for a dim or bright name, since each name has its own
  // slot.
  if (const auto& o = overrides[slot(n)]) return rgb_to_hsla(*o);
  auto v = static_cast<uint16_t>(n);
  if (v < 16) return ansi[v];
  auto scaled = [](Hsla c, float f) {
    // The cap keeps lightness in range when brightening: 0.9 * 1.2 would be 1.08.
    c.l = std::min(c.l * f, 1.0f);
    return c;
  };
  switch (n) {
    case NamedColor::Foreground:
      return foreground;
    case NamedColor::Background:
      return background;
    case NamedColor::Cursor:
      return cursor;
    case NamedColor::DimForeground:
      return scaled(foreground, 0.7f);
    case NamedColor::BrightForeground:
      return scaled(foreground, 1.2f);
    default:
      // The eight dim ANSI colours follow each other from DimBlack.
      return scaled(ansi[v - static_cast<uint16_t>(NamedColor::DimBlack)], 0.7f);
  }
}

}  // namespace vn_term::colors
