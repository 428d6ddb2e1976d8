#include "vendrel/terminal/terminal.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/agents/bot_turn.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/watch.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/terminal/exit_watch.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_base/timing.hpp"
#include "vn_term/colors.hpp"
#include "vn_term/links.hpp"

namespace vendrel::terminal {

namespace {

// How many lines of a command block's output go to the bot with a question.
constexpr size_t kContextLines = 60;

// The last `n` lines of `text`, split at line feeds with a carriage return before one dropped.
std::vector<std::string_view> last_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace

// ---- theme ----

vn_term::view::TerminalConfig terminal_theme() {
  static constexpr std::array<uint32_t, 16> kBase = {
      0x45475a, 0xf2797b, 0x5bd08f, 0xf0b04a, 0x7aa2ff, 0xc79bff, 0x94e2d5, 0xc9cdd3,
      0x585b70, 0xf38ba8, 0x8fe3b4, 0xf9e2af, 0x9db8ff, 0xf5c2e7, 0x94e2d5, 0xe6e8eb,
  };
  vn_term::view::TerminalConfig config;
  config.font_family = "JetBrainsMono Nerd Font Mono";
  config.font_size = 13;
  config.line_height = 1.2f;
  config.cols = 100;
  config.rows = 30;
  config.padding = {12, 12, 12, 12};
  auto palette = vn_term::colors::ColorPalette::default_palette();
  for (size_t i = 0; i < kBase.size(); ++i) {
    palette.indexed[i] = vn_term::colors::hex_to_hsla(kBase[i]);
    palette.ansi[i] = palette.indexed[i];
  }
  palette.foreground = vn_term::colors::hex_to_hsla(0xe6e8eb);
  palette.background = vn_term::colors::hex_to_hsla(0x0b0c0e);
  palette.cursor = vn_term::colors::hex_to_hsla(0xe6e8eb);
  config.palette = palette;
  return config;
}

// ---- shared writer ----

SharedPtyWriter::SharedPtyWriter(std::unique_ptr<vn_term::pty::ByteWriter> writer)
    : state_(std::make_shared<State>()) {
  state_->writer = std::move(writer);
}

vn::Status SharedPtyWriter::write(std::string_view bytes) {
  std::lock_guard lock(state_->mu);
  if (!state_->writer) return vn::fail("no terminal to write to");
  auto done = state_->writer->write(bytes);
  if (done && !bytes.empty()) state_->written = true;
  return done;
}

bool SharedPtyWriter::written() const {
  std::lock_guard lock(state_->mu);
  return state_->written;
}

vn::Status SharedPtyWriter::flush() {
  std::lock_guard lock(state_->mu);
  if (!state_->writer) return vn::fail("no terminal to write to");
  return state_->writer->flush();
}

// ---- panes ----

void resize_pty(const vn_term::pty::Resizer& resizer, uint16_t cols, uint16_t rows) {
  (void)resizer.resize(cols, rows);
}

vn_ui::Entity<vn_term::view::TerminalView> create_terminal_view(
    vn_ui::Context& cx, const SharedPtyWriter& writer, vn_term::pty::PtyReader reader,
    vn_term::pty::Resizer resizer, std::function<void()> on_exit, std::optional<std::string> ask_nonce,
    std::string_view first_output) {
  auto config = terminal_theme();
  config.ask_nonce = std::move(ask_nonce);
  auto shared = std::make_shared<vn_term::view::SharedWriter>(std::make_unique<SharedPtyWriter>(writer));
  auto view = vn_term::view::TerminalView::create(std::move(shared), std::move(reader), std::move(config), cx,
                                                  first_output);
  view->set_resize_callback(
      [resizer = std::move(resizer)](uint16_t cols, uint16_t rows) { resize_pty(resizer, cols, rows); });
  view->set_exit_callback(std::move(on_exit));
  return view;
}

// ---- the session shell ----

std::expected<void, std::string> open_shell_pane(view::AppView& v, SessionId session, vn_ui::Context& cx) {
  auto& shells = v.panels.shells;
  auto existing = shells.find(session);
  if (existing == shells.end() || !existing->second || existing->second->exited) {
    auto record = v.core.store.session(session);
    if (!record) return std::unexpected(fmt::format("{:#}", record.error()));
    if (view::worktree_missing(*record)) {
      return std::unexpected(fmt::format("The worktree {} is gone.", vn::lossy_utf8(record->worktree.native())));
    }

    vn_term::pty::PtyConfig config;
    config.cwd = record->worktree;
    config.shell_integration = true;
    auto pty = vn_term::pty::PtySession::spawn(config, 100, 30);
    if (!pty) {
      // The page opens on the pane's place, which says what could not start and why.
      std::string text = fmt::format("The shell {} could not start: {}", vn_term::pty::shell_program(config),
                                     pty.error().cause());
      v.panels.shell_errors[session] = text;
      shells.erase(session);
      v.core.page = view::page::Shell{session};
      cx.notify();
      return std::unexpected(std::move(text));
    }
    v.panels.shell_errors.erase(session);
    auto reader = pty->take_reader();
    if (!reader) return std::unexpected(fmt::format("{:#}", reader.error()));
    auto writer = pty->take_writer();
    if (!writer) return std::unexpected(fmt::format("{:#}", writer.error()));
    SharedPtyWriter shared(std::make_unique<vn_term::pty::PtyWriter>(std::move(*writer)));

    // The pane reports the end from inside its own drawing: the page changes at the next turn.
    auto exited = cx.on_main(
        &v, [session](view::AppView& self, vn_ui::Context& cx) { on_shell_exit(self, session, cx); });
    vn_ui::App* app = &cx.app();
    auto on_exit = [app, exited]() mutable { app->post([exited]() mutable { exited(); }); };

    // No bell, title or clipboard callback: programs in the shell cannot ring, rename the window
    // or write the user's clipboard.
    auto pane_view = create_terminal_view(cx, shared, std::move(*reader), pty->resizer(), std::move(on_exit),
                                          pty->ask_nonce());
    auto waiting = std::make_shared<ShellEventsWaiting>();
    waiting->awaiting_prompt = pane_view->awaiting_prompt();
    auto subscription = cx.subscribe(&v, pane_view, shell_event_handler(session, waiting));
    agents::save_event(v, session, "shell", fmt::format("Shell opened in {}", record->worktree.string()), cx);
    auto pane = std::make_shared<ShellPane>(
        ShellPane{std::move(pane_view), std::move(shared), std::make_shared<vn_term::pty::PtySession>(std::move(*pty)),
                  std::move(subscription), false, std::move(waiting)});
    // The view hears of the end only from the output it reads while it is drawn; the status comes
    // from the process itself.
    std::weak_ptr<ShellPane> weak_pane = pane;
    watch_exit(pane->pty, cx,
               cx.on_main(&v, [session, weak_pane](view::AppView& self, vn::process::ExitStatus status,
                                                   vn_ui::Context& wcx) {
                 if (auto p = weak_pane.lock()) on_shell_status(self, session, p, status, wcx);
               }));
    shells[session] = std::move(pane);
  }
  v.core.page = view::page::Shell{session};
  if (auto it = shells.find(session); it != shells.end() && it->second)
    cx.focus(it->second->view->focus_handle());
  cx.notify();
  return {};
}

std::string command_event_text(std::string_view command, std::optional<int32_t> exit) {
  return fmt::format("$ {} (exit {})", command, exit ? std::to_string(*exit) : std::string("?"));
}

namespace {

// Posts `once` after the next frame put on screen that was drawn with the prompt in the pane. The
// shell may write a command's end and its next prompt apart (two reads, a frame between them):
// the frame after the end alone shows no prompt, and a write to the store then held the prompt's
// frame back by its disk sync (tens of milliseconds on a slow disk). The wait ends once `due`
// no longer holds (the time limit ran `once`): a prompt that never comes (the shell ended after
// the command) leaves no check behind on every later frame.
void after_prompt_shown(vn_ui::Window& window, vn_ui::App* app, std::shared_ptr<const std::atomic<bool>> awaiting,
                        std::function<bool()> due, std::function<void()> once) {
  window.when_presented([&window, app, awaiting = std::move(awaiting), due = std::move(due),
                         once = std::move(once)]() mutable {
    if (!due()) return;
    if (awaiting && awaiting->load(std::memory_order_acquire)) {
      after_prompt_shown(window, app, std::move(awaiting), std::move(due), std::move(once));
      return;
    }
    app->post(std::move(once));
  });
}

}  // namespace

ShellEventHandler shell_event_handler(SessionId session, std::shared_ptr<ShellEventsWaiting> waiting) {
  return [session, waiting](view::AppView& v, const vn_term::view::TerminalEvent& event, vn_ui::Context& cx) {
    waiting->events.push_back(event);
    if (waiting->flush_due) return;
    waiting->flush_due = true;
    auto flush = std::make_shared<std::optional<std::function<void()>>>(
        cx.on_main(&v, [session, waiting](view::AppView& self, vn_ui::Context& fcx) {
          send_waiting_shell_events(self, session, *waiting, fcx);
        }));
    // Whichever comes first: the frame on screen, or the time limit.
    auto once = [flush] {
      if (!*flush) return;
      auto f = std::move(**flush);
      flush->reset();
      f();
    };
    // Written at the loop's next turn after the frame: the frame has then been sent to the display
    // server, and the write (with its disk sync) is not counted in the frame's paint.
    if (cx.has_window()) {
      after_prompt_shown(cx.window(), &cx.app(), waiting->awaiting_prompt, [flush] { return flush->has_value(); },
                         once);
    }
    cx.after(kShellEventsWait, once);
  };
}

void send_waiting_shell_events(view::AppView& v, SessionId session, ShellEventsWaiting& waiting,
                               vn_ui::Context& cx) {
  waiting.flush_due = false;
  for (const auto& e : std::exchange(waiting.events, {})) on_shell_event(v, session, e, cx);
}

void send_all_waiting_shell_events(view::AppView& v, vn_ui::Context& cx) {
  for (auto& [session, pane] : v.panels.shells) {
    if (pane && pane->waiting) send_waiting_shell_events(v, session, *pane->waiting, cx);
  }
}

void on_shell_event(view::AppView& v, SessionId session, const vn_term::view::TerminalEvent& event,
                    vn_ui::Context& cx) {
  namespace ev = vn_term::view::terminal_event;
  if (const auto* done = std::get_if<ev::CommandFinished>(&event)) {
    if (!done->command) return;
    vn::mark_time("shell command finished");
    agents::save_event(v, session, "shell", command_event_text(*done->command, done->exit), cx);
    // The command may have renamed the branch or checked out another: the session follows.
    if (auto record = v.core.store.session(session); record && !record->base.empty()) {
      cx.spawn_background(
          [worktree = record->worktree, base = record->base] { return view::read_worktree_branch(worktree, base); },
          cx.on_main(&v, [session](view::AppView& self, std::optional<std::string> branch, vn_ui::Context& bcx) {
            view::follow_worktree_branch(self, session, branch, bcx);
          }));
    }
    cx.notify();
  } else if (const auto* ask = std::get_if<ev::Ask>(&event)) {
    ask_from_shell(v, session, ask->question, last_shell_block(v, session), cx);
  } else if (const auto* link = std::get_if<ev::OpenLink>(&event)) {
    std::optional<std::string> cwd;
    if (auto it = v.panels.shells.find(session); it != v.panels.shells.end() && it->second) {
      cwd = it->second->view->cwd();
    }
    v.open_link_or_path(session, link->link, cwd, cx);
  }
}

namespace {

bool ended_at_once(ShellPane& pane) {
  if (!pane.at_once) {
    pane.at_once = !pane.writer.written() && std::chrono::steady_clock::now() - pane.started < kShellAtOnce;
  }
  return *pane.at_once;
}

}  // namespace

void on_shell_exit(view::AppView& v, SessionId session, vn_ui::Context& cx) {
  bool at_once = false;
  if (auto it = v.panels.shells.find(session); it != v.panels.shells.end() && it->second) {
    it->second->exited = true;
    at_once = ended_at_once(*it->second);
  }
  if (!at_once && v.core.page == view::Page(view::page::Shell{session})) v.core.page = view::page::Workspace{};
  cx.notify();
}

void on_shell_status(view::AppView& v, SessionId session, const std::shared_ptr<ShellPane>& pane,
                     vn::process::ExitStatus status, vn_ui::Context& cx) {
  auto it = v.panels.shells.find(session);
  if (it == v.panels.shells.end() || it->second != pane || !ended_at_once(*pane)) return;
  pane->exited = true;
  std::string text = fmt::format("The shell {} ended at once: {}", pane->pty->program(), status.describe());
  // The activity, which says the shell was opened, says this too.
  agents::save_event(v, session, "shell", text, cx);
  v.panels.shell_errors[session] = std::move(text);
  cx.notify();
}

std::optional<vn_term::view::BlockContext> last_shell_block(const view::AppView& v, SessionId session) {
  auto it = v.panels.shells.find(session);
  if (it == v.panels.shells.end() || !it->second) return std::nullopt;
  return it->second->view->last_block_context();
}

std::string shell_prompt(std::string_view question,
                         const std::optional<vn_term::view::BlockContext>& context) {
  std::string prompt(question);
  if (!context) return prompt;
  std::string output;
  for (auto line : last_lines(context->output, kContextLines)) {
    output.append(line);
    output.push_back('\n');
  }
  if (!output.empty()) output.pop_back();
  prompt += fmt::format(
      "\n\nContext from the session shell, last command block:\ncwd: {}\ncommand: {}\nexit: {}\noutput (last "
      "lines):\n{}",
      context->cwd.value_or(""), context->command.value_or(""),
      context->exit ? std::to_string(*context->exit) : std::string("?"), output);
  return prompt;
}

void ask_from_shell(view::AppView& v, SessionId session, std::string_view question,
                    const std::optional<vn_term::view::BlockContext>& context, vn_ui::Context& cx) {
  std::string_view q = vn::trim(question);
  if (q.empty()) return;
  vn::Json body = vn::Json::object();
  body["text"] = fmt::format("# {}", q);
  body["from"] = "shell";
  // The conversation shows the question as typed; the bot gets it with the block's context, once
  // the conversation holds it (one the store refuses is kept and reported, and asks nothing).
  if (!agents::save_message(v, session, "user", "text", std::move(body), cx)) {
    cx.notify();
    return;
  }
  agents::save_event(v, session, "shell", fmt::format("Asked from the shell: {}", q), cx);
  agents::start_bot_turn(v, session, shell_prompt(q, context), {}, false, cx);
  cx.notify();
}

std::string resolve_link_path(std::string_view path, std::string_view home, std::string_view base) {
  std::string full(path);
  if (full.starts_with("~/")) full = fmt::format("{}/{}", home, full.substr(2));
  if (full.starts_with('/')) return full;
  return (std::filesystem::path(base) / full).string();
}

}  // namespace vendrel::terminal
