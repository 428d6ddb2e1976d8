// The new-task dialog drawn over the window.
#include <fmt/format.h>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::sessions {

namespace {

using vn_ui::div;
using vn_ui::Element;
namespace color = view::color;

// The tick is held in the dialog's own_worktree, not in the drawn box, so the change shows once
// the notify below has the view drawn again. The guard covers a click that arrives when no dialog
// is open.
void flip_worktree(view::AppView& v, vn_ui::Context& cx) {
  if (v.dialogs.task_dialog) v.dialogs.task_dialog->own_worktree = !v.dialogs.task_dialog->own_worktree;
  cx.notify();
}

// Both the "Send to bot" button and run_without_worktree come through here, so they meet the same
// checks. No outcome callback is passed.
void send(view::AppView& v, vn_ui::Context& cx) {
  // A refusal is shown in the dialog itself.
  (void)submit_task_dialog(v, cx);
}

// The offer made when the repository has no commit yet: the same task, in the project folder.
void run_without_worktree(view::AppView& v, vn_ui::Context& cx) {
  // The flag has to be cleared before the send, because submit_task_dialog takes no such argument
  // and the choice can reach it only through the dialog's state. It stays cleared if that send is
  // refused, which also withdraws the offer at the next drawing.
  if (v.dialogs.task_dialog) v.dialogs.task_dialog->own_worktree = false;
  send(v, cx);
}

Element label(std::string_view text) {
  return div().font_medium().child(std::string(text));
}

// A field under its label. The field draws its own border and background.
Element labelled_field(const view::AppView& v, std::string_view title, std::string_view id) {
  auto column = div().flex_col().gap(6).flex_1().child(label(title));
  // The field is looked up by id in the view rather than made here; when there is none under that
  // id, the label is drawn alone.
  if (auto field = view::find_field(v, id)) column.child(field);
  return column;
}

// Only draws the state it is given. The click handler sits on the row around it, so the text
// beside the box toggles it too.
Element worktree_check(bool on) {
  auto box = div().w(16).h(16).flex_shrink_0().rounded(4).border_1().border_color(color::kAccent).flex().items_center()
                 .justify_center();
  if (on) box.bg(color::kAccent).text_color(color::kWindow).text_xs().child("✓");
  return box;
}

}  // namespace

Element render_task_dialog(view::AppView& v, vn_ui::Context& cx) {
  // The dialog must be open when this is called, since the optional is dereferenced without a
  // test. The click handlers below are bound to the view, not to this reference, because they run
  // after this function has returned.
  const auto& dialog = *v.dialogs.task_dialog;
  std::optional<vn_core::store::Project> project;
  if (auto p = v.core.store.project(dialog.project)) project = std::move(*p);
  // An empty base branch marks a plain folder: resolve_project_folder stores "" for one outside
  // git. A project stored with "main" gets the branch fields and the worktree box; one stored with
  // "", or one that could not be read, gets the folder note instead.
  const bool git_project = project && !project->base_branch.empty();
  auto bot = v.core.store.bot(dialog.bot);

  auto header = div()
                    .flex_row()
                    .items_center()
                    .justify_between()
                    .py(18)
                    .px(20)
                    .border_b()
                    .border_color(color::kSeparator)
                    .child(div()
                               .id("task-title")
                               .font_semibold()
                               .text_size(15)
                               .child(fmt::format("Give {} a task", bot ? bot->name : std::string("the bot"))))
                    .child(div()
                               .id("task-close")
                               .w(32)
                               .flex()
                               .justify_center()
                               .cursor_pointer()
                               .text_color(color::kDim)
                               .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                               .on_click(cx.handler(&v, &close_task_dialog))
                               .child("✕"));

  // The body scrolls when the dialog meets the window's height; header and buttons stay.
  auto body = div()
                  .id("task-body")
                  .flex_col()
                  .flex_shrink()
                  .min_h(0)
                  .overflow_y_scroll()
                  .gap(14)
                  .p(20)
                  .child(div()
                             .id("task-picks")
                             .text_color(color::kLabel)
                             .child(fmt::format("{} picks the engine and model that fit this task.",
                                                bot ? bot->name : "The bot")));
  if (git_project) {
    body.child(div()
                   .flex_row()
                   .gap(12)
                   .child(labelled_field(v, "Base branch", "task.base"))
                   .child(labelled_field(v, "New branch", "task.branch")));
    body.child(div()
                   .id("task-worktree")
                   .flex_row()
                   .items_center()
                   .gap(8)
                   .cursor_pointer()
                   .text_xs()
                   .on_click(cx.handler(&v, &flip_worktree))
                   .child(worktree_check(dialog.own_worktree))
                   .child(div().child("Run in its own git worktree, so agents never touch each other's files")));
  } else {
    std::string note = "This folder is not a git repo, so the bot works in it directly (no branch or worktree).";
    if (!dialog.repositories.empty()) {
      std::string joined;
      // The separator goes before every name but the first: "api" and "web" give "api, web", and
      // the note then ends with " Repos inside: api, web."
      for (const auto& name : dialog.repositories) joined += (joined.empty() ? "" : ", ") + name;
      note += fmt::format(" Repos inside: {}.", joined);
    }
    body.child(div().id("task-folder").text_color(color::kSecondary).child(std::move(note)));
  }
  body.child(labelled_field(v, "Task", "task.text"));
  if (dialog.working) body.child(div().text_xs().text_color(color::kDim).child("Creating the worktree…"));
  if (dialog.error) body.child(div().id("task-error").text_color(color::kError).child(*dialog.error));
  // The offer needs all three: the last send met a repository without a commit, the box is still
  // ticked (unticked, the ordinary send already does the same), and no worktree is being made at
  // the moment.
  if (dialog.no_commit && dialog.own_worktree && !dialog.working) {
    body.child(div().flex_row().child(view::dialog_button("task-here", "Run without a worktree", false)
                                          .on_click(cx.handler(&v, &run_without_worktree))));
  }

  // The note tests git_project as well as own_worktree because the flag starts out true for plain
  // folders too; on its own it would promise `.env` copies where no worktree is made.
  auto footer =
      div()
          .flex_row()
          .items_center()
          .gap(8)
          .py(16)
          .px(20)
          .border_t()
          .border_color(color::kSeparator)
          .child(div()
                     .id("task-note")
                     .flex_1()
                     .text_xs()
                     .text_color(color::kDim)
                     .child(git_project && dialog.own_worktree
                                ? "Copies .env files and runs the project's setup script"
                                : "Runs the project's setup script"))
          .child(view::dialog_button("task-cancel", "Cancel", false)
                     .on_click(cx.handler(&v, &close_task_dialog)))
          .child(view::dialog_button("task-send", "Send to bot", true).on_click(cx.handler(&v, &send)));

  // Header and footer are barred from shrinking, so the body alone gives way in a low window. The
  // backdrop gets the same close handler as "✕" and "Cancel".
  return view::dialog_backdrop("task-backdrop",
                               view::dialog_card("task-dialog", 640)
                                   .child(std::move(header).flex_shrink_0())
                                   .child(std::move(body))
                                   .child(std::move(footer).flex_shrink_0()),
                               cx.handler(&v, &close_task_dialog));
}

}  // namespace vendrel::sessions
