// The sidebar: every project, and under each open one its sessions with their state at a glance.
#include <fmt/format.h>

#include <chrono>

#include "vendrel/app/field_submit.hpp"
#include "vendrel/app/view.hpp"
#include "vendrel/app/widgets.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/window.hpp"

namespace vendrel::workspace {

namespace {

using vn_core::store::SessionStatus;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

constexpr uint32_t kBranchBlue = 0x9db8ff;
constexpr uint32_t kRowSelected = 0x17191e;

struct StatusLook {
  const char* label;
  uint32_t colour;
};

StatusLook status_look(SessionStatus status) {
  switch (status) {
    case SessionStatus::Starting:
      return {"Starting", color::kDim};
    case SessionStatus::Running:
      return {"Running", color::kBlue};
    case SessionStatus::NeedsApproval:
      return {"Needs approval", color::kAmber};
    case SessionStatus::Ready:
      return {"Ready to review", color::kGreen};
    case SessionStatus::Failed:
      return {"Failed", color::kError};
    case SessionStatus::Archived:
      return {"Archived", color::kDim};
  }
  return {"Starting", color::kDim};
}

bool session_busy(const view::AppView& v, int64_t session_id) {
  if (v.bots.thinking.contains(session_id)) return true;
  // Parallel engine runs count here too once their records name their session.
  return v.runs.main_runs.contains(session_id);
}

void pick_folders(view::AppView& v, vn_ui::Context& cx) {
  vn_ui::PathPromptOptions options;
  options.files = false;
  options.directories = true;
  options.multiple = true;
  options.prompt = "Add project";
  cx.window().prompt_for_paths(
      options, cx.on_main(&v, [](view::AppView& self, std::optional<std::vector<std::filesystem::path>> paths,
                                 vn_ui::Context& mcx) {
        // A cancelled or failed picker changes nothing.
        if (paths) add_project_from_picker(self, *paths, mcx);
      }));
}

Element session_row(view::AppView& v, const vn_core::store::Session& s,
                    const std::vector<vn_core::store::Bot>& bots, vn_ui::Context& cx) {
  const bool selected = v.core.selected == s.id;
  const StatusLook look = status_look(s.status);
  auto [added, deleted] = line_sums(v, s.id);
  const vn_core::store::Bot* bot = nullptr;
  for (const auto& b : bots) {
    if (b.id == s.bot_id) {
      bot = &b;
      break;
    }
  }

  auto line1 = div().flex_row().items_center().gap(8);
  if (session_busy(v, s.id)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    line1.child(
        div()
            .flex_none()
            .w(9)
            .font_mono()
            .text_xs()
            .text_color(color::kAmber)
            .child(spinner_frame(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())));
  } else {
    line1.child(div().flex_none().size(7).rounded_full().bg(look.colour));
  }
  line1.child(div()
                  .flex_1()
                  .min_w(0)
                  .truncate()
                  .font_weight(selected ? 600 : 500)
                  .text_color(selected ? color::kText : color::kSecondary)
                  .child(s.name));
  if (bot) line1.child(view::bot_badge(*bot, 18));

  auto line2 =
      div()
          .flex_row()
          .gap(6)
          .pl(15)
          .font_mono()
          .text_xs()
          .text_color(color::kDim)
          .child(div().flex_1().min_w(0).truncate().child(s.base.empty() ? std::string("folder") : s.branch))
          .child(div().text_color(color::kGreen).child(fmt::format("+{}", added)))
          .child(div().text_color(color::kError).child(fmt::format("\u2212{}", deleted)));

  auto line3 = div()
                   .flex_row()
                   .items_center()
                   .gap(6)
                   .pl(15)
                   .text_xs()
                   // Each stays on one line. The status is read at a glance and is drawn whole;
                   // an engine name too long for the rest of the row is cut with "…".
                   .child(div()
                              .id("engine")
                              .flex_shrink(1)
                              .min_w(0)
                              .px(5)
                              .rounded(4)
                              .bg(color::kHoverToggle)
                              .font_mono()
                              .text_color(color::kLabel)
                              .truncate()
                              .child(s.engine))
                   .child(div().id("status").flex_none().whitespace_nowrap().text_color(look.colour).child(look.label));

  return div()
      .id(fmt::format("session-{}", s.id))
      .flex_col()
      .gap(4)
      .py(7)
      .px(8)
      .rounded(7)
      .border_l(2)
      .border_color(selected ? color::kBlue : color::kPanel)
      .when(selected, [](vn_ui::Style& st) { st.bg(kRowSelected); })
      .hover([](vn_ui::Style& st) { st.bg(kRowSelected); })
      .cursor_pointer()
      .on_click(cx.handler(&v, &select_session, s.id))
      .child(std::move(line1))
      .child(std::move(line2))
      .child(std::move(line3));
}

}  // namespace

std::string spinner_frame(int64_t unix_ms) {
  static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  if (unix_ms < 0) return kFrames[0];
  return kFrames[(unix_ms / 90) % 10];
}

std::pair<uint32_t, uint32_t> line_sums(const view::AppView& v, int64_t session_id) {
  uint32_t added = 0, deleted = 0;
  if (auto it = v.panels.session_changes.find(session_id); it != v.panels.session_changes.end()) {
    for (const auto& change : it->second) {
      added += change.added;
      deleted += change.deleted;
    }
  }
  return {added, deleted};
}

Element render_project_list(view::AppView& v, vn_ui::Context& cx) {
  auto bots = v.core.store.bots();
  auto sessions = v.core.store.sessions();
  const std::vector<vn_core::store::Bot> no_bots;
  const std::vector<vn_core::store::Session> no_sessions;
  const auto& bot_list = bots ? *bots : no_bots;
  const auto& session_list = sessions ? *sessions : no_sessions;
  const std::vector<vn_core::store::Project> projects = all_projects(v);

  auto column = div().flex_col().gap(6);
  if (projects.empty() && !v.switches.adding_project) {
    column.child(div()
                     .id("project-empty")
                     .py(6)
                     .px(8)
                     .text_sm()
                     .text_color(color::kDim)
                     .child("Add a folder or git repo to start."));
  }
  for (const auto& p : projects) {
    std::vector<const vn_core::store::Session*> own;
    bool needs_approval = false;
    for (const auto& s : session_list) {
      if (s.project_id != p.id) continue;
      own.push_back(&s);
      needs_approval = needs_approval || s.status == SessionStatus::NeedsApproval;
    }
    auto row = div()
                   .id(fmt::format("project-{}", p.id))
                   .flex_1()
                   .min_w(0)
                   .flex_row()
                   .items_center()
                   .gap(8)
                   .h(32)
                   .px(8)
                   .rounded(7)
                   .cursor_pointer()
                   .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
                   .on_click(cx.handler(&v, &toggle_project_expanded, p.id))
                   .child(div().text_xs().text_color(color::kDim).child(p.expanded ? "▾" : "▸"))
                   .child(div().flex_1().min_w(0).truncate().font_weight(600).child(p.name));
    if (needs_approval) row.child(div().flex_none().size(7).rounded_full().bg(color::kAmber));
    row.child(div().font_mono().text_xs().text_color(color::kDim).child(std::to_string(own.size())));

    auto header = div()
                      .flex_row()
                      .items_center()
                      .gap(2)
                      .child(std::move(row))
                      .child(div()
                                 .id(fmt::format("project-new-{}", p.id))
                                 .flex_none()
                                 .size(28)
                                 .flex()
                                 .items_center()
                                 .justify_center()
                                 .rounded(6)
                                 .text_color(color::kLabel)
                                 .cursor_pointer()
                                 .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
                                 .on_click(cx.handler(&v, &open_task_dialog, p.id))
                                 .child("+"));
    auto block = div().flex_col().gap(2).child(std::move(header));
    if (p.expanded) {
      auto list = div().flex_col().gap(2).ml(13).pl(8).border_l(1).border_color(color::kSeparator);
      if (own.empty()) {
        list.child(div()
                       .id(fmt::format("project-first-{}", p.id))
                       .py(6)
                       .px(8)
                       .text_xs()
                       .text_color(kBranchBlue)
                       .cursor_pointer()
                       .on_click(cx.handler(&v, &open_task_dialog, p.id))
                       .child("Start the first session"));
      }
      for (const auto* s : own) list.child(session_row(v, *s, bot_list, cx));
      block.child(std::move(list));
    }
    column.child(std::move(block));
  }

  auto sidebar = div()
                     .id("sidebar")
                     .flex_col()
                     .flex_none()
                     .w(260)
                     .py(14)
                     .px(10)
                     .gap(6)
                     .border_r()
                     .border_color(color::kSeparator)
                     .bg(color::kPanel);
  sidebar.child(div()
                    .flex_row()
                    .items_center()
                    .justify_between()
                    .pl(8)
                    .child(view::section_label("Projects"))
                    .child(div()
                               .id("add-project")
                               .size(26)
                               .flex()
                               .items_center()
                               .justify_center()
                               .rounded(6)
                               .cursor_pointer()
                               .text_color(color::kLabel)
                               .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
                               .on_click(cx.handler(&v, &pick_folders))
                               .child("+")));
  if (v.switches.adding_project) {
    if (auto field = view::find_field(v, "sidebar.project")) sidebar.child(field);
  }
  if (v.notices.add_project_error) {
    sidebar.child(div()
                      .id("add-project-error")
                      .px(8)
                      .text_xs()
                      .text_color(color::kError)
                      .child(*v.notices.add_project_error));
  }
  sidebar.child(div().id("project-list").flex_1().min_h(0).overflow_y_scroll().child(std::move(column)));
  return sidebar;
}

}  // namespace vendrel::workspace
