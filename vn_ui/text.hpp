// The text system: Pango layouts over fontconfig fonts, shaped once and cached.
//
// A layout is cached under its text, resolved style, highlights and width, so a frame that shows
// the same texts as the one before shapes nothing, and going back to a page shown a while ago
// shapes little. The least recently used layouts are dropped once the cache's estimate of the
// memory it holds passes its budget (or it holds more than a fixed number of layouts): memory
// stays bounded however long the program runs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vn_ui/color.hpp"
#include "vn_ui/geometry.hpp"
#include "vn_ui/style.hpp"

struct _PangoLayout;
struct _PangoContext;
struct _PangoFont;
struct _PangoGlyphString;
struct _PangoGlyphInfo;
struct _PangoAttrList;
struct _cairo_surface;

namespace vn_ui {

// Per-range text attributes on top of the text's own style.
struct HighlightStyle {
  std::optional<Rgba> color;
  std::optional<Rgba> background;
  std::optional<uint16_t> weight;
  std::optional<bool> italic;
  std::optional<bool> underline;
  friend bool operator==(const HighlightStyle&, const HighlightStyle&) = default;
};

// A byte range [start, end) of a text and its attributes. Ranges that are empty, reach past the
// text or split a UTF-8 character are ignored.
struct TextHighlight {
  size_t start = 0;
  size_t end = 0;
  HighlightStyle style;
  friend bool operator==(const TextHighlight&, const TextHighlight&) = default;
};

// One character of a monospace grid run and its combining marks: where its bytes start in the
// run's text, and its column from the run's first (a wide character covers two).
struct GridCluster {
  uint32_t start = 0;
  uint16_t col = 0;
  uint8_t width = 1;
};

// Glyphs of one font drawn from `x` (from the text's left edge) on the text's baseline.
struct GlyphRun {
  _PangoFont* font = nullptr;
  _PangoGlyphString* glyphs = nullptr;
  float x = 0;
};

// A shaped, laid-out text. Immutable; shared between the cache, frames and display lists.
// Either a Pango layout, or glyph runs set on a monospace grid (see TextSystem::grid_run).
class TextLayout {
 public:
  // What only the text system has: a grid run is made by TextSystem::grid_run.
  class GridKey {
    friend class TextSystem;
    GridKey() = default;
  };
  TextLayout(GridKey, std::string text, std::vector<GridCluster> clusters, float cell_width);
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;
  ~TextLayout();

  // Logical size in pixels: the widest line, and the height of all lines.
  Size size() const { return size_; }
  // The first line's baseline, from the top.
  float baseline() const { return baseline_; }
  size_t line_count() const { return lines_; }
  const std::string& text() const { return text_; }
  // True when the text was cut with "…".
  bool is_ellipsized() const;
  // Byte offset of the character under `p` (relative to the layout's top-left corner);
  // nullopt when `p` is outside the text's lines.
  std::optional<size_t> index_at(Point p) const;
  // The box of the character starting at byte `index`, relative to the top-left corner.
  Bounds char_bounds(size_t index) const;
  // The Pango layout; null for a grid run.
  _PangoLayout* pango() const { return layout_; }
  // A grid run's glyphs, and its underline (offset below the top and thickness, 0 for none).
  const std::vector<GlyphRun>& glyph_runs() const { return runs_; }
  float underline_top() const { return underline_top_; }
  float underline_thickness() const { return underline_thickness_; }
  // A grid run that left out clusters whose first use did not fit in its frame's budget (see
  // TextSystem::set_first_use_budget): drawn again in a later frame, it has them.
  bool incomplete() const { return incomplete_; }

 private:
  friend class TextSystem;
  TextLayout(_PangoLayout* layout, std::string text);
  _PangoLayout* layout_ = nullptr;
  std::string text_;
  std::vector<GlyphRun> runs_;
  std::vector<GridCluster> clusters_;  // a grid run's cells, for index_at and char_bounds
  float cell_width_ = 0;
  float underline_top_ = 0, underline_thickness_ = 0;
  bool incomplete_ = false;
  Size size_;
  float baseline_ = 0;
  size_t lines_ = 0;
};

using ShapedText = std::shared_ptr<const TextLayout>;

class TextSystem {
 public:
  TextSystem();
  ~TextSystem();
  TextSystem(const TextSystem&) = delete;
  TextSystem& operator=(const TextSystem&) = delete;

  // Maps a family name used by the views to a Pango family list ("JetBrains Mono,monospace").
  // Defaults: ".SystemUIFont" is the desktop's sans-serif, "JetBrainsMono Nerd Font Mono" is
  // JetBrains Mono; both fall back to FontAwesome for icon code points.
  void set_family(std::string_view name, std::string pango_families);

  // The layout of `text`: without a width on one line per paragraph; with a width wrapped at it
  // (style.wrap), or cut with "…" (style.ellipsis), or aligned in it (centre, right).
  ShapedText layout(std::string_view text, const TextStyle& style,
                    std::span<const TextHighlight> highlights = {},
                    std::optional<float> width = std::nullopt);
  // The narrowest width a wrapping text can take: its longest word.
  float min_content_width(std::string_view text, const TextStyle& style,
                          std::span<const TextHighlight> highlights = {});
  // One line of text (no wrapping): what a canvas paints at a point.
  ShapedText shape_line(std::string_view text, const TextStyle& style) {
    return layout(text, style, {}, std::nullopt);
  }
  // The advance of "M" and the line height of a font: the cell of a monospace grid.
  Size cell_size(FontFamily family, float size_px);
  // One line of a monospace grid: each cluster's glyphs drawn at its own column (`cell_width`
  // pixels apart) on the font's baseline, whatever their advances, and spaces drawn as nothing.
  // A cluster's glyphs are shaped once and kept (the least recently used go past a bound), so a
  // run of text never seen before costs no shaping of its own. Not cached itself: the caller
  // keeps what it draws again.
  ShapedText grid_run(std::string_view text, std::span<const GridCluster> clusters, const TextStyle& style,
                      float cell_width);
  // Where a grid run's underline in `style`'s font goes: its top below the run's top, and its
  // thickness (at least a pixel).
  struct Underline {
    float top = 0, thickness = 0;
  };
  Underline grid_underline(const TextStyle& style);
  size_t cached_clusters() const { return clusters_.size(); }
  // How many clusters were shaped since the start.
  uint64_t clusters_shaped() const { return clusters_shaped_; }
  // Upper bound of kept clusters (the least recently used beyond it go first).
  void set_max_cached_clusters(size_t n);
  static constexpr size_t kDefaultMaxClusters = 65536;
  // The time a frame may spend on grid clusters never shaped before: finding their fonts (the
  // first character a font lacks sends the font map through its fallbacks), shaping them, and
  // drawing their glyphs once (a colour emoji's is a bitmap to decode and scale), so that the
  // frame that draws them finds them drawn. Past it, grid runs leave such clusters out (the
  // run says so: TextLayout::incomplete) until a later frame; the first new cluster of a frame
  // is always made, so each frame gets further. Without a budget (the default) every run is
  // complete and nothing is drawn ahead.
  void set_first_use_budget(std::optional<std::chrono::microseconds> budget);
  // A frame starts painting: its budget for first uses is whole.
  void start_frame();
  // What glyphs are drawn ahead on: a surface like those the window's frames are drawn into (a
  // font caches its glyphs for each kind of surface and its font options). Without one, an
  // image.
  void set_draw_ahead_surface(_cairo_surface* surface);

  // Drops every cached layout (the next frame shapes everything again).
  void clear_cache();
  // Gives back a grid run that its caller no longer draws: once nothing else holds it, a later
  // grid run is set in it, its storage kept, rather than in a new one.
  void recycle(ShapedText run);
  // Waits until the font map has read the font configuration, which Pango does on a thread of its
  // own at first. The test harness calls it so that no such thread runs beside a test that
  // changes the environment (setenv beside getenv on another thread can crash).
  void wait_for_fonts();
  size_t cached_layouts() const { return cache_.size(); }
  // How many fonts (family, size, weight, slant) were asked for since the families last changed.
  size_t fonts_asked_for() const { return fonts_.size(); }
  // The memory the cached layouts hold, estimated from their texts.
  size_t cached_bytes() const { return bytes_; }
  // How many layouts were shaped since the start: an unchanged frame adds none.
  uint64_t layouts_shaped() const { return shaped_; }
  // Upper bounds of cached layouts and of their estimated memory; the least recently used
  // beyond them go first.
  void set_max_cached(size_t n);
  void set_memory_budget(size_t bytes);
  static constexpr size_t kDefaultMemoryBudget = size_t{24} << 20;

 private:
  struct Key;
  struct Entry {
    ShapedText layout;
    std::string text;
    TextStyle style;
    std::vector<TextHighlight> highlights;
    int32_t width = -1;  // Pango units; -1 for none
    uint8_t mode = 0;
    size_t bytes = 0;
    std::list<uint64_t>::iterator lru;  // its key in lru_
  };
  ShapedText get(std::string_view text, const TextStyle& style, std::span<const TextHighlight> hl,
                 int32_t width, uint8_t mode);
  void* font_description(const TextStyle& style);
  const std::string& families(FontFamily f);

  // A cluster's glyphs, in the fonts that shaped them.
  struct ClusterGlyphs {
    struct Part {
      _PangoFont* font = nullptr;              // a reference held
      _PangoGlyphString* glyphs = nullptr;     // owned
    };
    std::string text;
    uint64_t font_key = 0;
    std::vector<Part> parts;
    std::list<uint64_t>::iterator lru;
    mutable uint64_t run = 0;  // the last grid run that moved it to the front of the LRU list
  };
  // Null when the cluster is new and the frame's budget is spent.
  const ClusterGlyphs* cluster_glyphs(std::string_view text, const TextStyle& style);
  // Draws the cluster's glyphs once off screen, as a text node draws them.
  void draw_ahead(const ClusterGlyphs& g, float size);
  void drop_cluster(std::unordered_map<uint64_t, ClusterGlyphs>::iterator it);
  void clear_clusters();
  // The kept clusters of single ASCII characters in one font, by their byte: a grid run finds
  // most of its clusters without hashing them. Each points into clusters_, and is cleared when
  // its cluster goes.
  struct AsciiClusters {
    uint64_t font_key = 0;
    std::array<const ClusterGlyphs*, 128> glyphs{};
    // "M" in the last line style of the font that grid runs were set in: their baseline and height.
    TextStyle m_style;
    ShapedText m;
  };
  AsciiClusters& ascii_clusters(uint64_t font_key);
  std::vector<AsciiClusters> ascii_clusters_;
  uint64_t grid_runs_ = 0;             // grid runs made
  float columns_width_ = -1;           // the cell width of columns_
  std::vector<int32_t> columns_;       // each grid column's left edge in Pango units
  std::deque<ShapedText> spare_runs_;  // given back, oldest first
  static constexpr size_t kMaxSpareRuns = 4096;
  std::vector<_PangoGlyphString*> spare_glyphs_;  // glyph strings of the runs set anew, to reuse
  static constexpr size_t kMaxSpareGlyphs = 64;
  // A grid run's glyphs of one of its fonts while the run is made: the font (a reference held),
  // its glyphs, where the first of them goes and where the last one leaves the pen, in Pango units.
  struct FontGlyphs {
    _PangoFont* font = nullptr;
    std::vector<_PangoGlyphInfo> glyphs;
    int32_t x0 = 0, pen = 0;
  };
  std::vector<FontGlyphs> run_fonts_;  // the fonts of the run being made come first, in order

  _PangoContext* context_ = nullptr;
  std::unordered_map<uint64_t, ClusterGlyphs> clusters_;
  std::list<uint64_t> cluster_lru_;  // most recently used first
  uint64_t clusters_shaped_ = 0;
  size_t max_clusters_ = kDefaultMaxClusters;
  std::unordered_map<uint64_t, std::pair<float, float>> underlines_;  // font: position, thickness
  std::unordered_map<uint64_t, _PangoAttrList*> cluster_attrs_;       // font: its description
  std::optional<std::chrono::microseconds> first_use_budget_;
  std::chrono::nanoseconds first_use_spent_{0};
  bool first_use_made_ = false;        // this frame made a new cluster
  _cairo_surface* scratch_ = nullptr;  // what draw_ahead draws on
  int scratch_size_ = 0;
  bool own_surface_ = false;  // scratch_ was given (set_draw_ahead_surface)
  void evict(size_t incoming_bytes, size_t incoming_entries);
  std::unordered_map<uint64_t, Entry> cache_;
  std::list<uint64_t> lru_;  // keys, most recently used first
  size_t bytes_ = 0;
  size_t budget_ = kDefaultMemoryBudget;
  std::unordered_map<uint64_t, void*> fonts_;
  std::unordered_map<uint16_t, std::string> family_lists_;
  uint64_t shaped_ = 0;
  size_t max_cached_ = 20000;
};

}  // namespace vn_ui
