/*
 * Picks the account a run or turn uses and writes what is learned about quota and login back to
 * the store, so that later picks see it. The pick functions read the stored list and pass it to
 * pick_from, which turns the outcome of choose into an account, no account or a refusal. Changes
 * go through update_account, which alters one entry and stores the whole list again. After a
 * failure, classify_engine_error has to mark the account first, or pick_next_account may hand the
 * failed one back. Nothing is cached here between calls.
 */
#include "vendrel/agents/accounts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "vendrel/agents/agents.hpp"

namespace vendrel::agents::accounts {

namespace {

// A failed read looks the same as an empty list to the callers. Functions that must tell the two
// apart call store.accounts() themselves.
std::vector<vn_core::accounts::Account> read_accounts(const vn_core::store::Store& store) {
  auto list = store.accounts();
  return list ? std::move(*list) : std::vector<vn_core::accounts::Account>{};
}

std::string_view kind_word(std::string_view kind) {
  return kind == "codex" ? "Codex" : "Claude Code";
}

}  // namespace

namespace {

// pick_account over the accounts in `list`.
Pick pick_from(const std::vector<vn_core::accounts::Account>& list, std::string_view kind, int64_t now,
               bool try_out_of_quota) {
  auto choice = vn_core::accounts::choose(list, kind, now);
  if (std::holds_alternative<vn_core::accounts::NoAccount>(choice)) {
    if (kind == "codex") return NoAccount{};
    return Refusal{
        "No Claude Code account is logged in. Type /accounts to see them, /accounts add claude <name> to add "
        "one.",
        "No Claude Code account is logged in", true};
  }
  // Stays null when out-of-quota accounts may not be tried, and also when none of them qualifies;
  // both cases end in the refusal below.
  const vn_core::accounts::Account* picked = nullptr;
  if (const auto* out = std::get_if<vn_core::accounts::AllOut>(&choice)) {
    if (try_out_of_quota) {
      for (const auto& a : list) {
        // An account without an end time cannot be ordered by its return, and skipping it keeps
        // the dereferences on the next line valid.
        if (a.kind != kind || a.needs_login || !a.exhausted_until) continue;
        // With end times 500 and 300 the second is taken; on a tie the earlier entry in the list
        // stays, because the comparison is strict.
        if (!picked || *a.exhausted_until < *picked->exhausted_until) picked = &a;
      }
    }
    if (!picked) {
      return Refusal{fmt::format("Every {} account is out of quota. {} is back {}.", kind_word(kind),
                                 out->label, agents::time_until_label(out->until, now)),
                     "No account with quota"};
    }
  } else {
    picked = std::get<vn_core::accounts::Use>(choice).account;
  }
  // Returned as a copy, so the result outlives the list, which pick_account passes as a temporary.
  return *picked;
}

}  // namespace

std::string account_label(const vn_core::store::Store& store, int64_t id) {
  for (const auto& a : read_accounts(store)) {
    if (a.id == id) return a.label;
  }
  return {};
}

// An empty result means either that nothing had to be done or that it succeeded; only a returned
// text is a failure, and run_advisor then starts no program.
std::optional<std::string> prepare_account(const vn_core::accounts::Account& account) {
  if (account.kind != "claude" || !account.dir) return std::nullopt;
  const char* home = std::getenv("HOME");
  auto prepared = vn_core::accounts::prepare_claude_dir(home ? home : "/tmp", *account.dir);
  if (!prepared)
    return fmt::format("Account {} could not be prepared: {:#}", account.label, prepared.error());
  return std::nullopt;
}

Pick pick_account(const vn_core::store::Store& store, std::string_view kind, bool try_out_of_quota) {
  return pick_account(store, kind, agents::now_secs(), try_out_of_quota);
}

Pick pick_account(const vn_core::store::Store& store, std::string_view kind, int64_t now,
                  bool try_out_of_quota) {
  return pick_from(read_accounts(store), kind, now, try_out_of_quota);
}

Pick pick_next_account(const vn_core::store::Store& store, std::string_view kind, int64_t failed) {
  const int64_t now = agents::now_secs();
  // Read once, so that both choices below judge the same list at the same time.
  auto list = read_accounts(store);
  auto others = list;
  std::erase_if(others, [&](const vn_core::accounts::Account& a) { return a.id == failed; });
  if (std::holds_alternative<vn_core::accounts::Use>(vn_core::accounts::choose(others, kind, now)))
    return pick_from(others, kind, now, false);
  // The full list is used again so that a refusal takes the failed account into account too, for
  // example when it is the one back first.
  return pick_from(list, kind, now, false);
}

std::optional<std::string> account_line(const vn_core::store::Store& store,
                                        const vn_core::accounts::Account& account) {
  return account_line(store, account, agents::now_secs());
}

std::optional<std::string> account_line(const vn_core::store::Store& store,
                                        const vn_core::accounts::Account& account, int64_t now) {
  auto list = store.accounts();
  if (!list) return std::nullopt;
  // Counts accounts of the same kind as stored now, whatever their state, so one that needs login
  // still makes the label appear.
  size_t same_kind = 0;
  for (const auto& a : *list) same_kind += a.kind == account.kind ? 1 : 0;
  if (same_kind <= 1) return std::nullopt;
  std::string suffix;
  // Headroom is a fraction: 0.42 gives ", 42% left".
  if (auto headroom = account.headroom(now)) suffix = fmt::format(", {:.0f}% left", *headroom * 100.0);
  return fmt::format("account {}{}", account.label, suffix);
}

std::vector<vn_core::accounts::Account> all_accounts(const vn_core::store::Store& store) {
  return read_accounts(store);
}

std::string accounts_summary(const vn_core::store::Store& store) {
  return accounts_summary(store, agents::now_secs());
}

std::string accounts_summary(const vn_core::store::Store& store, int64_t now) {
  std::string out = "**Accounts**\n";
  for (const auto& a : read_accounts(store)) {
    std::string state;
    // The order decides what shows: a missing login hides a spent quota, and a spent quota hides
    // the window figures. An end time that has passed falls through to the windows.
    if (a.needs_login) {
      state = "needs login";
    } else if (a.exhausted_until && *a.exhausted_until > now) {
      state = fmt::format("out of quota, back {}", agents::time_until_label(*a.exhausted_until, now));
    } else if (a.windows.contains("five_hour") || a.windows.contains("seven_day")) {
      auto used = [&](const char* name) -> std::string {
        auto it = a.windows.find(name);
        if (it == a.windows.end()) return "?";
        // Once a window has reset, its stored use belongs to the period that ended, so it counts
        // as 0 from that very second on.
        if (it->second.resets_at <= now) return "0";
        return fmt::format("{:.0f}", it->second.utilization * 100.0);
      };
      // One known window is enough to get here: five_hour at 0.37 without seven_day gives "5h 37%
      // · 7d ?%".
      state = fmt::format("5h {}% · 7d {}%", used("five_hour"), used("seven_day"));
    } else {
      state = "quota not known yet";
    }
    out += fmt::format("\n- `{}` **{}** · {} · {}\n", a.id, a.label, kind_word(a.kind), state);
  }
  out += "\n`/accounts add claude|codex <name>` · `/accounts refresh` · `/accounts remove <id>`";
  return out;
}

using vn_core::accounts::Account;

// Calls `change` at most once and before returning, so callers may capture locals by reference.
// The list is written even if `change` altered nothing.
void update_account(vn_core::store::Store& store, int64_t id,
                    const std::function<void(vn_core::accounts::Account&)>& change) {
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

void apply_rate_limit_reading(vn_core::store::Store& store, int64_t account, const vn::Json& reading) {
  const int64_t now = now_secs();
  update_account(store, account, [&](Account& a) { a.apply_rate_limit(reading, now); });
}

void clear_exhaustion(vn_core::store::Store& store, int64_t account) {
  auto list = store.accounts();
  if (!list) return;
  // Only a stored mark is written away: a turn's end costs no write otherwise.
  if (std::ranges::none_of(*list, [&](const Account& a) { return a.id == account && a.exhausted_until; })) return;
  // Reads the list afresh rather than reusing the copy checked above.
  update_account(store, account, [](Account& a) { a.exhausted_until.reset(); });
}

std::optional<std::string> classify_engine_error(vn_core::store::Store& store, int64_t account,
                                                 std::string_view text) {
  const int64_t now = now_secs();
  // Tested before the login case, so a text that matches both counts as a limit.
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
    // `out` does not reflect the hour set above, so a usage limit without a known end gets through
    // by the second test.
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

}  // namespace vendrel::agents::accounts
