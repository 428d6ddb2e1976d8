// A session whose worktree folder was removed behind the workbench's back: noticed by a stat
// while drawing, told in a banner with the path, and made again from the session's branch or the
// session archived. When the project's own folder went, the banner says so and offers what is left:
// move it back, add its new place as a project, archive the session.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/view/watch.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::sessions {

namespace {

namespace fs = std::filesystem;
namespace color = view::color;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

// Reads the whole project list from the store on each call and scans it for the id. An unknown id
// and a failed read give the same answer, nothing. The match can be moved out because the list is
// a temporary.
std::optional<vn_core::store::Project> project_of(const view::AppView& v, int64_t project_id) {
  for (auto& p : all_projects(v)) {
    if (p.id == project_id) return std::move(p);
  }
  return std::nullopt;
}

// Binds no click: the caller adds on_click, or leaves it off for a button that only shows a state.
// Each banner fills the one action it puts forward and outlines the other.
Element banner_button(std::string_view id, std::string label, bool primary) {
  auto b = div().id(std::string(id)).px(12).py(5).rounded(8).cursor_pointer().whitespace_nowrap().flex_none();
  if (primary) return std::move(b).bg(color::kAccent).text_color(color::kWindow).font_medium().child(text(std::move(label)));
  return std::move(b)
      .text_color(color::kText)
      .border_1()
      .border_color(color::kButtonBorder)
      .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
      .child(text(std::move(label)));
}

// The amber banner over the conversation: its heading, the folder that is gone, what can be done,
// the buttons, and the last repair's error under them.
Element banner(const view::AppView& view, int64_t session_id, vn_ui::Element heading, const fs::path& folder,
               std::string body, Element actions) {
  auto banner = div()
                    .id("worktree-missing")
                    .flex_col()
                    .flex_none()
                    .gap(8)
                    .mx(28)
                    .mt(14)
                    .p(14)
                    .rounded(10)
                    .border_1()
                    .border_color(color::kAmber)
                    .bg(vn_ui::Rgba(color::kAmber).with_alpha(0.08f))
                    .child(std::move(heading).font_semibold().text_color(color::kAmber))
                    .child(text(vn::lossy_utf8(folder.native()))
                               .id("worktree-missing-path")
                               .font_mono()
                               .text_size(view::kSmallTextPx)
                               .text_color(color::kSecondary))
                    .child(text(std::move(body)).id("worktree-missing-advice").text_color(color::kLabel))
                    .child(std::move(actions));
  // A session's repair has three states: no entry (nothing to tell), an entry without text (a
  // repair is running) and an entry with text (the last repair or archiving failed). Only the last
  // has something to print, so both tests come before the text is read.
  if (auto repair = view.panels.worktree_repairs.find(session_id);
      repair != view.panels.worktree_repairs.end() && repair->second) {
    banner.child(text(*repair->second).id("worktree-error").text_color(color::kError));
  }
  return banner;
}

}  // namespace

void add_new_place(view::AppView& view, vn_ui::Context& cx) {
  // toggle_sidebar flips the state, so it is called only when the sidebar is hidden; an
  // unconditional call would close an open one.
  if (!view.switches.sidebar) view.toggle_sidebar(cx);
  open_add_project_field(view, cx);
}

bool worktree_recreatable(const view::AppView& view, const vn_core::store::Session& session) {
  // Both must be recorded: a session with a branch but an empty base is refused before the store
  // or the disk is looked at.
  if (session.branch.empty() || session.base.empty()) return false;
  auto project = project_of(view, session.project_id);
  // Without the repository there is nothing to check the branch out from.
  return project && project->path != session.worktree && !view::folder_missing(project->path);
}

void recreate_worktree(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  auto session = view.core.store.session(session_id);
  // The button was drawn earlier, so the session, its project and the folder are looked at again
  // on the click; if they no longer allow a repair, nothing starts.
  if (!session || !worktree_recreatable(view, *session)) return;
  if (auto it = view.panels.worktree_repairs.find(session_id); it != view.panels.worktree_repairs.end() && !it->second)
    return;  // already under way
  auto project = project_of(view, session->project_id);
  // Set before the job is handed over, so a second click stops at the test above. It also replaces
  // the text of an earlier failure while the new try runs.
  view.panels.worktree_repairs[session_id] = std::nullopt;
  cx.notify();
  // The job owns copies of the paths and the branch, so the background thread touches neither the
  // view nor the session record.
  cx.spawn_background(
      [repo = project->path, worktree = session->worktree, branch = session->branch]() {
        return vn_git::restore_worktree(repo, worktree, branch);
      },
      cx.on_main(&view, [session_id](view::AppView& v, vn::Status done, vn_ui::Context& mcx) {
        // Both outcomes end the running state. Success removes the entry and reads the changed
        // files again, now that the folder is back; failure stores its text, and the next draw
        // makes the button clickable for another try.
        if (done) {
          v.panels.worktree_repairs.erase(session_id);
          view::refresh_session_changes(v, session_id, mcx);
        } else {
          v.panels.worktree_repairs[session_id] = fmt::format("Could not recreate the worktree: {:#}", done.error());
        }
        mcx.notify();
      }));
}

void archive_session(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  // The store is written first: when that fails, the selection and the cached changes stay, and
  // the error goes where the banner prints it.
  if (auto st = view.core.store.set_session_status(session_id, vn_core::store::SessionStatus::Archived); !st) {
    view.panels.worktree_repairs[session_id] = fmt::format("Could not archive the session: {:#}", st.error());
    cx.notify();
    return;
  }
  view.panels.worktree_repairs.erase(session_id);
  view.panels.session_changes.erase(session_id);
  // Archiving another session leaves the selection alone. The result of overwriting the remembered
  // id is dropped, as the session is already archived by then.
  if (view.core.selected == session_id) {
    view.core.selected.reset();
    (void)view.core.store.set_kv("selected_session", "");
  }
  cx.notify();
}

Element render_missing_worktree(view::AppView& view, const vn_core::store::Session& session, vn_ui::Context& cx) {
  // The whole project went (deleted, or moved elsewhere): the worktree cannot come back from it.
  if (auto project = project_of(view, session.project_id); project && view::folder_missing(project->path))
    return render_missing_project(view, *project, session, cx);
  // Also false when the project could not be looked up, since the test above then falls through to
  // here; the banner offers archiving alone.
  const bool recreatable = worktree_recreatable(view, session);
  const auto repair = view.panels.worktree_repairs.find(session.id);
  const bool working = repair != view.panels.worktree_repairs.end() && !repair->second;

  auto actions = div().flex_row().items_center().gap(8);
  if (recreatable) {
    auto recreate = banner_button("worktree-recreate",
                                  working ? std::string("Recreating…") : fmt::format("Recreate from {}", session.branch),
                                  true);
    if (!working) recreate.on_click(cx.handler(&view, &recreate_worktree, session.id));
    actions.child(std::move(recreate));
  }
  actions.child(
      banner_button("worktree-archive", "Archive session", !recreatable).on_click(cx.handler(&view, &archive_session, session.id)));
  return banner(view, session.id, text("The worktree of this session is gone."), session.worktree,
                recreatable ? fmt::format("Its branch {} can be checked out there again; what was not committed is lost.",
                                          session.branch)
                            : std::string("It has no branch of its own to make it again from."),
                std::move(actions));
}

Element render_missing_project(view::AppView& view, const vn_core::store::Project& project,
                               const vn_core::store::Session& session, vn_ui::Context& cx) {
  // There is no recreate button: the repository to check out from went with the folder. Adding the
  // new place only opens the path field and leaves this session as it is.
  auto actions = div()
                     .flex_row()
                     .items_center()
                     .gap(8)
                     .child(banner_button("project-gone-add", "Add its new place…", true)
                                .on_click(cx.handler(&view, &add_new_place)))
                     .child(banner_button("worktree-archive", "Archive session", false)
                                .on_click(cx.handler(&view, &archive_session, session.id)));
  return banner(view, session.id,
                text(fmt::format("The folder of project {} is gone.", project.name)).id("project-gone-title"),
                project.path,
                std::string(view::kProjectGoneSessionAdvice),
                std::move(actions));
}

}  // namespace vendrel::sessions
