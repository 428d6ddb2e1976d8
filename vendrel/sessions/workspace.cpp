// Projects and the selected session.
#include "vendrel/sessions/workspace.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/sessions/inbox.hpp"
#include "vendrel/settings/scaffex_link_dialog.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/view/watch.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_git/changes.hpp"
#include "vn_git/git.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::sessions {

namespace fs = std::filesystem;

namespace {

// Asking git where a repository's top level is takes milliseconds; a git that takes longer is
// stuck on a locked or network folder and is not waited for.
constexpr std::chrono::seconds kTopLevelTimeout{10};

vn::Result<std::string> top_level(const std::string& path) {
  return vn_git::git(path, {"rev-parse", "--show-toplevel"}, kTopLevelTimeout);
}

bool holds_git_entry(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec);
}

std::string folder_name(const fs::path& folder) {
  fs::path last = folder.filename();
  if (last.empty()) last = folder.parent_path().filename();
  std::string name = vn::lossy_utf8(last.native());
  if (name.empty() || name == "." || name == "..") return vn::lossy_utf8(folder.native());
  return name;
}

}  // namespace

std::string expand_home(std::string_view text, const std::optional<std::string>& home) {
  std::string_view trimmed = vn::trim(text);
  if (trimmed.starts_with("~/") && home) return *home + "/" + std::string(trimmed.substr(2));
  return std::string(trimmed);
}

vn::Result<ProjectFolder> resolve_project_folder(const std::string& path) {
  if (auto top = top_level(path)) {
    fs::path folder(std::string(vn::trim(*top)));
    return ProjectFolder{folder, folder_name(folder), vn_git::base_branch(folder)};
  }
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) {
    return std::unexpected(vn::Error(fmt::format("{} is not a folder", path)));
  }
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  for (fs::path at = absolute;; at = at.parent_path()) {
    if (holds_git_entry(at)) {
      auto again = top_level(path);
      std::string cause = again ? std::string() : std::string(vn::trim(fmt::format("{:#}", again.error())));
      return std::unexpected(
          vn::Error(fmt::format("{} is a git repo, but git could not read it: {}", path, cause)));
    }
    if (at == at.parent_path() || at.empty()) break;
  }
  fs::path folder = fs::canonical(path, ec);
  if (ec) folder = path;
  return ProjectFolder{folder, folder_name(folder), ""};
}

void add_project(view::AppView& view, std::string_view text, vn_ui::Context& cx, ProjectAdded then) {
  std::string path = expand_home(text, vn::env_var("HOME"));
  // Up to four git processes: never on the window's thread.
  cx.spawn_background(
      [path = std::move(path)] { return resolve_project_folder(path); },
      cx.on_main(&view, [then = std::move(then)](view::AppView& v, vn::Result<ProjectFolder> project,
                                                 vn_ui::Context& mcx) {
        auto id = [&]() -> vn::Result<int64_t> {
          if (!project) return std::unexpected(std::move(project.error()));
          return v.core.store.add_project(project->folder, project->name, project->base_branch);
        }();
        if (id) {
          v.switches.adding_project = false;
          v.notices.add_project_error.reset();
          // The companion tool is asked about the project unless the user declined its offer
          // for it (a failed read counts as not declined).
          auto skip = v.core.store.get_kv(fmt::format("scaffex:skip:{}", *id));
          if (!skip || !*skip) settings::scaffex_link::apply_where_result(v, *id, project->folder, mcx);
        } else {
          v.notices.add_project_error = fmt::format("{:#}", id.error());
        }
        mcx.notify();
        if (then) then(v, id, mcx);
      }));
}

void add_project_from_picker(view::AppView& view, std::vector<fs::path> paths, vn_ui::Context& cx) {
  if (paths.empty()) return;
  const fs::path first = std::move(paths.front());
  paths.erase(paths.begin());
  // The next folder is added once this one has been: the error line ends with the last failure.
  add_project(view, vn::lossy_utf8(first.native()), cx,
              [rest = std::move(paths)](view::AppView& v, const vn::Result<int64_t>&, vn_ui::Context& mcx) {
                add_project_from_picker(v, rest, mcx);
              });
}

void open_add_project_field(view::AppView& view, vn_ui::Context& cx) {
  view::input::FieldHandlers handlers;
  handlers.on_submit = [](view::AppView& v, std::string text, vn_ui::Context& scx) {
    // A path that could not be added is given back to the field to be corrected.
    add_project(v, text, scx, [text](view::AppView& av, const vn::Result<int64_t>& added, vn_ui::Context& mcx) {
      if (added) return;
      if (auto f = view::find_field(av, "sidebar.project")) f->set_text(text, mcx);
    });
  };
  auto field = view::input::TextField::create(
      view, "sidebar.project", "Path to a folder or git repo, then Enter", false, cx, std::move(handlers));
  cx.focus(field->focus_handle);
  view.switches.adding_project = true;
  cx.notify();
}

void toggle_project_expanded(view::AppView& view, int64_t project_id, vn_ui::Context& cx) {
  for (const auto& project : all_projects(view)) {
    if (project.id != project_id) continue;
    // A failed write leaves the project as it was drawn.
    (void)view.core.store.set_project_expanded(project_id, !project.expanded);
    break;
  }
  cx.notify();
}

void select_session(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  view.core.selected = session_id;
  sessions::inbox::mark_seen(view.core.store, session_id);
  if (view.dialogs.inbox) {
    for (auto& entry : view.dialogs.inbox->entries) {
      if (entry.session != session_id) continue;
      entry.is_new = false;
      break;
    }
  }
  // Only the next start's selection depends on it: that start falls back to no selection.
  (void)view.core.store.set_kv("selected_session", std::to_string(session_id));
  view.dialogs.bot_draft.reset();
  view.core.page = view::page::Workspace{};
  view::refresh_session_changes(view, session_id, cx);
  cx.notify();
}

std::optional<vn_core::store::Session> current_session(const view::AppView& view) {
  if (!view.core.selected) return std::nullopt;
  auto session = view.core.store.session(*view.core.selected);
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::vector<vn_core::store::Project> all_projects(const view::AppView& view) {
  auto projects = view.core.store.projects();
  if (!projects) return {};
  return std::move(*projects);
}

void start_bot_on_session(view::AppView& view, int64_t session_id, vn_ui::Context& cx) {
  view::refresh_session_changes(view, session_id, cx);
  if (auto session = view.core.store.session(session_id)) {
    agents::start_bot_turn(view, session_id, session->task, {}, false, cx);
  }
  cx.notify();
}

}  // namespace vendrel::sessions
