// The check of every account's login and quota on the background pool, and what its findings
// change in the stored list and the settings page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vn_base/json.hpp"
#include "vn_core/accounts.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::settings::accounts {

// What a sign-in or a check says when `claude` is not there to ask.
inline constexpr std::string_view kNoClaude =
    "Claude Code is not installed (no claude on PATH): install it from Settings \u2192 Setup "
    "(\"Install Claude Code\"), then sign in.";

// What checking one account found.
struct AccountCheck {
  std::optional<std::string> email;
  int64_t account = 0;
  bool logged_in = false;
  // False when `claude` could not be found (the account then counts as not signed in, and the
  // check's notice says the program is missing).
  bool installed = true;
  // None, an error text, or the rate-limit reading.
  std::variant<std::monostate, std::string, vn::Json> reading;
};

// What `claude auth status` printed, read: signed in only when the output is one JSON object (no
// deeper than vn::kJsonMaxDepth) whose "loggedIn" is the boolean true; its "email" when it is text.
// The one reader of that output: the setup check and the accounts check both go by it.
struct AuthStatus {
  bool logged_in = false;
  std::optional<std::string> email;
  // False when the program could not be found.
  bool installed = true;
};
AuthStatus read_auth_status(std::string_view output);

// Asks `claude auth status` for every Claude Code account, one after another, and probes the
// quota of those signed in. Blocks: run it on the background pool.
std::vector<AccountCheck> check_accounts_job(const std::vector<vn_core::accounts::Account>& list);

// Writes the findings into the stored list (read afresh for each), clears the checking flag, and
// with `report` posts the "/accounts" answer into the session.
void apply_account_checks(view::AppView& view, const std::vector<AccountCheck>& checks, bool report,
                          int64_t session, vn_ui::Context& cx);

// Starts the check of every account on the background pool and returns at once.
void refresh_accounts(view::AppView& view, bool report, int64_t session, vn_ui::Context& cx);

// Whether the account is signed in now: for Codex, "auth.json" in its folder; otherwise
// `claude auth status` with its folder reporting "loggedIn" true. Blocks: background pool.
bool account_logged_in(const vn_core::accounts::Account& account);

}  // namespace vendrel::settings::accounts
