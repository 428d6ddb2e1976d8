// The terminal view: the model and its reader, the pump that feeds it, and the frame that paints
// it with its block badges. The renderer is in view_render.cpp, the input in view_input.cpp.
#include "vn_term/view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vn_base/text.hpp"
#include "vn_term/view_internal.hpp"

namespace vn_term {

namespace {

using terminal::Model;

}  // namespace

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
  std::shared_ptr<std::atomic<bool>> unshown;
};

TerminalView::TerminalView(std::shared_ptr<SharedWriter> writer, TerminalConfig config)
    : core_(std::move(writer), config),
      renderer_(config.font_family, config.palette, config.font_size, config.line_height) {}

TerminalView::~TerminalView() = default;

vn_ui::Entity<TerminalView> TerminalView::create(std::shared_ptr<SharedWriter> writer,
                                                 std::optional<pty::PtyReader> reader, TerminalConfig config,
                                                 vn_ui::Context& cx, std::string_view first_output) {
  auto view = std::make_shared<TerminalView>(std::move(writer), std::move(config));
  // Before the reader starts, which ingests the program's output as it comes.
  if (!first_output.empty()) view->ingest(first_output, cx);
  view->start_pump(std::move(reader), cx);
  return view;
}

void TerminalView::start_pump(std::optional<pty::PtyReader> reader, vn_ui::Context& cx) {
  if (!reader) return;
  // The output is ingested on the reader's thread as it is read, the way a terminal that reads
  // and parses on one thread takes it: the program's next output comes in while the last is
  // parsed, and the window's thread only draws. What the shell integration reports waits here
  // for the window's thread; each chunk the reader sends says that output was taken.
  //
  // Output wakes the window's thread once a frame: the first output after a paint asks for the
  // next frame, and what comes before that frame's paint is in it anyway. A stream would
  // otherwise wake the window's thread every time the reader finds the terminal empty (hundreds
  // of times a frame), each wake taking the CPU from the reader or the program. Events always
  // wake it.
  auto [tx, rx] = vn::channel<std::string>();
  auto found = std::make_shared<Shared<std::vector<TerminalEvent>>>();
  PaneCore* core = &core_;  // outlives the reader, which is joined first (members' order)
  reader_ = std::make_unique<ReaderThread>(
      std::move(*reader), std::move(tx), [core, found, unshown = unshown_](std::string_view bytes) {
        auto events = core->ingest(bytes);
        // Read first: while a frame is asked for, the reads of a stream leave the flag alone.
        const bool asked =
            unshown->load(std::memory_order_acquire) || unshown->exchange(true, std::memory_order_acq_rel);
        if (events.empty()) return !asked;
        auto f = found->lock();
        f->insert(f->end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
        return true;
      });
  std::weak_ptr<TerminalView> weak = std::static_pointer_cast<TerminalView>(shared_from_this());
  vn_ui::App* app = &cx.app();
  cx.drain(std::move(rx),
           cx.on_main(this,
                      [found](TerminalView& self, std::string, vn_ui::Context& cx) {
                        std::vector<TerminalEvent> events;
                        std::swap(events, *found->lock());
                        self.emit_events(std::move(events), cx);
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
  *core_.on_resize = std::move(f);
}

void TerminalView::ingest(std::string_view chunk, vn_ui::Context& cx) {
  emit_events(core_.ingest(chunk), cx);
}

void TerminalView::emit_events(std::vector<TerminalEvent> events, vn_ui::Context& cx) {
  if (events.empty()) return;
  vn_ui::Context own = cx.for_view(this);
  for (auto& ev : events) own.emit(std::move(ev));
}

bool TerminalView::write(std::string_view bytes) {
  return write_to_pty(*core_.model(), *core_.writer(), bytes);
}

vn_ui::Element TerminalView::render(vn_ui::Context& cx) {
  core_.drain_term_events();
  auto in = std::make_shared<PaintInputs>(PaintInputs{
      renderer_, core_.marked_text, focus_, core_.model(), core_.blocks(), core_.geometry(),
      std::static_pointer_cast<TerminalView>(shared_from_this()), core_.config().padding, core_.on_resize,
      unshown_});
  return vn_ui::div()
      .id("terminal-pane")
      // Window bindings tell a focused pane by this context: its Ctrl+letter keys are the program's.
      .key_context(kKeyContext)
      .size_full()
      // Its own clip. Beyond keeping the pane's ink inside it, this bounds what the toolkit counts as
      // changed: while output streams, every line differs from the last frame's, and past a few
      // dozen changed pieces GTK stops counting and takes the whole parent as changed, which
      // outside a clip is the whole window, copied to the X server in full every frame.
      .overflow_hidden()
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
    // Under the model's lock: output parsed after this asks for a frame of its own.
    in.unshown->store(false, std::memory_order_release);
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
      if (!r.paint(painter, bounds, pad, *m, row_list, {painter.window().is_focused(in.focus)})) {
        // Characters left for a later frame: the pane is drawn again once this frame is shown.
        vn_ui::App* app = &painter.app();
        painter.window().when_presented([app, weak = in.view] {
          if (auto view = weak.lock()) app->notify(view.get());
        });
      }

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
        const float badge_w = cw * static_cast<float>(vn::char_count(status) + vn::char_count(toggle) +
                                                      vn::char_count(copy) + vn::char_count(rerun) + 8);
        const float badge_x = bx + width - 12 - badge_w;
        painter.fill(vn_ui::bounds(badge_x, row_top(k) + 2, badge_w, lh - 4), to_rgba(block_colors::kBadge),
                     vn_ui::Corners::all(4));
        float x = badge_x + cw;
        r.paint_label(painter, status, color, x, row_top(k));
        x += static_cast<float>(vn::char_count(status) + 2) * cw;
        struct Action {
          std::string_view text;
          BlockAction::Kind kind;
        } actions[] = {{toggle, BlockAction::Kind::Toggle},
                       {copy, BlockAction::Kind::Copy},
                       {rerun, BlockAction::Kind::Rerun}};
        for (const auto& a : actions) {
          r.paint_label(painter, a.text, block_colors::kAction, x, row_top(k));
          const float w = static_cast<float>(vn::char_count(a.text)) * cw;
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

}  // namespace view

}  // namespace vn_term
