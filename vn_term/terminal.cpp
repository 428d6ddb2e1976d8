// The terminal model: construction, feeding output, resizing, colour packing, replies, cursor and
// modes, and the shared state.

#include "vn_term/terminal.hpp"

#include <algorithm>
#include <initializer_list>

#include "vn_term/terminal_internal.hpp"

namespace vn_term::terminal {

PackedColor pack_color(const colors::CellColor& c) {
  if (const auto* n = std::get_if<colors::NamedColor>(&c))
    return kKindNamed << kKindShift | static_cast<uint32_t>(*n);
  if (const auto* i = std::get_if<colors::Indexed>(&c)) return kKindIndexed << kKindShift | i->index;
  const auto& rgb = std::get<colors::Rgb>(c);
  return kKindRgb << kKindShift | uint32_t{rgb.r} << 16 | uint32_t{rgb.g} << 8 | rgb.b;
}

colors::CellColor unpack_color(PackedColor p) {
  switch (p >> kKindShift) {
    case kKindNamed:
      return static_cast<colors::NamedColor>(p & 0xffff);
    case kKindIndexed:
      return colors::Indexed{static_cast<uint8_t>(p)};
    default:
      return colors::Rgb{static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                         static_cast<uint8_t>(p)};
  }
}

namespace {

// OSC strings up to 1 MiB are read (a clipboard store may be large); longer ones are dropped whole.
constexpr parser::Options kParserOptions{.max_osc = 1 << 20, .drop_long_osc = true, .osc_keeps_controls = true};

}  // namespace

Model::Model(uint16_t cols, uint16_t rows, vn::Sender<event::TermEvent> events)
    : parser_(*this, kParserOptions),
      cols_(std::clamp<uint16_t>(cols, 1, kMaxCols)),
      rows_(std::clamp<uint16_t>(rows, 1, kMaxRows)),
      events_(std::move(events)) {
  primary_.assign(rows_, Row{});
  alt_.assign(rows_, Row{});
  reset(true);
}

Model::~Model() = default;

void Model::process(std::string_view bytes) {
  chunk_end_ = bytes.data() + bytes.size();
  parser_.feed(bytes);
  finish_streaming();
}

// The scroll margins go back to the whole screen first (where the cursor stays), then the rows are
// fitted: a cursor waiting at the right edge goes on to the next column when there is one now.
void Model::resize(uint16_t cols, uint16_t rows) {
  cols = std::clamp<uint16_t>(cols, 1, kMaxCols);
  rows = std::clamp<uint16_t>(rows, 1, kMaxRows);
  if (cols == cols_ && rows == rows_) return;
  auto run = [&](char final, std::initializer_list<long> args) {
    long a[2] = {parser::kArgMissing, parser::kArgMissing};
    size_t n = 0;
    for (long v : args) a[n++] = v;
    parser::Csi seq;
    seq.args = std::span<const long>(a, std::max<size_t>(n, 1));
    seq.final = final;
    seq.param_bytes = 1;
    csi(seq);
  };
  const Pos cur = pos_;
  // The cursor is put back where it was: combining marks still join the glyph printed last.
  const Pos last = last_pos_;
  top_ = 0, bottom_ = -1;
  if (lr_margins_ && lr_mode_) {
    run('s', {});
  } else {
    left_ = 0, right_ = -1;
  }
  run('H', {std::max(cur.row, 0) + 1L, std::max(cur.col, 0) + 1L});
  // What those sequences leave in the parser's arguments stays there for the next one.
  const long home[2] = {std::max(cur.row, 0) + 1L, std::max(cur.col, 0) + 1L};
  parser_.leave_args(home);
  last_pos_ = last;

  const Pos old = pos_;
  const size_t kept = std::min<size_t>(tabstops_.size(), cols);
  tabstops_.resize(cols);
  for (size_t c = kept; c < cols; ++c) tabstops_[c] = c % 8 == 0;
  if (bottom_ > -1) bottom_ = std::min<int>(bottom_, rows);
  if (right_ > -1) right_ = std::min<int>(right_, cols);
  int lines_moved = 0;
  resize_grids(rows, cols, pos_.row, lines_moved);
  finish_streaming();
  if (at_phantom_ && pos_.col < cols - 1) {
    at_phantom_ = false;
    ++pos_.col;
  }
  pos_.row += lines_moved;
  pos_.row = std::min(pos_.row, rows - 1);
  pos_.col = std::min(pos_.col, cols - 1);
  moved(old, true);
}

std::string Model::take_replies() {
  return std::exchange(replies_, {});
}

Cursor Model::cursor() const {
  Cursor c;
  c.line = std::clamp(pos_.row, 0, rows_ - 1);
  c.col = static_cast<uint16_t>(std::clamp(pos_.col, 0, cols_ - 1));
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
