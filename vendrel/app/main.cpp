// The process's entry (the workbench or the live view) and the workbench's start-up: the data
// folder's claim, the store, the window and the control commands.
#include "vendrel/app/main.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "vendrel/agents/agents.hpp"
#include "vendrel/browser/browser.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/agents/run_record.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/app/actions.hpp"
#include "vendrel/view/brand.hpp"
#include "vendrel/app/control_socket.hpp"
#include "vendrel/sessions/inbox.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/app/instance.hpp"
#include "vendrel/view/notify.hpp"
#include "vendrel/app/path_import.hpp"
#include "vendrel/app/quit.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/watch.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/agents/engines.hpp"
#include "vendrel/settings/setup.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/json.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/process.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"
#include "vn_git/changes.hpp"
#include "vn_ui/display_lost.hpp"
#include "vn_ui/gtk_app.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::app {

namespace {

[[noreturn]] void stop(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  std::exit(1);
}

bool switch_shown(const vn_core::store::Store& store, std::string_view key) {
  auto value = store.get_kv(key);
  return !(value && *value && **value == "0");
}

}  // namespace

// ---- start-up ----

std::optional<int64_t> restored_selection(const vn_core::store::Store& store) {
  auto value = store.get_kv("selected_session");
  if (!value || !*value) return std::nullopt;
  auto id = view::parse_id(**value);
  if (!id || !store.session(*id)) return std::nullopt;
  return id;
}

namespace {

// The MCP server on any free loopback port. It starts with no token: each bot turn and engine
// run is issued one for itself.
vn::Result<view::McpEndpoint> start_mcp_server(const agents::AgentSender& agents_tx) {
  auto tokens = std::make_shared<vn_core::mcp::Tokens>();
  auto port = vn_core::mcp::serve(0, tokens, std::make_shared<agents::AppToolHandler>(agents_tx));
  if (!port) return std::unexpected(std::move(port.error()));
  return view::McpEndpoint{.port = *port, .tokens = std::move(tokens)};
}

}  // namespace

void start_without_store(view::StoreProblem problem, std::optional<vn::Receiver<ControlRequest>> control,
                         std::chrono::steady_clock::time_point launched, vn_ui::App& app) {
  auto root = std::make_shared<view::AppView>(vn_core::store::Store::closed(), launched);
  root->core.store_problem = std::move(problem);
  vn_ui::WindowOptions options;
  options.title = "Tarrowind";
  options.size = {1440, 900};
  options.min_size = {view::kMinWindowWidth, view::kMinWindowHeight};
  std::weak_ptr<view::AppView> weak = root;
  vn_ui::Window& window = app.open_window(std::move(root), options);
  // The control socket still answers: `state` tells a script why, and every action is refused.
  if (control) control_loop(std::move(*control), weak, app);
  window.activate();
}

StoreOpening::StoreOpening(std::filesystem::path path)
    : path_(std::move(path)), thread_([this] { result_.emplace(vn_core::store::Store::open(path_)); }) {}

vn::Result<vn_core::store::Store> StoreOpening::take() {
  if (thread_.joinable()) thread_.join();
  if (!result_) return vn::fail("the store was taken already");
  auto taken = std::move(*result_);
  result_.reset();
  return taken;
}

std::vector<vn_ui::TextStyle> first_frame_fonts() {
  struct Font {
    bool mono;
    float size;
    uint16_t weight;
  };
  static constexpr Font kFonts[] = {
      {false, 9, 600},  {false, 12, 600}, {false, 13, 400},     {false, 13, 500},
      {false, 13, 600}, {false, 14, 400}, {false, 14, 500},     {false, 14.625f, 600},
      {false, 16, 400}, {true, 12, 400},  {true, 13, 400},
  };
  std::vector<vn_ui::TextStyle> styles;
  for (const auto& f : kFonts) {
    vn_ui::TextStyle s;
    s.family = vn_ui::FontFamily(f.mono ? vn_ui::kMonospaceFont : vn_ui::kSystemUiFont);
    s.size = f.size;
    s.weight = f.weight;
    styles.push_back(s);
  }
  return styles;
}

void load_fonts(vn_ui::TextSystem& text, std::span<const vn_ui::TextStyle> styles) {
  for (const auto& style : styles) (void)text.layout("x", style);
}

void start_application(std::chrono::steady_clock::time_point launched, bool owns_data_folder,
                       StoreOpening& opening, vn_ui::App& app) {
  // The control socket. Without it the workbench runs on, and the control loop never starts.
  std::optional<vn::Receiver<ControlRequest>> control;
  std::optional<std::string> control_problem;
  if (auto rx = start_control_socket()) {
    control = std::move(*rx);
  } else {
    fmt::print(stderr, "control socket disabled: {}\n", rx.error().full());
    control_problem = rx.error().full();
  }

  // Bot turns' MCP configurations hold the endpoint's token; none outlives the turn it was for.
  // Only the data folder's own workbench cleans up there: another could still be using them.
  if (owns_data_folder) {
    agents::remove_stale_bot_configs(vn_core::paths::data_dir());
    // Earlier versions kept one token for every caller in this file; it opens nothing now.
    std::error_code ec;
    std::filesystem::remove(vn_core::paths::data_dir() / "mcp-token", ec);
  }

  // The store. Without it nothing could be kept: the window says why and does nothing else, and a
  // file that is there (a damaged one) is left exactly as it is.
  const auto& store_path = opening.path();
  auto store = opening.take();
  if (!store) {
    fmt::print(stderr, "store unavailable: {}\n", store.error().full());
    start_without_store(view::StoreProblem{store_path, fmt::format("{:#}", store.error())}, std::move(control),
                        launched, app);
    return;
  }

  auto root = std::make_shared<view::AppView>(std::move(*store), launched);
  view::AppView& v = *root;
  v.notices.control_problem = std::move(control_problem);
  std::vector<int64_t> answers_taken_in;
  {
    // Made now so that a run's body the store refuses always has a writer to keep it for a retry.
    vn_ui::Context cx(app, nullptr, &v);
    const auto data = vn_core::paths::data_dir();
    // What the store refuses is kept in a file as it piles up, for whatever end comes.
    v.unsaved.kept = std::make_shared<agents::KeptWrites>(
        data, [&app](std::function<void()> task) { app.post([task = std::move(task)] { task(); }); });
    // After each turn of the file's thread the window says again whether what waits is kept (and,
    // while it quits, how much waits: writes made as the agents end count too).
    auto turned = cx.on_main(&v, [](view::AppView& view, vn_ui::Context& tcx) {
      agents::note_kept_turn(view);
      if (view.notices.quit_notice) {
        const auto waiting = agents::waiting_writes(view);
        if (!waiting.empty()) view.notices.quit_notice = quit_notice_text(view, waiting);
      }
      tcx.notify();
    });
    v.unsaved.kept->set_on_turn([app = &app, turned]() { app->post([turned]() mutable { turned(); }); });
    agents::ensure_record_writer(v, cx);
    // What the last run could not store before it ended (a full disk) comes in first.
    if (owns_data_folder) {
      if (auto gone = agents::missing_kept_file(data)) {
        v.notices.kept_notice = agents::kept_file_gone_text(*gone);
        fmt::print(stderr, "{}\n", *v.notices.kept_notice);
      }
      const auto files = agents::kept_file_candidates(data);
      if (auto taken = agents::take_in_kept_files(v, files, cx); !taken) {
        fmt::print(stderr, "what the last run kept: {:#}\n", taken.error());
      } else {
        if (!taken->empty()) fmt::print(stderr, "took in {} kept by the last run\n", agents::waiting_text(*taken));
        answers_taken_in = std::move(taken->answers_stored);
      }
    }
  }
  v.core.selected = restored_selection(v.core.store);
  // Sessions' statuses and the selected session's cards are repaired before the first frame;
  // the other sessions' cards, and the git work of refreshing every session's changed files,
  // wait until the window shows. What looks unfinished is left over from an earlier run only
  // while this process holds the data folder's lock: without it, nothing is repaired.
  std::vector<vn_core::store::Session> sessions;
  if (owns_data_folder) {
    sessions = repair_sessions_after_restart(v.core.store, answers_taken_in);
    if (v.core.selected) repair_cards_after_restart(v.core.store, *v.core.selected);
  }
  {
    // After the repair, which the read must see.
    vn_ui::Context cx(app, nullptr, &v);
    sessions::inbox::read_in_background(v, cx);
  }
  v.on_first_frame = [sessions = std::move(sessions)](view::AppView& self, vn_ui::Context& cx) mutable {
    // Before anything the window starts (see claim_data_folder).
    if (auto guardian = vn::process::ensure_guardian(); !guardian)
      fmt::print(stderr, "no guardian for the agents: {:#}\n", guardian.error());
    // The icon, by name (a build that is not installed finds it in its resources): loading it
    // means an image loader and an SVG drawn, which the first frame need not wait for.
    view::brand::set_application_icon(vn_core::paths::resource_path("icons"));
    // The first launch checks the tools it needs, and shows the setup page when one is missing.
    // Its version probes are child processes (some of them shell scripts): started before the
    // window shows, they would take the cores the first frame is drawn on.
    settings::setup::start_first_launch_check(self, cx);
    // Browser containers an earlier run left behind (it was killed with its guardian).
    browser::remove_stray_containers(cx);
    finish_repair_in_turn(self, std::move(sessions), cx);
  };

  if (vn::process::path_pending()) {
    // The catalogue looks for the engines' programs on PATH, which the login shell is still
    // working out: it is read on the background pool once the PATH is known, not on this thread.
    vn_ui::Context cx(app, nullptr, &v);
    cx.spawn_background([] { return agents::known_engines(); },
                        cx.on_main(&v, [](view::AppView& self, agents::KnownEngines list, vn_ui::Context& mcx) {
                          self.core.known_engines = std::move(list.engines);
                          self.core.config_problem = std::move(list.config_problem);
                          mcx.notify();
                        }));
  } else {
    auto catalogue = agents::known_engines();
    v.core.known_engines = std::move(catalogue.engines);
    v.core.config_problem = std::move(catalogue.config_problem);
  }

  v.switches.sidebar = switch_shown(v.core.store, "ui:sidebar");
  v.switches.right_panel = switch_shown(v.core.store, "ui:right");

  // The agents channel, and the MCP server whose tool calls travel on it. Without the server the
  // workbench runs on, but no bot turn can start.
  auto [agents_tx, agents_rx] = vn::channel<agents::AgentEvent>();
  v.core.agents_tx = std::make_shared<agents::AgentSender>(std::move(agents_tx));
  if (auto mcp = start_mcp_server(*v.core.agents_tx)) {
    v.core.mcp_server = std::move(*mcp);
  } else {
    fmt::print(stderr, "MCP server disabled: {:#}\n", mcp.error());
  }

  vn_ui::WindowOptions options;
  options.title = "Tarrowind";
  options.size = {1440, 900};
  options.min_size = {view::kMinWindowWidth, view::kMinWindowHeight};
  // The window holds the only strong reference: closing it ends the view and the application.
  std::weak_ptr<view::AppView> weak = root;
  options.on_close_request = [weak, &app](vn_ui::Window& w) { return close_requested(weak, app, w); };
  vn_ui::Window& window = app.open_window(std::move(root), options);
  vn_ui::on_display_lost([weak, &app] { close_without_display(weak, app); });
  agents::agent_event_loop(weak, std::move(agents_rx), app);
  // A click on a desktop notification selects its session and brings the window to the front.
  view::notify::set_click_handler([weak, &app](int64_t session) {
    auto v = weak.lock();
    vn_ui::Window* w = v ? app.window_for(v.get()) : nullptr;
    if (!w) return;
    vn_ui::Context cx(app, w, v.get());
    (void)v->run_ui_action(fmt::format("select_session {}", session), cx);
    app.flush_effects();
    w->activate();
  });
  if (control) control_loop(std::move(*control), weak, app);
  window.activate();
}

void control_loop(vn::Receiver<ControlRequest> requests, std::weak_ptr<view::AppView> view, vn_ui::App& app) {
  vn_ui::Context cx(app, nullptr, nullptr);
  cx.drain(std::move(requests), [view = std::move(view), &app](ControlRequest request) {
    // A request whose client was already told "error timeout" must not run after all.
    if (request.expired()) return;
    app::actions::ActionReply reply(
        [sender = std::move(request.reply)](std::string line) mutable { sender.send(std::move(line)); },
        std::string(kGivenUpReply));
    dispatch_control_command(request.command, view, app, reply);
    // The work goes on in the background: its client hears of it by the deadline at the latest.
    if (!reply.answered()) answer_by_deadline(reply, request.deadline, app);
  });
}

void answer_by_deadline(const app::actions::ActionReply& reply,
                        std::chrono::steady_clock::time_point deadline, vn_ui::App& app) {
  auto at_deadline = reply.weak();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return at_deadline(std::string(kStillRunningReply));
  app.after(left, [at_deadline] { at_deadline(std::string(kStillRunningReply)); });
}

// ---- control commands ----

namespace {

// The reply to every command but an action's.
std::string dispatch_now(const vn_core::control::ControlCommand& command, view::AppView& v,
                         vn_ui::Context& cx, vn_ui::App& app) {
  using Cmd = vn_core::control::ControlCommand;
  if (std::holds_alternative<Cmd::State>(command.command)) return v.state_json();
  const auto& send = std::get<Cmd::Send>(command.command);
  // On a shell page the bytes go to the shell unchanged.
  if (const auto* shell = std::get_if<view::page::Shell>(&v.core.page)) {
    auto it = v.panels.shells.find(shell->session);
    if (it == v.panels.shells.end() || !it->second || it->second->exited) return "error shell not running";
    if (!it->second->writer.write(send.text) || !it->second->writer.flush()) return "error shell not running";
    return "ok";
  }
  for (const auto& entry : v.core.fields) {
    if (!cx.is_focused(entry.field->focus_handle)) continue;
    std::shared_ptr<view::input::TextField> field = entry.field;
    vn_ui::Context fcx = cx.for_view(field.get());
    field->type_text(vn::lossy_utf8(send.text), fcx);
    app.flush_effects();
    return "ok";
  }
  return "error no focused field";
}

}  // namespace

void dispatch_control_command(const vn_core::control::ControlCommand& command,
                              const std::weak_ptr<view::AppView>& weak, vn_ui::App& app,
                              app::actions::ActionReply reply) {
  using Cmd = vn_core::control::ControlCommand;
  if (std::holds_alternative<Cmd::Activate>(command.command)) {
    if (!app.windows().empty()) app.windows().front()->activate();
    return reply.ok();
  }
  auto v = weak.lock();
  vn_ui::Window* window = v ? app.window_for(v.get()) : nullptr;
  if (!v || !window || window->root_view() != v) return reply("error window closed");
  vn_ui::Context cx(app, window, v.get());
  if (const auto* action = std::get_if<Cmd::Action>(&command.command)) {
    app::actions::run_ui_action(*v, action->text, cx, std::move(reply));
    app.flush_effects();
    return;
  }
  reply(dispatch_now(command, *v, cx, app));
}

// ---- live view ----

int run_live_view(const std::string& given) {
  // "-": the address comes on standard input (it holds the VNC password, which a command line
  // would show to every local user).
  std::string url = given;
  if (given == "-") {
    url.clear();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      url.append(buf, static_cast<size_t>(n));
    }
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    if (url.empty()) url = "about:blank";
  }
  if (!gtk_init_check()) stop("live view window");
  GtkWidget* window = gtk_window_new();
  if (!window) stop("live view window");
  gtk_window_set_title(GTK_WINDOW(window), "Tarrowind · live view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1300, 860);
  // The web engine is loaded only here: the workbench's own process never maps it.
  void* webkit = dlopen("libwebkitgtk-6.0.so.4", RTLD_NOW | RTLD_LOCAL);
  auto* new_view =
      webkit ? reinterpret_cast<GtkWidget* (*)()>(dlsym(webkit, "webkit_web_view_new")) : nullptr;
  auto* load_uri =
      webkit ? reinterpret_cast<void (*)(void*, const char*)>(dlsym(webkit, "webkit_web_view_load_uri"))
             : nullptr;
  GtkWidget* web = new_view && load_uri ? new_view() : nullptr;
  if (!web) stop("live view webview");
  gtk_window_set_child(GTK_WINDOW(window), web);
  load_uri(web, url.c_str());

  bool open = true;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                     *static_cast<bool*>(flag) = false;
                     g_main_context_wakeup(nullptr);
                   }),
                   &open);
  gtk_window_present(GTK_WINDOW(window));
  while (open) g_main_context_iteration(nullptr, TRUE);
  return 0;
}

// ---- entry ----

std::string no_display_text(std::optional<std::string_view> wayland, std::optional<std::string_view> x11) {
  std::string cause;
  if (!wayland && !x11) {
    cause = "no display is set (DISPLAY and WAYLAND_DISPLAY are empty)";
  } else {
    std::vector<std::string> tried;
    if (wayland) tried.push_back(fmt::format("Wayland display {}", *wayland));
    if (x11) tried.push_back(fmt::format("X display {}", *x11));
    cause = fmt::format("nothing answers on {}", fmt::join(tried, " or "));
  }
  return fmt::format(
      "Tarrowind could not open its window: {}. Run it in a desktop session, or without one under a virtual X "
      "server: xvfb-run -a vendrel",
      cause);
}

std::optional<std::string> live_view_url(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--live-view") return std::nullopt;
  return args.size() > 1 ? args[1] : "about:blank";
}

// Without a GPU, GTK's GL renderer runs on a software rasteriser: starting it costs over a second
// and some 50 MB, and every frame is slower than cairo's. Unless the user chose otherwise, the
// workbench then draws with cairo and keeps GTK from loading GL at all. The choice is the
// workbench's own: shells and programs it starts do not inherit it.
namespace {

void choose_renderer() {
  std::error_code ec;
  if (std::filesystem::exists("/dev/dri", ec)) return;
  if (!std::getenv("GSK_RENDERER")) vn::process::set_own_env("GSK_RENDERER", "cairo");
  if (!std::getenv("GDK_DEBUG") && std::string_view(std::getenv("GSK_RENDERER")) == "cairo")
    vn::process::set_own_env("GDK_DEBUG", "gl-disable");
}

}  // namespace

namespace {

// Takes the data folder for this process: its lock, then what a killed run left running stopped,
// then the guardian that stops what this run starts should it be killed too. Returns an exit
// status when this process must end instead: another workbench holds the folder (it was asked to
// come to the front, or it did not answer). `owns` tells whether the lock is held; without it (a
// folder that cannot hold one) the workbench runs on but repairs nothing.
std::optional<int> claim_data_folder(vn::Fd& lock, bool& owns, std::optional<pid_t> restart_of) {
  const auto data = vn_core::paths::data_dir();
  auto claimed = lock_data_folder(data, vn_core::control::socket_path());
  // Started by a workbench's restart: that one is still quitting and lets go of the folder soon.
  const auto deadline = std::chrono::steady_clock::now() + kRestartWait;
  while (restart_of && claimed && std::holds_alternative<RunningWorkbench>(*claimed) &&
         std::get<RunningWorkbench>(*claimed).pid == restart_of &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    claimed = lock_data_folder(data, vn_core::control::socket_path());
  }
  // Closing: its window is gone and it lets go of the folder as soon as its work has ended.
  auto wait_if_closing = [&] {
    if (!claimed || !std::holds_alternative<RunningWorkbench>(*claimed)) return;
    const auto& running = std::get<RunningWorkbench>(*claimed);
    if (!running.closing) return;
    fmt::print(stderr, "Tarrowind on {}{} is closing: waiting for it to end (at most {} s)\n", data.native(),
               running.pid ? fmt::format(" (process {})", *running.pid) : std::string(), kClosingWait.count());
    claimed = lock_after_closing(data, vn_core::control::socket_path(), kClosingWait);
  };
  wait_if_closing();
  if (claimed && std::holds_alternative<RunningWorkbench>(*claimed)) {
    const auto running = std::get<RunningWorkbench>(*claimed);
    const auto socket = running.socket.empty() ? vn_core::control::socket_path() : running.socket;
    const std::string who = running.pid ? fmt::format(" (process {})", *running.pid) : std::string();
    if (running.closing) {
      fmt::print(stderr, "Tarrowind on {}{} is still closing after {} s; start it again once it has ended.\n",
                 data.native(), who, kClosingWait.count());
      return 1;
    }
    auto activated = activate_running(socket, kActivateWait);
    if (activated) {
      fmt::print(stderr, "Tarrowind already runs on {}{}: its window was brought to the front.\n",
                 data.native(), who);
      return 0;
    }
    // It may have begun closing (or ended) while it was asked.
    claimed = lock_data_folder(data, vn_core::control::socket_path());
    wait_if_closing();
    if (claimed && std::holds_alternative<RunningWorkbench>(*claimed)) {
      fmt::print(stderr, "Tarrowind already runs on {}{} but does not answer on {}: {:#}\n", data.native(), who,
                 socket.native(), activated.error());
      return 1;
    }
  }
  if (!claimed) {
    fmt::print(stderr, "cannot lock the data folder: {:#}\n", claimed.error());
  } else {
    lock = std::move(std::get<vn::Fd>(*claimed));
    owns = true;
    // Agents of an earlier run that was killed with its guardian may still be editing files.
    const auto record = data / kGroupsFile;
    if (auto stopped = vn::process::kill_recorded_groups(record); !stopped) {
      fmt::print(stderr, "could not stop what an earlier run left running: {:#}\n", stopped.error());
    } else if (*stopped > 0) {
      fmt::print(stderr, "stopped {} process groups left running by an earlier run\n", *stopped);
    }
    if (auto kept = vn::process::keep_record(record); !kept)
      fmt::print(stderr, "no record of process groups: {:#}\n", kept.error());
    // The agent browser's containers are labelled as this workbench's, for its next start.
    (void)browser::claim_containers(data);
  }
  // The guardian is this program started again once the window shows, or before the first
  // group this process starts, whichever comes first. Forked here instead, it cost the first
  // frame the copy of this process's page tables and of each page written after.
  vn::process::start_guardian_later();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Started again as the guardian of another workbench (claim_data_folder): nothing else runs.
  vn::process::run_guardian_if_asked(argc, argv);
  // The first frame is timed from here, as the process started: the data folder's claim and the
  // environment's import count too.
  const auto launched = std::chrono::steady_clock::now();
  vn::ignore_sigpipe();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const bool live_view = !args.empty() && args[0] == "--live-view";
  // Set only for this process by the workbench it replaces (setup's restart); its children do not
  // see it. Read before any thread starts.
  std::optional<pid_t> restart_of;
  if (const char* previous = std::getenv(settings::setup::kRestartOfVar)) {
    pid_t pid = 0;
    std::string_view text(previous);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec == std::errc() && end == text.data() + text.size() && pid > 0) restart_of = pid;
    ::unsetenv(settings::setup::kRestartOfVar);
  }
  vn::Fd lock;
  bool owns_data_folder = false;
  if (!live_view) {
    if (auto status = claim_data_folder(lock, owns_data_folder, restart_of)) return *status;
    if (owns_data_folder) set_closing_lock(lock.get());
  }
  // Before GTK or any thread: it changes the environment. The login shell's answer is read on
  // a thread of its own while the window opens.
  std::optional<std::jthread> importing = import_path();
  if (live_view) return run_live_view(args.size() > 1 ? args[1] : "about:blank");

  choose_renderer();
  // After the environment's last change (a thread must not see it change).
  StoreOpening store(vn_core::paths::data_dir() / "vendrel.db");
  browser::register_with_agents();
  // The window's class names the desktop entry (StartupWMClass) that carries the icon.
  g_set_prgname(view::brand::kIconName);
  g_set_application_name("Tarrowind");
  int status = vn_ui::run_gtk_app([launched, owns_data_folder, &store](vn_ui::App& app) {
    // The first frame's fonts load on a thread of their own from here on, while this thread
    // makes the window and GTK waits for the X server to map it; the first frame's use of the
    // text system waits for what is left of the loading.
    app.prepare_text([fonts = first_frame_fonts()](vn_ui::TextSystem& text) { load_fonts(text, fonts); });
    end_on_signals(app);
    start_application(launched, owns_data_folder, store, app);
  });
  // The window is closed and the background work over: nothing of the agents' outlives it.
  note_closing();
  (void)vn::process::signal_registered_groups(SIGKILL);
  if (status != 0) {
    // Never taken: the store's opening ends before the process does (it would leave its
    // half-made file beside the store's place).
    (void)store.take();
    auto given = [](const char* name) -> std::optional<std::string_view> {
      const char* value = std::getenv(name);
      if (!value || !*value) return std::nullopt;
      return std::string_view(value);
    };
    stop(no_display_text(given("WAYLAND_DISPLAY"), given("DISPLAY")));
  }
  return 0;
}

}  // namespace vendrel::app
