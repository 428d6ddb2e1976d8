// The workbench's terminal panes: their look, the session shell of each session (one login shell
// started in the session's worktree with the zsh integration), and what the shell hands to the
// session: finished commands as activity, "# question" lines as questions for the bot, clicked
// links.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/process.hpp"
#include "vn_term/blocks.hpp"
#include "vn_term/pty.hpp"
#include "vn_term/view.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/view.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::terminal {

using SessionId = int64_t;

// The look of the workbench's panes: font, size, padding and the dark palette.
vn_term::view::TerminalConfig terminal_theme();

// A writer to a shell's terminal shared by its pane and the control socket. Copies share the same
// writer and its lock; each write or flush holds the lock for that call only.
class SharedPtyWriter : public vn_term::pty::ByteWriter {
 public:
  explicit SharedPtyWriter(std::unique_ptr<vn_term::pty::ByteWriter> writer);
  SharedPtyWriter(const SharedPtyWriter&) = default;
  SharedPtyWriter& operator=(const SharedPtyWriter&) = default;

  vn::Status write(std::string_view bytes) override;
  vn::Status flush() override;
  // Whether any byte has been written (typed, pasted, sent through the control socket).
  bool written() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::unique_ptr<vn_term::pty::ByteWriter> writer;
    bool written = false;
  };
  std::shared_ptr<State> state_;
};

// A pane's events waiting for the frame that shows the output they came with (see
// shell_event_handler).
struct ShellEventsWaiting {
  std::vector<vn_term::view::TerminalEvent> events;
  bool flush_due = false;
  // The pane's flag (TerminalView::awaiting_prompt): a frame drawn while it is set shows a
  // finished command's output but not yet its prompt, and the events wait for a later frame.
  std::shared_ptr<const std::atomic<bool>> awaiting_prompt;
};

// A session's shell: its pane, its input, the process on its terminal and the pane's events.
struct ShellPane {
  vn_ui::Entity<vn_term::view::TerminalView> view;
  SharedPtyWriter writer;
  // Shared with the watch that hands over the shell's exit status.
  std::shared_ptr<vn_term::pty::PtySession> pty;
  vn_ui::Subscription subscription;
  // The shell's output has ended; the entry stays until the shell is opened again.
  bool exited = false;
  std::shared_ptr<ShellEventsWaiting> waiting = std::make_shared<ShellEventsWaiting>();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Whether the shell ended at once (see kShellAtOnce), decided at the first sign of its end.
  std::optional<bool> at_once;
};

// A shell that ends within this long of its start, before anything was typed into it, ended at
// once: no one asked it to (a program that is no shell, a profile that exits). Its pane's place
// then says so with its exit status, as for a shell that could not start, instead of giving way
// to the conversation.
inline constexpr std::chrono::seconds kShellAtOnce{5};

// Passes a pane's new size on to its terminal; a failure is dropped.
void resize_pty(const vn_term::pty::Resizer& resizer, uint16_t cols, uint16_t rows);

// A pane with the workbench's look on a program's terminal. `ask_nonce` is the nonce of the
// shell's integration: without it the pane takes no marks and no questions. `first_output` is
// shown ahead of anything the program writes.
vn_ui::Entity<vn_term::view::TerminalView> create_terminal_view(
    vn_ui::Context& cx, const SharedPtyWriter& writer, vn_term::pty::PtyReader reader,
    vn_term::pty::Resizer resizer, std::function<void()> on_exit,
    std::optional<std::string> ask_nonce = std::nullopt, std::string_view first_output = {});

// Shows the session's shell, starting a login shell in its worktree unless one runs. The error
// text when the session cannot be read or the shell cannot be started.
std::expected<void, std::string> open_shell_pane(view::AppView& v, SessionId session, vn_ui::Context& cx);

// What a session's shell pane reports, as its subscription takes it: the events wait for the frame
// that shows the output they came with (a finished command's prompt) to be on screen, then go to
// `on_shell_event` in order. Their writes to the store wait for the disk, and the prompt must not
// wait for them. At most kShellEventsWait when no frame comes (a hidden window).
using ShellEventHandler =
    std::function<void(view::AppView&, const vn_term::view::TerminalEvent&, vn_ui::Context&)>;
ShellEventHandler shell_event_handler(SessionId session, std::shared_ptr<ShellEventsWaiting> waiting);
inline constexpr std::chrono::milliseconds kShellEventsWait{100};
// Sends a pane's waiting events to `on_shell_event` now, in order.
void send_waiting_shell_events(view::AppView& v, SessionId session, ShellEventsWaiting& waiting,
                               vn_ui::Context& cx);
// Sends every shell pane's waiting events now: the window closes, and neither its next frame nor
// the time limit will come.
void send_all_waiting_shell_events(view::AppView& v, vn_ui::Context& cx);

// What the session's shell pane reports.
void on_shell_event(view::AppView& v, SessionId session, const vn_term::view::TerminalEvent& event,
                    vn_ui::Context& cx);

// The session's shell has ended: its entry is marked exited and its page gives way to the
// workspace, unless the shell ended at once: its page then stays for the exit status.
void on_shell_exit(view::AppView& v, SessionId session, vn_ui::Context& cx);

// The exit status of the shell of `pane`, the session's pane when it started: a shell that ended
// at once leaves "The shell {} ended at once: {}" in the pane's place.
void on_shell_status(view::AppView& v, SessionId session, const std::shared_ptr<ShellPane>& pane,
                     vn::process::ExitStatus status, vn_ui::Context& cx);

// A question typed at the shell's prompt: stored as the user's message, noted in the activity.
void ask_from_shell(view::AppView& v, SessionId session, std::string_view question,
                    const std::optional<vn_term::view::BlockContext>& context, vn_ui::Context& cx);

// The bot's prompt for a question from the shell: the question, then the last command block
// (folder, command, exit status, the last 60 lines of its output) when there is one.
std::string shell_prompt(std::string_view question,
                         const std::optional<vn_term::view::BlockContext>& context);

// The activity text of a finished command; "?" stands for a status the shell did not report.
std::string command_event_text(std::string_view command, std::optional<int32_t> exit);

// The last command block of the session's shell pane, if it has one.
std::optional<vn_term::view::BlockContext> last_shell_block(const view::AppView& v, SessionId session);

// The path a link in the shell names: "~/" under `home`, a relative path under `base`.
std::string resolve_link_path(std::string_view path, std::string_view home, std::string_view base);

}  // namespace vendrel::terminal
