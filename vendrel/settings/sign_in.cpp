#include "vendrel/settings/sign_in.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>
#include <vector>

#include "vendrel/agents/accounts.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vendrel/terminal/exit_watch.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"

namespace vendrel::settings {

namespace {

using namespace std::chrono_literals;
using view::AppView;
using vn_core::accounts::Account;
namespace fs = std::filesystem;

// How often a running sign-in is asked whether it has worked.
constexpr auto kWatchEvery = 2s;
// A hung-up login has this long to go before it is killed, and as long again after.
constexpr auto kLoginEndWait = 1s;
// `claude auth logout` and the `codex` lookup answer at once; one that hangs is stopped.
constexpr auto kShortCommandLimit = 30s;
// The sign-in terminal's size before the page lays it out.
constexpr uint16_t kLoginCols = 100;
constexpr uint16_t kLoginRows = 14;

std::vector<Account> read_accounts(const AppView& v) {
  auto list = v.core.store.accounts();
  return list ? std::move(*list) : std::vector<Account>{};
}

std::optional<Account> find_account(const std::vector<Account>& list, int64_t id) {
  for (const auto& a : list) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

fs::path home_folder() {
  auto home = vn::env_var("HOME");
  return home ? fs::path(*home) : fs::path("/tmp");
}

std::string error_text(const vn::Error& e) {
  return fmt::format("{:#}", e);
}

// Runs a short program off the window's thread, in a group of its own, and waits for it.
std::optional<vn::process::Output> run_short(std::vector<std::string> argv,
                                             const std::vector<std::pair<std::string, std::string>>& env) {
  vn::process::Command cmd(std::move(argv));
  for (const auto& [k, val] : env) cmd.set_env(k, val);
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  vn::process::RunOptions options;
  options.timeout = kShortCommandLimit;
  auto ran = vn::process::run(std::move(cmd), options);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

// What a sign-in says when its login program is missing (for claude: accounts::kNoClaude).
constexpr std::string_view kNoCodex =
    "Codex is not installed (no codex on PATH), and npx, which could fetch it, is missing too: install "
    "Node.js from Settings \u2192 Setup or install codex, then sign in.";

// Whether `sh -c "command -v codex"` finds the program.
bool codex_found() {
  auto ran = run_short({"sh", "-c", "command -v codex"}, {});
  return ran && !ran->timed_out && ran->status.success();
}

// Deletes an account's folder; a symbolic link is only unlinked. Errors are ignored.
void delete_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The command that signs the account in, with its folder made or prepared. Blocks (the folder,
// the `codex` lookup): background pool.
std::expected<vn_term::pty::PtyConfig, std::string> prepare_sign_in(const Account& a, const fs::path& home) {
  vn_term::pty::PtyConfig config;
  config.cwd = home;
  config.shell_integration = false;
  // Said before anything is made: a login program that is not there would only fail to start.
  if (a.kind != "codex" && !vn::process::which("claude")) return std::unexpected(std::string(accounts::kNoClaude));
  if (!a.dir) {
    config.shell = "claude";
    config.args = {"auth", "login"};
    return config;
  }
  config.env = a.env();
  if (a.kind == "codex") {
    if (auto made = create_private_dir(*a.dir); !made) return std::unexpected(error_text(made.error()));
    if (codex_found()) {
      config.shell = "codex";
      config.args = {"login"};
    } else if (!vn::process::which("npx")) {
      return std::unexpected(std::string(kNoCodex));
    } else {
      config.shell = "npx";
      config.args = {"-y", "@openai/codex", "login"};
    }
    return config;
  }
  if (auto prepared = vn_core::accounts::prepare_claude_dir(home, *a.dir); !prepared) {
    return std::unexpected(error_text(prepared.error()));
  }
  config.shell = "claude";
  config.args = {"auth", "login"};
  return config;
}

// Takes the sign-in terminal out of the view and hangs its program up (without waiting). Gives
// what was there.
std::shared_ptr<LoginTerminal> take_terminal(AppView& v) {
  auto term = std::move(v.dialogs.login);
  v.dialogs.login.reset();
  if (term && term->running()) (void)term->pty->kill();
  return term;
}

// Waits (background pool) for a hung-up program to end, killing its group when it does not go
// within a second. The pseudo-terminal's own reaper collects it with waitpid.
void wait_gone(const std::shared_ptr<vn_term::pty::PtySession>& pty) {
  if (!pty) return;
  if (pty->child().wait_timeout(kLoginEndWait)) return;
  (void)pty->child().signal(SIGKILL);
  (void)pty->child().wait_timeout(kLoginEndWait);
}

// Whether the stored account was never signed in: its own folder, still waiting for a sign-in,
// and no quota reading ever applied.
bool never_used(const Account& a) {
  return a.dir && a.needs_login && a.updated == 0;
}

// Cancels the pending sign-in. With `keep` set, the account of the terminal stays whatever its
// state (its sign-in is about to start again).
void cancel_login(AppView& v, bool keep, vn_ui::Context& cx) {
  auto term = take_terminal(v);
  if (!term) {
    cx.notify();
    return;
  }
  std::optional<Account> candidate;
  if (!keep && term->account != kDemoAccount) {
    if (auto a = find_account(read_accounts(v), term->account); a && never_used(*a)) candidate = std::move(a);
  }
  auto pty = term->pty;
  term->pty.reset();
  v.notices.settings_notice.reset();
  term->view.reset();
  cx.notify();
  if (!pty && !candidate) return;
  // Off the window's thread: the end of the program, and whether the account signed in after all.
  cx.spawn_background(
      [pty = std::move(pty), candidate]() mutable {
        wait_gone(pty);
        pty.reset();
        return candidate && !settings::accounts::account_logged_in(*candidate);
      },
      cx.on_main(&v, [candidate](AppView& self, bool remove, vn_ui::Context& mcx) {
        if (!remove) return;
        // Only while it is still unused: a check may have signed it in meanwhile.
        auto now = find_account(read_accounts(self), candidate->id);
        if (!now || !never_used(*now)) return;
        (void)self.core.store.remove_account(now->id);
        mcx.spawn_background([dir = *now->dir] { delete_folder(dir); }, [] {});
        mcx.notify();
      }));
}

// Whether the view's terminal is still the watched one, running for the account.
bool still_watched(const AppView& v, const std::weak_ptr<LoginTerminal>& watched, int64_t id) {
  auto term = watched.lock();
  return term && v.dialogs.login == term && term->running() && term->account == id;
}

void watch_tick(AppView& v, std::weak_ptr<LoginTerminal> watched, int64_t id, vn_ui::Context& cx) {
  if (!still_watched(v, watched, id)) return;
  auto list = v.core.store.accounts();
  if (!list) return;
  auto account = find_account(*list, id);
  if (!account) return;
  cx.spawn_background([copy = *account] { return check_sign_in_job(copy); },
                      cx.on_main(&v, [watched, id](AppView& self, bool signed_in, vn_ui::Context& mcx) {
                        if (!signed_in) {
                          if (still_watched(self, watched, id)) watch_sign_in(self, watched, id, mcx);
                          return;
                        }
                        if (auto term = watched.lock(); term && self.dialogs.login == term) {
                          auto taken = take_terminal(self);
                          // Its program was hung up; the pseudo-terminal's reaper collects it.
                          taken->view.reset();
                        }
                        if (auto stored = self.core.store.accounts()) {
                          for (auto& a : *stored) {
                            if (a.id == id) a.needs_login = false;
                          }
                          (void)self.core.store.set_accounts(*stored);
                        }
                        self.switches.accounts_checked.insert(id);
                        self.notices.settings_notice = "Signed in. Checking its quota…";
                        settings::accounts::refresh_accounts(self, false, 0, mcx);
                        mcx.notify();
                      }));
}

}  // namespace

void watch_sign_in(AppView& v, std::weak_ptr<LoginTerminal> watched, int64_t id, vn_ui::Context& cx) {
  auto tick = cx.on_main(
      &v, [watched, id](AppView& self, vn_ui::Context& tcx) { watch_tick(self, watched, id, tcx); });
  cx.after(kWatchEvery, [tick = std::move(tick)]() mutable { tick(); });
}

void notice_to_page(AppView& v, const Notice& notice, vn_ui::Context& cx) {
  if (!notice) return;
  v.notices.settings_notice = *notice;
  cx.notify();
}

std::string_view kind_word(std::string_view kind) {
  return kind == "codex" ? "Codex" : "Claude Code";
}

vn::Status create_private_dir(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    std::error_code ec;
    if (fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST && fs::is_directory(partial, ec)) continue;
      return vn::fail(
          vn::errno_error(err == EEXIST ? ENOTDIR : err).context(fmt::format("create {}", partial.string())));
    }
  }
  return {};
}

void add_account(AppView& v, std::string_view kind, vn_ui::Context& cx, NoticeDone done, std::string_view name) {
  auto& store = v.core.store;
  int64_t n = 1;
  for (const auto& a : read_accounts(v)) n += a.kind == kind ? 1 : 0;
  name = vn::trim(name);
  const std::string label = name.empty() ? fmt::format("{} {}", kind_word(kind), n) : std::string(name);

  auto list = store.accounts();
  if (!list) return done(v, error_text(list.error()), cx);
  auto last = store.get_kv("accounts_last_id");
  if (!last) return done(v, error_text(last.error()), cx);
  int64_t last_id = 1;
  if (*last) {
    if (auto parsed = view::parse_id(**last)) last_id = *parsed;
  }
  int64_t largest = last_id;
  for (const auto& a : *list) largest = std::max(largest, a.id);
  const int64_t id = largest + 1;
  if (auto st = store.set_kv("accounts_last_id", std::to_string(id)); !st) {
    return done(v, error_text(st.error()), cx);
  }

  Account a;
  a.id = id;
  a.label = label;
  a.kind = std::string(kind);
  a.dir = vn_core::paths::data_dir() / "accounts" / std::to_string(id);
  a.needs_login = true;
  list->push_back(std::move(a));
  if (auto st = store.set_accounts(*list); !st) return done(v, error_text(st.error()), cx);
  sign_in_account(v, id, cx, std::move(done));
}

void sign_in_account(AppView& v, int64_t id, vn_ui::Context& cx, NoticeDone done) {
  // A sign-in of the account whose own login is still open starts that login again.
  const bool same = v.dialogs.login && v.dialogs.login->account == id;
  cancel_login(v, same, cx);

  auto list = v.core.store.accounts();
  std::optional<Account> account;
  if (list) account = find_account(*list, id);
  if (!account) return done(v, std::string("unknown account"), cx);

  // The terminal exists from now on, waiting for its command: the page shows the sign-in, and a
  // cancel or a newer sign-in replaces it before the command is ready.
  auto pending = std::make_shared<LoginTerminal>();
  pending->account = id;
  v.dialogs.login = pending;
  cx.notify();
  std::weak_ptr<LoginTerminal> weak = pending;
  cx.spawn_background(
      [copy = *account, home = home_folder()] { return prepare_sign_in(copy, home); },
      cx.on_main(&v, [weak, id, label = account->label, folder = account->dir, done = std::move(done)](
                         AppView& self, std::expected<vn_term::pty::PtyConfig, std::string> config,
                         vn_ui::Context& mcx) {
        auto still = weak.lock();
        if (!still || self.dialogs.login != still) {
          // Cancelled or replaced while it was being prepared. A cancel may have removed the
          // account before its folder was made: the folder then goes too.
          if (auto list = self.core.store.accounts(); list && !find_account(*list, id) && folder) {
            mcx.spawn_background([dir = *folder] { delete_folder(dir); }, [] {});
          }
          return done(self, std::nullopt, mcx);
        }
        if (!config) {
          self.dialogs.login.reset();
          mcx.notify();
          return done(self, config.error(), mcx);
        }
        if (auto opened = open_login_terminal(self, id, *config, true, mcx); !opened) {
          self.dialogs.login.reset();
          mcx.notify();
          return done(self, opened.error(), mcx);
        }
        self.notices.settings_notice = fmt::format(
            "Signing in {}: a browser window opens. Sign in with the account you want; if asked, paste the "
            "code into the terminal below.",
            label);
        mcx.notify();
        done(self, std::nullopt, mcx);
      }));
}

std::expected<void, std::string> open_login_terminal(AppView& v, int64_t account,
                                                     const vn_term::pty::PtyConfig& config, bool watch,
                                                     vn_ui::Context& cx) {
  auto pty = vn_term::pty::PtySession::spawn(config, kLoginCols, kLoginRows);
  if (!pty) return std::unexpected(error_text(pty.error()));
  auto reader = pty->take_reader();
  if (!reader) return std::unexpected(error_text(reader.error()));
  auto writer = pty->take_writer();
  if (!writer) return std::unexpected(error_text(writer.error()));

  auto term = std::make_shared<LoginTerminal>();
  term->account = account;
  term->writer.emplace(std::make_unique<vn_term::pty::PtyWriter>(std::move(*writer)));
  term->pty = std::make_shared<vn_term::pty::PtySession>(std::move(*pty));
  std::weak_ptr<LoginTerminal> weak = term;
  term->view =
      terminal::create_terminal_view(cx, *term->writer, std::move(*reader), term->pty->resizer(), nullptr);
  if (cx.has_window()) cx.focus(term->view->focus_handle());
  // The end is watched apart from the view, which notices it only while it is drawn: leaving the
  // page does not delay the "did not sign in" notice.
  terminal::watch_exit(term->pty, cx,
                       cx.on_main(&v, [weak](AppView& self, vn::process::ExitStatus, vn_ui::Context& ecx) {
                         if (auto t = weak.lock()) on_login_exit(self, t, ecx);
                       }));

  // A terminal that was there goes: its program is hung up.
  if (auto old = take_terminal(v); old && old != term) old->view.reset();
  v.dialogs.login = term;
  if (watch) watch_sign_in(v, term, account, cx);
  cx.notify();
  return {};
}

std::string login_demo_script() {
  return "printf 'Opening browser to sign in\\342\\200\\246\\n'\n"
         "printf \"If the browser didn't open, visit: "
         "https://login.example.com/oauth/authorize?client_id=demo&response_type=code\\n\"\n"
         "printf 'Paste code here if prompted > '\n"
         "sleep 600\n";
}

std::expected<void, std::string> open_login_demo(AppView& v, vn_ui::Context& cx) {
  // A pending sign-in ends as a cancel ends it, its unused account removed.
  cancel_account_login(v, cx);
  vn_term::pty::PtyConfig config;
  config.shell = "/bin/sh";
  config.args = {"-c", login_demo_script()};
  config.cwd = home_folder();
  return open_login_terminal(v, kDemoAccount, config, false, cx);
}

bool check_sign_in_job(const Account& account) {
  return settings::accounts::account_logged_in(account);
}

void on_login_exit(AppView& v, const std::shared_ptr<LoginTerminal>& terminal, vn_ui::Context& cx) {
  if (!terminal || v.dialogs.login != terminal || terminal->exited) return;
  terminal->exited = true;
  const int64_t id = terminal->account;
  auto account = find_account(read_accounts(v), id);
  if (account && account->kind == "codex") {
    std::error_code ec;
    const bool signed_in = account->dir && fs::exists(*account->dir / "auth.json", ec);
    if (auto list = v.core.store.accounts()) {
      for (auto& a : *list) {
        if (a.id == id) a.needs_login = !signed_in;
      }
      (void)v.core.store.set_accounts(*list);
    }
    v.notices.settings_notice = signed_in
                                    ? view::Notice::ok(fmt::format("{} is connected.", account->label))
                                    : view::Notice(fmt::format("{} did not sign in. Try Reconnect.", account->label));
  } else {
    v.notices.settings_notice = "Checking the sign-in and quota…";
  }
  settings::accounts::refresh_accounts(v, false, 0, cx);
  cx.notify();
}

void cancel_account_login(AppView& v, vn_ui::Context& cx) {
  cancel_login(v, false, cx);
}

void sign_out_account(AppView& v, int64_t id, vn_ui::Context& cx) {
  if (v.dialogs.login && v.dialogs.login->account == id) {
    auto taken = take_terminal(v);
    taken->view.reset();
    cx.notify();
  }
  auto account = find_account(read_accounts(v), id);
  // The user's normal login (no folder) is never removed here.
  if (!account || !account->dir) return;
  // An account the store still lists keeps its folder and its login: nothing is undone by halves.
  if (auto removed = v.core.store.remove_account(id); !removed) {
    v.notices.settings_notice = fmt::format("Could not remove {}: {:#}", account->label, removed.error());
    cx.notify();
    return;
  }
  v.notices.settings_notice = view::Notice::ok(fmt::format("Removed {}.", account->label));
  cx.notify();
  // The logout needs the folder: it runs first, then the folder goes.
  cx.spawn_background(
      [a = *account] {
        if (a.kind == "claude") (void)run_short({"claude", "auth", "logout"}, a.env());
        delete_folder(*a.dir);
      },
      [] {});
}

}  // namespace vendrel::settings
