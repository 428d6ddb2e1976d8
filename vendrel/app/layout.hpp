// The window's frame around the centre page: header, main row, status bar, right panel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vendrel::view {
class AppView;
}
namespace vn_ui {
class Context;
}

namespace vendrel::app {

// Writes a line to standard error; a closed or full standard error loses the line, nothing else.
void print_stderr(std::string_view line);

// The render trace's line for a frame over the 4 ms budget; nullopt for a frame within it.
std::optional<std::string> render_trace_line(double total_ms, double center_ms, double sidebar_ms,
                                             double right_ms);

// Whether the page leaves room for the right panel.
bool page_allows_right_panel(const view::AppView& view);

// What the main row shows beside the centre page in a window `width` wide. The editor pane needs
// room beside the conversation: in a window too narrow for the sidebar, the conversation, the
// editor pane and the right panel (or the browser panel) together, the editor pane takes the
// place of the right panel or the browser panel until it closes or the window widens.
struct MainRow {
  bool editor = false;   // the editor pane, after the centre page
  bool browser = false;  // the browser panel, beside the conversation on the workspace page
  bool right_panel = false;
  float center_min = 0;  // the narrowest the centre page may be made
  // The width below which the editor pane takes the place of the right panel or the browser
  // panel; 0 when nothing would give way to it.
  float crowded_below = 0;
  // What the editor pane stands in place of in this window ("the right panel", "the browser"),
  // shown to the user there; empty when it stands in place of nothing.
  std::string_view displaced;
};
MainRow main_row(const view::AppView& view, float width);
// The width the window lays its content out at (without a window: as wide as it takes).
float window_width(vn_ui::Context& cx);

// Whether agents work (a bot thinks, an engine or a lane runs): the ticker runs while they do.
bool agents_working(const view::AppView& view);

}  // namespace vendrel::app
