// Staging, unstaging, discarding and committing, and the Git tab's file rows.
#include "vendrel/code/scm.hpp"

#include <fmt/format.h>

#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/diff_pane.hpp"
#include "vendrel/code/editor.hpp"
#include "vendrel/code/git_panel.hpp"
#include "vendrel/view/watch.hpp"
#include "vn_base/text.hpp"
#include "vn_git/commits.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::code::scm {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// Runs a session's writes one after another, in the order they were queued, so two git writes from
// here never overlap in one session. Each session has its own queue and does not wait for the
// others.
void start_next(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto& queue = code::gitpanel::panel_state(v).writes[session];
  // Returning while a write runs loses nothing: the end of that write calls this function again.
  if (queue.running || queue.waiting.empty()) return;
  ScmWrite write = std::move(queue.waiting.front());
  queue.waiting.pop_front();
  // Both the sign that the queue is busy and the text scm_running() gives out.
  queue.running = write.label;
  cx.notify();
  cx.spawn_background(
      std::move(write.run),
      cx.on_main(&v, [session, done = std::move(write.done)](
                         view::AppView& self, vn::Result<std::string> result, vn_ui::Context& dcx) {
        // Looked up again by session instead of keeping a reference from before the background
        // run.
        auto& q = code::gitpanel::panel_state(self).writes[session];
        // Must come before start_next(), which would otherwise see a busy queue and leave the rest
        // waiting. `done` runs before the next write starts, so it sees the state its own write
        // left; if it queues a write itself, that starts at once and the call below finds the
        // queue busy and returns.
        q.running.reset();
        if (done) done(self, result, dcx);
        start_next(self, session, dcx);
        dcx.notify();
      }));
}

// A write's common ending: the notice from its result, then the session's state read anew.
void report(view::AppView& v, int64_t session, const vn::Result<std::string>& result, vn_ui::Context& cx) {
  // An empty text on success, as staging and unstaging give, leaves the notice already shown as it
  // is. The state is read again after a failure too, since git may have done part of the work.
  if (!result) {
    v.notices.git_notice = result.error().message();
  } else if (!result->empty()) {
    v.notices.git_notice = view::Notice::ok(*result);
  }
  invalidate_git_status(v, session, cx);
}

// Queues a write of one path. A session that cannot be read runs no git but still invalidates.
void path_write(view::AppView& v, int64_t session, std::string label,
                std::function<vn::Result<std::string>(const std::filesystem::path&)> op, vn_ui::Context& cx) {
  // The worktree is copied into the write here, on the main thread, because `op` runs in the
  // background and must not touch the store or the view.
  auto s = v.core.store.session(session);
  if (!s) {
    invalidate_git_status(v, session, cx);
    return;
  }
  queue_write(
      v, session,
      ScmWrite{std::move(label), [worktree = s->worktree, op = std::move(op)] { return op(worktree); },
               [session](view::AppView& self, const vn::Result<std::string>& r, vn_ui::Context& dcx) {
                 report(self, session, r, dcx);
               }},
      cx);
}

void open_in_editor(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx) {
  code::editor::open_in_editor(v, session, path.bytes(), cx);
}

// Letters not named here, such as 'M' and 'R', get the amber of a change.
uint32_t status_color(char c) {
  if (c == 'A' || c == '?' || c == 'U') return color::kGreen;
  if (c == 'D') return color::kError;
  return color::kAmber;
}

void on_open_row_diff(view::AppView& v, int64_t session, vn_git::GitPath path, bool staged,
                      vn_ui::Context& cx) {
  open_row_diff(v, session, std::move(path), staged, cx);
}

void on_discard(view::AppView& v, int64_t session, vn_git::GitPath path, bool untracked, vn_ui::Context& cx) {
  discard_row(v, session, std::move(path), untracked, cx);
}

void on_stage(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx) {
  stage_row(v, session, std::move(path), cx);
}

void on_unstage(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx) {
  unstage_row(v, session, std::move(path), cx);
}

}  // namespace

// With an idle queue the write starts within this call; otherwise it waits behind those already
// queued.
void queue_write(view::AppView& v, int64_t session, ScmWrite write, vn_ui::Context& cx) {
  code::gitpanel::panel_state(v).writes[session].waiting.push_back(std::move(write));
  start_next(v, session, cx);
}

void commit_message(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  // The message is taken when the commit is queued, not when it runs, so typing while earlier
  // writes finish does not change what is committed. An empty text or a missing field is passed on
  // to vn_git::commit as an empty message.
  std::string message;
  if (auto field = view::find_field(v, "scm.message")) message = field->text;
  auto s = v.core.store.session(session);
  // Nothing is queued or refreshed for a session that cannot be read, and the field keeps its
  // text.
  if (!s) return;
  queue_write(
      v, session,
      ScmWrite{
          "Committing…", [worktree = s->worktree, message] { return vn_git::commit(worktree, message); },
          [session, message](view::AppView& self, const vn::Result<std::string>& hash, vn_ui::Context& dcx) {
            // On failure the field is not touched, so the message can be sent again. On success
            // the notice and the event are written before the state is read anew.
            if (hash) {
              self.notices.git_notice = view::Notice::ok(fmt::format("Committed {}", *hash));
              // What was typed while the commit ran is the next message: keep it.
              if (auto field = view::find_field(self, "scm.message"); field && field->text == message) {
                field->clear(dcx);
              }
              agents::save_event(self, session, "done", fmt::format("Committed {}: {}", *hash, vn::trim(message)),
                                 dcx);
            } else {
              self.notices.git_notice = hash.error().message();
            }
            invalidate_git_status(self, session, dcx);
          }},
      cx);
}

// Success returns an empty text, which report() takes as nothing to say; the file moving to the
// other list is the visible answer. The path is copied into the function because that runs later,
// in the background.
void stage_file(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx) {
  path_write(
      v, session, fmt::format("Staging {}…", path.label()),
      [path](const std::filesystem::path& wt) -> vn::Result<std::string> {
        if (auto st = vn_git::stage(wt, {path}); !st) return std::unexpected(st.error());
        return std::string();
      },
      cx);
}

void stage_row(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx) {
  stage_file(v, session, std::move(path), cx);
}

// Mirrors stage_file, with the same silent success.
void unstage_row(view::AppView& v, int64_t session, vn_git::GitPath path, vn_ui::Context& cx) {
  path_write(
      v, session, fmt::format("Unstaging {}…", path.label()),
      [path](const std::filesystem::path& wt) -> vn::Result<std::string> {
        if (auto st = vn_git::unstage(wt, {path}); !st) return std::unexpected(st.error());
        return std::string();
      },
      cx);
}

bool discard_armed(const view::AppView& v, int64_t session, const vn_git::GitPath& path) {
  // The armed row is kept by its bytes: of two names drawn alike, only the clicked one is armed.
  const auto& armed = v.notices.pending_discard;
  // The session is compared too, as the same path can exist in the worktrees of several sessions
  // while one armed row is kept for the whole view.
  return armed && armed->first == session && armed->second == path.bytes();
}

void discard_row(view::AppView& v, int64_t session, vn_git::GitPath path, bool untracked,
                 vn_ui::Context& cx) {
  // Discarding takes two clicks on the same row. The first arms it and returns. With a.txt armed,
  // a click on b.txt moves the mark to b.txt and discards nothing, and a.txt then needs two clicks
  // again.
  if (!discard_armed(v, session, path)) {
    v.notices.pending_discard.emplace(session, path.bytes());
    cx.notify();
    return;
  }
  // An untracked folder is listed with a slash at its end; "build/" is handed to git as "build".
  std::string target = path.bytes();
  while (target.ends_with('/')) target.pop_back();
  path_write(
      v, session, fmt::format("Discarding {}…", path.label()),
      [target = vn_git::GitPath(std::move(target)), label = path.label(),
       untracked](const std::filesystem::path& wt) -> vn::Result<std::string> {
        if (auto st = vn_git::discard(wt, target, untracked); !st) return std::unexpected(st.error());
        // Unlike staging, this returns a text, so a notice confirms it. It shows the label, while
        // git was given the bytes.
        return fmt::format("Discarded {}", label);
      },
      cx);
}

// The common end of every write here. What is held of the session's git state is dropped first,
// and only then is the refresh asked for, so that no old status or loading mark stands in its way.
void invalidate_git_status(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  auto& st = code::gitpanel::panel_state(v);
  ++st.generation[session];
  st.status_loading.erase(session);
  st.summary_loading.erase(session);
  v.panels.git_status.erase(session);
  // Clears the armed row of whichever session it belongs to: once the state has changed, a single
  // click must not discard anything.
  v.notices.pending_discard.reset();
  view::refresh_session_changes(v, session, cx);
  cx.notify();
}

// There is one notice for the whole view, not one per session, so a later write in any session can
// replace it.
const std::optional<view::Notice>& scm_notice(const view::AppView& v) {
  return v.notices.git_notice;
}

// Uses find because asking must not create a queue. A session that never wrote and one whose queue
// is idle both give none.
std::optional<std::string> scm_running(const view::AppView& v, int64_t session) {
  auto& writes = code::gitpanel::panel_state(v).writes;
  auto it = writes.find(session);
  if (it == writes.end()) return std::nullopt;
  return it->second.running;
}

// The same file can have staged and unstaged changes at once, so the list the row stands in
// decides which of the two diffs opens.
void open_row_diff(view::AppView& v, int64_t session, vn_git::GitPath path, bool staged, vn_ui::Context& cx) {
  code::editor::open_file_diff(v, session, path,
                               staged ? vn_git::DiffSource(vn_git::DiffSource::Staged{})
                                      : vn_git::DiffSource(vn_git::DiffSource::Worktree{}),
                               cx);
}

// One small glyph button; the caller adds the click. The side is part of the id because a file can
// be in both lists at the same time: "scm-edit-s-a.cpp" and "scm-edit-w-a.cpp".
Element render_scm_row(bool staged, const ScmEntry& entry, std::string_view part, std::string_view glyph) {
  return div()
      .id(fmt::format("scm-{}-{}-{}", part, staged ? "s" : "w", entry.path.bytes()))
      .flex_none()
      .px(4)
      .text_color(color::kDim)
      .cursor_pointer()
      .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
      .child(text(std::string(glyph)));
}

Element render_scm_file_row(view::AppView& v, int64_t session, const ScmEntry& entry, bool staged,
                            vn_ui::Context& cx) {
  // Drawn by its label; the ids and actions keep the bytes.
  std::string trimmed = entry.path.label();
  while (trimmed.ends_with('/')) trimmed.pop_back();
  // "src/ui/a.cpp" is split into the name "a.cpp" and the folder "src/ui". Slashes at the end were
  // removed first, or a folder's name would come out empty. Without a slash the whole label is the
  // name.
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
  // An entry that stands for two or more files is drawn as "name/" with the number of files. It
  // has no diff to open and no file to edit, but staging, unstaging and discarding still work on
  // its path.
  const bool single = entry.count < 2;
  const char side = staged ? 's' : 'w';
  const auto id = [&](std::string_view part) {
    return fmt::format("scm-{}-{}-{}", part, side, entry.path.bytes());
  };

  auto name_area = div()
                       .id(id("name"))
                       .flex_row()
                       .flex_1()
                       .min_w(0)
                       .gap(6)
                       .items_center()
                       .child(text(single ? name : name + "/").flex_none().whitespace_nowrap())
                       .child(text(single ? folder : fmt::format("{} files", entry.count))
                                  .flex_1()
                                  .min_w(0)
                                  .truncate()
                                  .text_size(view::kSmallTextPx)
                                  .text_color(color::kDim));
  if (single) {
    name_area.cursor_pointer().on_click(cx.handler(&v, &on_open_row_diff, session, entry.path, staged));
  }
  auto row = div()
                 .id(id("row"))
                 .flex_row()
                 .items_center()
                 .gap(6)
                 .h(24)
                 .px(6)
                 .rounded(5)
                 .hover([](vn_ui::Style& s) { s.bg(0x17191e); })
                 .child(std::move(name_area));
  if (single) {
    row.child(render_scm_row(staged, entry, "edit", "✎")
                  .on_click(cx.handler(&v, &open_in_editor, session, entry.path)));
  }
  // A staged row can only be unstaged; discarding is offered on the other side, on changes that
  // are not staged.
  if (staged) {
    row.child(render_scm_row(staged, entry, "unstage", "−")
                  .on_click(cx.handler(&v, &on_unstage, session, entry.path)));
  } else {
    // Asked on every draw: discard_row asks for a redraw after arming, and that is when the text
    // changes to the question.
    const bool armed = discard_armed(v, session, entry.path);
    row.child(div()
                  .id(id("discard"))
                  .flex_none()
                  .px(4)
                  .text_size(view::kSmallTextPx)
                  .text_color(armed ? color::kError : color::kDim)
                  .cursor_pointer()
                  .whitespace_nowrap()
                  .hover([](vn_ui::Style& s) { s.text_color(color::kError); })
                  .on_click(cx.handler(&v, &on_discard, session, entry.path, entry.untracked))
                  .child(text(armed ? "click again to discard" : "↺")));
    row.child(
        render_scm_row(staged, entry, "stage", "+").on_click(cx.handler(&v, &on_stage, session, entry.path)));
  }
  row.child(text(std::string(1, entry.status))
                .id(id("status"))
                .flex_none()
                .w(14)
                .font_mono()
                .text_size(view::kSmallTextPx)
                .text_color(status_color(entry.status)));
  return row;
}

void ensure_message_field(view::AppView& v, vn_ui::Context& cx) {
  // May be called on every draw: an existing field is kept, and with it the text being typed.
  if (view::find_field(v, "scm.message")) return;
  view::input::FieldHandlers handlers;
  // The submitted text is put back into the field first, because commit_message reads the field
  // and not this argument.
  handlers.on_submit = [](view::AppView& view, std::string text, vn_ui::Context& scx) {
    // The commit reads its message from the field, which keeps it until the commit succeeds.
    if (auto field = view::find_field(view, "scm.message")) field->set_text(std::move(text), scx);
    // Commits into the session selected when Enter is pressed, not the one selected when the field
    // was made. With none selected the text just stays in the field.
    if (view.core.selected) commit_message(view, *view.core.selected, scx);
  };
  view::input::TextField::create(v, "scm.message", "Message (Enter to commit)", false, cx,
                                 std::move(handlers));
}

}  // namespace vendrel::code::scm
