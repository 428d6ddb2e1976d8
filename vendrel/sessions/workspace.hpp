// Projects and the selected session: adding a project from a folder, folding a project in the
// sidebar, selecting a session and the per-session caches a selection refreshes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/element.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_ui/list.hpp"

namespace vn_ui {
class Context;
class View;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::sessions {

// What a typed folder path stands for as a project.
struct ProjectFolder {
  std::filesystem::path folder;
  std::string name;
  // Empty for a plain folder.
  std::string base_branch;
};

// "~/" at the start of the trimmed text is put under `home` when it is given; anything else
// (a lone "~" included) is taken as it is.
std::string expand_home(std::string_view text, const std::optional<std::string>& home);

// The project a path stands for: the top level of the repository holding it, or the folder
// itself (canonical) when no ancestor holds `.git`. Runs git: call it off the main thread or
// where a short wait is accepted. Errors: "{} is not a folder", "{} is a git repo, but git could
// not read it: {}".
vn::Result<ProjectFolder> resolve_project_folder(const std::string& path);

// What adding a project came to: its id, or why it was not added.
using ProjectAdded = std::function<void(view::AppView&, const vn::Result<int64_t>&, vn_ui::Context&)>;

// Adds the folder or repository the text names: resolves the path (after "~/" expansion) on the
// background pool, where git runs, then on the main thread stores the project (a known folder
// keeps its id), closes the path field and clears the last error; a failure's text (the texts
// above or the store's) replaces the sidebar's error line instead. `then` gets the outcome on the
// main thread; nothing runs when the view is gone by then.
void add_project(view::AppView& view, std::string_view text, vn_ui::Context& cx, ProjectAdded then = {});

// Adds each path the folder picker returned, one after the other in order; every failure
// replaces the sidebar's error line, so the last one stays.
void add_project_from_picker(view::AppView& view, std::vector<std::filesystem::path> paths,
                             vn_ui::Context& cx);

// Shows the `sidebar.project` path field with the focus in it.
void open_add_project_field(view::AppView& view, vn_ui::Context& cx);

// Flips the project's expanded flag; an unknown id or a failed write changes nothing.
void toggle_project_expanded(view::AppView& view, int64_t project_id, vn_ui::Context& cx);

// Selects the session, marks its bot's messages seen, remembers it under `selected_session`,
// returns the centre to the workspace and refreshes its changed files. The id is not checked.
void select_session(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

std::optional<vn_core::store::Session> current_session(const view::AppView& view);

// The store's projects in id order; empty when the store fails.
std::vector<vn_core::store::Project> all_projects(const view::AppView& view);

// A new session's bot starts on its task: its changes are read and a bot turn starts with the
// task as the message. A session that cannot be read starts nothing.
void start_bot_on_session(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

// What the sidebar lists, read from the store again only when its listing revision moved: the
// projects with their sessions, as the rows of a virtual list (a project's header, then under an
// expanded one its sessions or the first-session link), and each row's drawing, kept until what
// it shows changes.
struct SidebarCache {
  uint64_t revision = 0;
  bool read = false;
  std::vector<vn_core::store::Project> projects;
  std::shared_ptr<const std::vector<vn_core::store::Bot>> bots;
  // The sessions of projects[i], in id order, and whether one of them waits for an approval.
  std::vector<std::vector<vn_core::store::Session>> sessions;
  std::vector<bool> needs_approval;
  // Whether projects[i]'s folder is gone from the disk (as the last look gave it), and where it is
  // when another project has the same name (project_places); empty otherwise.
  std::vector<bool> gone;
  std::vector<std::string> places;
  // The projects' folders are looked at in the background, never while drawing (a folder on a
  // hung network mount would stall the window): one look at a time, started by a draw, whose
  // answer redraws the sidebar when a folder came or went. What the last look found, by path: a
  // folder not looked at yet counts as there.
  std::unordered_map<std::string, bool> folders_gone;
  bool looking = false;
  struct Row {
    enum class Kind : uint8_t { Empty, Project, FirstSession, Session };
    Kind kind = Kind::Empty;
    size_t project = 0;
    size_t session = 0;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  vn_ui::ListState list;
  // Each row's drawing by the row's id, with the key of what it showed.
  std::unordered_map<std::string, std::pair<std::string, std::shared_ptr<vn_ui::View>>> drawn;
  // How many rows were drawn anew since the cache was made: for tests and benchmarks.
  uint64_t rows_built = 0;
};

// For each project, the end of its folder's path that tells it from the others of the same name
// ("…/old/app" beside "…/new/app"); empty for a project whose name no other has.
std::vector<std::string> project_places(const std::vector<vn_core::store::Project>& projects);

// The sidebar column: the add-project controls and every project with its sessions, a virtual
// list over the cache above. Reads the store and the view; every click goes to an operation above.
vn_ui::Element render_project_list(view::AppView& view, vn_ui::Context& cx);


// ---- a worktree removed behind the workbench's back (worktree_gone.cpp)

// Whether the folder can be made again from the session's branch: the session had a worktree of
// its own (not the project folder) on a branch.
bool worktree_recreatable(const view::AppView& view, const vn_core::store::Session& session);

// Checks the session's branch out again at its worktree path, in the background
// (`vn_git::restore_worktree`); while it runs and when it fails, the banner says so.
void recreate_worktree(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

// "Add its new place…" of a project whose folder is gone: shows the sidebar (when hidden) with its
// path field, where the folder's new place is added as a project.
void add_new_place(view::AppView& view, vn_ui::Context& cx);

// Archives the session: it leaves the sidebar, and the selection when it was selected.
void archive_session(view::AppView& view, int64_t session_id, vn_ui::Context& cx);

// The banner over the conversation of a session whose worktree is gone: the path, and the
// actions that make it again from the branch or archive the session. When the project's own
// folder is gone, `render_missing_project` instead.
vn_ui::Element render_missing_worktree(view::AppView& view, const vn_core::store::Session& session,
                                       vn_ui::Context& cx);

// The banner of a session whose project folder is gone: the project's path, and what can be done
// (move it back; add its new place as a project, which opens the sidebar's path field; archive).
vn_ui::Element render_missing_project(view::AppView& view, const vn_core::store::Project& project,
                                      const vn_core::store::Session& session, vn_ui::Context& cx);

// What the new-task dialog and a refused bot turn say for a project whose folder is gone.
using view::project_folder_gone;

// The added and deleted lines over the session's measured changes; 0 and 0 when none are known.
std::pair<uint32_t, uint32_t> line_sums(const view::AppView& view, int64_t session_id);

}  // namespace vendrel::sessions
