// The Files tab's tree: a session worktree's folders and files as rows, folders folded open on
// click, files opened in the editor pane, change markers from the session's changed files.
//
// Folder listings are read on the background pool and kept per folder in the view's
// `dir_listings` until the cache is cleared; a folder not read yet draws as a loading row and
// fills in when its listing lands. Names are kept as the file system's bytes (paths are built
// from them) and shown with invalid UTF-8 replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vn_git/changes.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::code::files {

// One listed entry of a folder.
struct DirEntryRow {
  // The name as shown: the file system's bytes with invalid UTF-8 replaced by U+FFFD.
  std::string name;
  // True when the entry, following symbolic links, is a folder; false for files, links to
  // files, broken links and entries whose metadata cannot be read.
  bool is_dir = false;
  // The name's bytes exactly as on disk: what the entry's path is made of.
  std::string raw;

  bool operator==(const DirEntryRow&) const = default;
};

// A folder's listing in the view's cache: loading until its read lands.
struct DirListing {
  bool loading = true;
  std::vector<DirEntryRow> rows;
};

// Names never listed, at any depth (byte-exact).
bool is_hidden_name(std::string_view raw);

// The entries of `folder`, in the order the file system returns them, without hidden names and
// entries that cannot be read. Empty when the folder cannot be opened. Reads the disk: call it
// off the main thread.
std::vector<DirEntryRow> list_dir_entries(const std::filesystem::path& folder);

// Folders before files; then the full Unicode lower-case forms of the names as UTF-8 bytes.
bool dir_entry_less(const DirEntryRow& a, const DirEntryRow& b);

// `list_dir_entries` stably sorted by `dir_entry_less` (equal names keep the listing's order).
std::vector<DirEntryRow> read_dir_listing(const std::filesystem::path& folder);

// The key a folder has in `dir_listings` and `expanded_dirs`: the path compared component by
// component, so "a//b/./c/" and "a/b/c" are the same folder.
std::string dir_key(const std::filesystem::path& folder);

// Empties the listing cache (every folder). A listing still being read is dropped when it lands.
void clear_dir_cache(view::AppView& view);

// The session's changed files as the tree reads them: worktree-relative path to status letter;
// a later change of the same path wins.
using StatusMap = std::map<std::string, std::string>;
StatusMap status_map(const std::vector<vn_git::Change>& changes);

// A row's marker ("", "A", "D", "M" or "•") and the colour of its name and marker.
struct StatusMark {
  std::string marker;
  uint32_t color = 0;
  bool operator==(const StatusMark&) const = default;
};
// A file's mark from its relative path; a folder's from whether a changed path lies under it.
StatusMark file_mark(const StatusMap& status, std::string_view rel);
StatusMark folder_mark(const StatusMap& status, std::string_view rel);

// One row of the drawn tree.
struct TreeRow {
  std::filesystem::path path;  // absolute, from the names' bytes
  std::string rel;             // relative to the worktree, the bytes as on disk
  std::string name;            // as shown
  uint32_t depth = 0;
  bool is_dir = false;
  bool expanded = false;
  // A folder whose listing is being read: the row says so and has no path of its own.
  bool loading = false;
  StatusMark mark;
};

// At most this many entries are drawn per frame; the rest of the tree is left out.
inline constexpr size_t kMaxTreeRows = 600;

// The rows of `folder` at `depth`, each expanded folder's rows right after its own, until the
// counter passes kMaxTreeRows. A folder missing from the cache is put in as loading and read on
// the background pool; its rows come with the redraw after its listing lands.
void collect_tree_rows(view::AppView& view, const std::filesystem::path& folder, uint32_t depth,
                       const std::filesystem::path& root, const StatusMap& status, size_t& counter,
                       std::vector<TreeRow>& rows, vn_ui::Context& cx);

// The element id of a row: "file-" and the relative path; a path that is not valid UTF-8 also
// carries its bytes in hex, so two names shown alike keep apart.
std::string row_id(std::string_view rel);

// The Files tab's tree for the session's worktree: a virtual list ("files-tree") of 24 px rows.
vn_ui::Element render_file_tree(view::AppView& view, int64_t session_id,
                                const std::filesystem::path& worktree, vn_ui::Context& cx);

// `row` with its marker cell appended.
vn_ui::Element with_status_marker(vn_ui::Element row, uint32_t color, std::string_view marker);

// A row's click: a folder folds open or shut; a file opens in the editor pane ("File not found:
// {}" or "Could not open the editor: {}" as the session's note when it cannot).
void on_row_click(view::AppView& view, const std::filesystem::path& path, int64_t session_id, bool is_dir,
                  vn_ui::Context& cx);

// The Files tab's refresh control: empties the listing cache and redraws.
void on_refresh_click(view::AppView& view, vn_ui::Context& cx);

}  // namespace vendrel::code::files
