// The terminal pane as a view: it paints the model's grid, the command blocks' bars and badges
// and the input method's composition into one canvas, and turns keys, clicks, drags, the wheel
// and committed text into input for the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vn_term/colors.hpp"
#include "vn_term/pane.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vn_term::render {

// One background rectangle of a painted row: columns [start_col, end_col) of row `row`.
struct BackgroundRect {
  colors::Hsla color;
  uint16_t start_col = 0;
  uint16_t end_col = 0;
  size_t row = 0;
  bool operator==(const BackgroundRect&) const = default;
};

// How the cursor is drawn in a frame.
struct CursorPaint {
  bool focused = true;  // a solid block; an outline otherwise
};

// Paints the grid of a terminal model: the font, the palette and the cell metrics.
class TerminalRenderer {
 public:
  TerminalRenderer(std::string font_family, colors::ColorPalette palette, float font_size,
                   float line_height_factor);

  std::string font_family;
  colors::ColorPalette palette;
  float font_size;
  float cell_width;
  float line_height;
  float line_height_factor;

  // Cell width and line height from the shaped "M" of the font; kept when the font gives none.
  void measure_cell(vn_ui::TextSystem& text);

  // Background, cell backgrounds, selection, characters and cursor of the rows in `rows` (the
  // model line painted on each row, top first). False when characters drawn for the first time
  // did not all fit in the frame (vn_ui::TextSystem::set_first_use_budget): a later paint draws
  // the rest.
  bool paint(vn_ui::Painter& painter, vn_ui::Bounds bounds, const view::Padding& padding,
             const terminal::Model& model, std::span<const int64_t> rows, CursorPaint cursor) const;

  // Joins neighbouring rectangles of one row with exactly the same colour.
  static std::vector<BackgroundRect> merge_backgrounds(std::vector<BackgroundRect> rects);

  // A short text in a row whose top is `y` (badge labels).
  void paint_label(vn_ui::Painter& painter, std::string_view text, colors::Hsla color, float x,
                   float y) const;
  // The input method's composition over the cell at (x, y).
  void paint_marked_text(vn_ui::Painter& painter, std::string_view text, float x, float y) const;

  // The text offset that centres the font's own line height in a row.
  float text_offset() const;

 private:
  // What a model line painted last time: the cells and selected columns it showed, the top of
  // its row then, and the fills and texts that drew it. A line showing the same again is drawn
  // from `ops`, moved to where its row is now (output scrolls lines up).
  struct PaintOp {
    vn_ui::ShapedText text;  // a fill of `box` when null
    vn_ui::Bounds box;
    vn_ui::Rgba color;
    // A fill on whole pixels, placed again where its row is now as it was placed at first: a
    // background over the row's height, or an underline `underline_top` below the row's text.
    enum class Snap : uint8_t { kNone, kRow, kUnderline } snap = Snap::kNone;
    float underline_top = 0;
  };
  struct LinePaint {
    int64_t line = 0;  // absolute
    float top = 0;
    std::vector<terminal::Cell> cells;
    int first_selected = -1, last_selected = -1;
    bool incomplete = false;  // characters were left out: painted again, not drawn from here
    std::vector<PaintOp> ops;
    // The line as one group: the backend keeps its drawing while the line is painted unchanged.
    std::shared_ptr<const vn_ui::Layer> layer;
  };
  // Everything a painted line depends on besides its cells and selection; lines painted under
  // another are all painted again.
  struct PaintKey {
    float x = 0, cell_width = 0, line_height = 0, text_offset = 0;
    uint16_t cols = 0;
    colors::Hsla background, selection;
    colors::ColorOverrides overrides{};
    bool operator==(const PaintKey&) const = default;
  };
  // The lines of the last paint (top first), shared by the copies of a renderer.
  struct LineCache {
    PaintKey key;
    std::vector<LinePaint> lines;
  };
  // The text of cells [first, last] of a line, each character (and its combining marks) at its
  // own cell, spaces included (they draw nothing).
  vn_ui::ShapedText grid_text(vn_ui::Painter& painter, const terminal::Model& m, std::span<const terminal::Cell> cells,
                              size_t first, size_t last) const;
  // The text style of cells with these flags.
  vn_ui::TextStyle text_style(uint16_t flags) const;

  vn_ui::FontFamily family_;
  std::shared_ptr<LineCache> cache_ = std::make_shared<LineCache>();
};

}  // namespace vn_term::render

namespace vn_term::view {

// Colours of the block decorations.
namespace block_colors {
inline constexpr colors::Hsla kSuccess{115.f / 360, 0.54f, 0.76f, 1};
inline constexpr colors::Hsla kFailure{343.f / 360, 0.81f, 0.75f, 1};
inline constexpr colors::Hsla kRunning{41.f / 360, 0.86f, 0.83f, 1};
inline constexpr colors::Hsla kSeparator{232.f / 360, 0.13f, 0.30f, 1};
inline constexpr colors::Hsla kBadge{240.f / 360, 0.21f, 0.20f, 1};
inline constexpr colors::Hsla kAction{228.f / 360, 0.18f, 0.55f, 1};
}  // namespace block_colors

vn_ui::Rgba to_rgba(const colors::Hsla& c);

// The status text of a block's badge: "running", "·", "✓ 12ms", "✗ 130 · 1.5s".
std::string block_status_text(const blocks::Block& block);

// Offered every key press before the pane; true when it took the key.
using KeyInterceptor = std::function<bool(const vn_ui::KeyDownEvent&, vn_ui::Context&)>;

class TerminalView : public vn_ui::View,
                     public vn_ui::EventEmitter<TerminalEvent>,
                     public vn_ui::InputHandler {
 public:
  // The key context the pane opens (vn_ui/keymap.hpp): window shortcuts that must not take a
  // program's Ctrl+letter keys are bound with "!Terminal", their terminal chords with "Terminal".
  static constexpr std::string_view kKeyContext = "Terminal";

  // A pane on a program: `writer` takes its input, `reader` (when given) its output, read and
  // ingested on a thread of its own. Without a reader, output comes through `ingest`.
  // `first_output` is shown ahead of anything the program writes.
  static vn_ui::Entity<TerminalView> create(std::shared_ptr<SharedWriter> writer,
                                            std::optional<pty::PtyReader> reader, TerminalConfig config,
                                            vn_ui::Context& cx, std::string_view first_output = {});

  TerminalView(std::shared_ptr<SharedWriter> writer, TerminalConfig config);
  ~TerminalView() override;

  vn_ui::Element render(vn_ui::Context& cx) override;

  // Program output: marks become blocks and events (emitted), the rest goes to the model. For a
  // pane without a reader: a reader's thread ingests what it reads, and the two would interleave.
  void ingest(std::string_view chunk, vn_ui::Context& cx);
  // The program's output has ended: the exit callback runs at the next render.
  void output_ended() { core_.output_ended(); }

  std::vector<std::string> tail_lines(size_t n) const { return core_.tail_lines(n); }
  std::optional<BlockContext> last_block_context() const { return core_.last_block_context(); }
  std::string debug_state() const { return core_.debug_state(); }
  std::optional<std::string> cwd() const { return core_.cwd(); }
  std::shared_ptr<const std::atomic<bool>> awaiting_prompt() const { return core_.awaiting_prompt(); }

  PaneCore& core() { return core_; }
  const vn_ui::FocusHandle& focus_handle() const { return focus_; }

  void set_resize_callback(std::function<void(uint16_t cols, uint16_t rows)> f);
  void set_key_interceptor(KeyInterceptor f) { key_interceptor_ = std::move(f); }
  void set_bell_callback(std::function<void()> f) { core_.on_bell = std::move(f); }
  void set_title_callback(std::function<void(const std::string&)> f) { core_.on_title = std::move(f); }
  void set_clipboard_callback(std::function<void(const std::string&)> f) {
    core_.on_clipboard = std::move(f);
  }
  void set_exit_callback(std::function<void()> f) { core_.on_exit = std::move(f); }

  // ---- input listeners ----
  void on_key_down(const vn_ui::KeyDownEvent& e, vn_ui::Context& cx);
  void on_mouse_down(const vn_ui::MouseDownEvent& e, vn_ui::Context& cx);
  void on_mouse_up(const vn_ui::MouseUpEvent& e, vn_ui::Context& cx);
  void on_mouse_move(const vn_ui::MouseMoveEvent& e, vn_ui::Context& cx);
  void on_scroll_wheel(const vn_ui::ScrollWheelEvent& e, vn_ui::Context& cx);

  // ---- the input method (ranges in UTF-16 code units of the marked text) ----
  std::optional<vn_ui::Utf16Selection> selected_text_range(vn_ui::Context& cx) override;
  std::optional<vn_ui::Utf16Range> marked_text_range(vn_ui::Context& cx) override;
  std::optional<std::string> text_for_range(vn_ui::Utf16Range range, vn_ui::Utf16Range* adjusted,
                                            vn_ui::Context& cx) override;
  void replace_text_in_range(std::optional<vn_ui::Utf16Range> range, std::string_view text,
                             vn_ui::Context& cx) override;
  void replace_and_mark_text_in_range(std::optional<vn_ui::Utf16Range> range, std::string_view text,
                                      std::optional<vn_ui::Utf16Range> new_selected,
                                      vn_ui::Context& cx) override;
  void unmark_text(vn_ui::Context& cx) override;
  std::optional<vn_ui::Bounds> bounds_for_range(vn_ui::Utf16Range range, vn_ui::Bounds element_bounds,
                                                vn_ui::Context& cx) override;
  std::optional<size_t> character_index_for_point(vn_ui::Point point, vn_ui::Context& cx) override;
  // Holding a key repeats it here: there is no accent menu to offer.
  bool accepts_press_and_hold() override { return false; }
  // Return, Backspace, Tab, the arrows and typed text as the key arrives (vn_ui's
  // Window::send_key_ahead): the same bytes on_key_down and the input method's text would write.
  bool send_key_ahead(const vn_ui::Keystroke& keystroke, std::optional<std::string_view> ime_text) override;
  void text_sent_ahead(std::string_view text, vn_ui::Context& cx) override;

 private:
  struct PaintInputs;
  static void paint_canvas(const PaintInputs& in, vn_ui::Bounds bounds, vn_ui::Painter& painter);
  void start_pump(std::optional<pty::PtyReader> reader, vn_ui::Context& cx);
  // Emits what ingesting output found, as the pane's events.
  void emit_events(std::vector<TerminalEvent> events, vn_ui::Context& cx);
  void paste(vn_ui::Context& cx);
  void copy_selection(vn_ui::Context& cx);
  void badge_action(const BlockAction& action, vn_ui::Context& cx);
  // Writes the pane's own input (see write_to_pty); true when what the pane shows changed.
  bool write(std::string_view bytes);
  // The bytes a key stands for when its key handler writes them (named keys, Ctrl and Alt
  // chords), given the terminal's modes; nothing for copy, paste and plain typing (which comes
  // from the input method) and while a composition runs.
  std::optional<std::string> program_bytes(const vn_ui::Keystroke& k);

  PaneCore core_;
  render::TerminalRenderer renderer_;
  vn_ui::FocusHandle focus_ = vn_ui::FocusHandle::create();
  // Output parsed since the pane's last paint: a frame has been asked for it (see start_pump).
  std::shared_ptr<std::atomic<bool>> unshown_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ReaderThread> reader_;
  KeyInterceptor key_interceptor_;
};

}  // namespace vn_term::view
