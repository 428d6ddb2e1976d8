// Projects and the selected session: adding a project from a folder, folding a project in the
// sidebar, selecting a session and the per-session caches a selection refreshes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::workspace {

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

// Resolves the path (after "~/" expansion), stores the project (a known folder keeps its id),
// closes the path field and clears the last error. Errors are the texts above or the store's.
vn::Result<int64_t> add_project(view::AppView& view, std::string_view text, vn_ui::Context& cx);

// Adds each path the folder picker returned in order; every failure replaces the sidebar's
// error line, so the last one stays.
void add_project_from_picker(view::AppView& view, const std::vector<std::filesystem::path>& paths,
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

// The sidebar column: the add-project controls and every project with its sessions. Reads the
// store and the view; every click goes to an operation above.
vn_ui::Element render_project_list(view::AppView& view, vn_ui::Context& cx);

// The busy spinner's glyph at a time in milliseconds since the Unix epoch: one of ten, a step
// every 90 ms; the first before the epoch.
std::string spinner_frame(int64_t unix_ms);

// The added and deleted lines over the session's measured changes; 0 and 0 when none are known.
std::pair<uint32_t, uint32_t> line_sums(const view::AppView& view, int64_t session_id);

}  // namespace vendrel::workspace
