// Which account a bot turn or an engine run uses, and how that account is named in its events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vn_core/accounts.hpp"
#include "vn_core/store.hpp"

namespace vendrel::accounts {

// No account: run with the user's own login (only ever for the kind "codex").
struct NoAccount {};
// A text for the user: the run or turn does not start.
struct Refusal {
  std::string text;
};
using Pick = std::variant<vn_core::accounts::Account, NoAccount, Refusal>;

// The usable account of `kind` with the most quota left, read afresh from the store. A chosen
// Claude Code account with a folder of its own has that folder prepared from the user's home.
Pick pick_account(const vn_core::store::Store& store, std::string_view kind);
Pick pick_account(const vn_core::store::Store& store, std::string_view kind, int64_t now);

// "account {label}" with ", {n}% left" when its quota is known; nothing when the kind has at
// most one account, so a single-account user sees no account wording.
std::optional<std::string> account_line(const vn_core::store::Store& store,
                                        const vn_core::accounts::Account& account);
std::optional<std::string> account_line(const vn_core::store::Store& store,
                                        const vn_core::accounts::Account& account, int64_t now);

// Applies a rate-limit reading to the listed account with that id and stores the list; an
// unknown id or an unreadable list changes nothing.
void apply_rate_limit_reading(const vn_core::store::Store& store, int64_t account_id, const vn::Json& reading);

// Why an engine or a bot failed for its account: "limit" (the account is marked out of quota),
// "login" (marked as needing a sign-in), or nothing when the text says neither. The list is
// stored when an account changed.
std::optional<std::string> classify_engine_error(const vn_core::store::Store& store, int64_t account_id,
                                                 std::string_view text);

}  // namespace vendrel::accounts
