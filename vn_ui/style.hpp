// Style of an element: flexbox layout, box painting and the text style inherited down the tree.
//
// Every setter lives in `StyleMethods`, shared by `Style` (used in hover and other refinements)
// and `Element` (the builder), so `div().px(12).bg(0x121418)` and
// `.hover([](Style& s) { s.bg(0x1a1d22); })` read the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vn_ui/color.hpp"
#include "vn_ui/geometry.hpp"

namespace vn_ui {

// A length: automatic, logical pixels, rems (multiples of the window's root text size, 16 px),
// or a fraction of the parent's size in the same axis (`frac(0.5)` is 50 %).
struct Length {
  enum class Unit : uint8_t { Auto, Px, Rems, Fraction };
  float value = 0;
  Unit unit = Unit::Auto;

  constexpr Length() = default;
  constexpr Length(float v, Unit u) : value(v), unit(u) {}
  // Plain numbers are pixels: `.w(200)`.
  template <typename N>
  requires std::is_arithmetic_v<N>
  constexpr Length(N px) : value(static_cast<float>(px)), unit(Unit::Px) {}  // NOLINT

  constexpr bool is_auto() const { return unit == Unit::Auto; }
  // Pixels, or nullopt for auto and for a fraction of an unknown parent size.
  constexpr std::optional<float> resolve(float rem, std::optional<float> parent) const {
    switch (unit) {
      case Unit::Px:
        return value;
      case Unit::Rems:
        return value * rem;
      case Unit::Fraction:
        if (parent) return value * *parent;
        return std::nullopt;
      case Unit::Auto:
        break;
    }
    return std::nullopt;
  }
  friend constexpr bool operator==(const Length&, const Length&) = default;
};

constexpr Length auto_length() {
  return {};
}
constexpr Length pixels(float v) {
  return {v, Length::Unit::Px};
}
constexpr Length rems(float v) {
  return {v, Length::Unit::Rems};
}
constexpr Length frac(float v) {
  return {v, Length::Unit::Fraction};
}

// The root text size of a window: 1 rem.
inline constexpr float kRemPx = 16;

enum class Display : uint8_t {
  Block,  // children stacked top to bottom, each as wide as the container; they never grow or shrink
  Flex,   // flexbox, along `direction`
  None,   // not laid out, not painted
};
enum class FlexDirection : uint8_t { Row, Column };
enum class FlexWrap : uint8_t { NoWrap, Wrap };
// Cross-axis alignment of items (align-items / align-self; Auto only for align-self).
enum class Align : uint8_t { Auto, Start, End, Center, Stretch };
// Main-axis distribution (justify-content) and the distribution of wrapped lines (align-content).
enum class Justify : uint8_t { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly, Stretch };
enum class Position : uint8_t { Relative, Absolute };
enum class Overflow : uint8_t { Visible, Hidden, Scroll };
enum class Cursor : uint8_t {
  Inherit,  // the ancestor's cursor; the window default at the root
  Default,
  Pointer,
  Text,
  Move,
  NotAllowed,
  ResizeColumn,
  ResizeRow,
  Crosshair,
  Wait,
};
enum class TextAlign : uint8_t { Left, Center, Right };
enum class WhiteSpace : uint8_t { Normal, NoWrap };

// A font family name, interned: cheap to copy and compare. The names ".SystemUIFont" and
// "JetBrainsMono Nerd Font Mono" are aliases that the text system maps to fonts on this machine.
class FontFamily {
 public:
  FontFamily() = default;  // the default family (".SystemUIFont")
  explicit FontFamily(std::string_view name);
  std::string_view name() const;
  uint16_t id() const { return id_; }
  friend bool operator==(FontFamily, FontFamily) = default;

 private:
  uint16_t id_ = 0;
};

inline constexpr std::string_view kSystemUiFont = ".SystemUIFont";
inline constexpr std::string_view kMonospaceFont = "JetBrainsMono Nerd Font Mono";

// The box-model and flexbox part of a style: what the layout engine reads.
struct LayoutStyle {
  Display display = Display::Block;
  FlexDirection direction = FlexDirection::Row;
  FlexWrap wrap = FlexWrap::NoWrap;
  Position position = Position::Relative;
  Align align_items = Align::Stretch;
  Align align_self = Align::Auto;
  Justify justify = Justify::Start;
  Justify align_content = Justify::Start;
  Overflow overflow_x = Overflow::Visible;
  Overflow overflow_y = Overflow::Visible;
  float grow = 0;
  float shrink = 1;
  Length basis;
  Length gap_x{0.f, Length::Unit::Px};  // between items of a row, and between columns
  Length gap_y{0.f, Length::Unit::Px};  // between items of a column, and between wrapped rows
  Edges<Length> padding = Edges<Length>::all(pixels(0));
  Edges<Length> margin = Edges<Length>::all(pixels(0));
  Edges<Length> inset;  // absolute positioning; auto where not set
  Edges<float> border;  // border widths, in pixels
  Length width, height;
  Length min_width, min_height;
  Length max_width, max_height;
};

// Text properties an element sets for itself and its descendants; unset ones are inherited.
struct TextRefinement {
  std::optional<FontFamily> family;
  std::optional<Length> size;
  std::optional<uint16_t> weight;
  std::optional<bool> italic;
  std::optional<Length> line_height;  // px, rems, or `frac(f)`: f times the text size
  std::optional<Rgba> color;
  std::optional<TextAlign> align;
  std::optional<WhiteSpace> white_space;
  std::optional<bool> ellipsis;  // one line cut with "…" when too long (needs no wrapping)
  std::optional<bool> underline;
  std::optional<Rgba> background;  // behind the glyphs of text runs

  void apply(const TextRefinement& over);
};

// A text style with every property resolved, as the text system shapes it.
struct TextStyle {
  FontFamily family;
  float size = kRemPx;           // pixels
  float line_height = 0;         // pixels; 0 means the font's own line height
  float line_height_factor = 0;  // when set, line_height follows the size (inherited as a factor)
  uint16_t weight = 400;         // 100..900
  bool italic = false;
  bool underline = false;
  bool wrap = true;       // wraps at the available width
  bool ellipsis = false;  // cut with "…" (only without wrapping)
  TextAlign align = TextAlign::Left;
  Rgba color{0x000000};
  Rgba background;  // transparent: none

  // This style refined by `r`; `rem` resolves rem sizes, the size resolves fractional heights.
  TextStyle refined(const TextRefinement& r, float rem = kRemPx) const;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

class Style;

// The setters shared by `Style` and `Element`. `Self` is the derived class; `Ret` what a setter
// returns (`Style&` for a style, `Element&&` for the builder).
// clang-format off
template <typename Self, typename Ret>
class StyleMethods {
 public:
  // ---- display and flexbox ----
  Ret flex() { return set([](auto& s) { s.layout.display = Display::Flex; }); }
  Ret flex_row() { return set([](auto& s) { s.layout.display = Display::Flex; s.layout.direction = FlexDirection::Row; }); }
  Ret flex_col() { return set([](auto& s) { s.layout.display = Display::Flex; s.layout.direction = FlexDirection::Column; }); }
  Ret block() { return set([](auto& s) { s.layout.display = Display::Block; }); }
  Ret hidden() { return set([](auto& s) { s.layout.display = Display::None; }); }
  Ret flex_wrap() { return set([](auto& s) { s.layout.wrap = FlexWrap::Wrap; }); }
  // grow 1, shrink 1, basis 0: take a share of the free space whatever the content.
  Ret flex_1() { return set([](auto& s) { s.layout.grow = 1; s.layout.shrink = 1; s.layout.basis = pixels(0); }); }
  // grow 1, shrink 1, basis auto.
  Ret flex_auto() { return set([](auto& s) { s.layout.grow = 1; s.layout.shrink = 1; s.layout.basis = {}; }); }
  // grow 0, shrink 0: keeps its content size.
  Ret flex_none() { return set([](auto& s) { s.layout.grow = 0; s.layout.shrink = 0; }); }
  Ret flex_grow(float g = 1) { return set([g](auto& s) { s.layout.grow = g; }); }
  Ret flex_shrink(float f = 1) { return set([f](auto& s) { s.layout.shrink = f; }); }
  Ret flex_shrink_0() { return flex_shrink(0); }
  Ret flex_basis(Length l) { return set([l](auto& s) { s.layout.basis = l; }); }
  Ret gap(Length l) { return set([l](auto& s) { s.layout.gap_x = l; s.layout.gap_y = l; }); }
  Ret gap_x(Length l) { return set([l](auto& s) { s.layout.gap_x = l; }); }
  Ret gap_y(Length l) { return set([l](auto& s) { s.layout.gap_y = l; }); }
  Ret items_start() { return items(Align::Start); }
  Ret items_center() { return items(Align::Center); }
  Ret items_end() { return items(Align::End); }
  Ret items_stretch() { return items(Align::Stretch); }
  Ret items(Align a) { return set([a](auto& s) { s.layout.align_items = a; }); }
  Ret self_start() { return align_self(Align::Start); }
  Ret self_center() { return align_self(Align::Center); }
  Ret self_end() { return align_self(Align::End); }
  Ret self_stretch() { return align_self(Align::Stretch); }
  Ret align_self(Align a) { return set([a](auto& s) { s.layout.align_self = a; }); }
  Ret justify_start() { return justify(Justify::Start); }
  Ret justify_center() { return justify(Justify::Center); }
  Ret justify_end() { return justify(Justify::End); }
  Ret justify_between() { return justify(Justify::SpaceBetween); }
  Ret justify_around() { return justify(Justify::SpaceAround); }
  Ret justify_evenly() { return justify(Justify::SpaceEvenly); }
  Ret justify(Justify j) { return set([j](auto& s) { s.layout.justify = j; }); }
  Ret content(Justify j) { return set([j](auto& s) { s.layout.align_content = j; }); }

  // ---- box ----
  Ret p(Length l) { return set([l](auto& s) { s.layout.padding = Edges<Length>::all(l); }); }
  Ret px(Length l) { return set([l](auto& s) { s.layout.padding.left = l; s.layout.padding.right = l; }); }
  Ret py(Length l) { return set([l](auto& s) { s.layout.padding.top = l; s.layout.padding.bottom = l; }); }
  Ret pt(Length l) { return set([l](auto& s) { s.layout.padding.top = l; }); }
  Ret pr(Length l) { return set([l](auto& s) { s.layout.padding.right = l; }); }
  Ret pb(Length l) { return set([l](auto& s) { s.layout.padding.bottom = l; }); }
  Ret pl(Length l) { return set([l](auto& s) { s.layout.padding.left = l; }); }
  Ret m(Length l) { return set([l](auto& s) { s.layout.margin = Edges<Length>::all(l); }); }
  Ret mx(Length l) { return set([l](auto& s) { s.layout.margin.left = l; s.layout.margin.right = l; }); }
  Ret my(Length l) { return set([l](auto& s) { s.layout.margin.top = l; s.layout.margin.bottom = l; }); }
  Ret mt(Length l) { return set([l](auto& s) { s.layout.margin.top = l; }); }
  Ret mr(Length l) { return set([l](auto& s) { s.layout.margin.right = l; }); }
  Ret mb(Length l) { return set([l](auto& s) { s.layout.margin.bottom = l; }); }
  Ret ml(Length l) { return set([l](auto& s) { s.layout.margin.left = l; }); }
  Ret w(Length l) { return set([l](auto& s) { s.layout.width = l; }); }
  Ret h(Length l) { return set([l](auto& s) { s.layout.height = l; }); }
  Ret size(Length l) { return set([l](auto& s) { s.layout.width = l; s.layout.height = l; }); }
  Ret w_full() { return w(frac(1)); }
  Ret h_full() { return h(frac(1)); }
  Ret size_full() { return size(frac(1)); }
  Ret min_w(Length l) { return set([l](auto& s) { s.layout.min_width = l; }); }
  Ret min_h(Length l) { return set([l](auto& s) { s.layout.min_height = l; }); }
  Ret max_w(Length l) { return set([l](auto& s) { s.layout.max_width = l; }); }
  Ret max_h(Length l) { return set([l](auto& s) { s.layout.max_height = l; }); }

  // ---- positioning and overflow ----
  Ret relative() { return set([](auto& s) { s.layout.position = Position::Relative; }); }
  // Taken out of the flow and placed by its insets inside the parent's padding box. Later
  // children paint over earlier ones.
  Ret absolute() { return set([](auto& s) { s.layout.position = Position::Absolute; }); }
  Ret top(Length l) { return set([l](auto& s) { s.layout.inset.top = l; }); }
  Ret right(Length l) { return set([l](auto& s) { s.layout.inset.right = l; }); }
  Ret bottom(Length l) { return set([l](auto& s) { s.layout.inset.bottom = l; }); }
  Ret left(Length l) { return set([l](auto& s) { s.layout.inset.left = l; }); }
  Ret inset(Length l) { return set([l](auto& s) { s.layout.inset = Edges<Length>::all(l); }); }
  Ret overflow_hidden() { return set([](auto& s) { s.layout.overflow_x = s.layout.overflow_y = Overflow::Hidden; }); }
  Ret overflow_x_hidden() { return set([](auto& s) { s.layout.overflow_x = Overflow::Hidden; }); }
  Ret overflow_y_hidden() { return set([](auto& s) { s.layout.overflow_y = Overflow::Hidden; }); }
  Ret overflow_scroll() { return set([](auto& s) { s.layout.overflow_x = s.layout.overflow_y = Overflow::Scroll; }); }
  Ret overflow_x_scroll() { return set([](auto& s) { s.layout.overflow_x = Overflow::Scroll; }); }
  Ret overflow_y_scroll() { return set([](auto& s) { s.layout.overflow_y = Overflow::Scroll; }); }

  // ---- borders, corners, fills ----
  Ret border(float w) { return set([w](auto& s) { s.layout.border = Edges<float>::all(w); }); }
  Ret border_1() { return border(1); }
  Ret border_t(float w = 1) { return set([w](auto& s) { s.layout.border.top = w; }); }
  Ret border_r(float w = 1) { return set([w](auto& s) { s.layout.border.right = w; }); }
  Ret border_b(float w = 1) { return set([w](auto& s) { s.layout.border.bottom = w; }); }
  Ret border_l(float w = 1) { return set([w](auto& s) { s.layout.border.left = w; }); }
  Ret border_color(Rgba c) { return set([c](auto& s) { s.paint.border_color = c; }); }
  Ret rounded(float r) { return set([r](auto& s) { s.paint.corner_radii = Corners::all(r); }); }
  // Radii of half the shorter side: a pill or a circle.
  Ret rounded_full() { return rounded(1e6f); }
  Ret rounded_t(float r) { return set([r](auto& s) { s.paint.corner_radii.top_left = s.paint.corner_radii.top_right = r; }); }
  Ret rounded_b(float r) { return set([r](auto& s) { s.paint.corner_radii.bottom_left = s.paint.corner_radii.bottom_right = r; }); }
  Ret rounded_l(float r) { return set([r](auto& s) { s.paint.corner_radii.top_left = s.paint.corner_radii.bottom_left = r; }); }
  Ret rounded_r(float r) { return set([r](auto& s) { s.paint.corner_radii.top_right = s.paint.corner_radii.bottom_right = r; }); }
  Ret bg(Rgba c) { return set([c](auto& s) { s.paint.background = c; }); }
  // Multiplies the alpha of the element and everything inside it.
  Ret opacity(float o) { return set([o](auto& s) { s.paint.opacity = o; }); }
  Ret cursor(Cursor c) { return set([c](auto& s) { s.paint.cursor = c; }); }
  Ret cursor_pointer() { return cursor(Cursor::Pointer); }
  Ret cursor_text() { return cursor(Cursor::Text); }
  Ret cursor_default() { return cursor(Cursor::Default); }
  // An invisible element keeps its place in the layout but paints nothing and takes no input.
  Ret visible(bool v = true) { return set([v](auto& s) { s.paint.visible = v; }); }
  Ret invisible() { return visible(false); }

  // ---- text (inherited by descendants) ----
  Ret font_family(std::string_view name) { FontFamily f(name); return set([f](auto& s) { s.text.family = f; }); }
  Ret font_mono() { return font_family(kMonospaceFont); }
  Ret text_size(Length l) { return set([l](auto& s) { s.text.size = l; }); }
  Ret text_xs() { return text_size(rems(0.75f)); }   // 12 px
  Ret text_sm() { return text_size(rems(0.875f)); }  // 14 px
  Ret text_base() { return text_size(rems(1)); }     // 16 px
  Ret font_weight(int w) { return set([w](auto& s) { s.text.weight = static_cast<uint16_t>(w); }); }
  Ret font_medium() { return font_weight(500); }
  Ret font_semibold() { return font_weight(600); }
  Ret font_bold() { return font_weight(700); }
  Ret italic(bool on = true) { return set([on](auto& s) { s.text.italic = on; }); }
  Ret line_height(Length l) { return set([l](auto& s) { s.text.line_height = l; }); }
  Ret text_color(Rgba c) { return set([c](auto& s) { s.text.color = c; }); }
  Ret text_align(TextAlign a) { return set([a](auto& s) { s.text.align = a; }); }
  Ret text_center() { return text_align(TextAlign::Center); }
  Ret text_right() { return text_align(TextAlign::Right); }
  Ret whitespace_nowrap() { return set([](auto& s) { s.text.white_space = WhiteSpace::NoWrap; }); }
  Ret whitespace_normal() { return set([](auto& s) { s.text.white_space = WhiteSpace::Normal; }); }
  Ret text_ellipsis() { return set([](auto& s) { s.text.ellipsis = true; }); }
  // One line, cut with "…" when too long, overflow hidden (so it may shrink below its text).
  Ret truncate() {
    return set([](auto& s) {
      s.text.white_space = WhiteSpace::NoWrap;
      s.text.ellipsis = true;
      s.layout.overflow_x = s.layout.overflow_y = Overflow::Hidden;
    });
  }
  Ret underline(bool on = true) { return set([on](auto& s) { s.text.underline = on; }); }
  Ret text_bg(Rgba c) { return set([c](auto& s) { s.text.background = c; }); }

 protected:
  template <typename F>
  Ret set(F&& f) {
    f(static_cast<Self*>(this)->style_slot());
    if constexpr (std::is_lvalue_reference_v<Ret>) {
      return static_cast<Self&>(*this);
    } else {
      return std::move(static_cast<Self&>(*this));
    }
  }
};
// clang-format on

// A complete element style. Refinement functions (hover, group hover, drag-over) receive a copy
// of the element's style to change; only paint properties (colours, borders' colour, opacity,
// cursor, visibility, underline) take effect in a refinement, since layout is already done.
// How a box is painted (the setters of the same names are in StyleMethods).
struct PaintStyle {
  Rgba background;
  Rgba border_color;
  Corners corner_radii;
  float opacity = 1;
  Cursor cursor = Cursor::Inherit;
  bool visible = true;
};

class Style : public StyleMethods<Style, Style&> {
 public:
  LayoutStyle layout;
  PaintStyle paint;
  TextRefinement text;

  Style& style_slot() { return *this; }
};

}  // namespace vn_ui
