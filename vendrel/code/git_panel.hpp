// The Git tab of the right panel: the commit block with the staged and unstaged changes, the
// review and pull-request buttons, the branch card and the branch's commit graph; a plain-folder
// session gets the repositories inside its folder instead. Drawing never runs git: a missing
// cache entry starts one background read and draws what is known until it lands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vendrel/code/review.hpp"
#include "vendrel/code/scm.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/commits.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/list.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
struct WorkStatus;
}

namespace vendrel::code::gitpanel {

// The most own commits and base commits the history shows.
inline constexpr uint64_t kOwnCommits = 50;
inline constexpr uint64_t kBaseCommits = 8;
// The "Changes" section draws at most this many rows.
inline constexpr size_t kMaxChangeRows = 300;
// An untracked top-level folder with this many files or more is one row.
inline constexpr size_t kCollapseUntracked = 13;

// The branch card and history of a session, as read after the last refresh.
struct BranchSummary {
  // The worktree's branch as read (`current`), else the session's stored one.
  std::string branch;
  std::string base;
  std::vector<vn_git::LogEntry> commits;
  std::vector<vn_git::LogEntry> base_commits;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  // The repository has no commit yet: there is nothing to compare with the base, nor to push.
  bool no_commit = false;
  // The branch the worktree is on as read; none when git could not tell (detached, failing).
  std::optional<std::string> current;
  // Whether git could list the branch's own commits (a base it cannot find, one never fetched,
  // leaves them unknown, not none).
  bool commits_known = true;
};

// The Git tab's state beside the work-status and summary caches of the view's panels.
struct GitPanelState {
  // Bumped whenever a session's git state is invalidated: a read started before lands nowhere.
  std::unordered_map<int64_t, uint64_t> generation;
  std::unordered_set<int64_t> status_loading;
  std::unordered_set<int64_t> summary_loading;
  // (session, commit hash) → (status, path) of the commit's files; only successful reads.
  std::map<std::pair<int64_t, std::string>, std::vector<std::pair<std::string, vn_git::GitPath>>>
      commit_files;
  std::set<std::pair<int64_t, std::string>> commit_files_loading;
  // The last failed read of a commit's files, shown in place of the list and retried on a click.
  std::map<std::pair<int64_t, std::string>, std::string> commit_files_error;
  // "commit-{hash}" of the unfolded commits.
  std::unordered_set<std::string> expanded_commits;
  // The git writes of each session.
  std::unordered_map<int64_t, code::scm::ScmQueue> writes;
  // Repositories inside plain folders, as last read in the background.
  std::map<std::filesystem::path, std::vector<std::string>> repos;
  std::set<std::filesystem::path> repos_loading;
  // The review page's split diff: the key and text it was made from.
  std::string review_key;
  std::string review_text;
  code::changes::SplitDiffView review_diff;
  // The tab's virtual list and the session it shows.
  vn_ui::ListState list;
  std::optional<int64_t> list_session;
  // The review page opened without a path waits for this session's changes to pick the first.
  std::optional<int64_t> review_pick_first;
};

// The view's Git tab state, made on first use.
GitPanelState& panel_state(const view::AppView& v);

// The work status sorted into rows: staged, then "Changes" (unstaged, then untracked, a
// top-level folder of 13 or more untracked files collapsed into one row).
struct ScmRows {
  std::vector<code::scm::ScmEntry> staged;
  std::vector<code::scm::ScmEntry> changes;
  // The "Changes" badge: a collapsed folder counts all its files.
  size_t changes_count = 0;
  // Every entry of the status (the uncommitted files).
  size_t files = 0;
};
ScmRows sort_work_status(const std::vector<vn_git::WorkFile>& status);
// The rows of a session's status, sorted once: the files as read give way to their rows.
const ScmRows& status_rows(view::WorkStatus& status);

// "{}s", "{}m", "{}h" or "{}d" of the age of a commit made at `time`, seen at `now`.
std::string commit_age(int64_t time, int64_t now);

// The whole tab for the session.
vn_ui::Element render_git_panel(view::AppView& v, int64_t session, vn_ui::Context& cx);
// The header of a working-tree section: the title upper-cased and the count as a badge.
vn_ui::Element render_section_header(std::string_view title, size_t count);
// One repository of the "REPOS INSIDE" list.
vn_ui::Element render_repo_row(std::string_view name);

}  // namespace vendrel::code::gitpanel
