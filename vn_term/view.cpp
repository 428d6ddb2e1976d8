#include "vn_term/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vn_base/text.hpp"
#include "vn_term/input.hpp"
#include "vn_term/links.hpp"

namespace vn_term {

namespace {

using terminal::Cell;
using terminal::Model;
using terminal::PackedColor;

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

colors::Hsla with_alpha(colors::Hsla c, float a) {
  c.a = a;
  return c;
}

// The palette's colour for a named slot, or the colour a program set for it.
colors::Hsla named_or_override(const Model& m, colors::NamedColor n, colors::Hsla fallback) {
  if (const auto& o = m.color_overrides()[colors::slot(n)]) return with_alpha(colors::rgb_to_hsla(*o), 1);
  return fallback;
}

// Resolves packed cell colours, remembering the last one (neighbouring cells mostly share theirs).
class ColorMemo {
 public:
  ColorMemo(const colors::ColorPalette& p, const colors::ColorOverrides& o) : palette_(p), overrides_(o) {}
  const colors::Hsla& operator()(PackedColor c) {
    if (!valid_ || c != last_) {
      last_ = c;
      value_ = palette_.resolve(terminal::unpack_color(c), overrides_);
      valid_ = true;
    }
    return value_;
  }

 private:
  const colors::ColorPalette& palette_;
  const colors::ColorOverrides& overrides_;
  PackedColor last_ = 0;
  colors::Hsla value_;
  bool valid_ = false;
};

bool is_blank_char(const Cell& c) {
  return (c.ch == 0 || c.ch == U' ') && c.mark == 0;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1f, len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0f, len = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07, len = 4;
    } else {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    if (i + len > s.size()) {
      out.push_back(0xfffd);
      break;
    }
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    vn::append_utf8(out, c);
  }
  return out;
}

std::string_view trim_blanks_and_newlines(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Renderer

namespace {

bool same_range(const std::optional<terminal::SelectionRange>& a, const std::optional<terminal::SelectionRange>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->start == b->start && a->end == b->end && a->is_block == b->is_block;
}

}  // namespace

namespace render {

TerminalRenderer::TerminalRenderer(std::string family, colors::ColorPalette pal, float size, float factor)
    : font_family(std::move(family)),
      palette(pal),
      font_size(size),
      cell_width(0.6f * size),
      line_height(1.4f * size),
      line_height_factor(factor),
      family_(font_family) {}

void TerminalRenderer::measure_cell(vn_ui::TextSystem& text) {
  vn_ui::Size m = text.cell_size(family_, font_size);
  if (m.width > 0) cell_width = m.width;
  if (m.height > 0) line_height = m.height * line_height_factor;
}

float TerminalRenderer::text_offset() const {
  return (line_height - line_height / line_height_factor) / 2;
}

const vn_ui::ShapedText& TerminalRenderer::glyph(vn_ui::Painter& painter, char32_t ch, char32_t mark,
                                                 uint16_t flags) const {
  const uint16_t style = flags & (terminal::kBold | terminal::kItalic | terminal::kUnderline);
  const uint64_t key = uint64_t{ch} | uint64_t{mark} << 21 | uint64_t{style} << 42;
  auto& glyphs = cache_->glyphs;
  if (auto it = glyphs.find(key); it != glyphs.end()) return it->second;
  std::string text;
  vn::append_utf8(text, ch);
  if (mark) vn::append_utf8(text, mark);
  vn_ui::TextStyle ts;
  ts.family = family_;
  ts.size = font_size;
  ts.weight = (flags & terminal::kBold) ? 700 : 400;
  ts.italic = (flags & terminal::kItalic) != 0;
  ts.underline = (flags & terminal::kUnderline) != 0;
  ts.wrap = false;
  return glyphs.emplace(key, painter.shape(text, ts)).first->second;
}

std::vector<BackgroundRect> TerminalRenderer::merge_backgrounds(std::vector<BackgroundRect> rects) {
  if (rects.empty()) return rects;
  std::vector<BackgroundRect> out;
  out.reserve(rects.size());
  BackgroundRect cur = rects[0];
  for (size_t k = 1; k < rects.size(); ++k) {
    const BackgroundRect& r = rects[k];
    if (r.row == cur.row && r.color == cur.color && r.start_col == cur.end_col) {
      cur.end_col = r.end_col;
    } else {
      out.push_back(cur);
      cur = r;
    }
  }
  out.push_back(cur);
  return out;
}

void TerminalRenderer::paint(vn_ui::Painter& p, vn_ui::Bounds bounds, const view::Padding& padding,
                             const Model& m, std::span<const int64_t> rows, CursorPaint cursor) const {
  using view::to_rgba;
  const auto& overrides = m.color_overrides();
  const colors::Hsla default_bg = named_or_override(m, colors::NamedColor::Background, palette.background);
  p.fill(bounds, to_rgba(default_bg));
  const colors::Hsla selection_color =
      with_alpha(named_or_override(m, colors::NamedColor::Blue, palette.ansi[4]), 0.35f);
  const auto selection = m.selection_range();
  const float gx = bounds.origin.x + padding.left, gy = bounds.origin.y + padding.top;
  const float cw = cell_width, lh = line_height, off = text_offset();
  const uint16_t cols = m.cols();
  ColorMemo fg_of(palette, overrides), bg_of(palette, overrides);
  auto colors_of = [&](const Cell& c) {
    std::pair<colors::Hsla, colors::Hsla> fb{fg_of(c.fg), bg_of(c.bg)};
    if (c.flags & terminal::kReverse) std::swap(fb.first, fb.second);
    return fb;
  };

  // Lines that show what they showed in the last paint are drawn again from what it drew.
  GlyphCache& cache = *cache_;
  PaintKey key{gx, cw, lh, off, cols, default_bg, selection_color, overrides};
  // Bounded: a pane of changing scripts cannot grow it. The kept lines point into it.
  if (!(cache.key == key) || cache.glyphs.size() >= 8192) {
    cache.key = key;
    cache.lines.clear();
    if (cache.glyphs.size() >= 8192) cache.glyphs.clear();
  }
  std::vector<LinePaint> last = std::move(cache.lines);
  cache.lines.clear();
  const auto first_line = static_cast<int64_t>(m.dropped_lines() + m.history_size());
  constexpr int64_t kTaken = std::numeric_limits<int64_t>::min();
  size_t recycle = 0;  // entries of `last` before it are taken
  std::vector<BackgroundRect> rects;
  for (size_t j = 0; j < rows.size(); ++j) {
    const int64_t line = rows[j];
    const float top = gy + static_cast<float>(j) * lh;
    auto cells = m.line(line).first(std::min<size_t>(m.line(line).size(), cols));
    const size_t n = cells.size();
    int first_selected = -1, last_selected = -1;
    if (selection && selection->start.line <= line && line <= selection->end.line) {
      int first = 0, last_col = cols - 1;
      if (line == selection->start.line || selection->is_block) first = selection->start.col;
      if (line == selection->end.line || selection->is_block) last_col = selection->end.col;
      if (first <= last_col) first_selected = first, last_selected = last_col;
    }
    const int64_t abs = first_line + line;
    const auto at = static_cast<size_t>(std::ranges::lower_bound(last, abs, {}, &LinePaint::line) - last.begin());
    LinePaint kept;
    kept.line = kTaken;
    if (at < last.size() && last[at].line == abs) {
      kept = std::move(last[at]);
      last[at].line = kTaken;  // still below every line looked up after this one
    } else {
      // Lines above this one are not painted further down: one of them lends its storage.
      while (recycle < at && last[recycle].line == kTaken) ++recycle;
      if (recycle < at) {
        kept = std::move(last[recycle]);
        last[recycle].line = kTaken;
      }
    }
    if (kept.line == abs && kept.first_selected == first_selected && kept.last_selected == last_selected &&
        std::ranges::equal(cells, kept.cells)) {
      const float dy = top - kept.top;
      for (const PaintOp& op : kept.ops) {
        const vn_ui::Bounds at{{op.box.origin.x, op.box.origin.y + dy}, op.box.size};
        if (op.text) {
          p.text(*op.text, at.origin, op.color);
        } else {
          p.fill(at, op.color);
        }
      }
      cache.lines.push_back(std::move(kept));
      continue;
    }
    kept.line = abs;
    kept.top = top;
    kept.cells.assign(cells.begin(), cells.end());
    kept.first_selected = first_selected;
    kept.last_selected = last_selected;
    kept.ops.clear();
    auto fill = [&](vn_ui::Bounds b, vn_ui::Rgba color) {
      p.fill(b, color);
      kept.ops.push_back({nullptr, b, color});
    };

    // Backgrounds: runs of one colour, painted where they differ from the pane's.
    rects.clear();
    for (size_t c = 0; c < n; ++c) {
      const Cell& cell = cells[c];
      if (cell.flags & terminal::kWideSpacer) continue;
      colors::Hsla bg = colors_of(cell).second;
      const auto col = static_cast<uint16_t>(c);
      // A wide character's background covers both of its cells.
      const auto end = static_cast<uint16_t>((cell.flags & terminal::kWide) && c + 1 < n ? col + 2 : col + 1);
      if (!rects.empty() && rects.back().color == bg && rects.back().end_col == col) {
        rects.back().end_col = end;
      } else {
        rects.push_back({bg, col, end, j});
      }
    }
    for (const auto& r : merge_backgrounds(std::move(rects))) {
      if (r.color == default_bg) continue;
      fill(vn_ui::bounds(gx + r.start_col * cw, top, static_cast<float>(r.end_col - r.start_col) * cw, lh),
           to_rgba(r.color));
    }
    rects.clear();

    // Selection.
    if (first_selected >= 0) {
      fill(vn_ui::bounds(gx + static_cast<float>(first_selected) * cw, top,
                         static_cast<float>(last_selected - first_selected + 1) * cw, lh),
           to_rgba(selection_color));
    }

    // Characters, each at its own cell.
    for (size_t c = 0; c < n; ++c) {
      const Cell& cell = cells[c];
      if ((cell.flags & (terminal::kWideSpacer | terminal::kHidden)) || is_blank_char(cell)) continue;
      const auto& g = glyph(p, cell.ch == 0 ? U' ' : cell.ch, cell.mark, cell.flags);
      const vn_ui::Point at{gx + static_cast<float>(c) * cw, top + off};
      const vn_ui::Rgba color = to_rgba(colors_of(cell).first);
      p.text(g, at, color);
      kept.ops.push_back({&g, vn_ui::Bounds{at, {}}, color});
    }
    cache.lines.push_back(std::move(kept));
  }

  // The cursor, when the program shows it and its line is painted.
  const terminal::Cursor cur = m.cursor();
  if (!cur.visible) return;
  auto row = std::find(rows.begin(), rows.end(), cur.line);
  if (row == rows.end()) return;
  const float top = gy + static_cast<float>(row - rows.begin()) * lh;
  const float x = gx + static_cast<float>(cur.col) * cw;
  auto cells = m.line(cur.line);
  const Cell* under = cur.col < cells.size() ? &cells[cur.col] : nullptr;
  const float width = under && (under->flags & terminal::kWide) ? 2 * cw : cw;
  const vn_ui::Rgba color = to_rgba(named_or_override(m, colors::NamedColor::Cursor, palette.cursor));
  if (!cursor.focused) {
    vn_ui::QuadPrim outline{};
    outline.bounds = vn_ui::bounds(x, top, width, lh);
    outline.border_widths = vn_ui::Edges<float>::all(1);
    outline.border_color = color;
    p.quad(outline);
    return;
  }
  p.fill(vn_ui::bounds(x, top, width, lh), color);
  // The character under the block stays readable: drawn again in its background colour.
  if (under && !(under->flags & (terminal::kWideSpacer | terminal::kHidden)) && !is_blank_char(*under)) {
    const auto& g = glyph(p, under->ch, under->mark, under->flags);
    p.text(g, {x, top + off}, to_rgba(colors_of(*under).second));
  }
}

void TerminalRenderer::paint_label(vn_ui::Painter& p, std::string_view text, colors::Hsla color, float x,
                                   float y) const {
  vn_ui::TextStyle ts;
  ts.family = family_;
  ts.size = 0.85f * font_size;
  ts.wrap = false;
  p.text(p.shape(text, ts), {x, y + (line_height - 1.2f * 0.85f * font_size) / 2}, view::to_rgba(color));
}

void TerminalRenderer::paint_marked_text(vn_ui::Painter& p, std::string_view text, float x, float y) const {
  p.fill(vn_ui::bounds(x, y, static_cast<float>(char_count(text)) * cell_width, line_height),
         view::to_rgba(palette.background));
  vn_ui::TextStyle ts;
  ts.family = family_;
  ts.size = font_size;
  ts.underline = true;
  ts.wrap = false;
  p.text(p.shape(text, ts), {x, y + text_offset()}, view::to_rgba(palette.foreground));
}

}  // namespace render

// ---------------------------------------------------------------------------------------------
// View

namespace view {

vn_ui::Rgba to_rgba(const colors::Hsla& c) {
  return vn_ui::hsla(c.h, c.s, c.l, c.a);
}

std::string block_status_text(const blocks::Block& block) {
  if (!block.end_line) return "running";
  if (!block.exit) return "·";
  const uint64_t ms = block.duration_ms.value_or(0);
  std::string duration =
      ms < 1000 ? fmt::format("{}ms", ms) : fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  if (*block.exit == 0) return fmt::format("{} {}", "✓", duration);
  return fmt::format("{} {} · {}", "✗", *block.exit, duration);
}

namespace {

// Output lines of collapsed finished blocks, as ranges of absolute lines [first, end).
std::vector<std::pair<int64_t, int64_t>> collapsed_ranges(std::span<const blocks::Block> list) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& b : list) {
    if (b.collapsed && b.output_line && b.end_line && *b.output_line < *b.end_line) {
      out.emplace_back(*b.output_line, *b.end_line);
    }
  }
  return out;
}

// The model lines shown on the painted rows, top first: the screen (or the scrolled-back view)
// with the output lines of collapsed blocks left out. `base` is the absolute line of model line 0.
std::vector<int64_t> rows_of(const Model& m, std::span<const blocks::Block> list, int64_t base) {
  const int64_t screen = m.screen_lines();
  const auto offset = static_cast<int64_t>(m.display_offset());
  const auto history = static_cast<int64_t>(m.history_size());
  const auto hidden = collapsed_ranges(list);
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(screen));
  for (int64_t line = screen - 1 - offset; static_cast<int64_t>(rows.size()) < screen && line >= -history;
       --line) {
    const int64_t abs = base + line;
    bool skip = false;
    for (const auto& [first, end] : hidden) {
      if (first <= abs && abs < end) {
        skip = true;
        break;
      }
    }
    if (!skip) rows.push_back(line);
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

int64_t base_of(const Model& m) {
  return static_cast<int64_t>(m.dropped_lines() + m.history_size());
}

}  // namespace

struct TerminalView::PaintInputs {
  render::TerminalRenderer renderer;
  std::optional<std::string> marked_text;
  vn_ui::FocusHandle focus;
  std::shared_ptr<terminal::SharedModel> model;
  std::shared_ptr<Shared<blocks::Blocks>> blocks;
  std::shared_ptr<Shared<Geometry>> geometry;
  std::weak_ptr<TerminalView> view;
  Padding padding;
  std::shared_ptr<std::function<void(uint16_t, uint16_t)>> on_resize;
};

TerminalView::TerminalView(std::shared_ptr<SharedWriter> writer, TerminalConfig config)
    : core_(std::move(writer), config),
      renderer_(config.font_family, config.palette, config.font_size, config.line_height) {}

TerminalView::~TerminalView() = default;

vn_ui::Entity<TerminalView> TerminalView::create(std::shared_ptr<SharedWriter> writer,
                                                 std::optional<pty::PtyReader> reader, TerminalConfig config,
                                                 vn_ui::Context& cx) {
  auto view = std::make_shared<TerminalView>(std::move(writer), std::move(config));
  view->start_pump(std::move(reader), cx);
  return view;
}

void TerminalView::start_pump(std::optional<pty::PtyReader> reader, vn_ui::Context& cx) {
  if (!reader) return;
  auto [tx, rx] = vn::channel<std::string>();
  reader_ = std::make_unique<ReaderThread>(std::move(*reader), std::move(tx));
  std::weak_ptr<TerminalView> weak = std::static_pointer_cast<TerminalView>(shared_from_this());
  vn_ui::App* app = &cx.app();
  cx.drain(std::move(rx),
           cx.on_main(this,
                      [](TerminalView& self, std::string chunk, vn_ui::Context& cx) {
                        self.ingest(chunk, cx);
                        if (self.reader_) self.reader_->taken(chunk.size());
                        cx.notify();
                      }),
           [weak, app] {
             if (auto self = weak.lock()) {
               self->output_ended();
               app->notify(self.get());
             }
           });
}

void TerminalView::set_resize_callback(std::function<void(uint16_t, uint16_t)> f) {
  core_.on_resize = f ? std::make_shared<std::function<void(uint16_t, uint16_t)>>(std::move(f)) : nullptr;
}

void TerminalView::ingest(std::string_view chunk, vn_ui::Context& cx) {
  auto events = core_.ingest(chunk);
  if (events.empty()) return;
  vn_ui::Context own = cx.for_view(this);
  for (auto& ev : events) own.emit(std::move(ev));
}

void TerminalView::write(std::string_view bytes) {
  write_to_pty(*core_.model(), *core_.writer(), bytes);
}

vn_ui::Element TerminalView::render(vn_ui::Context& cx) {
  core_.drain_term_events();
  auto in = std::make_shared<PaintInputs>(PaintInputs{
      renderer_, core_.marked_text, focus_, core_.model(), core_.blocks(), core_.geometry(),
      std::static_pointer_cast<TerminalView>(shared_from_this()), core_.config().padding, core_.on_resize});
  return vn_ui::div()
      .id("terminal-pane")
      // Window bindings tell a focused pane by this context: its Ctrl+letter keys are the program's.
      .key_context(kKeyContext)
      .size_full()
      .bg(0x1e1e1e)
      .track_focus(focus_)
      .on_key_down(cx.listener(this, [](TerminalView& self, const vn_ui::KeyDownEvent& e,
                                        vn_ui::Context& cx) { self.on_key_down(e, cx); }))
      .on_mouse_down(vn_ui::MouseButton::Left,
                     cx.listener(this, [](TerminalView& self, const vn_ui::MouseDownEvent& e,
                                          vn_ui::Context& cx) { self.on_mouse_down(e, cx); }))
      .on_mouse_up(vn_ui::MouseButton::Left,
                   cx.listener(this, [](TerminalView& self, const vn_ui::MouseUpEvent& e,
                                        vn_ui::Context& cx) { self.on_mouse_up(e, cx); }))
      .on_mouse_move(cx.listener(this, [](TerminalView& self, const vn_ui::MouseMoveEvent& e,
                                          vn_ui::Context& cx) { self.on_mouse_move(e, cx); }))
      .on_scroll_wheel(cx.listener(this, [](TerminalView& self, const vn_ui::ScrollWheelEvent& e,
                                            vn_ui::Context& cx) { self.on_scroll_wheel(e, cx); }))
      .child(
          vn_ui::canvas([in](vn_ui::Bounds b, vn_ui::Painter& p) { paint_canvas(*in, b, p); }).size_full());
}

void TerminalView::paint_canvas(const PaintInputs& in, vn_ui::Bounds bounds, vn_ui::Painter& painter) {
  render::TerminalRenderer r = in.renderer;
  r.measure_cell(painter.app().text());
  const float cw = r.cell_width, lh = r.line_height;
  const Padding& pad = in.padding;
  const float bx = bounds.origin.x, by = bounds.origin.y, width = bounds.size.width;
  auto fit = [](float space, float cell) {
    float n = std::floor(space / cell);
    return static_cast<uint16_t>(std::clamp(std::isfinite(n) ? n : 1.0f, 1.0f, 65535.0f));
  };
  const uint16_t cols = fit(width - pad.left - pad.right, cw);
  const uint16_t rows = fit(bounds.size.height - pad.top - pad.bottom, lh);

  {
    auto m = in.model->lock();
    if (cols != m->cols() || rows != m->screen_lines()) {
      if (in.on_resize && *in.on_resize) (*in.on_resize)(cols, rows);
      m->resize(cols, rows);
    }
    const int64_t base = base_of(*m);
    const bool alt = m->mode().alt_screen;
    const float gx = bx + pad.left, gy = by + pad.top;
    auto row_top = [&](size_t j) { return gy + static_cast<float>(j) * lh; };
    std::vector<int64_t> row_list;
    std::vector<Badge> badges;
    {
      auto blocks = in.blocks->lock();
      // Command blocks belong to the main screen: a full-screen program's screen shows none.
      std::span<const blocks::Block> list = alt ? std::span<const blocks::Block>() : blocks->list();
      row_list = rows_of(*m, list, base);
      r.paint(painter, bounds, pad, *m, row_list, {painter.window().is_focused(in.focus)});

      const int64_t cursor_abs = base + m->cursor().line;
      for (const auto& block : list) {
        if (!block.output_line) continue;
        int64_t end;
        colors::Hsla color;
        if (block.end_line) {
          end = *block.end_line;
          color = block.exit && *block.exit == 0 ? block_colors::kSuccess : block_colors::kFailure;
        } else {
          end = cursor_abs + 1;
          color = block_colors::kRunning;
        }
        std::optional<size_t> prompt_row;
        for (size_t j = 0; j < row_list.size(); ++j) {
          const int64_t abs = base + row_list[j];
          if (abs == block.prompt_line) prompt_row = j;
          if (block.prompt_line <= abs && abs < end)
            painter.fill(vn_ui::bounds(bx + 2, row_top(j), 3, lh), to_rgba(color));
        }
        if (!prompt_row) continue;
        const size_t k = *prompt_row;
        // The separator runs along the top edge of the prompt's row, between it and the block above.
        if (k > 0) painter.fill(vn_ui::bounds(bx, row_top(k), width, 1), to_rgba(block_colors::kSeparator));

        const std::string status = block_status_text(block);
        const std::string_view toggle = block.collapsed ? "▸ show" : "▾ hide";
        const std::string_view copy = "copy", rerun = "rerun";
        const float badge_w = cw * static_cast<float>(char_count(status) + char_count(toggle) +
                                                      char_count(copy) + char_count(rerun) + 8);
        const float badge_x = bx + width - 12 - badge_w;
        painter.fill(vn_ui::bounds(badge_x, row_top(k) + 2, badge_w, lh - 4), to_rgba(block_colors::kBadge),
                     vn_ui::Corners::all(4));
        float x = badge_x + cw;
        r.paint_label(painter, status, color, x, row_top(k));
        x += static_cast<float>(char_count(status) + 2) * cw;
        struct Action {
          std::string_view text;
          BlockAction::Kind kind;
        } actions[] = {{toggle, BlockAction::Kind::Toggle},
                       {copy, BlockAction::Kind::Copy},
                       {rerun, BlockAction::Kind::Rerun}};
        for (const auto& a : actions) {
          r.paint_label(painter, a.text, block_colors::kAction, x, row_top(k));
          const float w = static_cast<float>(char_count(a.text)) * cw;
          badges.push_back({Rect{x, row_top(k), w, lh}, BlockAction{a.kind, block.id}});
          x += w + 2 * cw;
        }
      }
    }
    {
      auto g = in.geometry->lock();
      g->row_lines = row_list;
      g->badges = std::move(badges);
      g->origin_x = gx;
      g->origin_y = gy;
      g->cell_width = cw;
      g->line_height = lh;
    }
    if (in.marked_text && !in.marked_text->empty()) {
      const auto cur = m->cursor();
      auto it = std::find(row_list.begin(), row_list.end(), cur.line);
      const size_t k = it == row_list.end() ? 0 : static_cast<size_t>(it - row_list.begin());
      r.paint_marked_text(painter, *in.marked_text, gx + static_cast<float>(cur.col) * cw, row_top(k));
    }
  }
  // While the pane has the focus it takes the input method's text.
  if (auto view = in.view.lock(); view && painter.window().is_focused(in.focus)) {
    std::shared_ptr<vn_ui::InputHandler> handler = view;
    painter.handle_input(in.focus, handler, bounds);
  }
}

// ---------------------------------------------------------------------------------------------
// Input

void TerminalView::on_key_down(const vn_ui::KeyDownEvent& e, vn_ui::Context& cx) {
  if (key_interceptor_ && key_interceptor_(e, cx)) return;
  const vn_ui::Keystroke& k = e.keystroke;
  const vn_ui::Modifiers& mods = k.modifiers;
  // Copy and paste are Ctrl+Shift+C and Ctrl+Shift+V: Ctrl+C and Ctrl+V belong to the program.
  if (mods.control && mods.shift && !mods.alt && (k.key == "c" || k.key == "v")) {
    if (k.key == "v") {
      paste(cx);
    } else {
      copy_selection(cx);
    }
    cx.stop_propagation();
    return;
  }
  const bool for_program = !k.key_char || mods.control || mods.alt || k.key == "tab" || k.key == "enter" ||
                           k.key == "escape" || k.key == "backspace";
  // Plain typing arrives as committed text from the input method.
  if (!for_program) return;
  if (core_.marked_text) return;  // a composition is in progress: its keys are the input method's
  const terminal::TermMode mode = core_.model()->lock()->mode();
  input::Keystroke ks{k.key, k.key_char, {.control = mods.control, .alt = mods.alt, .shift = mods.shift}};
  if (auto bytes = input::keystroke_to_bytes(ks, mode)) {
    write(*bytes);
    cx.stop_propagation();
    cx.notify();
  }
}

void TerminalView::paste(vn_ui::Context& cx) {
  std::weak_ptr<TerminalView> weak = std::static_pointer_cast<TerminalView>(shared_from_this());
  vn_ui::App* app = &cx.app();
  cx.clipboard().read([weak, app](vn_ui::ClipboardContent content) {
    auto self = weak.lock();
    if (!self || !content.text) return;
    const std::string& text = *content.text;
    std::string bytes;
    if (self->core_.model()->lock()->mode().bracketed_paste) {
      // The program must see the whole paste as pasted: an end mark inside it is dropped.
      std::string body = text;
      constexpr std::string_view kEnd = "\x1b[201~";
      for (size_t at; (at = body.find(kEnd)) != std::string::npos;) body.erase(at, kEnd.size());
      bytes = "\x1b[200~" + body + std::string(kEnd);
    } else {
      bytes.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          bytes += '\r';
          ++i;
        } else {
          bytes += text[i] == '\n' ? '\r' : text[i];
        }
      }
    }
    if (bytes.empty()) return;
    self->write(bytes);
    app->notify(self.get());
  });
}

void TerminalView::copy_selection(vn_ui::Context& cx) {
  std::optional<std::string> text = core_.model()->lock()->selection_text();
  if (text && !text->empty()) cx.clipboard().write_text(std::move(*text));
}

void TerminalView::badge_action(const BlockAction& action, vn_ui::Context& cx) {
  switch (action.kind) {
    case BlockAction::Kind::Toggle: {
      auto b = core_.blocks()->lock();
      if (auto* block = b->find(action.block_id)) block->collapsed = !block->collapsed;
      break;
    }
    case BlockAction::Kind::Copy: {
      int64_t prompt_line;
      std::optional<int64_t> end_line;
      {
        auto b = core_.blocks()->lock();
        auto* block = b->find(action.block_id);
        if (!block) return;
        prompt_line = block->prompt_line;
        end_line = block->end_line;
      }
      std::string text;
      {
        auto m = core_.model()->lock();
        const int64_t base = base_of(*m);
        const int64_t last = end_line ? *end_line - 1 - base : m->cursor().line;
        text = m->text_between({prompt_line - base, 0}, {last, static_cast<uint16_t>(m->cols() - 1)});
      }
      cx.clipboard().write_text(std::string(trim_blanks_and_newlines(text)));
      break;
    }
    case BlockAction::Kind::Rerun: {
      std::optional<std::string> command;
      {
        auto b = core_.blocks()->lock();
        if (auto* block = b->find(action.block_id)) command = block->command;
      }
      if (command) write(*command + "\r");
      break;
    }
  }
}

void TerminalView::on_mouse_down(const vn_ui::MouseDownEvent& e, vn_ui::Context& cx) {
  cx.focus(focus_);
  std::optional<BlockAction> hit;
  {
    auto g = core_.geometry()->lock();
    for (const auto& badge : g->badges) {
      if (badge.rect.contains(e.position.x, e.position.y)) {
        hit = badge.action;
        break;
      }
    }
  }
  if (hit) {
    badge_action(*hit, cx);
    cx.notify();
    return;
  }
  const CellAt at = point_at(*core_.model(), *core_.geometry(), e.position.x, e.position.y);
  if (e.modifiers.control || e.modifiers.platform) {
    std::string line;
    size_t index = 0;
    {
      auto m = core_.model()->lock();
      // link_at counts characters; the second half of a wide character is none.
      auto cells = m->line(at.line);
      for (size_t c = 0; c < at.col && c < cells.size(); ++c)
        index += !(cells[c].flags & terminal::kWideSpacer);
      if (at.col > cells.size()) index += at.col - cells.size();
      for (char32_t ch : m->line_chars(at.line)) vn::append_utf8(line, ch);
    }
    if (auto link = links::link_at(line, index)) {
      cx.for_view(this).emit(TerminalEvent(terminal_event::OpenLink{std::move(*link)}));
      return;
    }
  }
  const auto kind = e.click_count == 2   ? terminal::SelectionKind::Semantic
                    : e.click_count >= 3 ? terminal::SelectionKind::Lines
                                         : terminal::SelectionKind::Simple;
  core_.model()->lock()->start_selection(kind, {at.line, at.col},
                                         at.right_half ? terminal::Side::Right : terminal::Side::Left);
  cx.notify();
}

void TerminalView::on_mouse_up(const vn_ui::MouseUpEvent&, vn_ui::Context& cx) {
  {
    auto m = core_.model()->lock();
    auto kind = m->selection_kind();
    // A click without a drag leaves no selection.
    if (kind && (*kind == terminal::SelectionKind::Simple || *kind == terminal::SelectionKind::Block) &&
        !m->selection_range()) {
      m->clear_selection();
    }
  }
  cx.notify();
}

void TerminalView::on_mouse_move(const vn_ui::MouseMoveEvent& e, vn_ui::Context& cx) {
  if (e.pressed_button != vn_ui::MouseButton::Left) return;
  const CellAt at = point_at(*core_.model(), *core_.geometry(), e.position.x, e.position.y);
  bool changed = false;
  {
    auto m = core_.model()->lock();
    if (m->selection_kind()) {
      const auto before = m->selection_range();
      m->update_selection({at.line, at.col}, at.right_half ? terminal::Side::Right : terminal::Side::Left);
      changed = !same_range(before, m->selection_range());
    }
  }
  // A drag within one cell changes nothing the pane shows.
  if (changed) cx.notify();
}

void TerminalView::on_scroll_wheel(const vn_ui::ScrollWheelEvent& e, vn_ui::Context& cx) {
  const float lh = core_.geometry()->lock()->line_height;
  if (!(lh > 0)) return;
  const float dy = e.delta.unit == vn_ui::ScrollDelta::Unit::Lines ? e.delta.value.y : e.delta.value.y / lh;
  const float sum = dy + core_.scroll_remainder;
  if (!std::isfinite(sum)) return;
  const float whole = std::trunc(sum);
  if (whole == 0) {
    core_.scroll_remainder = sum;
    return;
  }
  core_.scroll_remainder = sum - whole;
  const auto n = static_cast<int64_t>(std::clamp(whole, -1e6f, 1e6f));
  terminal::TermMode mode;
  bool scrolled = false;
  {
    auto m = core_.model()->lock();
    mode = m->mode();
    if (!(mode.alt_screen && mode.alternate_scroll)) {
      const size_t before = m->display_offset();
      m->scroll_display(n);
      scrolled = m->display_offset() != before;
    }
  }
  if (mode.alt_screen && mode.alternate_scroll) {
    // A full-screen program that asked for it gets arrow keys; the display and selection stay.
    std::string_view arrow =
        n > 0 ? (mode.app_cursor ? "\x1bOA" : "\x1b[A") : (mode.app_cursor ? "\x1bOB" : "\x1b[B");
    std::string bytes;
    const int64_t count = std::min<int64_t>(n > 0 ? n : -n, 10000);
    bytes.reserve(static_cast<size_t>(count) * arrow.size());
    for (int64_t i = 0; i < count; ++i) bytes += arrow;
    core_.writer()->write(bytes);
  }
  // The program's answer to the arrows comes as output; a scroll past either end shows nothing new.
  if (scrolled) cx.notify();
}

// ---- the input method

std::optional<vn_ui::Utf16Selection> TerminalView::selected_text_range(vn_ui::Context&) {
  const size_t n = core_.marked_text ? vn::utf16_len(*core_.marked_text) : 0;
  return vn_ui::Utf16Selection{{n, n}, false};
}

std::optional<vn_ui::Utf16Range> TerminalView::marked_text_range(vn_ui::Context&) {
  if (!core_.marked_text || core_.marked_text->empty()) return std::nullopt;
  return vn_ui::Utf16Range{0, vn::utf16_len(*core_.marked_text)};
}

std::optional<std::string> TerminalView::text_for_range(vn_ui::Utf16Range range, vn_ui::Utf16Range* adjusted,
                                                        vn_ui::Context&) {
  const std::u16string units = to_utf16(core_.marked_text.value_or(""));
  const size_t start = std::min(range.start, units.size());
  const size_t end = std::max(std::min(range.end, units.size()), start);
  if (adjusted) *adjusted = {start, end};
  return from_utf16(std::u16string_view(units).substr(start, end - start));
}

void TerminalView::replace_text_in_range(std::optional<vn_ui::Utf16Range>, std::string_view text,
                                         vn_ui::Context& cx) {
  core_.marked_text.reset();
  if (!text.empty()) write(text);
  cx.app().notify(this);
}

void TerminalView::replace_and_mark_text_in_range(std::optional<vn_ui::Utf16Range>, std::string_view text,
                                                  std::optional<vn_ui::Utf16Range>, vn_ui::Context& cx) {
  if (text.empty()) {
    core_.marked_text.reset();
  } else {
    core_.marked_text = std::string(text);
  }
  cx.app().notify(this);
}

void TerminalView::unmark_text(vn_ui::Context& cx) {
  core_.marked_text.reset();
  cx.app().notify(this);
}

std::optional<vn_ui::Bounds> TerminalView::bounds_for_range(vn_ui::Utf16Range, vn_ui::Bounds,
                                                            vn_ui::Context&) {
  const terminal::Cursor cur = core_.model()->lock()->cursor();
  auto g = core_.geometry()->lock();
  // The cursor's painted row: scrollback and collapsed blocks move it off its screen line.
  auto it = std::find(g->row_lines.begin(), g->row_lines.end(), cur.line);
  const size_t row = it == g->row_lines.end() ? 0 : static_cast<size_t>(it - g->row_lines.begin());
  return vn_ui::bounds(g->origin_x + static_cast<float>(cur.col) * g->cell_width,
                       g->origin_y + static_cast<float>(row) * g->line_height, g->cell_width, g->line_height);
}

std::optional<size_t> TerminalView::character_index_for_point(vn_ui::Point, vn_ui::Context&) {
  return std::nullopt;
}

}  // namespace view

}  // namespace vn_term
