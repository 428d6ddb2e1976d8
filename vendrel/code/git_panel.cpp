// The Git tab: its caches filled in the background, its sections and the commit graph.
#include "vendrel/code/git_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/watch.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/diff_pane.hpp"
#include "vendrel/code/pull_request.hpp"
#include "vendrel/code/repositories.hpp"
#include "vendrel/code/review.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::code::gitpanel {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// The number a background read is started under. `load_status` and `load_summary` note it at the
// start and compare it when the result lands; a different number means the session's data was
// invalidated meanwhile, and the result is dropped. A session without an entry counts as 0.
uint64_t generation_of(const GitPanelState& st, int64_t session) {
  auto it = st.generation.find(session);
  return it == st.generation.end() ? 0 : it->second;
}

// Starts reading the session's work status unless it is being read. A status that cannot be read
// is kept as its error, drawn in place of the changes, and read again at the next refresh.
void load_status(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  // Drawing calls this in each frame that finds no status, so the mark keeps a slow read from
  // being started again.
  if (st.status_loading.contains(session)) return;
  auto s = v.core.store.session(session);
  st.status_loading.insert(session);
  const uint64_t gen = generation_of(st, session);
  // A failed session lookup does not end the call. Its error travels through the background job
  // and lands as the status's error, so the panel has one way to show both kinds of failure.
  vn::Result<std::filesystem::path> worktree =
      s ? vn::Result<std::filesystem::path>(s->worktree) : std::unexpected(s.error());
  cx.spawn_background(
      [worktree]() -> view::WorkStatus {
        view::WorkStatus out;
        auto status = worktree ? vn_git::work_status(*worktree)
                               : vn::Result<std::vector<vn_git::WorkFile>>(std::unexpected(worktree.error()));
        if (!status) {
          out.error = std::move(status.error());
          return out;
        }
        // The files stay in `out` only until the next call, which turns them into rows and empties
        // the vector.
        out.files = std::move(*status);
        // Sorted and grouped here, once: frames only read the rows.
        (void)status_rows(out);
        return out;
      },
      cx.on_main(
          &v, [session, gen](view::AppView& self, view::WorkStatus status, vn_ui::Context& dcx) {
            auto& state = panel_state(self);
            // Returns before the loading mark is touched, since by now the mark may belong to a
            // newer read.
            if (generation_of(state, session) != gen) return;
            state.status_loading.erase(session);
            self.panels.git_status[session] = std::move(status);
            dcx.notify();
          }));
}

// Collects what the branch card and the commit list show: the branch, its distance from the base,
// its own commits and the latest ones of the base. The worker gets copies of the session's fields
// and fills a fresh summary, which the panel's cache takes over only on landing.
void load_summary(view::AppView& v, const vn_core::store::Session& s, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  if (st.summary_loading.contains(s.id)) return;
  st.summary_loading.insert(s.id);
  const uint64_t gen = generation_of(st, s.id);
  cx.spawn_background(
      [worktree = s.worktree, branch = s.branch, base = s.base] {
        auto summary = std::make_shared<BranchSummary>();
        // The branch the worktree is on, which may no longer be the one the session was made with.
        summary->current = view::read_worktree_branch(worktree, base);
        // Falls back to the session's recorded branch when the worktree's could not be read.
        // `current` itself stays empty then, which the landing code below relies on.
        summary->branch = summary->current.value_or(branch);
        summary->base = base;
        // Known to have none only when git says so: a git that fails says nothing of it.
        if (auto any = vn_git::git(worktree, {"rev-list", "-n", "1", "--all"});
            any && vn::trim(*any).empty()) {
          summary->no_commit = true;
          return summary;
        }
        std::tie(summary->ahead, summary->behind) = vn_git::ahead_behind(worktree, base);
        // "base..HEAD" selects the commits reachable from HEAD but not from the base, which are
        // the branch's own.
        if (auto own = vn_git::log(worktree, fmt::format("{}..HEAD", base), kOwnCommits)) {
          summary->commits = std::move(*own);
        } else {
          // Keeps a failed log apart from a branch without commits: both leave `commits` empty,
          // but only the failure still lets the panel offer a pull request.
          summary->commits_known = false;
        }
        if (auto theirs = vn_git::log(worktree, base, kBaseCommits))
          summary->base_commits = std::move(*theirs);
        return summary;
      },
      cx.on_main(&v, [session = s.id, gen](view::AppView& self, std::shared_ptr<BranchSummary> summary,
                                           vn_ui::Context& dcx) {
        auto& state = panel_state(self);
        if (generation_of(state, session) != gen) return;
        state.summary_loading.erase(session);
        // Passes on the branch as read, not `summary->branch`, so the fallback name is not
        // mistaken for one found in the worktree. It must come before the summary is moved into
        // the cache on the next line.
        view::follow_worktree_branch(self, session, summary->current, dcx);
        self.panels.git_summary[session] = std::move(summary);
        dcx.notify();
      }));
}

// Called by `commit_list` while it draws an unfolded commit whose files are not known yet. It ends
// with the key in `commit_files` or in `commit_files_error`, and the next frame draws whichever it
// finds.
void load_commit_files(view::AppView& v, int64_t session, const std::string& hash, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  const auto key = std::make_pair(session, hash);
  // A recorded error blocks the read as well. Without that, each frame would start the failed read
  // again; `on_commit_click` removes the error to allow another try.
  if (st.commit_files_loading.contains(key) || st.commit_files_error.contains(key)) return;
  auto s = v.core.store.session(session);
  if (!s) {
    st.commit_files_error[key] = s.error().message();
    return;
  }
  st.commit_files_loading.insert(key);
  cx.spawn_background(
      [worktree = s->worktree, hash] { return vn_git::commit_files(worktree, hash); },
      cx.on_main(&v, [key](view::AppView& self,
                           vn::Result<std::vector<std::pair<std::string, vn_git::GitPath>>> files,
                           vn_ui::Context& dcx) {
        // No generation check is needed here: a commit's hash fixes its content, so a late answer
        // is still the right one for its key.
        auto& state = panel_state(self);
        state.commit_files_loading.erase(key);
        // A failure is shown and read again on the next unfolding, never kept as
        // if the commit had no files.
        if (files) {
          state.commit_files[key] = std::move(*files);
        } else {
          state.commit_files_error[key] = files.error().message();
        }
        dcx.notify();
      }));
}

// Looks for repositories inside a plain folder. `plain_folder_form` calls this in each frame, so
// the names are refreshed while the tab is drawn, and `repos_loading` holds it to one search per
// folder at a time.
void load_repos(view::AppView& v, const std::filesystem::path& folder, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  if (st.repos_loading.contains(folder)) return;
  // The cache is shared with the worker, whose copy of the pointer keeps it alive for as long as
  // the search runs.
  if (!v.panels.repo_cache) v.panels.repo_cache = std::make_shared<RepoCache>();
  st.repos_loading.insert(folder);
  cx.spawn_background(
      [cache = v.panels.repo_cache, folder] {
        return find_repositories(*cache, folder, std::chrono::steady_clock::now());
      },
      cx.on_main(&v, [folder](view::AppView& self, std::vector<std::string> names, vn_ui::Context& dcx) {
        auto& state = panel_state(self);
        state.repos_loading.erase(folder);
        // `operator[]` creates an empty entry on the first landing, so finding no repositories in
        // a new folder does not count as a change.
        const bool changed = state.repos[folder] != names;
        state.repos[folder] = std::move(names);
        // Redrawing only on a change is what ends the cycle: a frame starts a search, and a notice
        // after each search would cause the next frame, without end.
        if (changed) dcx.notify();
      }));
}

// Has the look of a button but no action; the caller adds `on_click` to the returned element. The
// same holds for `secondary_button`.
Element primary_button(std::string_view id, std::string label) {
  return div()
      .id(id)
      .flex()
      .items_center()
      .justify_center()
      .h(30)
      .px(12)
      .rounded(8)
      .bg(color::kAccent)
      .text_color(color::kWindow)
      .font_medium()
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.opacity(0.9f); })
      .child(text(std::move(label)));
}

Element secondary_button(std::string_view id, std::string label) {
  return div()
      .id(id)
      .flex()
      .items_center()
      .justify_center()
      .h(30)
      .px(12)
      .rounded(8)
      .border_1()
      .border_color(0x2a2e35)
      .bg(color::kButton)
      .text_color(color::kSecondary)
      .cursor_pointer()
      .whitespace_nowrap()
      .hover([](vn_ui::Style& s) { s.text_color(color::kText).border_color(color::kHoverBorder); })
      .child(text(std::move(label)));
}

void on_commit(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  code::scm::commit_message(v, session, cx);
}

void on_stage_all(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  // In git's path arguments "." means the current folder with everything under it, so one call
  // covers the whole tree.
  code::scm::stage_file(v, session, ".", cx);
}

void on_review(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  code::changes::open_review(v, session, std::nullopt, cx);
}

// A refused request (a plain folder, no branch of its own) says why under the commit button.
void on_create_pr(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  if (auto r = code::changes::request_pull_request(v, session, cx); !r) {
    v.notices.git_notice = r.error();
    cx.notify();
  }
}

void on_commit_click(view::AppView& v, int64_t session, std::string hash, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  const std::string id = fmt::format("commit-{}", hash);
  // Toggles the fold: `erase` returns 0 for a folded commit, which is then inserted. The id is the
  // one `commit_list` builds, so the two formats must stay the same. It holds no session, so a
  // commit shown in two sessions unfolds in both.
  if (!st.expanded_commits.erase(id)) st.expanded_commits.insert(id);
  // Forgets an earlier failure, so that the next frame with this commit unfolded calls
  // `load_commit_files` and gets past its error check.
  st.commit_files_error.erase({session, hash});
  cx.notify();
}

void on_commit_file_click(view::AppView& v, int64_t session, std::string hash, vn_git::GitPath path,
                          vn_ui::Context& cx) {
  // The file's row lies inside the commit's row, whose own click handler would otherwise fold the
  // commit shut as well.
  cx.stop_propagation();
  // The diff pane shows what the commit changed in the file.
  code::editor::open_file_diff(v, session, path, vn_git::DiffSource::Commit{std::move(hash)}, cx);
}

// Only additions and deletions have a colour of their own; other statuses, such as "M" or "R100",
// are amber.
uint32_t file_status_color(std::string_view status) {
  if (status == "A") return color::kGreen;
  if (status == "D") return color::kError;
  return color::kAmber;
}

// Shown instead of the whole panel for a session without a base. The list of repositories is left
// out until a search has found at least one, so the form looks the same while searching and when
// there are none.
Element plain_folder_form(view::AppView& v, const vn_core::store::Session& s, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  load_repos(v, s.worktree, cx);
  auto form =
      div()
          .id("git-plain")
          .flex_col()
          .flex_1()
          .min_h(0)
          .overflow_y_scroll()
          .gap(8)
          .p(6)
          .child(text("Not a git repository").font_semibold())
          .child(text("This project is a plain folder, so there is no branch, commit graph or pull request "
                      "here. Agents work in the folder directly.")
                     .text_color(color::kLabel));
  auto found = st.repos.find(s.worktree);
  if (found != st.repos.end() && !found->second.empty()) {
    form.child(
        text("REPOS INSIDE").id("repos-inside").pt(6).text_size(view::kSmallTextPx).text_color(color::kDim));
    for (const auto& name : found->second) form.child(render_repo_row(name));
  }
  return form;
}

Element commit_list(view::AppView& v, int64_t session, const BranchSummary& summary, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  const size_t own = summary.commits.size();
  const size_t total = own + summary.base_commits.size();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto list = div().id("commit-list").flex_col();
  // One index runs over both vectors, own commits first. With 2 own and 3 base commits, i = 2 is
  // the first base commit and reads `base_commits[0]`, and i = 4 is the last row.
  for (size_t i = 0; i < total; ++i) {
    const bool is_own = i < own;
    const auto& c = is_own ? summary.commits[i] : summary.base_commits[i - own];
    const bool first_base = i == own;
    // The label separates the two groups, so it is left out when the branch has no commits of its
    // own and the list starts with the base.
    if (first_base && own > 0) {
      list.child(text(fmt::format("{} (base)", summary.base))
                     .id("base-label")
                     .pl(6)
                     .text_size(view::kSmallTextPx)
                     .text_color(color::kDim));
    }
    const uint32_t ring = is_own ? color::kAccent : color::kDim;
    // The line is drawn in pieces, one above and one below each dot. At the two ends of the list
    // the piece takes the panel's colour instead of being dropped, so it cannot be seen but still
    // holds its space and the dots stay evenly placed.
    auto graph =
        div()
            .flex_col()
            .flex_none()
            .w(12)
            .items_center()
            .child(div().w(2).h(4).bg(i == 0 ? color::kPanel : color::kCardBorder))
            .child(div().id("dot").flex_none().size(9).rounded(9999).border(2).border_color(ring).when(
                first_base, [ring](vn_ui::Style& s) { s.bg(ring); }))
            .child(div().w(2).flex_1().min_h(14).bg(i + 1 == total ? color::kPanel : color::kCardBorder));
    auto texts =
        div()
            .flex_col()
            .flex_1()
            .min_w(0)
            .child(text(c.subject).truncate().text_color(is_own ? color::kText : color::kLabel))
            .child(
                div()
                    .flex_row()
                    .gap(6)
                    .text_size(view::kSmallTextPx)
                    .text_color(color::kDim)
                    .child(text(c.hash.substr(0, 7)).flex_none().font_mono())
                    .child(text(c.author).min_w(0).truncate())
                    .child(
                        text(fmt::format("· {}", commit_age(c.time, now))).flex_none().whitespace_nowrap()));
    // Serves both as the row's element id and as its key in `expanded_commits`.
    const std::string id = fmt::format("commit-{}", c.hash);
    auto row =
        div()
            .id(id)
            .flex_col()
            .rounded(5)
            .cursor_pointer()
            .hover([](vn_ui::Style& s) { s.bg(color::kRowHighlight); })
            .on_click(cx.handler(&v, &on_commit_click, session, c.hash))
            .child(div().flex_row().gap(8).py(3).px(6).child(std::move(graph)).child(std::move(texts)));
    if (st.expanded_commits.contains(id)) {
      const auto key = std::make_pair(session, c.hash);
      auto files = div().id("files").flex_col().pb(4).pl(32);
      // An unfolded commit is in one of three states: its files are known, its read failed, or
      // neither, in which case the read is started and the box stays empty until the redraw after
      // it lands.
      if (auto hit = st.commit_files.find(key); hit != st.commit_files.end()) {
        for (size_t j = 0; j < hit->second.size(); ++j) {
          const auto& [status, path] = hit->second[j];
          files.child(div()
                          .id(fmt::format("cfile-{}-{}", c.hash, j))
                          .flex_row()
                          .gap(6)
                          .rounded(4)
                          .font_mono()
                          .text_size(view::kSmallTextPx)
                          .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
                          .on_click(cx.handler(&v, &on_commit_file_click, session, c.hash, path))
                          .child(text(status).flex_none().w(10).text_color(file_status_color(status)))
                          .child(text(path.label()).min_w(0).truncate().text_color(color::kSecondary)));
        }
      } else if (auto err = st.commit_files_error.find(key); err != st.commit_files_error.end()) {
        files.child(
            text(err->second).id("cfiles-error").text_size(view::kSmallTextPx).text_color(color::kError));
      } else {
        load_commit_files(v, session, c.hash, cx);
      }
      row.child(std::move(files));
    }
    list.child(std::move(row));
  }
  return list;
}

}  // namespace

GitPanelState& panel_state(const view::AppView& v) {
  // Created on first use, so callers need not check for it. Later calls return the same object,
  // which is how a background read's landing code finds the marks its start left behind.
  if (!v.panels.git_panel) v.panels.git_panel = std::make_shared<GitPanelState>();
  return *v.panels.git_panel;
}

// Splits git's two status letters into the two lists. A file staged and then edited again, with a
// letter in both columns, gets a row in each list but counts once in `files`. Untracked files come
// after the tracked changes, ordered by the bytes of their first path component.
ScmRows sort_work_status(const std::vector<vn_git::WorkFile>& status) {
  ScmRows rows;
  for (const auto& f : status) {
    if (f.index != ' ' && f.index != '?') rows.staged.push_back({f.path, 1, f.index, false});
  }
  for (const auto& f : status) {
    if (f.worktree != ' ' && f.worktree != '?') rows.changes.push_back({f.path, 1, f.worktree, false});
  }
  // Counts the tracked rows only at this point; the loop over the groups adds the untracked files.
  rows.changes_count = rows.changes.size();
  rows.files = status.size();
  // Grouped by the bytes of the first component: names that only look alike stay apart.
  std::map<std::string, std::vector<const vn_git::WorkFile*>> groups;
  for (const auto& f : status) {
    if (f.worktree != '?') continue;
    const std::string& path = f.path.bytes();
    // "out/x/y" goes to the group "out"; a path without a slash is its own group, as `find`
    // returns npos and `substr` then takes the whole name. The pointers refer to elements of
    // `status`, which does not change during this function.
    groups[path.substr(0, path.find('/'))].push_back(&f);
  }
  for (const auto& [component, files] : groups) {
    // A file directly in the worktree has no slash, so this test keeps it from being drawn as a
    // folder, whatever the threshold is.
    const bool nested = std::ranges::all_of(
        files, [](const vn_git::WorkFile* f) { return f->path.bytes().find('/') != std::string::npos; });
    if (files.size() >= kCollapseUntracked && nested) {
      // One row stands for the whole folder, with the slash added to its name and the number of
      // its files as the count.
      rows.changes.push_back({component + "/", static_cast<uint32_t>(files.size()), 'U', true});
    } else {
      for (const auto* f : files) rows.changes.push_back({f->path, 1, 'U', true});
    }
    // Adds the files and not the rows, so a folder collapsed into one row still counts in full in
    // the header.
    rows.changes_count += files.size();
  }
  return rows;
}

const ScmRows& status_rows(view::WorkStatus& status) {
  // Does its work once per status; later calls return the stored rows. After the first call
  // `files` is empty, so the number of files must be taken from `rows->files`.
  if (!status.rows) {
    status.rows = std::make_shared<const ScmRows>(sort_work_status(status.files));
    // Swapping with an empty temporary gives the memory back, where `clear()` would keep the
    // capacity for as long as the status is cached.
    std::vector<vn_git::WorkFile>().swap(status.files);
  }
  return *status.rows;
}

// Rounds down to the largest unit that fits: 59 gives "59s", 3599 gives "59m", 86399 gives "23h"
// and 90000 gives "1d". Days are the largest unit, so an old commit may read "400d". A time ahead
// of the local clock counts as 0 and gives "0s".
std::string commit_age(int64_t time, int64_t now) {
  const int64_t age = std::max<int64_t>(now - time, 0);
  if (age < 60) return fmt::format("{}s", age);
  if (age < 3600) return fmt::format("{}m", age / 60);
  if (age < 86400) return fmt::format("{}h", age / 3600);
  return fmt::format("{}d", age / 86400);
}

Element render_section_header(std::string_view title, size_t count) {
  std::string upper(title);
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return div()
      .flex_row()
      .items_center()
      .gap(6)
      .pt(6)
      .px(6)
      .font_semibold()
      .text_size(view::kSmallTextPx)
      .text_color(color::kLabel)
      .child(text(std::move(upper)).flex_1().min_w(0).truncate())
      .child(text(std::to_string(count))
                 .id("count")
                 .flex_none()
                 .px(6)
                 .rounded(8)
                 .bg(color::kHoverToggle)
                 .text_color(color::kSecondary));
}

Element render_repo_row(std::string_view name) {
  return text(std::string(name)).id(fmt::format("repo-{}", name)).font_mono().text_size(14);
}

Element render_git_panel(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto& st = panel_state(v);
  auto s = v.core.store.session(session);
  // An empty base marks a plain folder. Leaving here, before the loads below, means no git command
  // is started for it from this panel.
  if (s && s->base.empty()) return plain_folder_form(v, *s, cx);

  std::shared_ptr<BranchSummary> summary;
  if (auto it = v.panels.git_summary.find(session); it != v.panels.git_summary.end()) summary = it->second;
  const bool summary_loading = !summary;
  if (!summary) {
    // Without a session there is nothing to read a summary from. If one is already cached, the
    // panel is still drawn from it even when the lookup fails.
    if (!s) return div().id("git-empty");
    load_summary(v, *s, cx);
    summary = std::make_shared<BranchSummary>();
    summary->branch = s->branch;
    summary->base = s->base;
  }

  std::shared_ptr<const ScmRows> rows;
  std::optional<std::string> status_error;
  if (auto it = v.panels.git_status.find(session); it == v.panels.git_status.end()) {
    load_status(v, session, cx);
  } else if (it->second.error) {
    // A cached error counts as an entry, so it is shown without starting another read in each
    // frame.
    status_error = fmt::format("{:#}", *it->second.error);
  } else {
    (void)status_rows(it->second);
    // Takes a share in the rows, so the items below keep valid data even if a newer status
    // replaces the cached one.
    rows = it->second.rows;
  }
  // Recorded before the empty rows take the place of a null pointer; it is what tells "No
  // changes." from "Reading the status…" further down.
  const bool status_known = rows != nullptr;
  static const auto kNoRows = std::make_shared<const ScmRows>();
  if (!rows) rows = kNoRows;
  const size_t uncommitted = rows->files;
  view::AppView* vp = &v;

  // The tab is a virtual list: a frame builds the items in view, not the 300 rows below them.
  // Its items are runs of rows made on demand, so that a status of any size costs a frame the
  // same few runs.
  using Item = std::function<Element(vn_ui::Context&)>;
  // A stretch of `count` list items built by one function, which gets the position within the run,
  // from 0 to `count` - 1, not the position in the whole list.
  struct Run {
    size_t count = 1;
    std::function<Element(size_t, vn_ui::Context&)> row;
  };
  auto items = std::make_shared<std::vector<Run>>();
  auto push = [&](Item item) {
    items->push_back({1, [item = std::move(item)](size_t, vn_ui::Context& icx) { return item(icx); }});
  };

  // The commit block.
  std::shared_ptr<view::input::TextField> field = view::find_field(v, "scm.message");
  // With nothing staged but changes present, the button says that the commit takes them all. With
  // neither, it keeps the plain label.
  const bool commit_all = rows->staged.empty() && !rows->changes.empty();
  std::optional<std::string> running = code::scm::scm_running(v, session);
  std::optional<view::Notice> notice = code::scm::scm_notice(v);
  push([vp, session, field, commit_all, running, notice](vn_ui::Context& icx) {
    auto box = div().flex_col().gap(6);
    // The field may not exist, in which case the block holds only the button.
    if (field) box.child(field);
    box.child(primary_button("scm-commit", commit_all ? "✓ Commit all" : "✓ Commit")
                  .on_click(icx.handler(vp, &on_commit, session)));
    auto block = div().id("scm-commit-block").flex_col().gap(4).child(std::move(box));
    if (running) {
      block.child(
          text(*running).id("scm-running").px(6).text_size(view::kSmallTextPx).text_color(color::kAccent));
    }
    if (notice) {
      block.child(text(notice->text)
                      .id("scm-notice")
                      .px(6)
                      .text_size(view::kSmallTextPx)
                      .text_color(notice->success ? color::kGreen : color::kAmber));
    }
    return block;
  });
  // The staged section is left out when empty, unlike "Changes", whose header is pushed in every
  // case.
  if (!rows->staged.empty()) {
    const size_t n = rows->staged.size();
    push([n](vn_ui::Context&) { return render_section_header("Staged Changes", n).id("scm-staged-header"); });
    items->push_back({n, [vp, session, rows](size_t i, vn_ui::Context& icx) {
                        return code::scm::render_scm_file_row(*vp, session, rows->staged[i], true, icx);
                      }});
  }
  // The number shown is `changes_count`, which can be larger than the number of rows below: a
  // collapsed folder is one row but counts all its files.
  push([vp, session, rows](vn_ui::Context& icx) {
    return render_section_header("Changes", rows->changes_count)
        .id("scm-changes-header")
        .child(text("+ all")
                   .id("scm-stage-all")
                   .flex_none()
                   .text_color(color::kDim)
                   .cursor_pointer()
                   .hover([](vn_ui::Style& st) { st.text_color(color::kText); })
                   .on_click(icx.handler(vp, &on_stage_all, session)));
  });
  // The error is tested first, because the rows are empty in that case too and would otherwise be
  // reported as a status still being read.
  if (status_error) {
    push([status_error](vn_ui::Context&) {
      return text(*status_error)
          .id("scm-status-error")
          .px(6)
          .text_size(view::kSmallTextPx)
          .text_color(color::kError);
    });
  } else if (rows->changes.empty()) {
    const bool known = status_known;
    push([known](vn_ui::Context&) {
      return text(known ? "No changes." : "Reading the status…")
          .id("scm-no-changes")
          .px(6)
          .text_size(view::kSmallTextPx)
          .text_color(color::kDim);
    });
  } else {
    // Caps the rows at `kMaxChangeRows`, while the header above still gives the full count.
    const size_t shown = std::min(rows->changes.size(), kMaxChangeRows);
    items->push_back({shown, [vp, session, rows](size_t i, vn_ui::Context& icx) {
                        return code::scm::render_scm_file_row(*vp, session, rows->changes[i], false, icx);
                      }});
  }

  // A pull request carries the branch's own commits: without one ahead of the base (or before
  // the summary is read) there is nothing to open it for. A base git cannot find here is left to
  // the push and gh, as the request itself leaves it.
  const bool own_commits = !summary_loading && !summary->no_commit &&
                           (!summary->commits.empty() || !summary->commits_known);
  push([vp, session, own_commits](vn_ui::Context& icx) {
    auto row = div().flex_row().gap(8).pt(10).child(secondary_button("review-changes", "Review changes")
                                                        .flex_1()
                                                        .on_click(icx.handler(vp, &on_review, session)));
    if (own_commits) {
      row.child(primary_button("create-pr", "Create pull request")
                    .flex_1()
                    .on_click(icx.handler(vp, &on_create_pr, session)));
    }
    return row;
  });
  // Captures the summary by shared pointer and the count as a number, so the card stays as this
  // frame saw it even if a new summary lands before it is drawn.
  push([summary, uncommitted](vn_ui::Context&) {
    return div().pt(10).child(
        div()
            .id("branch-card")
            .flex_col()
            .gap(4)
            .p(10)
            .rounded(8)
            .bg(color::kCard)
            .border_1()
            .border_color(color::kSeparator)
            .child(div()
                       .flex_row()
                       .gap(6)
                       .font_mono()
                       .child(text("\ue725").flex_none().text_color(color::kLightBlue))
                       .child(text(summary->branch).id("branch-name").min_w(0).font_semibold().truncate()))
            .child(div()
                       .id("branch-counts")
                       .flex_row()
                       .gap(10)
                       .text_size(view::kSmallTextPx)
                       .text_color(color::kDim)
                       .whitespace_nowrap()
                       .when(summary->no_commit,
                             [](Element e) {
                               return std::move(e).child(text("no commit yet").id("branch-no-commit"));
                             })
                       .when(!summary->no_commit,
                             [&](Element e) {
                               return std::move(e)
                                   .child(text(fmt::format("vs {}", summary->base)).min_w(0).truncate())
                                   .child(text(fmt::format("↑{}", summary->ahead)).text_color(color::kGreen))
                                   .child(
                                       text(fmt::format("↓{}", summary->behind)).text_color(color::kAmber));
                             })
                       .child(text(fmt::format("{} uncommitted", uncommitted))
                                  .id("uncommitted")
                                  .text_color(uncommitted == 0 ? color::kDim : color::kAmber))));
  });
  const std::string heading = summary_loading ? std::string("COMMITS")
                              : summary->commits.empty()
                                  ? std::string("COMMITS · none on this branch yet")
                                  : fmt::format("COMMITS · {}", summary->commits.size());
  push([heading](vn_ui::Context&) {
    return text(heading)
        .id("commits-heading")
        .pt(10)
        .px(6)
        .text_size(view::kSmallTextPx)
        .font_semibold()
        .text_color(color::kLabel);
  });
  // The whole commit list is a single item, however many commits it has. Reads of commit files
  // start inside it, so they begin only when this item is built.
  push([vp, session, summary](vn_ui::Context& icx) {
    return div().pt(10).child(commit_list(*vp, session, *summary, icx));
  });

  // The list keeps its place while the items change; another session starts at the top.
  size_t count = 0;
  // The list works with single items, so the lengths of the runs are added up.
  for (const auto& run : *items) count += run.count;
  if (st.list_session != session) {
    st.list.reset(count);
    st.list_session = session;
  } else if (const size_t old = st.list.item_count(); count > old) {
    // Only the tail is adjusted, so the items before it keep their place. Growing from 12 to 15 is
    // `splice(12, 12, 3)`, three items added at the end; shrinking back is `splice(12, 15, 0)`,
    // which drops the last three.
    st.list.splice(old, old, count - old);
  } else if (count < old) {
    st.list.splice(count, old, 0);
  }
  return vn_ui::list(st.list,
                     [items](size_t i, vn_ui::Context& icx) {
                       // Finds the run an index falls in by taking off the length of each run
                       // passed. With runs of 1, 1 and 3, index 4 becomes 3, then 2, and is row 2
                       // of the third run.
                       for (const auto& run : *items) {
                         if (i < run.count) return run.row(i, icx);
                         i -= run.count;
                       }
                       // Reached only for an index past the last run, where an empty element is
                       // returned.
                       return div();
                     })
      .id("git-body")
      .flex_1()
      .min_h(0)
      .text_size(13);
}

}  // namespace vendrel::code::gitpanel
