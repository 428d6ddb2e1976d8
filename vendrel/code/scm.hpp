// The Git tab's writes on a session's worktree (commit, stage, unstage, discard) and the file
// rows that trigger them. Every write runs on the background pool, one at a time per session
// in the order asked; the tab shows the one running, then its result in the notice line, and the
// session's cached git state is dropped so that the next frame reads it again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vendrel/view/notice.hpp"
#include "vn_base/error.hpp"
#include "vn_git/path.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::code::scm {

// One row of the Git tab's working-tree sections.
struct ScmEntry {
  // Relative to the worktree, as git's bytes; a collapsed untracked folder is its first
  // component and "/".
  vn_git::GitPath path;
  // 1, or the number of untracked files of a collapsed folder.
  uint32_t count = 1;
  // The index letter of a staged row, the worktree letter of an unstaged one, 'U' untracked.
  char status = ' ';
  bool untracked = false;
  bool operator==(const ScmEntry&) const = default;
};

// One git write: `run` on the background pool (its text, when not empty, becomes the notice),
// then `done` on the main thread with its result.
struct ScmWrite {
  std::string label;
  std::function<vn::Result<std::string>()> run;
  std::function<void(view::AppView&, const vn::Result<std::string>&, vn_ui::Context&)> done;
};

// The writes of one session: the one running (its label) and those waiting.
struct ScmQueue {
  std::optional<std::string> running;
  std::deque<ScmWrite> waiting;
};

// Commits the session's worktree with the text of the field `scm.message` (everything when
// nothing is staged). Success: notice "Committed {}", the event "Committed {}: {}", the field
// emptied unless its text changed meanwhile. Failure: the error as the notice, the field kept.
// A session that cannot be read does nothing.
void commit_message(view::AppView& v, int64_t session, vn_ui::Context& cx);

// The Git tab's commit message field `scm.message`, made when missing: Enter commits the
// selected session with the text, which stays in the field until the commit succeeds.
void ensure_message_field(view::AppView& v, vn_ui::Context& cx);

// `git add` of one path ("." for everything); a failure becomes the notice.
void stage_file(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx);
// The stage button of a row.
void stage_row(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx);
// The unstage button of a staged row; a failure becomes the notice.
void unstage_row(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx);
// The discard button: the first click arms the row (this session, this path), the second
// discards it. An untracked folder loses only its untracked files.
void discard_row(view::AppView& v, int64_t session, vn_git::GitPath path, bool untracked, vn_ui::Context& cx);
// Whether the row of the session and path waits for its second discard click.
bool discard_armed(const view::AppView& v, int64_t session, const vn_git::GitPath& path);

// Drops the session's work status, disarms the discard button, refreshes the session's changes
// and redraws.
void invalidate_git_status(view::AppView& v, int64_t session, vn_ui::Context& cx);

// The notice line of the Git tab, if any.
const std::optional<view::Notice>& scm_notice(const view::AppView& v);
// The label of the session's git write in progress, if any.
std::optional<std::string> scm_running(const view::AppView& v, int64_t session);

// Runs `write` after the session's earlier writes.
void queue_write(view::AppView& v, int64_t session, ScmWrite write, vn_ui::Context& cx);

// A name area click of a single-file row: that file's diff, of the index (staged) or of the
// worktree.
void open_row_diff(view::AppView& v, int64_t session, vn_git::GitPath path, bool staged, vn_ui::Context& cx);

// One file row of the "Staged Changes" (staged) or "Changes" section.
vn_ui::Element render_scm_file_row(view::AppView& v, int64_t session, const ScmEntry& entry, bool staged,
                                   vn_ui::Context& cx);
// A row's small button ("scm-{part}-{s|w}-{path}") showing the glyph; the caller adds the click.
vn_ui::Element render_scm_row(bool staged, const ScmEntry& entry, std::string_view part,
                              std::string_view glyph);

}  // namespace vendrel::code::scm
