// Adding Claude Code and Codex accounts, signing them in through the tools' own login commands in a
// small terminal on the accounts page, noticing when a sign-in has worked, cancelling one, and
// removing accounts. Everything that waits (folders, program lookups, `claude auth`, the end of a
// killed login) runs on the background pool; the results come back to the window's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vendrel/terminal/terminal.hpp"
#include "vn_core/accounts.hpp"
#include "vn_term/pty.hpp"
#include "vn_term/view.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::settings {

// The account id of the demonstration terminal (`login_demo`): no account, no watch.
inline constexpr int64_t kDemoAccount = -1;

// The one sign-in terminal the root view can hold (`view.dialogs.login`). While the command is
// being prepared (the account's folder, the Codex lookup) it has no terminal yet.
struct LoginTerminal {
  int64_t account = kDemoAccount;
  vn_ui::Entity<vn_term::view::TerminalView> view;
  std::optional<terminal::SharedPtyWriter> writer;
  // Shared so that a cancel can wait for the program's end on the background pool.
  std::shared_ptr<vn_term::pty::PtySession> pty;
  // The program has ended; the terminal stays on the page until it is closed.
  bool exited = false;

  bool preparing() const { return !pty; }
  bool running() const { return pty && !exited; }
};

// What an operation tells the user when it fails; nothing on success.
using Notice = std::optional<std::string>;
// Called once on the window's thread with the outcome of an add or a sign-in.
using NoticeDone = std::function<void(view::AppView&, const Notice&, vn_ui::Context&)>;

// Puts a returned notice into the settings page's notice line (what the page's buttons and the
// window's deferred requests do with it).
void notice_to_page(view::AppView& v, const Notice& notice, vn_ui::Context& cx);

// The kind as the user reads it: "Codex" for "codex", "Claude Code" for any other kind.
std::string_view kind_word(std::string_view kind);

// Adds an account of `kind` labelled `name`, or without one "Claude Code 2", "Codex 1", ..., with
// a fresh id that is never handed out twice, then signs it in. `done` gets the store's error text
// or the sign-in's outcome.
void add_account(view::AppView& v, std::string_view kind, vn_ui::Context& cx, NoticeDone done,
                 std::string_view name = {});

// Opens the sign-in terminal for the account: `claude auth login` (with CLAUDE_CONFIG_DIR for an
// account with a folder), or for Codex `codex login` (or `npx -y @openai/codex login` when there
// is no `codex`) with CODEX_HOME. A pending sign-in is cancelled first; one of this same account
// is restarted and the account kept. `done` gets "unknown account", a folder's or the terminal's
// error text, or nothing once the terminal runs.
void sign_in_account(view::AppView& v, int64_t id, vn_ui::Context& cx, NoticeDone done);

// The terminal of a sign-in: `config` on a 100 by 14 pseudo-terminal, shown with the panes' look
// and given the focus, replacing a terminal that was there. With `watch`, the account is checked
// every 2 seconds until it is signed in. The spawn error with its causes on failure.
std::expected<void, std::string> open_login_terminal(view::AppView& v, int64_t account,
                                                     const vn_term::pty::PtyConfig& config, bool watch,
                                                     vn_ui::Context& cx);

// In 2 seconds, and again after each check that finds it not yet signed in: whether the account of
// the watched terminal has signed in. Ends once that terminal has gone, exited or was replaced;
// when the account has signed in, its terminal goes, it is marked signed in and every account's
// quota is checked.
void watch_sign_in(view::AppView& v, std::weak_ptr<LoginTerminal> watched, int64_t account,
                   vn_ui::Context& cx);

// The demonstration terminal of `login_demo`: a script that plays a sign-in prompt, no account.
std::expected<void, std::string> open_login_demo(view::AppView& v, vn_ui::Context& cx);
// The demonstration script given to "/bin/sh -c".
std::string login_demo_script();

// Whether the account is signed in now, as the watch asks it (blocks: background pool).
bool check_sign_in_job(const vn_core::accounts::Account& account);

// The sign-in program of `terminal` has ended: the terminal stays, marked exited; a Codex account
// is connected when its folder holds "auth.json"; every account is checked again.
void on_login_exit(view::AppView& v, const std::shared_ptr<LoginTerminal>& terminal, vn_ui::Context& cx);

// Ends a pending sign-in: its program is hung up (and killed when it does not go within a
// second), and an account that never signed in is removed with its folder. Nothing pending: only
// a redraw.
void cancel_account_login(view::AppView& v, vn_ui::Context& cx);

// Removes an added account: its sign-in terminal goes, the store forgets it, a Claude Code
// account is logged out (`claude auth logout` on its folder) and its folder deleted, off the
// window's thread. The user's normal login (no folder) is never removed.
void sign_out_account(view::AppView& v, int64_t id, vn_ui::Context& cx);

// Makes `dir` and its missing parents with mode 0700 (an account folder holds credentials).
vn::Status create_private_dir(const std::filesystem::path& dir);

}  // namespace vendrel::settings
