// The window's frame around the centre page: header, main row, status bar, right panel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vendrel::view {
class AppView;
}

namespace vendrel::app {

// Writes a line to standard error; a closed or full standard error loses the line, nothing else.
void print_stderr(std::string_view line);

// The render trace's line for a frame over the 4 ms budget; nullopt for a frame within it.
std::optional<std::string> render_trace_line(double total_ms, double center_ms, double sidebar_ms,
                                             double right_ms);

// Whether the page leaves room for the right panel.
bool page_allows_right_panel(const view::AppView& view);

// Whether agents work (a bot thinks, an engine or a lane runs): the ticker runs while they do.
bool agents_working(const view::AppView& view);

}  // namespace vendrel::app
