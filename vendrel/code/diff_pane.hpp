// The editor pane's diff and image kinds: one file's staged, unstaged or committed diff, read by
// git on the background pool, and an image scaled to fit the pane.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/code/review.hpp"
#include "vn_git/changes.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::code::editor {

// The diff the pane shows (the view's `dialogs.open_diff`).
struct OpenDiff {
  // Relative to the session worktree, exactly as the caller gave it; its label is the title.
  vn_git::GitPath path;
  vn_git::DiffSource source;
  int64_t session = 0;
  // Empty when git failed or the session cannot be read: the pane then reads "No changes.".
  std::string text;
  // git is still reading it.
  bool loading = true;
  // The side-by-side rows of `text` and their list, once git has answered.
  std::optional<code::changes::SplitDiffView> split;
};

// "staged", "not staged", or "in {}" with the revision's first seven characters (whole
// characters; a shorter revision whole).
std::string source_label(const vn_git::DiffSource& source);

// The source a word of the `file_diff` action names: "work" the worktree, "staged" the index,
// anything else the commit of that name.
vn_git::DiffSource parse_diff_source(std::string_view word);

// Shows the path's diff from `source` in the pane: what the pane shows is closed first (an editor
// asked to quit, editor.hpp), then git runs on the background pool and the diff shows when it
// has read it. An unreadable session or a failing git gives an empty diff.
void open_file_diff(view::AppView& view, int64_t session_id, const vn_git::GitPath& path,
                    vn_git::DiffSource source, vn_ui::Context& cx);

// The argument list that opens `path` with the desktop's default program; a relative path is
// written "./path" so that a leading "-" is never read as an option.
std::vector<std::string> open_command(std::string_view path);

// Opens a path with the desktop's default program (`xdg-open`, left to run on its own); a
// failure to start it does nothing.
void open_externally(const std::filesystem::path& path);

// The pane's diff and image kinds, in the pane's frame.
vn_ui::Element render_diff_kind(view::AppView& view, const std::shared_ptr<OpenDiff>& diff,
                                vn_ui::Context& cx);
vn_ui::Element render_image_kind(view::AppView& view, int64_t session_id, const std::filesystem::path& image,
                                 vn_ui::Context& cx);

}  // namespace vendrel::code::editor
