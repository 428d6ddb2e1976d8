// The terminal model: colour packing, replies, cursor and modes, and the shared state.

#include "vn_term/terminal.hpp"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"

namespace vn_term::terminal {

namespace {

constexpr uint32_t kKindNamed = 0, kKindIndexed = 1, kKindRgb = 2;

}  // namespace

PackedColor pack_color(const colors::CellColor& c) {
  if (const auto* n = std::get_if<colors::NamedColor>(&c))
    return kKindNamed << 24 | static_cast<uint32_t>(*n);
  if (const auto* i = std::get_if<colors::Indexed>(&c)) return kKindIndexed << 24 | i->index;
  const auto& rgb = std::get<colors::Rgb>(c);
  return kKindRgb << 24 | uint32_t{rgb.r} << 16 | uint32_t{rgb.g} << 8 | rgb.b;
}

colors::CellColor unpack_color(PackedColor p) {
  switch (p >> 24) {
    case kKindNamed:
      return static_cast<colors::NamedColor>(p & 0xffff);
    case kKindIndexed:
      return colors::Indexed{static_cast<uint8_t>(p)};
    default:
      return colors::Rgb{static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                         static_cast<uint8_t>(p)};
  }
}

std::string Model::take_replies() {
  return std::exchange(replies_, {});
}

Cursor Model::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  Cursor c;
  c.line = std::clamp(pos.row, 0, rows_ - 1);
  c.col = static_cast<uint16_t>(std::clamp(pos.col, 0, cols_ - 1));
  c.visible = cursor_visible_;
  return c;
}

TermMode Model::mode() const {
  return TermMode{.app_cursor = app_cursor_,
                  .bracketed_paste = bracketed_paste_,
                  .alt_screen = alt_active_,
                  .alternate_scroll = alternate_scroll_};
}

// ---- state

TerminalState::TerminalState(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events)
    : model_(std::make_shared<SharedModel>(cols, rows, std::move(events))), cols_(cols), rows_(rows) {}

void TerminalState::process_bytes(std::string_view bytes) {
  model_->lock()->process(bytes);
}

}  // namespace vn_term::terminal
