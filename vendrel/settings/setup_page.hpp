// The setup page: the check runs (one the user starts, one at the first launch), each item's
// action, the install terminal with its end, and the restart of the workbench. Everything here
// runs on the main thread except the jobs that run the checks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/terminal/terminal.hpp"
#include "vendrel/settings/setup.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_term/pty.hpp"
#include "vn_term/view.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/view.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::settings::setup {

// The install terminal shown on the page, at most one at a time.
struct InstallRun {
  // The item's action label ("Install Claude Code"), the terminal's heading.
  std::string label;
  std::string command;
  vn_ui::Entity<vn_term::view::TerminalView> view;
  terminal::SharedPtyWriter writer;
  // The shell and its terminal; shared with the watch that reports its end.
  std::shared_ptr<vn_term::pty::PtySession> session;
  // The shell has exited, with this status.
  bool finished = false;
  std::optional<vn::process::ExitStatus> exit;
  // The item whose button started it.
  std::string item;
  // A private folder where the shell leaves a mark as it starts the command: a shell that ends
  // without leaving it never ran the command (a program that is no shell, a profile that exits).
  // Empty when it could not be made; the command is then taken to have run.
  vn::TempDir marks;
};

// Why an item's install did not run: the item's id and the text shown beside its button.
struct InstallError {
  std::string item;
  std::string text;
};

// The install terminal's size.
inline constexpr uint16_t kInstallCols = 100;
inline constexpr uint16_t kInstallRows = 14;

// The page's element tree.
vn_ui::Element render_setup_page(view::AppView& view, vn_ui::Context& cx);

// Starts a full check run in the background unless one is under way.
void start_setup_checks(view::AppView& view, vn_ui::Context& cx);
// The same after something the checks look at changed (an install ended, a project was
// registered): a run under way, which may have looked before the change, is followed by another.
void check_setup_after_change(view::AppView& view, vn_ui::Context& cx);

// The job of a full check run: each project's registration (name, id, folder), then the checks.
SetupReport setup_checks_job(
    const std::vector<std::tuple<std::string, int64_t, std::filesystem::path>>& projects,
    std::chrono::milliseconds limit = kProbeLimit);
// Stores a full run's report in the view and redraws.
void apply_setup_report(view::AppView& view, SetupReport report, vn_ui::Context& cx);

// The first launch's check: unless the store holds "setup:seen" (a read error counts as none),
// stores "1" there and runs the full checks (tools and projects) in the background, a run under
// way as start_setup_checks's is; their report then lands through apply_startup_setup_report.
void start_first_launch_check(view::AppView& view, vn_ui::Context& cx);
// Stores the report's items and projects and, when a required item other than the Claude sign-in
// is missing, offers the setup page in the header (the page the user is on stays).
void apply_startup_setup_report(view::AppView& view, SetupReport report, vn_ui::Context& cx);

// Carries out the action of the item `id`: a Run opens the install terminal (replacing one that
// runs, which is stopped first), an Open hands the address to xdg-open, a SignIn goes to the
// accounts page with the sign-in of the user's own login queued. The error text, when there is
// one: "unknown tool {}", "nothing to install", or why the terminal could not start; a shell
// that could not start ("The shell {} could not start: {}") is also kept as the install error,
// shown beside the item's button, as is one that ends before the command ran (on_install_exit).
std::optional<std::string> install_tool(view::AppView& view, std::string_view id, vn_ui::Context& cx);

// The install's shell has exited with `status`: the run is marked finished (when it is still the
// page's run) and a check run starts. The terminal stays until the user closes it. A shell that
// ended before it ran the command takes the terminal away and leaves the install error instead.
void on_install_exit(view::AppView& view, const std::shared_ptr<InstallRun>& run,
                     vn::process::ExitStatus status, vn_ui::Context& cx);

// Stop or Close: the install terminal goes (a shell still running is stopped with its process
// group) and a check run starts.
void close_install_run(view::AppView& view, vn_ui::Context& cx);

// Starts this executable again with the arguments it was started with, on its own, and quits.
// When it cannot (its program file was replaced or removed since it started, or the start failed)
// it stays open and gives why.
std::optional<std::string> restart_app(vn_ui::Context& cx);

// The restarted process's wait for the data folder: the variable that names the process it
// replaces, read (and removed) at start.
inline constexpr const char* kRestartOfVar = "VN_RESTART_OF";

// The page's state for the control socket's state document: {"checking", "items" (null before
// the first report), "projects", "notice", "install" (null without a terminal), "install_error"
// (null, or {"item", "text"}: why the last install did not run)}.
vn::Json setup_state_json(const view::AppView& view);

}  // namespace vendrel::settings::setup
