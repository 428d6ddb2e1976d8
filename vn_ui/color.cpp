/*
 * Turns HSL into RGBA and packs RGBA into hex.
 */
#include "vn_ui/color.hpp"

#include <algorithm>
#include <cmath>

namespace vn_ui {

namespace {

float hue_to_rgb(float p, float q, float t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.f / 6) return p + (q - p) * 6 * t;
  if (t < 1.f / 2) return q;
  if (t < 2.f / 3) return p + (q - p) * (2.f / 3 - t) * 6;
  return p;
}

}  // namespace

Rgba hsla(float h, float s, float l, float a) {
  // Wraps the hue into one turn: -0.25 becomes 0.75.
  h = h - std::floor(h);
  s = std::clamp(s, 0.f, 1.f);
  l = std::clamp(l, 0.f, 1.f);
  if (s == 0) return {l, l, l, a};
  // For pure red (h 0, s 1, l 0.5) q is 1 and p is 0, and the channels come out near 1, 0, 0.
  float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  float p = 2 * l - q;
  return {hue_to_rgb(p, q, h + 1.f / 3), hue_to_rgb(p, q, h), hue_to_rgb(p, q, h - 1.f / 3), a};
}

uint32_t to_rgb_hex(const Rgba& c) {
  auto ch = [](float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
  return (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
}

}  // namespace vn_ui
