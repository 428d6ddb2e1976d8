// The terminal's renderer: cell metrics, backgrounds, glyph runs, the cursor and marked text,
// painted from a snapshot of the model.
#include <algorithm>
#include <array>
#include <cmath>

#include "vn_base/text.hpp"
#include "vn_term/terminal_internal.hpp"
#include "vn_term/view.hpp"

namespace vn_term {

namespace {

using terminal::Cell;
using terminal::Model;
using terminal::PackedColor;

colors::Hsla with_alpha(colors::Hsla c, float a) {
  c.a = a;
  return c;
}

// The palette's colour for a named slot, or the colour a program set for it.
colors::Hsla named_or_override(const Model& m, colors::NamedColor n, colors::Hsla fallback) {
  if (const auto& o = m.color_overrides()[colors::slot(n)]) return with_alpha(colors::rgb_to_hsla(*o), 1);
  return fallback;
}

// Resolves packed cell colours, remembering the last few (a screen mostly uses a handful, and
// neighbouring cells share theirs).
class ColorMemo {
 public:
  struct Resolved {
    colors::Hsla hsla;
    vn_ui::Rgba rgba;
  };
  ColorMemo(const colors::ColorPalette& p, const colors::ColorOverrides& o) : palette_(p), overrides_(o) {}
  const Resolved& operator()(PackedColor c) {
    Slot& s = slots_[(c * 0x9e3779b1u) >> 28];
    if (!s.valid || s.packed != c) {
      s.packed = c;
      s.valid = true;
      s.value.hsla = palette_.resolve(terminal::unpack_color(c), overrides_);
      s.value.rgba = view::to_rgba(s.value.hsla);
    }
    return s.value;
  }

 private:
  struct Slot {
    PackedColor packed = 0;
    bool valid = false;
    Resolved value;
  };
  const colors::ColorPalette& palette_;
  const colors::ColorOverrides& overrides_;
  std::array<Slot, 16> slots_{};
};

// The colour bold text is drawn in: the first eight colours (named or indexed) in their bright
// forms, 8 to 15, as xterm draws them by default.
PackedColor bold_ink(PackedColor fg, uint16_t flags) {
  const uint32_t kind = fg >> terminal::kKindShift, value = fg & ((1u << terminal::kKindShift) - 1);
  if ((flags & terminal::kBold) && (kind == terminal::kKindNamed || kind == terminal::kKindIndexed) && value < 8) {
    return fg + 8;
  }
  return fg;
}

bool is_blank_char(const Cell& c) {
  return (c.ch == 0 || c.ch == U' ') && c.mark == 0;
}

// The cell's character and its combining marks as one cluster of a grid text, at column `col`.
void add_cluster(const Model& m, const Cell& cell, size_t col, std::string& text,
                 std::vector<vn_ui::GridCluster>& clusters) {
  clusters.push_back({static_cast<uint32_t>(text.size()), static_cast<uint16_t>(col),
                      static_cast<uint8_t>((cell.flags & terminal::kWide) ? 2 : 1)});
  const char32_t ch = cell.ch == 0 ? U' ' : cell.ch;
  if (ch < 0x80) {
    text.push_back(static_cast<char>(ch));
  } else {
    vn::append_utf8(text, ch);
  }
  if (cell.mark == 0) return;
  for (const char32_t mk : m.marks(cell)) vn::append_utf8(text, mk);
}

// The characters of a line in one colour and font (bold, italic), set as one text.
struct TextGroup {
  uint64_t key = 0;  // the packed colour, the font, reverse video and faint
  uint16_t font = 0;
  vn_ui::Rgba color;
  std::string text;
  std::vector<vn_ui::GridCluster> clusters;
  std::pair<size_t, size_t> inked{0, 0};  // text bytes and clusters up to the last drawn character
};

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

vn_ui::TextStyle TerminalRenderer::text_style(uint16_t flags) const {
  vn_ui::TextStyle ts;
  ts.family = family_;
  ts.size = font_size;
  ts.weight = (flags & terminal::kBold) ? 700 : 400;
  ts.italic = (flags & terminal::kItalic) != 0;
  ts.underline = (flags & terminal::kUnderline) != 0;
  ts.wrap = false;
  return ts;
}

vn_ui::ShapedText TerminalRenderer::grid_text(vn_ui::Painter& painter, const Model& m, std::span<const Cell> cells,
                                              size_t first, size_t last) const {
  std::string text;
  std::vector<vn_ui::GridCluster> clusters;
  clusters.reserve(last + 1 - first);
  for (size_t k = first; k <= last; ++k) {
    if (cells[k].flags & terminal::kWideSpacer) continue;
    add_cluster(m, cells[k], k - first, text, clusters);
  }
  return painter.grid_run(text, clusters, text_style(cells[first].flags), cell_width);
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

bool TerminalRenderer::paint(vn_ui::Painter& p, vn_ui::Bounds bounds, const view::Padding& padding,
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
  ColorMemo color_of(palette, overrides);
  // A cell's ink and paper: its foreground and background, swapped in reverse video.
  auto ink_of = [&](const Cell& c) -> const ColorMemo::Resolved& {
    return color_of((c.flags & terminal::kReverse) ? c.bg : bold_ink(c.fg, c.flags));
  };
  auto paper_of = [&](const Cell& c) -> const ColorMemo::Resolved& {
    return color_of((c.flags & terminal::kReverse) ? bold_ink(c.fg, c.flags) : c.bg);
  };

  // Edges on whole pixels: neighbouring backgrounds meet without a seam, and a fill of whole
  // pixels is the cheapest to draw.
  auto edge = [&](uint16_t col) { return std::round(gx + static_cast<float>(col) * cw); };
  auto row_fill = [&](float x, float width, float top, size_t row) {
    const float y0 = std::round(top), y1 = std::round(gy + static_cast<float>(row + 1) * lh);
    return vn_ui::bounds(x, y0, width, y1 - y0);
  };

  // Lines that show what they showed in the last paint are drawn again from what it drew.
  LineCache& cache = *cache_;
  vn_ui::TextSystem& text_system = p.app().text();
  // A line painted anew, or no longer painted, gives its texts back for later lines to reuse.
  auto give_back_texts = [&](LinePaint& l) {
    for (PaintOp& op : l.ops) {
      if (op.text) text_system.recycle(std::move(op.text));
    }
    l.ops.clear();
  };
  PaintKey key{gx, cw, lh, off, cols, default_bg, selection_color, overrides};
  if (!(cache.key == key)) {
    cache.key = key;
    cache.lines.clear();
  }
  std::vector<LinePaint> last = std::move(cache.lines);
  cache.lines.clear();
  const auto first_line = static_cast<int64_t>(m.dropped_lines() + m.history_size());
  constexpr int64_t kTaken = std::numeric_limits<int64_t>::min();
  size_t recycle = 0;  // entries of `last` before it are taken
  std::vector<BackgroundRect> rects;
  // The line's groups are the first `group_count`; the others keep their storage for the next lines.
  std::vector<TextGroup> groups;
  size_t group_count = 0;
  struct Underline {
    vn_ui::Bounds box;
    vn_ui::Rgba color;
    float top = 0;  // below the text's top, before rounding
  };
  std::vector<Underline> underlines;
  // Each font's underline, on whole pixels: its top below a text's top, and its thickness.
  struct UnderlineMetrics {
    bool known = false;
    float top = 0, thickness = 0;
  };
  std::array<UnderlineMetrics, 4> underline_metrics{};
  bool complete = true;
  auto underline_of = [&](uint16_t font) -> const UnderlineMetrics& {
    UnderlineMetrics& u = underline_metrics[font & (terminal::kBold | terminal::kItalic)];
    if (!u.known) {
      vn_ui::TextStyle ts = text_style(font);
      ts.underline = true;
      const auto metrics = p.app().text().grid_underline(ts);
      u = {true, metrics.top, std::max(1.f, std::round(metrics.thickness))};
    }
    return u;
  };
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
    const auto at =
        static_cast<size_t>(std::ranges::lower_bound(last, abs, {}, &LinePaint::line) - last.begin());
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
    // The line's group holds the ink of glyphs that reach past their cells (a fallback font's,
    // an italic's) as well as its cells.
    const vn_ui::Bounds line_box =
        vn_ui::bounds(gx - cw, top - lh / 4, static_cast<float>(cols + 2) * cw, 1.5f * lh);
    if (kept.line == abs && !kept.incomplete && kept.first_selected == first_selected &&
        kept.last_selected == last_selected && std::ranges::equal(cells, kept.cells)) {
      const float dy = top - kept.top;
      p.push_layer(kept.layer, line_box);
      for (const PaintOp& op : kept.ops) {
        vn_ui::Bounds at{{op.box.origin.x, op.box.origin.y + dy}, op.box.size};
        if (op.snap == PaintOp::Snap::kRow) {
          at = row_fill(op.box.origin.x, op.box.size.width, top, j);
        } else if (op.snap == PaintOp::Snap::kUnderline) {
          at.origin.y = std::round(top + off + op.underline_top);
        }
        if (op.text) {
          p.text(op.text, at.origin, op.color);
        } else {
          p.fill(at, op.color);
        }
      }
      p.pop_layer();
      cache.lines.push_back(std::move(kept));
      continue;
    }
    kept.line = abs;
    kept.top = top;
    kept.cells.assign(cells.begin(), cells.end());
    kept.first_selected = first_selected;
    kept.last_selected = last_selected;
    kept.incomplete = false;
    give_back_texts(kept);
    kept.layer = std::make_shared<vn_ui::Layer>();
    p.push_layer(kept.layer, line_box);
    auto fill = [&](vn_ui::Bounds b, vn_ui::Rgba color, PaintOp::Snap snap = PaintOp::Snap::kNone,
                    float underline_top = 0) {
      p.fill(b, color);
      kept.ops.push_back({{}, b, color, snap, underline_top});
    };

    // Backgrounds: runs of one colour, painted where they differ from the pane's.
    rects.clear();
    uint64_t paper = 0;  // the packed colour of the last rect's last cell, and whether it was reversed
    for (size_t c = 0; c < n; ++c) {
      const Cell& cell = cells[c];
      if (cell.flags & terminal::kWideSpacer) continue;
      const bool reverse = cell.flags & terminal::kReverse;
      const uint64_t packed = reverse ? (uint64_t{1} << 32 | bold_ink(cell.fg, cell.flags)) : cell.bg;
      const auto col = static_cast<uint16_t>(c);
      // A wide character's background covers both of its cells.
      const auto end = static_cast<uint16_t>((cell.flags & terminal::kWide) && c + 1 < n ? col + 2 : col + 1);
      if (!rects.empty() && rects.back().end_col == col &&
          (packed == paper || rects.back().color == paper_of(cell).hsla)) {
        rects.back().end_col = end;
      } else {
        rects.push_back({paper_of(cell).hsla, col, end, j});
      }
      paper = packed;
    }
    for (const auto& r : merge_backgrounds(std::move(rects))) {
      if (r.color == default_bg) continue;
      const float x0 = edge(r.start_col);
      fill(row_fill(x0, edge(r.end_col) - x0, top, j), to_rgba(r.color), PaintOp::Snap::kRow);
    }
    rects.clear();

    // Selection.
    if (first_selected >= 0) {
      fill(vn_ui::bounds(gx + static_cast<float>(first_selected) * cw, top,
                         static_cast<float>(last_selected - first_selected + 1) * cw, lh),
           to_rgba(selection_color));
    }

    // Characters: the cells of one colour and font on the line are one text, each character set
    // at its own cell (a wide one over both of its cells), so that a line of many colours costs a
    // text per colour, not per run. An underline is a fill of whole pixels under a run of
    // underlined cells (blanks between its characters included), not part of the text: the
    // colour's other cells are not underlined.
    auto drawn = [](const Cell& c) {
      return !(c.flags & (terminal::kWideSpacer | terminal::kHidden)) && !is_blank_char(c);
    };
    constexpr uint16_t kHalves = terminal::kWide | terminal::kWideSpacer;
    constexpr uint16_t kFont = terminal::kBold | terminal::kItalic;
    group_count = 0;
    underlines.clear();
    size_t group = 0;  // the last cell's group, when there is one
    // Adds the cell at `c` to the text of its colour and font.
    auto add_to_group = [&](size_t c) {
      const Cell& cell = cells[c];
      // The ink's colour is the background's in reverse video.
      const bool reverse = cell.flags & terminal::kReverse;
      const uint64_t key =
          (uint64_t{reverse ? cell.bg : cell.fg} << 32) | (cell.flags & (kFont | terminal::kReverse | terminal::kFaint));
      if (group >= group_count || groups[group].key != key) {
        group = static_cast<size_t>(std::ranges::find(groups.begin(),
                                                      groups.begin() + static_cast<ptrdiff_t>(group_count),
                                                      key, &TextGroup::key) -
                                    groups.begin());
      }
      const bool ink = drawn(cell);
      if (group == group_count) {
        if (!ink) return;  // a blank before the colour's first character
        if (group_count == groups.size()) groups.emplace_back();
        TextGroup& g = groups[group_count++];
        g.key = key;
        g.font = static_cast<uint16_t>(cell.flags & kFont);
        g.color = ink_of(cell).rgba;
        if (cell.flags & terminal::kFaint) g.color.a *= 0.5f;  // faint: half-way to the paper
        g.text.clear();
        g.clusters.clear();
        g.inked = {0, 0};
      }
      TextGroup& g = groups[group];
      // Blanks of the colour go in as spaces (they draw nothing): the text reads as the line.
      add_cluster(m, cell, c, g.text, g.clusters);
      if (ink) g.inked = {g.text.size(), g.clusters.size()};
    };
    for (size_t c = 0; c < n;) {
      const Cell& first = cells[c];
      if (first.flags & (terminal::kWideSpacer | terminal::kHidden)) {
        ++c;
        continue;
      }
      if (!(first.flags & terminal::kUnderline)) {
        add_to_group(c++);
        continue;
      }
      if (!drawn(first)) {
        ++c;
        continue;
      }
      const auto pen = static_cast<uint16_t>(first.flags & ~kHalves);
      size_t last = c;  // the run's last drawn cell
      for (size_t e = c + 1; e < n; ++e) {
        const Cell& k = cells[e];
        if (k.fg != first.fg || k.bg != first.bg || (k.flags & ~kHalves) != pen) break;
        if (drawn(k)) last = e;
      }
      for (size_t k = c; k <= last; ++k) {
        if (!(cells[k].flags & terminal::kWideSpacer)) add_to_group(k);
      }
      const size_t end = last + ((cells[last].flags & terminal::kWide) ? 2 : 1);
      const UnderlineMetrics& u = underline_of(static_cast<uint16_t>(first.flags & kFont));
      const float x0 = edge(static_cast<uint16_t>(c)), x1 = edge(static_cast<uint16_t>(end));
      const vn_ui::Bounds line = vn_ui::bounds(x0, std::round(top + off + u.top), x1 - x0, u.thickness);
      const vn_ui::Rgba color = ink_of(first).rgba;
      // Runs that differ in their pen but not in their line's colour and place make one line.
      if (!underlines.empty() && underlines.back().color == color && underlines.back().box.right() == x0 &&
          underlines.back().top == u.top && underlines.back().box.size.height == u.thickness) {
        underlines.back().box.size.width = x1 - underlines.back().box.origin.x;
      } else {
        underlines.push_back({line, color, u.top});
      }
      c = last + 1;
    }
    for (TextGroup& g : std::span(groups).first(group_count)) {
      // Blanks after the colour's last character are left out.
      g.text.resize(g.inked.first);
      g.clusters.resize(g.inked.second);
      const vn_ui::Point at{gx, top + off};
      vn_ui::ShapedText t = p.grid_run(g.text, g.clusters, text_style(g.font), cw);
      kept.incomplete = kept.incomplete || t->incomplete();
      p.text(t, at, g.color);
      kept.ops.push_back({std::move(t), vn_ui::Bounds{at, {}}, g.color});
    }
    for (const Underline& u : underlines) fill(u.box, u.color, PaintOp::Snap::kUnderline, u.top);
    p.pop_layer();
    complete = complete && !kept.incomplete;
    cache.lines.push_back(std::move(kept));
  }

  for (LinePaint& gone : last) give_back_texts(gone);

  // The cursor, when the program shows it and its line is painted.
  const terminal::Cursor cur = m.cursor();
  if (!cur.visible) return complete;
  auto row = std::find(rows.begin(), rows.end(), cur.line);
  if (row == rows.end()) return complete;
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
    return complete;
  }
  p.fill(vn_ui::bounds(x, top, width, lh), color);
  // The character under the block stays readable: drawn again in its background colour.
  if (under && !(under->flags & (terminal::kWideSpacer | terminal::kHidden)) && !is_blank_char(*under)) {
    const size_t col = cur.col;
    const vn_ui::ShapedText t = grid_text(p, m, cells, col, col);
    complete = complete && !t->incomplete();
    p.text(t, {x, top + off}, paper_of(*under).rgba);
  }
  return complete;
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
  p.fill(vn_ui::bounds(x, y, static_cast<float>(vn::char_count(text)) * cell_width, line_height),
         view::to_rgba(palette.background));
  vn_ui::TextStyle ts;
  ts.family = family_;
  ts.size = font_size;
  ts.underline = true;
  ts.wrap = false;
  p.text(p.shape(text, ts), {x, y + text_offset()}, view::to_rgba(palette.foreground));
}

}  // namespace render

}  // namespace vn_term
