// Which account a bot turn or an engine run uses, and how that account is named in its events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vn_base/json.hpp"
#include "vn_core/accounts.hpp"
#include "vn_core/store.hpp"

namespace vendrel::agents::accounts {

// No account: run with the user's own login (only ever for the kind "codex").
struct NoAccount {};
// A text for the user: the run or turn does not start. `cause` is the same cause in a few words,
// for the activity log.
struct Refusal {
  std::string text;
  std::string cause;
  // No account of the kind is signed in (rather than out of quota).
  bool signed_out = false;
};
using Pick = std::variant<vn_core::accounts::Account, NoAccount, Refusal>;

// The usable account of `kind` with the most quota left, read afresh from the store. Nothing is
// prepared here (the store is read on the window's thread): the run or turn calls prepare_account
// off that thread before its program starts.
// With `try_out_of_quota`, when every account of the kind is out of quota, the signed-in one that
// comes back first is taken all the same: a turn the user asks for always tries, and the peer's
// own answer says whether the quota is still spent.
Pick pick_account(const vn_core::store::Store& store, std::string_view kind, bool try_out_of_quota = false);
Pick pick_account(const vn_core::store::Store& store, std::string_view kind, int64_t now,
                  bool try_out_of_quota = false);

// The stored label of the account `id`; empty when the list holds no such account.
std::string account_label(const vn_core::store::Store& store, int64_t id);

// Prepares the folder of a Claude Code account that has one of its own from the user's home (the
// links to skills, commands and settings, the merged history, its own .claude.json); nothing for
// other accounts. Gives "Account {} could not be prepared: {}" when that fails. Reads and writes
// files: off the window's thread only.
std::optional<std::string> prepare_account(const vn_core::accounts::Account& account);

// The account to move on to after `failed` failed for its quota or its login: the best usable
// account of `kind` other than it, else what pick_account gives (a refusal, or `failed` itself when
// nothing marked it).
Pick pick_next_account(const vn_core::store::Store& store, std::string_view kind, int64_t failed);

// "account {label}" with ", {n}% left" when its quota is known; nothing when the kind has at
// most one account, so a single-account user sees no account wording.
std::optional<std::string> account_line(const vn_core::store::Store& store,
                                        const vn_core::accounts::Account& account);
std::optional<std::string> account_line(const vn_core::store::Store& store,
                                        const vn_core::accounts::Account& account, int64_t now);

// The stored accounts, or none when the store cannot be read.
std::vector<vn_core::accounts::Account> all_accounts(const vn_core::store::Store& store);

// The Markdown answer of "/accounts": a heading, one item per account with its state (needs login,
// out of quota, the used share of its 5h and 7d windows, or quota not known yet) and the help line.
std::string accounts_summary(const vn_core::store::Store& store);
std::string accounts_summary(const vn_core::store::Store& store, int64_t now);

// ---- quota readings and classified failures ----

// Applies a rate-limit reading to the stored account (an unknown id or a store error changes
// nothing).
void apply_rate_limit_reading(vn_core::store::Store& store, int64_t account, const vn::Json& reading);

// Takes the out-of-quota mark off the stored account (a turn on it went through).
void clear_exhaustion(vn_core::store::Store& store, int64_t account);

// "limit" or "login" when the failure text says so, with the stored account marked needing a
// sign-in, or out of quota until a known time (a full window's reset; a refused reading of the
// turn may have marked it already), for a usage limit named without its end for an hour. A rate
// limit that left the account with quota is no account failure: nothing.
std::optional<std::string> classify_engine_error(vn_core::store::Store& store, int64_t account,
                                                 std::string_view text);

// Changes the stored account `id` with `change` and stores the list again (read afresh). An unknown
// id or a list the store cannot read changes nothing; a list it refuses to store is logged (the
// account is then picked as it was stored).
void update_account(vn_core::store::Store& store, int64_t id, const std::function<void(vn_core::accounts::Account&)>& change);

}  // namespace vendrel::agents::accounts
