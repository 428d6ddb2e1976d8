// The new-task dialog drawn over the window.
#include <fmt/format.h>

#include "vendrel/app/field_submit.hpp"
#include "vendrel/app/view.hpp"
#include "vendrel/app/widgets.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::workspace {

namespace {

using vn_ui::div;
using vn_ui::Element;
namespace color = view::color;

void flip_worktree(view::AppView& v, vn_ui::Context& cx) {
  if (v.dialogs.task_dialog) v.dialogs.task_dialog->own_worktree = !v.dialogs.task_dialog->own_worktree;
  cx.notify();
}

void send(view::AppView& v, vn_ui::Context& cx) {
  // A refusal is shown in the dialog itself.
  (void)submit_task_dialog(v, cx);
}

// The offer made when the repository has no commit yet: the same task, in the project folder.
void run_without_worktree(view::AppView& v, vn_ui::Context& cx) {
  if (v.dialogs.task_dialog) v.dialogs.task_dialog->own_worktree = false;
  send(v, cx);
}

Element label(std::string_view text) {
  return div().text_xs().text_color(color::kDim).child(std::string(text));
}

Element field_box(const view::AppView& v, std::string_view id) {
  auto box = div().id(fmt::format("{}-box", id)).p(8).rounded(6).border_1().border_color(color::kCardBorder);
  if (auto field = view::find_field(v, id)) box.child(field);
  return box;
}

Element button(std::string_view id, std::string_view text, bool primary) {
  return div()
      .id(std::string(id))
      .px(12)
      .py(6)
      .rounded(6)
      .cursor_pointer()
      .border_1()
      .border_color(color::kButtonBorder)
      .when(primary, [](vn_ui::Style& s) { s.bg(color::kAccent).text_color(color::kWindow); })
      .child(std::string(text));
}

}  // namespace

Element render_task_dialog(view::AppView& v, vn_ui::Context& cx) {
  const auto& dialog = *v.dialogs.task_dialog;
  std::optional<vn_core::store::Project> project;
  if (auto p = v.core.store.project(dialog.project)) project = std::move(*p);
  const bool git_project = project && !project->base_branch.empty();
  std::string bot_name = "The bot";
  if (auto bot = v.core.store.bot(dialog.bot)) bot_name = bot->name;

  auto box = div()
                 .id("task-dialog")
                 .flex_col()
                 .gap(10)
                 .w(560)
                 .p(18)
                 .rounded(10)
                 .bg(color::kCard)
                 .border_1()
                 .border_color(color::kCardBorder)
                 .child(div()
                            .flex_row()
                            .items_center()
                            .justify_between()
                            .child(div().font_weight(600).child(
                                fmt::format("New task in {}", project ? project->name : std::string())))
                            .child(div()
                                       .id("task-close")
                                       .cursor_pointer()
                                       .text_color(color::kDim)
                                       .on_click(cx.handler(&v, &close_task_dialog))
                                       .child("✕")))
                 .child(label(fmt::format("{} picks the engine and model that fit this task.", bot_name)))
                 .child(field_box(v, "task.text"));
  if (git_project) {
    box.child(label("Base branch")).child(field_box(v, "task.base"));
    box.child(label("New branch")).child(field_box(v, "task.branch"));
    box.child(
        div()
            .id("task-worktree")
            .flex_row()
            .items_center()
            .gap(8)
            .cursor_pointer()
            .text_xs()
            .on_click(cx.handler(&v, &flip_worktree))
            .child(div().child(dialog.own_worktree ? "☑" : "☐"))
            .child(div().child("Run in its own git worktree, so agents never touch each other's files")));
  } else {
    box.child(
        label("This folder is not a git repo, so the bot works in it directly (no branch or worktree)."));
    if (!dialog.repositories.empty()) {
      std::string joined;
      for (const auto& name : dialog.repositories) joined += (joined.empty() ? "" : ", ") + name;
      box.child(div().id("task-repos").text_xs().font_mono().text_color(color::kLabel).child(joined));
    }
  }
  box.child(label(git_project && dialog.own_worktree ? "Copies .env files and runs the project's setup script"
                                                     : "Runs the project's setup script"));
  if (dialog.working) box.child(label("Creating the worktree…"));
  if (dialog.error) {
    box.child(div().id("task-error").text_xs().text_color(color::kError).child(*dialog.error));
  }
  if (dialog.no_commit && dialog.own_worktree && !dialog.working) {
    box.child(div().flex_row().child(button("task-here", "Run without a worktree", false)
                                         .on_click(cx.handler(&v, &run_without_worktree))));
  }
  box.child(div()
                .flex_row()
                .justify_end()
                .gap(8)
                .child(button("task-cancel", "Cancel", false).on_click(cx.handler(&v, &close_task_dialog)))
                .child(button("task-send", "Send to bot", true).on_click(cx.handler(&v, &send))));

  return div()
      .id("task-backdrop")
      .absolute()
      .inset(0)
      .flex()
      .items_center()
      .justify_center()
      .bg(vn_ui::Rgba(0, 0, 0, 0.6f))
      .modal()
      .child(std::move(box));
}

}  // namespace vendrel::workspace
