#include "vendrel/view/watch.hpp"

#include <system_error>

#include "vendrel/view/view.hpp"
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

void refresh_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx,
                             std::function<void(view::AppView&, vn_ui::Context&)> then) {
  view.panels.dir_listings.clear();
  view.panels.diff_cache.clear();
  view.panels.git_status.erase(session_id);
  view.panels.git_summary.erase(session_id);
  auto session = view.core.store.session(session_id);
  if (!session) {
    if (then) then(view, cx);
    return;
  }
  cx.spawn_background(
      [worktree = session->worktree, base = session->base] { return read_session_changes(worktree, base); },
      cx.on_main(&view, [session_id, then = std::move(then)](
                            view::AppView& v, std::optional<std::vector<vn_git::Change>> changes,
                            vn_ui::Context& mcx) {
        const bool read = changes.has_value();
        land_session_changes(v, session_id, std::move(changes));
        if (read) mcx.notify();
        if (then) then(v, mcx);
      }));
}

void watch_session_changes(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  // A timer, not a sleeping thread: nothing waits between ticks, and a closed window ends it.
  cx.every(&view, kWatchPeriod, [session_id](view::AppView& v, vn_ui::Context& tcx) {
    return refresh_while_running(v, session_id, tcx);
  });
}

bool refresh_while_running(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  // The refresh comes before the test, so the edits of a run that ended between two ticks show.
  refresh_session_changes(view, session_id, cx);
  cx.notify();
  return view.runs.main_runs.contains(session_id);
}

}  // namespace vendrel::view
