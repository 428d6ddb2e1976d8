// The colours a terminal pane paints with, and how a cell's colour resolves to one of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace vn_term::colors {

// Hue as a fraction of a turn, saturation, lightness and alpha, each 0 to 1.
struct Hsla {
  float h = 0, s = 0, l = 0, a = 1;
  bool operator==(const Hsla&) const = default;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

Hsla rgb_to_hsla(Rgb c);
// 0xRRGGBB to HSLA.
Hsla hex_to_hsla(uint32_t rgb);

// Named colours. The sixteen ANSI names share their numbers with the first sixteen indexed
// colours, so one override table serves both.
enum class NamedColor : uint16_t {
  Black = 0,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  BrightBlack,
  BrightRed,
  BrightGreen,
  BrightYellow,
  BrightBlue,
  BrightMagenta,
  BrightCyan,
  BrightWhite,
  Foreground = 256,
  Background,
  Cursor,
  DimBlack,
  DimRed,
  DimGreen,
  DimYellow,
  DimBlue,
  DimMagenta,
  DimCyan,
  DimWhite,
  BrightForeground,
  DimForeground,
};

struct Indexed {
  uint8_t index = 0;
  bool operator==(const Indexed&) const = default;
};

// A cell's colour as the terminal model reports it.
using CellColor = std::variant<NamedColor, Indexed, Rgb>;

// RGB values that programs set for named and indexed colours (OSC 4, 10, 11, 12), by slot:
// 0 to 255 for indices (and the ANSI names), then the other named colours by their number.
inline constexpr size_t kOverrideSlots = static_cast<size_t>(NamedColor::DimForeground) + 1;
using ColorOverrides = std::array<std::optional<Rgb>, kOverrideSlots>;

inline size_t slot(NamedColor n) {
  return static_cast<size_t>(n);
}

struct ColorPalette {
  std::array<Hsla, 256> indexed{};
  std::array<Hsla, 16> ansi{};
  Hsla foreground;
  Hsla background;
  Hsla cursor;

  // The xterm-style default palette.
  static ColorPalette default_palette();

  Hsla resolve(const CellColor& color, const ColorOverrides& overrides) const;
};

}  // namespace vn_term::colors
