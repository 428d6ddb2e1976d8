// Colours: straight (not premultiplied) RGBA with components in 0..1.
#pragma once

#include <cstdint>

namespace vn_ui {

struct Rgba {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;

  constexpr Rgba() = default;
  constexpr Rgba(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}
  // A hex RGB value, fully opaque: `Rgba(0x1f2228)`. Implicit so that builders take `bg(0x1f2228)`.
  constexpr Rgba(uint32_t rgb)  // NOLINT(google-explicit-constructor)
      : r(((rgb >> 16) & 0xff) / 255.f), g(((rgb >> 8) & 0xff) / 255.f), b((rgb & 0xff) / 255.f), a(1) {}
  constexpr Rgba(int rgb) : Rgba(static_cast<uint32_t>(rgb)) {}  // NOLINT(google-explicit-constructor)

  constexpr bool transparent() const { return a <= 0; }
  constexpr Rgba with_alpha(float alpha) const { return {r, g, b, alpha}; }
  // The colour with its alpha multiplied by `factor` (opacity of a layer).
  constexpr Rgba fade(float factor) const { return {r, g, b, a * factor}; }
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

// Hex RGB with an alpha: `rgba(0xf0b04a, 0.2)`.
constexpr Rgba rgba(uint32_t rgb, float alpha) {
  return Rgba(rgb).with_alpha(alpha);
}

// Hue as a fraction of a turn (0..1), saturation, lightness and alpha in 0..1.
Rgba hsla(float h, float s, float l, float a);

// Packs to 0xRRGGBB (alpha dropped, components rounded): handy in tests and logs.
uint32_t to_rgb_hex(const Rgba& c);

}  // namespace vn_ui
