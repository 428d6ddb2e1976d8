#include "vn_ui/text.hpp"

#include <pango/pango.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>

#include "vn_base/hash.hpp"

namespace vn_ui {

namespace {

enum Mode : uint8_t { kNatural = 0, kWrap = 1, kEllipsize = 2, kAligned = 3, kMinContent = 4 };

uint64_t color_bits(const Rgba& c) {
  return vn::hash_mix(vn::hash_mix(vn::float_bits(c.r), vn::float_bits(c.g)), vn::hash_mix(vn::float_bits(c.b), vn::float_bits(c.a)));
}

uint64_t hash_key(std::string_view text, const TextStyle& s, std::span<const TextHighlight> hl, int32_t width,
                  uint8_t mode) {
  uint64_t h = std::hash<std::string_view>{}(text);
  h = vn::hash_mix(h, s.family.id());
  h = vn::hash_mix(h, vn::float_bits(s.size));
  h = vn::hash_mix(h, vn::float_bits(s.line_height));
  h = vn::hash_mix(h, (uint64_t{s.weight} << 8) | (s.italic << 1) | s.underline);
  h = vn::hash_mix(h, (uint64_t{s.wrap} << 1) | s.ellipsis);
  h = vn::hash_mix(h, static_cast<uint64_t>(s.align));
  h = vn::hash_mix(h, color_bits(s.background));
  h = vn::hash_mix(h, static_cast<uint64_t>(static_cast<uint32_t>(width)));
  h = vn::hash_mix(h, mode);
  for (const TextHighlight& t : hl) {
    h = vn::hash_mix(h, t.start);
    h = vn::hash_mix(h, t.end);
    const HighlightStyle& st = t.style;
    if (st.color) h = vn::hash_mix(h, color_bits(*st.color) + 1);
    if (st.background) h = vn::hash_mix(h, color_bits(*st.background) + 2);
    if (st.weight) h = vn::hash_mix(h, *st.weight + 3);
    if (st.italic) h = vn::hash_mix(h, *st.italic + 5);
    if (st.underline) h = vn::hash_mix(h, *st.underline + 7);
  }
  return h;
}

// The style fields that shape text (the colour is applied when painting).
bool same_shape(const TextStyle& a, const TextStyle& b) {
  return a.family == b.family && a.size == b.size && a.line_height == b.line_height && a.weight == b.weight &&
         a.italic == b.italic && a.underline == b.underline && a.wrap == b.wrap && a.ellipsis == b.ellipsis &&
         a.align == b.align && a.background == b.background;
}

bool valid_range(std::string_view text, size_t start, size_t end) {
  auto boundary = [&](size_t i) {
    return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
  };
  return start < end && end <= text.size() && boundary(start) && boundary(end);
}

guint16 c16(float v) {
  return static_cast<guint16>(std::lround(std::clamp(v, 0.f, 1.f) * 65535));
}

void add_attr(PangoAttrList* list, PangoAttribute* a, size_t start, size_t end) {
  a->start_index = static_cast<guint>(start);
  a->end_index = static_cast<guint>(end);
  pango_attr_list_insert(list, a);
}

void add_color(PangoAttrList* list, const Rgba& c, size_t start, size_t end, bool background) {
  if (background) {
    add_attr(list, pango_attr_background_new(c16(c.r), c16(c.g), c16(c.b)), start, end);
    add_attr(list, pango_attr_background_alpha_new(c16(c.a)), start, end);
  } else {
    add_attr(list, pango_attr_foreground_new(c16(c.r), c16(c.g), c16(c.b)), start, end);
    add_attr(list, pango_attr_foreground_alpha_new(std::max<guint16>(1, c16(c.a))), start, end);
  }
}

}  // namespace

TextLayout::TextLayout(PangoLayout* layout, std::string text) : layout_(layout), text_(std::move(text)) {
  PangoRectangle logical;
  pango_layout_get_extents(layout_, nullptr, &logical);
  size_ = {static_cast<float>(logical.width) / PANGO_SCALE, static_cast<float>(logical.height) / PANGO_SCALE};
  baseline_ = static_cast<float>(pango_layout_get_baseline(layout_)) / PANGO_SCALE;
  lines_ = static_cast<size_t>(pango_layout_get_line_count(layout_));
}

TextLayout::TextLayout(GridKey, std::string text, std::vector<GridCluster> clusters, float cell_width)
    : text_(std::move(text)), clusters_(std::move(clusters)), cell_width_(cell_width) {
  lines_ = 1;
}

TextLayout::~TextLayout() {
  if (layout_) g_object_unref(layout_);
  for (GlyphRun& r : runs_) {
    g_object_unref(r.font);
    pango_glyph_string_free(r.glyphs);
  }
}

bool TextLayout::is_ellipsized() const {
  return layout_ && pango_layout_is_ellipsized(layout_);
}

std::optional<size_t> TextLayout::index_at(Point p) const {
  if (p.y < 0 || p.y > size_.height) return std::nullopt;
  if (!layout_) {
    if (p.x < 0 || cell_width_ <= 0) return std::nullopt;
    const auto col = static_cast<size_t>(p.x / cell_width_);
    for (const GridCluster& c : clusters_) {
      if (c.col <= col && col < size_t{c.col} + c.width) return c.start;
    }
    return std::nullopt;
  }
  int index = 0, trailing = 0;
  bool inside = pango_layout_xy_to_index(layout_, static_cast<int>(p.x * PANGO_SCALE),
                                         static_cast<int>(p.y * PANGO_SCALE), &index, &trailing);
  if (!inside) return std::nullopt;
  return static_cast<size_t>(index);
}

Bounds TextLayout::char_bounds(size_t index) const {
  if (!layout_) {
    for (size_t k = 0; k < clusters_.size(); ++k) {
      const size_t end = k + 1 < clusters_.size() ? clusters_[k + 1].start : text_.size();
      if (index < end || k + 1 == clusters_.size()) {
        const GridCluster& c = clusters_[k];
        return {{static_cast<float>(c.col) * cell_width_, 0}, {static_cast<float>(c.width) * cell_width_, size_.height}};
      }
    }
    return {};
  }
  PangoRectangle r;
  pango_layout_index_to_pos(layout_, static_cast<int>(std::min(index, text_.size())), &r);
  float x = static_cast<float>(r.x) / PANGO_SCALE, w = static_cast<float>(r.width) / PANGO_SCALE;
  if (w < 0) {
    x += w;
    w = -w;
  }
  return {{x, static_cast<float>(r.y) / PANGO_SCALE}, {w, static_cast<float>(r.height) / PANGO_SCALE}};
}

TextSystem::TextSystem() {
  PangoFontMap* map = pango_cairo_font_map_new();
  context_ = pango_font_map_create_context(map);
  g_object_unref(map);
  // Fractional glyph positions and unhinted metrics: the same sizes with or without a display.
  pango_context_set_round_glyph_positions(context_, FALSE);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context_, fo);
  cairo_font_options_destroy(fo);
  pango_cairo_context_set_resolution(context_, 96);
  set_family(kSystemUiFont, "sans-serif,FontAwesome");
  set_family(kMonospaceFont, "JetBrains Mono,FontAwesome,monospace");
}

TextSystem::~TextSystem() {
  clear_cache();
  for (PangoGlyphString* gs : spare_glyphs_) pango_glyph_string_free(gs);
  for (auto& [k, attrs] : cluster_attrs_) pango_attr_list_unref(attrs);
  if (scratch_) cairo_surface_destroy(scratch_);
  for (auto& [k, fd] : fonts_) pango_font_description_free(static_cast<PangoFontDescription*>(fd));
  g_object_unref(context_);
}

void TextSystem::set_family(std::string_view name, std::string pango_families) {
  FontFamily f(name);
  family_lists_[f.id()] = std::move(pango_families);
  for (auto& [k, fd] : fonts_) pango_font_description_free(static_cast<PangoFontDescription*>(fd));
  fonts_.clear();
  for (auto& [k, attrs] : cluster_attrs_) pango_attr_list_unref(attrs);
  cluster_attrs_.clear();
  clear_cache();
}

const std::string& TextSystem::families(FontFamily f) {
  auto it = family_lists_.find(f.id());
  if (it != family_lists_.end()) return it->second;
  return family_lists_.emplace(f.id(), std::string(f.name()) + ",FontAwesome").first->second;
}

namespace {
uint64_t font_key(const TextStyle& s) {
  return vn::hash_mix(vn::hash_mix(s.family.id(), vn::float_bits(s.size)), (uint64_t{s.weight} << 1) | s.italic);
}
}  // namespace

void* TextSystem::font_description(const TextStyle& s) {
  const uint64_t key = font_key(s);
  if (auto it = fonts_.find(key); it != fonts_.end()) return it->second;
  PangoFontDescription* fd = pango_font_description_new();
  pango_font_description_set_family(fd, families(s.family).c_str());
  pango_font_description_set_absolute_size(fd, s.size * PANGO_SCALE);
  pango_font_description_set_weight(fd, static_cast<PangoWeight>(s.weight));
  pango_font_description_set_style(fd, s.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  fonts_.emplace(key, fd);
  return fd;
}

ShapedText TextSystem::get(std::string_view text, const TextStyle& style, std::span<const TextHighlight> hl,
                           int32_t width, uint8_t mode) {
  uint64_t key = hash_key(text, style, hl, width, mode);
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    Entry& e = it->second;
    if (e.width == width && e.mode == mode && e.text == text && same_shape(e.style, style) &&
        std::equal(e.highlights.begin(), e.highlights.end(), hl.begin(), hl.end())) {
      lru_.splice(lru_.begin(), lru_, e.lru);
      return e.layout;
    }
    // Another text under the same key: it gives way.
    bytes_ -= e.bytes;
    lru_.erase(e.lru);
    cache_.erase(it);
  }

  PangoLayout* pl = pango_layout_new(context_);
  pango_layout_set_text(pl, text.data(), static_cast<int>(text.size()));
  pango_layout_set_font_description(pl, static_cast<PangoFontDescription*>(font_description(style)));
  PangoAttrList* attrs = pango_attr_list_new();
  const size_t all = G_MAXUINT;
  // A word cut at the width is shown as it is: Pango would draw a hyphen at the cut that is not
  // in the text (and a copy of what is seen would not match it).
  add_attr(attrs, pango_attr_insert_hyphens_new(FALSE), 0, all);
  if (style.line_height > 0) {
    add_attr(attrs, pango_attr_line_height_new_absolute(static_cast<int>(style.line_height * PANGO_SCALE)), 0,
             all);
  }
  if (style.underline) add_attr(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), 0, all);
  if (!style.background.transparent()) add_color(attrs, style.background, 0, all, true);
  for (const TextHighlight& h : hl) {
    if (!valid_range(text, h.start, h.end)) continue;
    const HighlightStyle& st = h.style;
    if (st.color) add_color(attrs, *st.color, h.start, h.end, false);
    if (st.background) add_color(attrs, *st.background, h.start, h.end, true);
    if (st.weight)
      add_attr(attrs, pango_attr_weight_new(static_cast<PangoWeight>(*st.weight)), h.start, h.end);
    if (st.italic) {
      add_attr(attrs, pango_attr_style_new(*st.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL), h.start,
               h.end);
    }
    if (st.underline) {
      add_attr(attrs, pango_attr_underline_new(*st.underline ? PANGO_UNDERLINE_SINGLE : PANGO_UNDERLINE_NONE),
               h.start, h.end);
    }
  }
  pango_layout_set_attributes(pl, attrs);
  pango_attr_list_unref(attrs);
  switch (mode) {
    case kWrap:
      pango_layout_set_width(pl, width);
      pango_layout_set_wrap(pl, PANGO_WRAP_WORD_CHAR);
      break;
    case kEllipsize:
      pango_layout_set_width(pl, width);
      pango_layout_set_ellipsize(pl, PANGO_ELLIPSIZE_END);
      pango_layout_set_single_paragraph_mode(pl, TRUE);
      break;
    case kAligned:
      pango_layout_set_width(pl, width);
      break;
    case kMinContent:
      pango_layout_set_width(pl, 1);
      pango_layout_set_wrap(pl, PANGO_WRAP_WORD);
      break;
    default:
      break;
  }
  if (mode == kWrap || mode == kEllipsize || mode == kAligned) {
    switch (style.align) {
      case TextAlign::Left:
        pango_layout_set_alignment(pl, PANGO_ALIGN_LEFT);
        break;
      case TextAlign::Center:
        pango_layout_set_alignment(pl, PANGO_ALIGN_CENTER);
        break;
      case TextAlign::Right:
        pango_layout_set_alignment(pl, PANGO_ALIGN_RIGHT);
        break;
    }
  }
  ++shaped_;
  ShapedText shaped(new TextLayout(pl, std::string(text)));
  // What a layout holds besides the entry: Pango's lines, runs and glyphs (a few dozen bytes a
  // character) and the texts copied into the entry and the layout.
  const size_t bytes = sizeof(Entry) + 1024 + text.size() * 56 + hl.size() * sizeof(TextHighlight);
  evict(bytes, 1);
  lru_.push_front(key);
  Entry& e = cache_[key];
  e.layout = shaped;
  e.text.assign(text);
  e.style = style;
  e.highlights.assign(hl.begin(), hl.end());
  e.width = width;
  e.mode = mode;
  e.bytes = bytes;
  e.lru = lru_.begin();
  bytes_ += bytes;
  return shaped;
}

namespace {
constexpr float kSnapSlack = 1.0f;

// The last wrapped layout made of each text (with its style, highlights and text system, not its
// width): the width it was made for, the right edge of its widest line, and how much wider it
// could be laid out with the same lines (see wider_limit), in Pango units. The layout itself stays
// in its text system's cache, and serves only while the cache holds it.
struct WrappedLayout {
  int32_t width = 0;
  int32_t widest = 0;
  int32_t wider = 0;  // the widths below this (and not below `widest`) break the same too
};
using WrappedLayouts = std::unordered_map<uint64_t, WrappedLayout>;
constexpr size_t kMaxWrappedLayouts = 20000;

// Text systems live on the thread that draws: one table a thread.
WrappedLayouts& wrapped_layouts() {
  thread_local WrappedLayouts table;
  return table;
}

// Kerning between the last glyph of a line and the first of what would join it: what a line
// grown by it may come out narrower than its parts measured apart.
constexpr int32_t kJoinSlack = 2 * PANGO_SCALE;

// The width below which the lines of `pl`, a left-to-right paragraph wrapped greedily (each line
// holds what fits, the first break that does not fit ends it), break where they do now, in Pango
// units; 0 when that is not known. A line grows only once what would join it fits: the first word
// of the next line (the whole word: a word is broken at characters only on a line that holds no
// break between words, whose end is then no such break), or its first character after a line that
// a long word filled. What joins is measured where it stands on the next line: a word that runs
// on over the line after counts only for its part on the next line, without its last character
// (which carries the hyphen put at such a break), and the spaces that end the line are not
// counted; both only make the bound lower. Tabs (whose widths depend on where they stand) and
// right-to-left runs are not measured.
int32_t wider_limit(PangoLayout* pl) {
  const char* text = pango_layout_get_text(pl);
  if (std::strchr(text, '\t')) return 0;
  int n_attrs = 0;
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(pl, &n_attrs);
  auto offset_of = [&](int index) { return static_cast<int>(g_utf8_pointer_to_offset(text, text + index)); };
  auto index_of = [&](int offset) { return static_cast<int>(g_utf8_offset_to_pointer(text, offset) - text); };
  int32_t limit = std::numeric_limits<int32_t>::max();
  for (GSList* l = pango_layout_get_lines_readonly(pl); l; l = l->next) {
    auto* line = static_cast<PangoLayoutLine*>(l->data);
    for (GSList* r = line->runs; r; r = r->next) {
      if (static_cast<PangoGlyphItem*>(r->data)->item->analysis.level % 2 != 0) return 0;
    }
    if (!l->next) break;
    auto* next = static_cast<PangoLayoutLine*>(l->next->data);
    if (next->is_paragraph_start || next->length <= 0) continue;
    const int start = offset_of(line->start_index);
    const int end = offset_of(next->start_index);
    const int next_end = offset_of(next->start_index + next->length);
    if (end <= start || end >= n_attrs || attrs[end].is_mandatory_break) continue;
    // The line's own width: to the end of its last character that is not a space.
    int last = end - 1;
    while (last >= start && attrs[last].is_white) --last;
    if (last < start) return 0;
    int line_x = 0;
    // What would join it: a word, without the spaces after it.
    int join_end = end + 1;
    if (attrs[end].is_line_break) {
      while (join_end < n_attrs - 1 && !attrs[join_end].is_line_break) ++join_end;
      if (join_end > next_end) join_end = next_end - 1;
      while (join_end > end + 1 && attrs[join_end - 1].is_white) --join_end;
      pango_layout_line_index_to_x(line, index_of(last), TRUE, &line_x);
    } else {
      // A character: the line's last character carries the hyphen put at its break, and the line
      // grown by one more carries one only where its new end puts one.
      while (join_end < n_attrs - 1 && !attrs[join_end].is_cursor_position) ++join_end;
      const bool same_hyphen = attrs[end].break_inserts_hyphen == attrs[join_end].break_inserts_hyphen ||
                               !attrs[end].break_inserts_hyphen;
      pango_layout_line_index_to_x(line, index_of(last), same_hyphen, &line_x);
    }
    if (join_end <= end) return 0;
    int from = 0, to = 0;
    pango_layout_line_index_to_x(next, next->start_index, FALSE, &from);
    pango_layout_line_index_to_x(next, index_of(join_end), FALSE, &to);
    if (to <= from) return 0;
    limit = std::min<int64_t>(limit, int64_t{line_x} + (to - from) - kJoinSlack);
  }
  return std::max(0, limit);
}
}  // namespace

ShapedText TextSystem::layout(std::string_view text, const TextStyle& style,
                              std::span<const TextHighlight> hl, std::optional<float> width) {
  ShapedText natural = get(text, style, hl, -1, kNatural);
  if (!width) return natural;
  const int32_t w = std::max<int32_t>(1, static_cast<int32_t>(std::floor(*width * PANGO_SCALE)));
  // Boxes are snapped to whole pixels after layout, which can take up to a pixel off a box that
  // was sized to its text: such a text still fits, rather than being cut or wrapped.
  const bool fits = natural->size().width <= *width + kSnapSlack;
  if (style.wrap) {
    if (fits && style.align == TextAlign::Left) return natural;
    if (fits || style.align != TextAlign::Left) return get(text, style, hl, w, fits ? kAligned : kWrap);
    // A window dragged narrower or wider asks for its texts at widths a pixel or two apart. Lines
    // are broken greedily, each holding what fits: at a smaller width that every line of a layout
    // still fits in, its lines fit and the word after each still does not, so the breaks are the
    // same and the layout made for the larger width serves (unless a line starts right of the
    // left edge, as a right-to-left paragraph does); so it does at a larger width at which what
    // would join each line still does not fit (see wider_limit).
    WrappedLayouts& last = wrapped_layouts();
    const uint64_t content = vn::hash_mix(hash_key(text, style, hl, -2, kWrap), reinterpret_cast<uintptr_t>(this));
    if (auto it = last.find(content);
        it != last.end() && it->second.widest <= w && (w <= it->second.width || w < it->second.wider)) {
      // Only while the cache still holds it: shaped again, it would cost what it saves.
      auto c = cache_.find(hash_key(text, style, hl, it->second.width, kWrap));
      if (c != cache_.end()) {
        Entry& e = c->second;
        if (e.width == it->second.width && e.mode == kWrap && e.text == text && same_shape(e.style, style) &&
            std::equal(e.highlights.begin(), e.highlights.end(), hl.begin(), hl.end())) {
          lru_.splice(lru_.begin(), lru_, e.lru);
          return e.layout;
        }
      }
    }
    ShapedText made = get(text, style, hl, w, kWrap);
    if (last.size() >= kMaxWrappedLayouts) last.clear();
    PangoRectangle logical;
    pango_layout_get_extents(made->pango(), nullptr, &logical);
    if (logical.x == 0) {
      last[content] = {.width = w, .widest = logical.width, .wider = wider_limit(made->pango())};
    } else {
      last.erase(content);
    }
    return made;
  }
  if (style.ellipsis && !fits) return get(text, style, hl, w, kEllipsize);
  if (style.align != TextAlign::Left) return get(text, style, hl, w, kAligned);
  return natural;
}

float TextSystem::min_content_width(std::string_view text, const TextStyle& style,
                                    std::span<const TextHighlight> hl) {
  if (!style.wrap) return get(text, style, hl, -1, kNatural)->size().width;
  return get(text, style, hl, 1, kMinContent)->size().width;
}

Size TextSystem::cell_size(FontFamily family, float size_px) {
  TextStyle s;
  s.family = family;
  s.size = size_px;
  return get("M", s, {}, -1, kNatural)->size();
}

const TextSystem::ClusterGlyphs* TextSystem::cluster_glyphs(std::string_view text, const TextStyle& style) {
  const uint64_t fk = font_key(style);
  const uint64_t key = vn::hash_mix(std::hash<std::string_view>{}(text), fk);
  auto found = clusters_.find(key);
  if (found != clusters_.end() && found->second.font_key == fk && found->second.text == text) {
    cluster_lru_.splice(cluster_lru_.begin(), cluster_lru_, found->second.lru);
    return &found->second;
  }
  if (first_use_budget_ && first_use_made_ && first_use_spent_ >= *first_use_budget_) return nullptr;
  const auto started = std::chrono::steady_clock::now();
  // Another cluster under the same key gives way.
  if (found != clusters_.end()) drop_cluster(found);
  while (clusters_.size() >= max_clusters_ && !cluster_lru_.empty()) {
    drop_cluster(clusters_.find(cluster_lru_.back()));
  }
  ClusterGlyphs g;
  g.text.assign(text);
  g.font_key = fk;
  // Itemised (each item in the font that has its characters) and shaped, without a layout: a
  // layout would also measure the glyphs' ink, which loads each glyph (a colour emoji's whole
  // bitmap) on the window's thread.
  PangoAttrList*& attrs = cluster_attrs_[fk];
  if (!attrs) {
    attrs = pango_attr_list_new();
    pango_attr_list_insert(
        attrs, pango_attr_font_desc_new(static_cast<PangoFontDescription*>(font_description(style))));
  }
  const int length = static_cast<int>(text.size());
  GList* items = pango_itemize(context_, text.data(), 0, length, attrs, nullptr);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<PangoItem*>(l->data);
    if (item->analysis.font) {
      PangoGlyphString* gs = pango_glyph_string_new();
      pango_shape_with_flags(text.data() + item->offset, item->length, text.data(), length, &item->analysis,
                             gs, PANGO_SHAPE_NONE);
      // A character no font has shows as its font's own box for a missing glyph. Pango's box
      // with the code point's digits is drawn stroke by stroke on every frame: a screen of such
      // characters took most of a frame; the font's box is a glyph like any other.
      for (int k = 0; k < gs->num_glyphs; ++k) {
        PangoGlyphInfo& glyph = gs->glyphs[k];
        if (!(glyph.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) continue;
        PangoRectangle logical;
        pango_font_get_glyph_extents(item->analysis.font, 0, nullptr, &logical);
        glyph.glyph = 0;
        glyph.geometry.width = logical.width;
      }
      if (gs->num_glyphs > 0) {
        g.parts.push_back({static_cast<PangoFont*>(g_object_ref(item->analysis.font)), gs});
      } else {
        pango_glyph_string_free(gs);
      }
    }
    pango_item_free(item);
  }
  g_list_free(items);
  if (first_use_budget_) draw_ahead(g, style.size);
  ++clusters_shaped_;
  first_use_made_ = true;
  first_use_spent_ += std::chrono::steady_clock::now() - started;
  cluster_lru_.push_front(key);
  g.lru = cluster_lru_.begin();
  return &clusters_.emplace(key, std::move(g)).first->second;
}

void TextSystem::draw_ahead(const ClusterGlyphs& g, float size) {
  // Room for the glyphs of a wide character and its marks at this size, around the pen.
  const int needed = static_cast<int>(std::ceil(size)) * 4 + 16;
  if (needed > scratch_size_ && !own_surface_) {
    if (scratch_) cairo_surface_destroy(scratch_);
    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, needed, needed);
    scratch_size_ = needed;
  }
  cairo_t* cr = nullptr;
  for (const ClusterGlyphs::Part& part : g.parts) {
    // The ink, as a text node measures it, and the glyphs drawn as it draws them: both cached by
    // the font from now on.
    PangoRectangle ink;
    pango_glyph_string_extents(part.glyphs, part.font, &ink, nullptr);
    if (!cr) cr = cairo_create(scratch_);
    cairo_move_to(cr, size, 2 * size + 8);
    pango_cairo_show_glyph_string(cr, part.font, part.glyphs);
  }
  if (cr) cairo_destroy(cr);
}

void TextSystem::set_first_use_budget(std::optional<std::chrono::microseconds> budget) {
  first_use_budget_ = budget;
}

void TextSystem::set_draw_ahead_surface(cairo_surface_t* surface) {
  if (scratch_) cairo_surface_destroy(scratch_);
  scratch_ = surface ? cairo_surface_reference(surface) : nullptr;
  scratch_size_ = 0;
  own_surface_ = surface != nullptr;
}

void TextSystem::start_frame() {
  first_use_spent_ = {};
  first_use_made_ = false;
}

TextSystem::AsciiClusters& TextSystem::ascii_clusters(uint64_t font_key) {
  for (AsciiClusters& a : ascii_clusters_) {
    if (a.font_key == font_key) return a;
  }
  ascii_clusters_.push_back({font_key, {}});
  return ascii_clusters_.back();
}

void TextSystem::drop_cluster(std::unordered_map<uint64_t, ClusterGlyphs>::iterator it) {
  const std::string& text = it->second.text;
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 128) {
    for (AsciiClusters& a : ascii_clusters_) {
      if (a.font_key == it->second.font_key) a.glyphs[static_cast<unsigned char>(text[0])] = nullptr;
    }
  }
  for (ClusterGlyphs::Part& part : it->second.parts) {
    g_object_unref(part.font);
    pango_glyph_string_free(part.glyphs);
  }
  cluster_lru_.erase(it->second.lru);
  clusters_.erase(it);
}

ShapedText TextSystem::grid_run(std::string_view text, std::span<const GridCluster> clusters, const TextStyle& style,
                                float cell_width) {
  // The grid's line is the font's own: the baseline and height of "M" in this style.
  TextStyle line_style = style;
  line_style.underline = false;
  line_style.wrap = false;
  AsciiClusters& ascii = ascii_clusters(font_key(style));
  if (!ascii.m || !same_shape(ascii.m_style, line_style)) {
    ascii.m = get("M", line_style, {}, -1, kNatural);
    ascii.m_style = line_style;
  }
  const TextLayout* m = ascii.m.get();
  std::shared_ptr<TextLayout> out;
  if (!spare_runs_.empty() && spare_runs_.front().use_count() > 1) {
    // Still drawn somewhere: it waits behind the others rather than in front of them.
    spare_runs_.push_back(std::move(spare_runs_.front()));
    spare_runs_.pop_front();
  } else if (!spare_runs_.empty()) {
    // Given back and held by nothing else: set anew, its storage kept, its glyph strings reused.
    out = std::const_pointer_cast<TextLayout>(std::move(spare_runs_.front()));
    spare_runs_.pop_front();
    out->text_.assign(text);
    out->clusters_.assign(clusters.begin(), clusters.end());
    out->cell_width_ = cell_width;
    out->underline_top_ = out->underline_thickness_ = 0;
    out->incomplete_ = false;
    for (GlyphRun& r : out->runs_) {
      g_object_unref(r.font);
      spare_glyphs_.push_back(r.glyphs);
    }
    out->runs_.clear();
  }
  if (!out) {
    out =
        std::make_shared<TextLayout>(TextLayout::GridKey{}, std::string(text),
                                     std::vector<GridCluster>(clusters.begin(), clusters.end()), cell_width);
  }
  // The columns' places in Pango units, for this cell width.
  if (cell_width != columns_width_) {
    columns_.clear();
    columns_width_ = cell_width;
  }
  auto column_x = [&](uint16_t col) {
    while (columns_.size() <= col) {
      columns_.push_back(
          static_cast<int32_t>(std::lround(static_cast<float>(columns_.size()) * cell_width * PANGO_SCALE)));
    }
    return columns_[col];
  };
  float width = 0;
  for (const GridCluster& c : clusters) width = std::max(width, static_cast<float>(c.col + c.width) * cell_width);
  out->size_ = {width, m->size().height};
  out->baseline_ = m->baseline();
  if (style.underline) {
    const Underline u = grid_underline(style);
    out->underline_top_ = u.top;
    out->underline_thickness_ = u.thickness;
  }

  // Glyphs of one font go into one string, however many clusters of other fonts lie between
  // them: the font's last glyph so far advances the pen to where its next one goes. A line with
  // characters of other fonts among its own (CJK, emoji, symbols) is then a string for each
  // font rather than one for each change of font, and each string is a text for the renderer to
  // set up and draw.
  const uint64_t run = ++grid_runs_;
  size_t fonts = 0;  // the run's fonts, the first of run_fonts_
  size_t last = 0;   // the font of the last part placed
  auto glyphs_of = [&](PangoFont* f, int32_t at) -> FontGlyphs& {
    if (last < fonts && run_fonts_[last].font == f) return run_fonts_[last];
    for (last = 0; last < fonts; ++last) {
      if (run_fonts_[last].font == f) return run_fonts_[last];
    }
    if (fonts == run_fonts_.size()) run_fonts_.emplace_back();
    FontGlyphs& g = run_fonts_[fonts++];
    g.font = static_cast<PangoFont*>(g_object_ref(f));
    g.glyphs.clear();
    g.x0 = g.pen = at;
    return g;
  };
  for (size_t i = 0; i < clusters.size(); ++i) {
    const size_t start = std::min<size_t>(clusters[i].start, text.size());
    const size_t end = i + 1 < clusters.size() ? std::min<size_t>(clusters[i + 1].start, text.size()) : text.size();
    if (end <= start) continue;
    const std::string_view cluster = text.substr(start, end - start);
    if (cluster == " ") continue;
    const ClusterGlyphs* made = nullptr;
    if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 128) {
      const ClusterGlyphs*& slot = ascii.glyphs[static_cast<unsigned char>(cluster[0])];
      if (slot) {
        // Once a run: the run's clusters are all used as recently as each other.
        if (slot->run != run) {
          cluster_lru_.splice(cluster_lru_.begin(), cluster_lru_, slot->lru);
          slot->run = run;
        }
      } else {
        slot = cluster_glyphs(cluster, style);
        if (slot) slot->run = run;
      }
      made = slot;
    } else {
      made = cluster_glyphs(cluster, style);
    }
    if (!made) {
      out->incomplete_ = true;
      continue;
    }
    int32_t at = column_x(clusters[i].col);
    for (const ClusterGlyphs::Part& part : made->parts) {
      FontGlyphs& f = glyphs_of(part.font, at);
      if (!f.glyphs.empty()) f.glyphs.back().geometry.width += at - f.pen;
      for (int k = 0; k < part.glyphs->num_glyphs; ++k) {
        f.glyphs.push_back(part.glyphs->glyphs[k]);
        at += part.glyphs->glyphs[k].geometry.width;
      }
      f.pen = at;
    }
  }
  for (FontGlyphs& f : std::span(run_fonts_).first(fonts)) {
    if (f.glyphs.empty()) {
      g_object_unref(f.font);
    } else {
      PangoGlyphString* gs = nullptr;
      if (spare_glyphs_.empty()) {
        gs = pango_glyph_string_new();
      } else {
        gs = spare_glyphs_.back();
        spare_glyphs_.pop_back();
      }
      pango_glyph_string_set_size(gs, static_cast<int>(f.glyphs.size()));
      std::copy(f.glyphs.begin(), f.glyphs.end(), gs->glyphs);
      for (int k = 0; k < gs->num_glyphs; ++k) gs->log_clusters[k] = 0;
      out->runs_.push_back({f.font, gs, static_cast<float>(f.x0) / PANGO_SCALE});
    }
    f.font = nullptr;
  }
  while (spare_glyphs_.size() > kMaxSpareGlyphs) {
    pango_glyph_string_free(spare_glyphs_.back());
    spare_glyphs_.pop_back();
  }
  return out;
}

void TextSystem::recycle(ShapedText run) {
  if (!run || run->pango()) return;
  spare_runs_.push_back(std::move(run));
  if (spare_runs_.size() > kMaxSpareRuns) spare_runs_.pop_front();
}

TextSystem::Underline TextSystem::grid_underline(const TextStyle& style) {
  TextStyle line_style = style;
  line_style.underline = false;
  line_style.wrap = false;
  const float baseline = get("M", line_style, {}, -1, kNatural)->baseline();
  const uint64_t fk = font_key(style);
  auto it = underlines_.find(fk);
  if (it == underlines_.end()) {
    PangoFontMetrics* metrics = pango_context_get_metrics(
        context_, static_cast<PangoFontDescription*>(font_description(style)), nullptr);
    const float position =
        static_cast<float>(pango_font_metrics_get_underline_position(metrics)) / PANGO_SCALE;
    const float thickness =
        static_cast<float>(pango_font_metrics_get_underline_thickness(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    it = underlines_.emplace(fk, std::pair{position, std::max(thickness, 1.f)}).first;
  }
  return {baseline - it->second.first, it->second.second};
}

void TextSystem::set_max_cached_clusters(size_t n) {
  max_clusters_ = std::max<size_t>(1, n);
  while (clusters_.size() > max_clusters_) drop_cluster(clusters_.find(cluster_lru_.back()));
}

void TextSystem::clear_clusters() {
  while (!clusters_.empty()) drop_cluster(clusters_.begin());
  ascii_clusters_.clear();
}

void TextSystem::evict(size_t incoming_bytes, size_t incoming_entries) {
  while (!lru_.empty() &&
         (cache_.size() + incoming_entries > max_cached_ || bytes_ + incoming_bytes > budget_)) {
    auto it = cache_.find(lru_.back());
    bytes_ -= it->second.bytes;
    cache_.erase(it);
    lru_.pop_back();
  }
}

void TextSystem::wait_for_fonts() {
  PangoFontDescription* fd = pango_font_description_from_string("sans-serif 12");
  if (PangoFont* font = pango_context_load_font(context_, fd)) g_object_unref(font);
  pango_font_description_free(fd);
}

void TextSystem::clear_cache() {
  spare_runs_.clear();
  clear_clusters();
  underlines_.clear();
  cache_.clear();
  lru_.clear();
  bytes_ = 0;
}

void TextSystem::set_max_cached(size_t n) {
  max_cached_ = std::max<size_t>(1, n);
  evict(0, 0);
}

void TextSystem::set_memory_budget(size_t bytes) {
  budget_ = bytes;
  evict(0, 0);
}

}  // namespace vn_ui
