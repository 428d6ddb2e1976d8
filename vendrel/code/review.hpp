// The review page (every change of a session against its base: the files on the left, the
// side-by-side diff of one on the right) and the split diff view it draws, which the diff pane
// shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vn_ui/element.hpp"
#include "vn_ui/list.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
namespace page {
struct Review;
}
}  // namespace vendrel::view

namespace vendrel::code::changes {

// The key of a review diff in Panels::diff_cache.
std::string diff_key(int64_t session, std::string_view path);

// At most this many rows (hunk rows included) of one diff are shown.
inline constexpr size_t kMaxDiffRows = 1500;

// One side of a line row.
struct DiffSide {
  // The line without its leading marker.
  std::string text;
  // Old-file numbering on the left, new-file numbering on the right.
  uint32_t line = 0;
  // A context line; false for a removed or an added line. Both sides of a row agree.
  bool unchanged = false;
  bool operator==(const DiffSide&) const = default;
};

// One row of the side-by-side view: a hunk header, or a line with its two optional sides.
struct DiffRow {
  struct Hunk {
    std::string text;
    bool operator==(const Hunk&) const = default;
  };
  struct Line {
    std::optional<DiffSide> left;
    std::optional<DiffSide> right;
    bool operator==(const Line&) const = default;
  };
  std::variant<Hunk, Line> row;
  bool operator==(const DiffRow&) const = default;
};

// The rows of a unified diff text, at most `limit` of them. File headers ("diff ", "index ",
// mode and rename lines, "--- " and "+++ " before a file's first hunk) are dropped; git's
// "\ No newline at end of file" marks are skipped without counting; removed and added lines
// are paired in order.
std::vector<DiffRow> split_diff_rows(std::string_view text, size_t limit = kMaxDiffRows);

// A diff's rows and the list state that scrolls them; keep it while the diff is shown.
struct SplitDiffView {
  std::shared_ptr<const std::vector<DiffRow>> rows;
  vn_ui::ListState list;
};

SplitDiffView make_split_diff(std::string_view text);

// The side-by-side view: a virtual list of which only the rows in view are built. Give it a
// size (it takes the free space of a flex column).
vn_ui::Element render_split_diff(const SplitDiffView& diff);

// Which look a cell has.
enum class CellKind : uint8_t { Plain, Removed, Added, Empty };

// One half of a line row: the line number (empty without a side) and the text.
vn_ui::Element render_diff_cell(bool present, uint32_t line, std::string_view text, CellKind kind);

// Refreshes the session's changes and shows the review page at the path, or at the session's
// first changed file without one (as soon as its changes are known).
void open_review(view::AppView& v, int64_t session, std::optional<std::string> path, vn_ui::Context& cx);

// The page itself, drawn by the page router while the review page is shown.
vn_ui::Element render_review_page(view::AppView& v, const view::page::Review& page, vn_ui::Context& cx);

}  // namespace vendrel::code::changes
