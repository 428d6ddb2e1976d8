#include "vendrel/view/watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::view {

std::optional<std::vector<vn_git::Change>> read_session_changes(const std::filesystem::path& worktree,
                                                                const std::string& base) {
  // An empty or vanished worktree would make git read whatever folder it runs in.
  std::error_code ec;
  if (worktree.empty() || base.empty() || !std::filesystem::is_directory(worktree, ec)) return std::nullopt;
  auto changes = vn_git::changes(worktree, base);
  if (!changes) return std::nullopt;
  return std::move(*changes);
}

void land_session_changes(view::AppView& view, int64_t session_id,
                          std::optional<std::vector<vn_git::Change>> changes) {
  if (changes) view.panels.session_changes[session_id] = std::move(*changes);
}

std::optional<std::string> read_worktree_branch(const std::filesystem::path& worktree, const std::string& base) {
  std::error_code ec;
  if (worktree.empty() || base.empty() || !std::filesystem::is_directory(worktree, ec)) return std::nullopt;
  return vn_git::current_branch(worktree);
}

bool follow_worktree_branch(view::AppView& view, int64_t session_id, const std::optional<std::string>& branch,
                            vn_ui::Context& cx) {
  if (!branch || branch->empty()) return false;
  auto session = view.core.store.session(session_id);
  if (!session || session->base.empty() || session->branch == *branch) return false;
  if (!view.core.store.set_session_branch(session_id, *branch)) return false;
  view.panels.git_summary.erase(session_id);
  cx.notify();
  return true;
}

namespace {

namespace fs = std::filesystem;

// The folder listings, review diffs and the session's Git tab caches, read again when next drawn.
void forget_shown(view::AppView& view, int64_t session_id) {
  view.panels.dir_listings.clear();
  view.panels.diff_cache.clear();
  view.panels.git_status.erase(session_id);
  view.panels.git_summary.erase(session_id);
}

// Modification time (ns) and size of a file or folder; zeros when there is none.
std::pair<int64_t, int64_t> times_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size)};
}

// The git folder of a worktree: its ".git" folder, or the one its ".git" file names (a linked
// worktree's). Empty when there is neither.
fs::path git_folder(const fs::path& worktree) {
  const fs::path dot = worktree / ".git";
  std::error_code ec;
  if (fs::is_directory(dot, ec)) return dot;
  auto text = vn::read_file(dot);
  if (!text) return {};
  std::string_view line(*text);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!line.starts_with(kPrefix)) return {};
  line.remove_prefix(kPrefix.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  fs::path folder{std::string(line)};
  return folder.is_relative() ? worktree / folder : folder;
}

}  // namespace

std::optional<WorktreeStamp> read_worktree_stamp(const fs::path& worktree, const std::string& base,
                                                 const std::vector<std::string>& listed_folders) {
  auto changes = read_session_changes(worktree, base);
  if (!changes) return std::nullopt;
  WorktreeStamp stamp{.changes = std::move(*changes), .times = {}};
  stamp.times.reserve(stamp.changes.size() + 3 + listed_folders.size());
  // An edit that leaves the line counts as they were still moves the file's time.
  for (const auto& change : stamp.changes) stamp.times.push_back(times_of(change.path.under(worktree)));
  const fs::path git = git_folder(worktree);
  for (const char* name : {"index", "HEAD", "logs/HEAD"})
    stamp.times.push_back(git.empty() ? std::pair<int64_t, int64_t>{} : times_of(git / name));
  // A folder's time moves when an entry is added, removed or renamed: files git ignores too.
  for (const auto& folder : listed_folders) stamp.times.push_back(times_of(folder));
  return stamp;
}

void refresh_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx,
                             std::function<void(view::AppView&, vn_ui::Context&)> then) {
  forget_shown(view, session_id);
  auto session = view.core.store.session(session_id);
  if (!session) {
    if (then) then(view, cx);
    return;
  }
  using Read = std::pair<std::optional<std::vector<vn_git::Change>>, std::optional<std::string>>;
  cx.spawn_background(
      [worktree = session->worktree, base = session->base] {
        return Read{read_session_changes(worktree, base), read_worktree_branch(worktree, base)};
      },
      cx.on_main(&view, [session_id, then = std::move(then)](view::AppView& v, Read read, vn_ui::Context& mcx) {
        const bool changed = follow_worktree_branch(v, session_id, read.second, mcx);
        const bool listed = read.first.has_value();
        land_session_changes(v, session_id, std::move(read.first));
        if (listed || changed) mcx.notify();
        if (then) then(v, mcx);
      }));
}

void watch_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  // A timer, not a sleeping thread: nothing waits between ticks, and a closed window ends it.
  auto last = std::make_shared<std::optional<WorktreeStamp>>();
  cx.every(&view, kWatchPeriod, [session_id, last](view::AppView& v, vn_ui::Context& tcx) {
    return refresh_while_running(v, session_id, last, tcx);
  });
}

bool refresh_while_running(view::AppView& view, int64_t session_id,
                           const std::shared_ptr<std::optional<WorktreeStamp>>& last, vn_ui::Context& cx) {
  const bool running = view.runs.main_runs.contains(session_id);
  auto session = view.core.store.session(session_id);
  if (!running || !session) {
    // The run ended between two ticks: its last edits show, and what the stamp does not cover
    // (the base branch moving, say) is read again too.
    refresh_session_changes(view, session_id, cx);
    cx.notify();
    return running;
  }
  // Sorted: two ticks over the same folders compare equal whatever order the cache keeps.
  std::vector<std::string> folders;
  folders.reserve(view.panels.dir_listings.size());
  for (const auto& listed : view.panels.dir_listings) folders.push_back(listed.first);
  std::ranges::sort(folders);
  cx.spawn_background(
      [worktree = session->worktree, base = session->base, folders = std::move(folders)] {
        return read_worktree_stamp(worktree, base, folders);
      },
      cx.on_main(&view, [session_id, last](view::AppView& v, std::optional<WorktreeStamp> stamp,
                                           vn_ui::Context& mcx) {
        // Nothing changed: no cache is emptied and no frame drawn. A stamp that cannot be read (a
        // folder without git) tells nothing, so everything is read again.
        if (stamp && *last == stamp) return;
        *last = stamp;
        forget_shown(v, session_id);
        if (stamp) land_session_changes(v, session_id, std::move(stamp->changes));
        mcx.notify();
      }));
  return running;
}

}  // namespace vendrel::view
