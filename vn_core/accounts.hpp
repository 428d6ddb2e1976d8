// Claude Code and Codex logins ("accounts") with the quota windows last heard of: which one is out
// of quota or must sign in again, which one a run should use, and the configuration folder that an
// extra Claude Code login shares with the user's own setup. Every time is Unix seconds, passed in
// by the caller as `now`. The list itself is kept by the store (Store::accounts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vn_core::accounts {

// One quota window of an account.
struct Window {
  // Fraction of the window's quota used, 0 to 1 as reported (not clamped).
  double utilization = 0.0;
  // When the window starts afresh; 0 when not reported.
  int64_t resets_at = 0;
  // As reported ("allowed", ...); shown, not used by the rules here.
  std::string status;

  bool operator==(const Window&) const = default;
};

struct Account {
  int64_t id = 0;
  std::string label;
  // "claude" or "codex", compared as exact text.
  std::string kind;
  // The account's own configuration folder; absent for the user's own login.
  std::optional<std::filesystem::path> dir;
  // Quota windows by name ("five_hour", "seven_day", ...), in byte order of the names.
  std::map<std::string, Window> windows;
  // Time of the last rate-limit reading; 0 when none has been applied.
  int64_t updated = 0;
  // While later than now, the account is out of quota.
  std::optional<int64_t> exhausted_until;
  bool needs_login = false;

  // Merges a rate-limit reading ({"status", "resetsAt", "unifiedWindows": {name: {"utilization",
  // "resetsAt", "status"}}}); missing or mistyped parts take fallback values. A status other than
  // "allowed"/"allowed_warning" marks the account out of quota only with a time it ends: "resetsAt",
  // else the earliest reset of a full window (full_window_reset), at least a minute ahead.
  void apply_rate_limit(const vn::Json& reading, int64_t now);
  // Out of quota until the earliest reset of a window used 95% or more. Without such a window
  // nothing is known of the quota, and nothing changes: false.
  bool mark_exhausted(int64_t now);
  // The earliest reset later than `now` of a window used 95% or more.
  std::optional<int64_t> full_window_reset(int64_t now) const;
  // The fraction of quota left over all windows (a window past its reset counts as 1.0);
  // absent without windows.
  std::optional<double> headroom(int64_t now) const;
  // The variable that points the account's processes at its folder: none without a folder,
  // CODEX_HOME for "codex", CLAUDE_CONFIG_DIR for any other kind.
  std::vector<std::pair<std::string, std::string>> env() const;

  bool operator==(const Account&) const = default;
};

// The account to run with: a reference into the list given to `choose`.
struct Use {
  const Account* account = nullptr;
};
// No account of the kind is usable, but this one comes back first, at `until`.
struct AllOut {
  std::string label;
  int64_t until = 0;
};
// No account of the kind, or none usable and none waiting for a quota reset.
struct NoAccount {};
using Choice = std::variant<Use, AllOut, NoAccount>;

// Picks the usable account of `kind` with the most quota left: first those with at least a fifth
// left, then those not reported yet, then those running low; the lowest id among equals.
Choice choose(const std::vector<Account>& accounts, std::string_view kind, int64_t now);

// Whether an error text reports a usage or rate limit (asked first) or a missing sign-in. The
// known phrases count as whole words only, in any case.
bool is_limit_error(std::string_view text);
bool is_login_error(std::string_view text);
// Whether an error text names a rate limit (requests refused for a while, the quota untouched):
// "rate limit", "rate_limit", "temporarily limiting", as whole words.
bool is_rate_limit_error(std::string_view text);

// The stored form: a compact JSON array. Text that is not valid UTF-8 (a folder path, a label)
// cannot be encoded and is an error.
vn::Result<std::string> encode_accounts(const std::vector<Account>& accounts);
// nullopt when the text cannot be read as a whole: not JSON, not an array, a repeated key, a
// missing required key or a value of the wrong type anywhere.
std::optional<std::vector<Account>> decode_accounts(std::string_view text);

// Prepares the configuration folder `dir` of an extra Claude Code login so that it shares the
// user's Claude Code setup under `home`: links the shared entries of home/.claude that exist and
// are missing in `dir`, gathers the account's project history into the user's, and writes
// dir/.claude.json with the user's "mcpServers" and "hasCompletedOnboarding". Repeated calls add
// only what is new. The error is the system's own text.
vn::Status prepare_claude_dir(const std::filesystem::path& home, const std::filesystem::path& dir);
// Moves the contents of `from` into `into`, merging folders present on both sides; an entry whose
// name is taken in `into` is kept under a new name. `from` is removed afterwards.
vn::Status merge_tree(const std::filesystem::path& from, const std::filesystem::path& into);

}  // namespace vn_core::accounts
