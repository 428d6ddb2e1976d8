// The setup page's operations: check runs, item actions, the install terminal and the restart.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "vendrel/agents/accounts.hpp"
#include "vendrel/agents/scaffex_link.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vendrel/terminal/exit_watch.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/shell.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/app.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/executor.hpp"

namespace vendrel::settings::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a stopped install's shell has after its hang-up before its group is killed.
constexpr std::chrono::milliseconds kStopGrace = 3s;

// Ends an install's shell: a hang-up to its process group at once (as closing a terminal does),
// then, on a thread of its own, a kill of the group when it is still there after kStopGrace.
void stop_shell(std::shared_ptr<vn_term::pty::PtySession> session) {
  if (!session || session->child().try_wait()) return;
  (void)session->kill();
  std::thread([session = std::move(session)] {
    if (session->child().wait_timeout(kStopGrace)) return;
    (void)session->child().signal(SIGKILL);
    (void)session->child().wait_timeout(kStopGrace);
  }).detach();
}

void drop_install_run(view::AppView& v) {
  auto run = std::move(v.dialogs.install_run);
  v.dialogs.install_run.reset();
  if (run && !run->finished) stop_shell(std::move(run->session));
}

// Hands the install's exit status to on_install_exit, whether or not the page is shown.
void watch_install(view::AppView& v, const std::shared_ptr<InstallRun>& run, vn_ui::Context& cx) {
  std::weak_ptr<InstallRun> weak_run = run;
  terminal::watch_exit(
      run->session, cx,
      cx.on_main(&v, [weak_run](view::AppView& self, vn::process::ExitStatus status, vn_ui::Context& mcx) {
        if (auto r = weak_run.lock()) on_install_exit(self, r, status, mcx);
      }));
}

// The mark the install's shell leaves in `marks` as it starts the command.
fs::path started_mark(const vn::TempDir& marks) {
  return marks.path().empty() ? fs::path() : marks.path() / "started";
}

// Whether the install's shell got as far as its command (taken as yes when there was no mark to leave).
bool command_started(const InstallRun& run) {
  const fs::path mark = started_mark(run.marks);
  std::error_code ec;
  return mark.empty() || fs::exists(mark, ec) || ec;
}

// Why an install did not run, shown beside the button of the item it was for; the reply's text too.
// The page comes back to the row once the frame that shows the reason is on screen: an install
// that had scrolled the page down to its terminal leaves the row out of view otherwise.
std::string refuse_install(view::AppView& v, std::string item, std::string text, vn_ui::Context& cx) {
  if (cx.has_window()) {
    vn_ui::Window* window = &cx.window();
    window->when_presented(
        [window, id = fmt::format("setup-item-{}", item)] { window->scroll_into_view(id); });
  }
  v.dialogs.install_error = std::make_shared<const InstallError>(InstallError{std::move(item), text});
  cx.notify();
  return text;
}

std::optional<std::string> run_in_terminal(view::AppView& v, const std::string& item, const std::string& label,
                                           const std::string& command, vn_ui::Context& cx) {
  // The terminal that runs now goes first, its shell stopped.
  drop_install_run(v);
  v.dialogs.install_error.reset();

  vn_term::pty::PtyConfig config;
  config.shell = vn::login_shell();
  auto marks = vn::TempDir::create("vendrel-install");
  const fs::path mark = marks ? started_mark(*marks) : fs::path();
  // Every shell reads "true > FILE; COMMAND" alike (sh, bash, zsh, fish, csh).
  config.args = {"-lc", mark.empty() ? command
                                     : fmt::format("true > {}; {}", vn::shell::quote(mark.string()), command)};
  if (const char* home = std::getenv("HOME")) config.cwd = fs::path(home);
  config.env = {{"TERM", "xterm-256color"}};
  config.shell_integration = false;
  auto pty = vn_term::pty::PtySession::spawn(config, kInstallCols, kInstallRows);
  if (!pty) {
    return refuse_install(
        v, item, fmt::format("The shell {} could not start: {}", vn_term::pty::shell_program(config), pty.error().cause()),
        cx);
  }
  auto reader = pty->take_reader();
  if (!reader) return reader.error().message();
  auto writer = pty->take_writer();
  if (!writer) return writer.error().message();
  terminal::SharedPtyWriter shared(std::make_unique<vn_term::pty::PtyWriter>(std::move(*writer)));

  auto session = std::make_shared<vn_term::pty::PtySession>(std::move(*pty));
  // What runs is shown before its output.
  auto term = terminal::create_terminal_view(cx, shared, std::move(*reader), session->resizer(), nullptr,
                                             std::nullopt, fmt::format("\x1b[90m$ {}\x1b[0m\r\n", command));
  auto run = std::make_shared<InstallRun>(InstallRun{label, command, std::move(term), std::move(shared),
                                                     std::move(session), false, std::nullopt, item,
                                                     marks ? std::move(*marks) : vn::TempDir()});
  if (cx.has_window()) {
    cx.focus(run->view->focus_handle());
    // Once the frame that shows it is on screen, the page scrolls to the terminal (it sits
    // under the items, often below the fold). The callback goes with the window.
    vn_ui::Window* window = &cx.window();
    window->when_presented([window] { window->scroll_into_view("setup-install"); });
  }
  v.dialogs.install_run = run;
  watch_install(v, run, cx);
  cx.notify();
  return std::nullopt;
}

// The address opens in the desktop's browser; the opener is left to run and reaped when it ends.
void open_address(const std::string& address) {
  vn::process::Command open({"xdg-open", address});
  open.out = vn::process::Stdio::Null;
  open.err = vn::process::Stdio::Null;
  open.new_group = true;
  if (auto child = vn::process::Child::spawn(open)) child->detach_reaped();
}

// This process's arguments as it was started (argv[0] included).
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto text = vn::read_file("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// The store's projects as the checks want them (a store error gives none).
std::vector<std::tuple<std::string, int64_t, fs::path>> project_folders(const view::AppView& v) {
  std::vector<std::tuple<std::string, int64_t, fs::path>> projects;
  if (auto list = v.core.store.projects()) {
    for (auto& p : *list) projects.emplace_back(std::move(p.name), p.id, std::move(p.path));
  }
  return projects;
}

}  // namespace

// ---- check runs ----

SetupReport setup_checks_job(const std::vector<std::tuple<std::string, int64_t, fs::path>>& projects,
                             std::chrono::milliseconds limit) {
  SetupReport report;
  for (const auto& [name, id, folder] : projects) {
    report.projects.push_back({name, id, agents::scaffex_link::project_registration(folder)});
  }
  report.items = run_setup_checks(limit);
  return report;
}

namespace {

void check_again_if_asked(view::AppView& v, vn_ui::Context& cx) {
  if (std::exchange(v.switches.setup_check_again, false)) start_setup_checks(v, cx);
}

}  // namespace

void check_setup_after_change(view::AppView& v, vn_ui::Context& cx) {
  if (v.switches.setup_checking) {
    v.switches.setup_check_again = true;
    return;
  }
  start_setup_checks(v, cx);
}

void start_setup_checks(view::AppView& v, vn_ui::Context& cx) {
  if (v.switches.setup_checking) return;
  v.switches.setup_checking = true;
  cx.spawn_background([projects = project_folders(v)] { return setup_checks_job(projects); },
                      cx.on_main(&v, [](view::AppView& self, SetupReport report, vn_ui::Context& mcx) {
                        apply_setup_report(self, std::move(report), mcx);
                      }));
  cx.notify();
}

void apply_setup_report(view::AppView& v, SetupReport report, vn_ui::Context& cx) {
  v.switches.setup_checking = false;
  v.dialogs.setup_items = std::make_shared<const std::vector<SetupItem>>(std::move(report.items));
  v.dialogs.setup_extra.clear();
  for (auto& p : report.projects)
    v.dialogs.setup_extra.push_back({std::move(p.name), p.id, std::move(p.key)});
  check_again_if_asked(v, cx);
  cx.notify();
}

void apply_startup_setup_report(view::AppView& v, SetupReport report, vn_ui::Context& cx) {
  v.switches.setup_checking = false;
  bool missing = false;
  for (const auto& item : report.items)
    missing = missing || (item.required && !item.detail && item.id != "claude-login");
  v.dialogs.setup_items = std::make_shared<const std::vector<SetupItem>>(std::move(report.items));
  // The projects were read with the tools: the page never says "no projects" beside a sidebar
  // that lists some.
  v.dialogs.setup_extra.clear();
  for (auto& p : report.projects)
    v.dialogs.setup_extra.push_back({std::move(p.name), p.id, std::move(p.key)});
  // Offered, not forced: the user may be at work in a session by now.
  if (missing && !std::holds_alternative<view::page::SettingsSetup>(v.core.page))
    v.switches.setup_offer = true;
  check_again_if_asked(v, cx);
  cx.notify();
}

void start_first_launch_check(view::AppView& v, vn_ui::Context& cx) {
  auto seen = v.core.store.get_kv("setup:seen");
  if (seen && *seen) return;
  (void)v.core.store.set_kv("setup:seen", "1");
  // Under way like any other run: the page and the settings column say "checking" until it
  // answers, and a Re-check meanwhile starts no second run.
  v.switches.setup_checking = true;
  cx.spawn_background([projects = project_folders(v)] { return setup_checks_job(projects); },
                      cx.on_main(&v, [](view::AppView& self, SetupReport report, vn_ui::Context& mcx) {
                        apply_startup_setup_report(self, std::move(report), mcx);
                      }));
}

// ---- item actions ----

std::optional<std::string> install_tool(view::AppView& v, std::string_view id, vn_ui::Context& cx) {
  const SetupItem* item = nullptr;
  if (v.dialogs.setup_items) {
    for (const auto& i : *v.dialogs.setup_items) {
      if (i.id == id) item = &i;
    }
  }
  if (!item) return fmt::format("unknown tool {}", id);
  if (!item->action) return std::string("nothing to install");
  // The items may be replaced by what the action starts: work on copies.
  const std::string label = item->action->label;
  const SetupAction action = item->action->action;
  if (const auto* run = std::get_if<action::Run>(&action))
    return run_in_terminal(v, std::string(id), label, run->command, cx);
  if (const auto* open = std::get_if<action::Open>(&action)) {
    open_address(open->address);
    return std::nullopt;
  }
  // Sign in: the accounts page signs in the user's own login (the account without a folder).
  v.core.page = view::page::Settings{};
  v.notices.pending_sign_in.reset();
  for (const auto& a : agents::accounts::all_accounts(v.core.store)) {
    if (!a.dir) {
      v.notices.pending_sign_in = a.id;
      break;
    }
  }
  cx.notify();
  return std::nullopt;
}

// ---- the install terminal ----

void on_install_exit(view::AppView& v, const std::shared_ptr<InstallRun>& run, vn::process::ExitStatus status,
                     vn_ui::Context& cx) {
  if (v.dialogs.install_run != run) return;
  if (!command_started(*run)) {
    // Nothing of the install ran: no terminal that reads as the command's failure, the shell's
    // end beside the button instead.
    (void)refuse_install(v, run->item,
                         fmt::format("The shell {} ended before it ran the install: {}",
                                     run->session ? run->session->program() : vn::login_shell(), status.describe()),
                         cx);
    v.dialogs.install_run.reset();
    return;
  }
  run->finished = true;
  run->exit = status;
  check_setup_after_change(v, cx);
  cx.notify();
}

void close_install_run(view::AppView& v, vn_ui::Context& cx) {
  drop_install_run(v);
  check_setup_after_change(v, cx);
  cx.notify();
}

// ---- restart ----

std::optional<std::string> restart_app(vn_ui::Context& cx) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fmt::format("Tarrowind cannot restart itself: its program file cannot be found ({}).",
                       ec.message());
  // The kernel marks the link of a program file that was replaced or removed since it started.
  constexpr std::string_view kGone = " (deleted)";
  const std::string exe_text = vn::lossy_utf8(exe.native());
  if (exe_text.ends_with(kGone)) {
    return fmt::format(
        "Tarrowind cannot restart itself: its program {} was replaced or removed since it started. Quit it "
        "and start it again.",
        std::string_view(exe_text).substr(0, exe_text.size() - kGone.size()));
  }
  auto args = own_arguments();
  if (args.empty()) return std::string("Tarrowind cannot restart itself: its arguments cannot be read.");
  vn::process::Command cmd({exe.string()});
  for (size_t i = 1; i < args.size(); ++i) cmd.arg(args[i]);
  // The new workbench waits for this one to let go of the data folder, and builds its PATH
  // afresh, so that what was installed into an extra folder is found.
  cmd.set_env(kRestartOfVar, std::to_string(::getpid()));
  cmd.unset_env("TARROWIND_PATH_READY");
  cmd.in = vn::process::Stdio::Null;
  cmd.out = vn::process::Stdio::Inherit;
  cmd.err = vn::process::Stdio::Inherit;
  // Its own session: it outlives this process, and nothing of this one stops it.
  cmd.new_group = true;
  auto child = vn::process::Child::spawn(cmd);
  if (!child) return fmt::format("Tarrowind could not restart: {:#}", child.error());
  child->detach_reaped();
  cx.app().quit();
  return std::nullopt;
}

}  // namespace vendrel::settings::setup
