// The background check of every account's login and quota, and what its findings change.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vn_base/process.hpp"
#include "vn_bot/quota.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::accounts {

using agents::accounts::all_accounts;
using agents::accounts::accounts_summary;
using agents::accounts::apply_rate_limit_reading;
using agents::accounts::classify_engine_error;
using agents::accounts::update_account;

namespace {

using namespace std::chrono_literals;
using vn_core::accounts::Account;

// `claude auth status` answers at once; one that hangs is stopped with its group.
constexpr auto kAuthStatusLimit = 30s;

// What `claude auth status` says of the account: whether it is signed in and its email. A program
// that cannot start, hangs or prints no JSON object says it is not signed in. Its exit status is
// not looked at (it exits 1 when signed out, with the same JSON).
AuthStatus auth_status(const Account& a) {
  AuthStatus status;
  vn::process::Command cmd({"claude", "auth", "status"});
  for (const auto& [k, v] : a.env()) cmd.set_env(k, v);
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  vn::process::RunOptions options;
  options.timeout = kAuthStatusLimit;
  if (auto ran = vn::process::run(std::move(cmd), options); ran && !ran->timed_out) {
    status = read_auth_status(ran->out);
  } else if (!ran && ran.error().is_not_found()) {
    status.installed = false;
  }
  return status;
}

}  // namespace

AuthStatus read_auth_status(std::string_view output) {
  AuthStatus status;
  auto parsed = vn::parse_json(output);
  if (!parsed || !parsed->is_object()) return status;
  status.logged_in = vn::json_opt_bool(*parsed, "loggedIn").value_or(false);
  status.email = vn::json_opt_string(*parsed, "email");
  return status;
}

bool account_logged_in(const Account& a) {
  if (a.kind == "codex") {
    if (!a.dir) return false;
    std::error_code ec;
    return std::filesystem::exists(*a.dir / "auth.json", ec);
  }
  return auth_status(a).logged_in;
}

std::vector<AccountCheck> check_accounts_job(const std::vector<Account>& list) {
  std::vector<AccountCheck> out;
  for (const auto& a : list) {
    if (a.kind != "claude") continue;
    AccountCheck check;
    check.account = a.id;
    auto status = auth_status(a);
    check.logged_in = status.logged_in;
    check.installed = status.installed;
    check.email = std::move(status.email);
    if (check.logged_in) {
      const auto env = a.env();
      std::vector<vn_bot::EnvPair> pairs(env.begin(), env.end());
      if (auto reading = vn_bot::probe_quota("claude", pairs)) {
        check.reading = std::move(*reading);
      } else {
        check.reading = reading.error().full();
      }
    }
    out.push_back(std::move(check));
  }
  return out;
}

void apply_account_checks(view::AppView& view, const std::vector<AccountCheck>& checks, bool report,
                          int64_t session, vn_ui::Context& cx) {
  auto& store = view.core.store;
  bool missing = false;
  for (const auto& c : checks) {
    view.switches.accounts_checked.insert(c.account);
    // Without the program nothing could be asked: the account cannot run, and the notice says why.
    missing = missing || !c.installed;
    update_account(store, c.account, [&](Account& a) {
      a.needs_login = !c.logged_in;
      // The check asks afresh: an account stays out of quota only when its probe says so again.
      a.exhausted_until.reset();
      if (c.email && a.dir && a.label.find(*c.email) == std::string::npos) {
        a.label = fmt::format("{} ({})", a.label, *c.email);
      }
    });
    if (const auto* reading = std::get_if<vn::Json>(&c.reading)) {
      if (reading->is_object()) apply_rate_limit_reading(store, c.account, *reading);
    } else if (const auto* error = std::get_if<std::string>(&c.reading)) {
      // A probe that saw no reading says "no quota reported": that is no failure of the account,
      // though its words would count as a quota limit.
      // Only the account's mark matters here, not what the error was taken for.
      if (!error->starts_with("no quota reported")) (void)classify_engine_error(store, c.account, *error);
    }
  }
  view.switches.accounts_checking = false;
  if (std::holds_alternative<view::page::Settings>(view.core.page)) {
    const auto list = all_accounts(store);
    std::string waiting;
    for (const auto& a : list) {
      if (!a.needs_login) continue;
      if (!waiting.empty()) waiting += ", ";
      waiting += a.label;
    }
    // The count is of the accounts this check asked, not of every stored one (Codex accounts are
    // not asked).
    if (missing) {
      view.notices.settings_notice = vendrel::view::Notice(std::string(kNoClaude));
    } else {
      view.notices.settings_notice =
          waiting.empty() ? vendrel::view::Notice::ok(fmt::format("All {} account(s) checked.", checks.size()))
                          : vendrel::view::Notice(fmt::format("Needs sign-in: {}.", waiting));
    }
  }
  if (report) {
    agents::save_message(view, session, "system", "mcp", vn::Json{{"text", accounts_summary(store)}}, cx);
  }
  cx.notify();
}

void refresh_accounts(view::AppView& view, bool report, int64_t session, vn_ui::Context& cx) {
  std::vector<Account> list = all_accounts(view.core.store);
  view.switches.accounts_checking = true;
  cx.spawn_background([list = std::move(list)] { return check_accounts_job(list); },
                      cx.on_main(&view, [report, session](view::AppView& v, std::vector<AccountCheck> checks,
                                                          vn_ui::Context& mcx) {
                        apply_account_checks(v, checks, report, session, mcx);
                      }));
}

}  // namespace vendrel::settings::accounts
