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
#include "vendrel/settings/accounts.hpp"
#include "vn_base/process.hpp"
#include "vn_bot/quota.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::accounts {

namespace {

using namespace std::chrono_literals;
using vn_core::accounts::Account;

// `claude auth status` answers at once; one that hangs is stopped with its group.
constexpr auto kAuthStatusLimit = 30s;

template <typename F>
void update_account(vn_core::store::Store& store, int64_t id, F change) {
  auto list = store.accounts();
  if (!list) return;
  for (auto& a : *list) {
    if (a.id == id) {
      change(a);
      // Readings of an account come again with its next run or check; one the store refuses is
      // logged, and the account is picked as it was stored.
      if (auto st = store.set_accounts(*list); !st)
        std::fprintf(stderr, "account %lld: not stored: %s\n", static_cast<long long>(id),
                     fmt::format("{:#}", st.error()).c_str());
      return;
    }
  }
}

}  // namespace

void apply_rate_limit_reading(vn_core::store::Store& store, int64_t account, const vn::Json& reading) {
  const int64_t now = agents::now_secs();
  update_account(store, account, [&](Account& a) { a.apply_rate_limit(reading, now); });
}

void clear_exhaustion(vn_core::store::Store& store, int64_t account) {
  auto list = store.accounts();
  if (!list) return;
  // Only a stored mark is written away: a turn's end costs no write otherwise.
  if (std::ranges::none_of(*list, [&](const Account& a) { return a.id == account && a.exhausted_until; })) return;
  update_account(store, account, [](Account& a) { a.exhausted_until.reset(); });
}

std::optional<std::string> classify_engine_error(vn_core::store::Store& store, int64_t account,
                                                 std::string_view text) {
  const int64_t now = agents::now_secs();
  if (vn_core::accounts::is_limit_error(text)) {
    // Out of quota only until a known time: a full window's reset, or the reset the turn's own
    // reading gave before this failure.
    bool out = false;
    const bool rate_limit = vn_core::accounts::is_rate_limit_error(text);
    update_account(store, account, [&](Account& a) {
      a.mark_exhausted(now);
      out = a.exhausted_until && *a.exhausted_until > now;
      // A usage limit the peer names without its end keeps the account aside for an hour, so that
      // the run or turn moves on; a message the user sends, a turn that goes through and a check
      // of the accounts all take the mark off again.
      if (!out && !rate_limit) a.exhausted_until = now + 3600;
    });
    if (out || !rate_limit) return "limit";
    // A rate limit without a spent quota is an ordinary failure of this turn: the next one tries
    // the same account again.
    return std::nullopt;
  }
  if (vn_core::accounts::is_login_error(text)) {
    update_account(store, account, [](Account& a) { a.needs_login = true; });
    return "login";
  }
  return std::nullopt;
}

namespace {

// What `claude auth status` says of the account: whether it is signed in and its email. A program
// that cannot start, hangs or prints no JSON object says it is not signed in. Its exit status is
// not looked at (it exits 1 when signed out, with the same JSON).
struct AuthStatus {
  bool logged_in = false;
  std::optional<std::string> email;
};

AuthStatus auth_status(const Account& a) {
  AuthStatus status;
  vn::process::Command cmd({"claude", "auth", "status"});
  for (const auto& [k, v] : a.env()) cmd.set_env(k, v);
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  vn::process::RunOptions options;
  options.timeout = kAuthStatusLimit;
  if (auto ran = vn::process::run(std::move(cmd), options); ran && !ran->timed_out) {
    auto parsed = vn::Json::parse(ran->out, nullptr, false);
    if (parsed.is_object()) {
      if (auto it = parsed.find("loggedIn"); it != parsed.end() && it->is_boolean())
        status.logged_in = it->get<bool>();
      if (auto it = parsed.find("email"); it != parsed.end() && it->is_string())
        status.email = it->get<std::string>();
    }
  }
  return status;
}

}  // namespace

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
  for (const auto& c : checks) {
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
    view.notices.settings_notice = waiting.empty() ? fmt::format("All {} account(s) checked.", checks.size())
                                                   : fmt::format("Needs sign-in: {}.", waiting);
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
