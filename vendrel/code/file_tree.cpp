/*
 * Turns a worktree's folders into a flat list of rows and draws them as a virtual list. Each frame
 * walks the cached listings from the worktree root, goes down into the folders whose keys are in
 * `expanded_dirs`, and starts a background read for a folder the cache lacks. The read fills the
 * listing it shares with the cache and asks for a redraw, so rows appear a frame after their data.
 * A folder click or a refresh changes only the expanded set or the cache; the next frame builds
 * the tree from them again. Both are keyed by `dir_key`, which gives one folder one spelling.
 */
#include "vendrel/code/file_tree.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <utility>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/editor.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::code::files {

namespace fs = std::filesystem;

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

constexpr uint32_t kUnchanged = 0xc9cdd3;
constexpr uint32_t kAdded = 0x5bd08f;
constexpr uint32_t kDeleted = 0xf2797b;
constexpr uint32_t kModified = 0xf0b04a;
constexpr uint32_t kIcon = 0x8b919c;
constexpr uint32_t kFolderIcon = 0x9db8ff;
constexpr uint32_t kRowHover = 0x17191e;

// Icons of the monospace font's private-use range.
constexpr std::string_view kFolderClosed = "\uf07b";
constexpr std::string_view kFolderOpen = "\uf07c";
constexpr std::string_view kFileIcon = "\uf15b";

// The part of `folder` under `root` ("" for the root itself and for a folder outside it).
std::string relative_under(const fs::path& folder, const fs::path& root) {
  std::string f = dir_key(folder), r = dir_key(root);
  if (f == r) return {};
  // The key "/" already ends in a slash, so the separator test below would look one byte too far:
  // for "/etc" it would find 'e'.
  if (r == "/") return f.starts_with('/') ? f.substr(1) : std::string();
  // The byte after the prefix must be a slash: with root "/a/b", "/a/b/c" gives "c", while "/a/bc"
  // is not under it.
  if (f.size() > r.size() && f.starts_with(r) && f[r.size()] == '/') return f.substr(r.size() + 1);
  return {};
}

// Stands where the folder's entries will be. The extra 18 px are the arrow cell (12) and the gap
// (6) of `tree_row`, so the text starts in the icon column of that depth: 14 + 8 + 18 = 40 px at
// depth 1.
Element loading_row(std::string_view folder_rel, uint32_t depth) {
  return div()
      .id(fmt::format("loading-{}", row_id(folder_rel)))
      .flex_row()
      .items_center()
      .h(24)
      .pl(static_cast<float>(depth * 14 + 8 + 18))
      .text_color(view::color::kDim)
      .child(text("Loading…").whitespace_nowrap());
}

Element tree_row(view::AppView& v, const TreeRow& r, int64_t session_id, vn_ui::Context& cx) {
  // A file has an empty arrow, but its 12 px cell is still added, which keeps the icons of files
  // and folders in one column.
  const std::string_view arrow = !r.is_dir ? "" : r.expanded ? "▾" : "▸";
  const std::string_view icon = !r.is_dir ? kFileIcon : r.expanded ? kFolderOpen : kFolderClosed;
  auto row = div()
                 .id(row_id(r.rel))
                 .flex_row()
                 .items_center()
                 .gap(6)
                 .h(24)
                 .pl(static_cast<float>(r.depth * 14 + 8))
                 .pr(8)
                 .rounded(5)
                 .hover([](vn_ui::Style& s) { s.bg(kRowHover); })
                 .cursor_pointer()
                 .on_click(cx.handler(&v, &on_row_click, r.path, session_id, r.is_dir))
                 .child(text(std::string(arrow)).flex_none().w(12).text_xs().text_color(kIcon))
                 .child(text(std::string(icon))
                            .flex_none()
                            .font_mono()
                            .text_xs()
                            .text_color(r.is_dir ? kFolderIcon : kIcon))
                 .child(text(r.name).flex_1().min_w(0).truncate().text_color(r.mark.color));
  if (r.mark.marker.empty()) return row;
  return with_status_marker(std::move(row), r.mark.color, r.mark.marker);
}

}  // namespace

bool is_hidden_name(std::string_view raw) {
  // Files and folders are both matched, by the whole name and its case: "build" is hidden, "Build"
  // and "build2" are listed.
  static constexpr std::array<std::string_view, 9> kHidden = {
      ".git",      "dist",       ".next",        "build",           "target",
      ".DS_Store", ".worktrees", "node_modules", ".vn-attachments",
  };
  return std::find(kHidden.begin(), kHidden.end(), raw) != kHidden.end();
}

std::vector<DirEntryRow> list_dir_entries(const fs::path& folder) {
  std::vector<DirEntryRow> out;
  DIR* dir = ::opendir(folder.c_str());  // glibc opens it close-on-exec
  if (!dir) return out;
  while (const dirent* ent = ::readdir(dir)) {
    // The view points into the entry `readdir` returned, which the next call may overwrite, so the
    // row takes its own copy of the name.
    std::string_view raw = ent->d_name;
    if (raw == "." || raw == ".." || is_hidden_name(raw)) continue;
    DirEntryRow row;
    row.raw = std::string(raw);
    row.name = vn::lossy_utf8(raw);
    struct stat st {};
    const fs::path full = folder / row.raw;
    // `stat` follows links, so a link to a folder counts as a folder. When it fails, `st` is not
    // looked at and the entry is listed as a file.
    row.is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back(std::move(row));
  }
  ::closedir(dir);
  return out;
}

bool dir_entry_less(const DirEntryRow& a, const DirEntryRow& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return vn::to_lower(a.name) < vn::to_lower(b.name);
}

std::vector<DirEntryRow> read_dir_listing(const fs::path& folder) {
  std::vector<DirEntryRow> rows = list_dir_entries(folder);
  // The same order as sorting with dir_entry_less, each name lower-cased once.
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(vn::to_lower(r.name));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indices, not rows, because `keys[i]` belongs to `rows[i]` only while the rows stay put.
  // For "b.txt", "A.txt" and a folder "src", `order` becomes 2, 1, 0.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (rows[a].is_dir != rows[b].is_dir) return rows[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<DirEntryRow> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

std::string dir_key(const fs::path& folder) {
  const std::string& s = folder.native();
  std::string out;
  const bool absolute = s.starts_with('/');
  size_t pos = 0;
  bool first = true;
  // Runs once more when `pos` equals the size, so a trailing slash yields an empty part that is
  // dropped. "a//b/./c/" splits into "a", "", "b", ".", "c", "" and gives "a/b/c". A ".." is kept
  // as it stands, since resolving it by text could name another folder when links are involved.
  while (pos <= s.size()) {
    size_t end = s.find('/', pos);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + pos, end - pos);
    // A "." inside the path names the same folder; a leading one (a relative "./x") is kept.
    const bool keep = !part.empty() && (part != "." || (first && !absolute));
    if (keep) {
      if (!out.empty() || absolute) out.push_back('/');
      out.append(part);
      first = false;
    }
    pos = end + 1;
  }
  // A path made only of slashes and dots, such as "/" or "/.", has lost every part by now and is
  // the root.
  if (out.empty() && absolute) out.push_back('/');
  return out;
}

void clear_dir_cache(view::AppView& view) {
  // A read still running holds its listing through its callback, so dropping the cache's reference
  // here leaves that callback valid. `expanded_dirs` is not touched: open folders stay open and
  // are read again.
  view.panels.dir_listings.clear();
}

StatusMap status_map(const std::vector<vn_git::Change>& changes) {
  StatusMap map;
  for (const auto& c : changes) map[c.path.bytes()] = c.status;
  return map;
}

StatusMark file_mark(const StatusMap& status, std::string_view rel) {
  auto it = status.find(std::string(rel));
  if (it == status.end()) return {"", kUnchanged};
  const std::string& s = it->second;
  // A status of several letters, such as "R100", or an empty one is shown as a modification.
  if (s.size() != 1) return {"M", kModified};
  if (s == "?" || s == "A") return {"A", kAdded};
  if (s == "D") return {"D", kDeleted};
  return {"M", kModified};
}

StatusMark folder_mark(const StatusMap& status, std::string_view rel) {
  // The first key at or after "rel/" is under the folder when any key is.
  const std::string prefix = fmt::format("{}/", rel);
  // The map is sorted by bytes, so one lookup is enough: among "src-old/x" and "src/a.cpp", the
  // first key not below "src/" is "src/a.cpp".
  auto it = status.lower_bound(prefix);
  if (it != status.end() && it->first.starts_with(prefix)) return {"•", kModified};
  return {"", kUnchanged};
}

std::string row_id(std::string_view rel) {
  if (vn::is_valid_utf8(rel)) return fmt::format("file-{}", rel);
  std::string hex;
  for (unsigned char c : rel) hex += fmt::format("{:02x}", c);
  // The bytes 'a' and 0xff give "file-a", the replacement character and then "#61ff".
  return fmt::format("file-{}#{}", vn::lossy_utf8(rel), hex);
}

void collect_tree_rows(view::AppView& view, const fs::path& folder, uint32_t depth, const fs::path& root,
                       const StatusMap& status, size_t& counter, std::vector<TreeRow>& rows,
                       vn_ui::Context& cx) {
  if (counter > kMaxTreeRows) return;
  const std::string key = dir_key(folder);
  auto& cache = view.panels.dir_listings;
  std::shared_ptr<DirListing> listing;
  // A null entry is treated like a missing one and replaced below.
  if (auto it = cache.find(key); it != cache.end() && it->second) {
    listing = it->second;
  } else {
    listing = std::make_shared<DirListing>();
    // The loading listing goes into the cache before the read starts, so frames drawn meanwhile
    // find it and do not start a second read.
    cache[key] = listing;
    cx.spawn_background(
        [folder] { return read_dir_listing(folder); },
        cx.on_main(&view, [listing](view::AppView& v, std::vector<DirEntryRow> read, vn_ui::Context& mcx) {
          listing->rows = std::move(read);
          listing->loading = false;
          // Also when the cache let this listing go meanwhile: the tree drawn
          // with its loading row then asks for the folder again.
          (void)v;
          mcx.notify();
        }));
  }
  const std::string folder_rel = relative_under(folder, root);
  if (listing->loading) {
    TreeRow r;
    r.path = folder;
    r.rel = folder_rel;
    r.depth = depth;
    r.loading = true;
    rows.push_back(std::move(r));
    return;
  }
  for (const auto& entry : listing->rows) {
    // The counter is shared by the whole recursion. Entry 601 stops this folder, and as the
    // counter stays above the limit, the loops of the parent folders stop at their next entry too.
    if (++counter > kMaxTreeRows) return;
    TreeRow r;
    r.path = folder / entry.raw;
    r.rel = folder_rel.empty() ? entry.raw : fmt::format("{}/{}", folder_rel, entry.raw);
    r.name = entry.name;
    r.depth = depth;
    r.is_dir = entry.is_dir;
    if (entry.is_dir) {
      // The key comes from the path as walked, not from a link's target. A link back to a parent
      // has a new key at each level, so the recursion goes only as deep as folders were opened.
      r.expanded = view.panels.expanded_dirs.contains(dir_key(r.path));
      r.mark = folder_mark(status, r.rel);
    } else {
      r.mark = file_mark(status, r.rel);
    }
    // Copied out together with the path, because `r` is moved into `rows` before the recursion
    // needs them.
    const bool expanded = r.expanded;
    fs::path child = r.path;
    rows.push_back(std::move(r));
    if (expanded) collect_tree_rows(view, child, depth + 1, root, status, counter, rows, cx);
  }
}

vn_ui::Element with_status_marker(vn_ui::Element row, uint32_t color, std::string_view marker) {
  return std::move(row).child(
      text(std::string(marker)).flex_none().font_mono().text_xs().text_color(color).whitespace_nowrap());
}

vn_ui::Element render_file_tree(view::AppView& view, int64_t session_id, const fs::path& worktree,
                                vn_ui::Context& cx) {
  StatusMap status;
  if (auto it = view.panels.session_changes.find(session_id); it != view.panels.session_changes.end()) {
    status = status_map(it->second);
  }
  auto rows = std::make_shared<std::vector<TreeRow>>();
  size_t counter = 0;
  collect_tree_rows(view, worktree, 0, worktree, status, counter, *rows, cx);
  // The list's callback holds the view weakly, so it does not keep the view alive; once the view
  // is gone it returns no rows.
  std::weak_ptr<view::AppView> weak = std::static_pointer_cast<view::AppView>(view.shared_from_this());
  return vn_ui::uniform_list(
             "files-tree", rows->size(),
             [rows, weak, session_id](size_t first, size_t end, vn_ui::Context& lcx) {
               std::vector<Element> out;
               auto v = weak.lock();
               if (!v) return out;
               for (size_t i = first; i < end && i < rows->size(); ++i) {
                 const TreeRow& r = (*rows)[i];
                 out.push_back(r.loading ? loading_row(r.rel, r.depth) : tree_row(*v, r, session_id, lcx));
               }
               return out;
             })
      .flex_1()
      .min_h(0)
      .px(6)
      .text_size(13);
}

void on_row_click(view::AppView& view, const fs::path& path, int64_t session_id, bool is_dir,
                  vn_ui::Context& cx) {
  if (!is_dir) {
    code::editor::open_path_in_editor(view, session_id, path, cx);
    return;
  }
  const std::string key = dir_key(path);
  auto& open = view.panels.expanded_dirs;
  // `erase` returns 0 when the folder was shut, and then it is opened. The keys of its subfolders
  // stay in the set, so they are open again when the folder is reopened.
  if (!open.erase(key)) open.insert(key);
  cx.notify();
}

void on_refresh_click(view::AppView& view, vn_ui::Context& cx) {
  clear_dir_cache(view);
  cx.notify();
}

}  // namespace vendrel::code::files
