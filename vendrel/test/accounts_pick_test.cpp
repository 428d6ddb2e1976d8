// Choosing the account of a bot turn or engine run, and the account line of its events.
#include <gtest/gtest.h>

#include <variant>

#include "support/test_env.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::agents::accounts {
namespace {

using vn_core::accounts::Account;
using vn_core::store::Store;

// A fixed clock for pick_account and account_line, so times written as offsets from it give the
// same texts on each run.
constexpr int64_t kNow = 1'000'000;

// A negative `used` leaves the windows empty, which stands for an unknown quota; from 0 upwards it
// sets a five_hour window that resets an hour after kNow.
Account account(int64_t id, std::string label, std::string kind, double used = -1) {
  Account a;
  a.id = id;
  a.label = std::move(label);
  a.kind = std::move(kind);
  if (used >= 0) a.windows["five_hour"] = {used, kNow + 3600, "allowed"};
  return a;
}

// Flattens the variant to one string so a table can hold the expected outcome. The last std::get
// throws if Pick holds something other than these three.
std::string describe(const Pick& p) {
  if (const auto* a = std::get_if<Account>(&p)) return "account " + a->label;
  if (std::holds_alternative<NoAccount>(p)) return "none";
  return "refused: " + std::get<Refusal>(p).text;
}

TEST(PickAccount, ChoosesOrRefusesWithTheUsersText) {
  Account out = account(3, "Work", "claude");
  // 2 * 3600 + 5 * 60 is 7500 seconds after kNow, which the refusal below words as "2h 05m".
  out.exhausted_until = kNow + 2 * 3600 + 5 * 60;
  Account login = account(4, "Home", "claude");
  login.needs_login = true;
  Account user = account(1, "Default", "claude");
  user.needs_login = true;
  struct Case {
    std::vector<Account> stored;
    std::string kind;
    std::string want;
  };
  // With no account of the asked kind the answer is "none", not a refusal. In the fourth case
  // Default needs a login, so Work alone decides the text.
  const Case cases[] = {
      {{}, "claude", "account Default"},
      {{user}, "codex", "none"},
      {{user, login},
       "claude",
       "refused: No Claude Code account is logged in. Type /accounts to see them, /accounts add claude "
       "<name> to "
       "add one."},
      {{user, out}, "claude", "refused: Every Claude Code account is out of quota. Work is back in 2h 05m."},
      {{user, account(5, "Low", "claude", 0.9), account(6, "Fresh", "claude", 0.1)},
       "claude",
       "account Fresh"},
      {{user, account(7, "C", "codex", 0.5)}, "codex", "account C"},
  };
  for (const auto& c : cases) {
    auto store = Store::in_memory();
    ASSERT_TRUE(store);
    // The first case leaves the store unwritten instead of storing an empty list.
    if (!c.stored.empty()) {
      ASSERT_TRUE(store->set_accounts(c.stored));
    }
    EXPECT_EQ(describe(pick_account(*store, c.kind, kNow)), c.want) << c.kind << " " << &c - cases;
  }
}

TEST(PickAccount, AnAccountFolderIsPreparedOrItsFailureTold) {
  vn::TempDir tmp = *vn::TempDir::create();
  test::ScopedEnv env;
  env.set("HOME", tmp.path().string());
  Account user = account(1, "Default", "claude");
  // Takes Default out of the choice, so Extra is the one left to pick.
  user.needs_login = true;
  Account extra = account(2, "Extra", "claude");
  extra.dir = tmp.path() / "accounts" / "extra";
  auto store = Store::in_memory();
  ASSERT_TRUE(store->set_accounts({user, extra}));
  // The choice only chooses; the run's job prepares the folder (off the window's thread).
  EXPECT_EQ(describe(pick_account(*store, "claude", kNow)), "account Extra");
  EXPECT_FALSE(std::filesystem::exists(*extra.dir));
  EXPECT_EQ(prepare_account(extra), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(*extra.dir / ".claude.json"));
  // The user's own login has nothing to prepare.
  EXPECT_EQ(prepare_account(user), std::nullopt);

  // A folder that cannot be made.
  test::write_file(tmp.path() / "blocked", "x");
  // The parent is a regular file, so making a folder below it fails for root as well, which a
  // permission bit would not ensure.
  extra.dir = tmp.path() / "blocked" / "extra";
  // A missing error becomes "" and fails the prefix check. The system's own wording after the
  // prefix is left open.
  const std::string got = prepare_account(extra).value_or("");
  EXPECT_TRUE(got.starts_with("Account Extra could not be prepared: ")) << got;
}

TEST(AccountLine, NamesTheAccountOnlyWhenItsKindHasMore) {
  // 0.375 used leaves 62.5%, and the line shows 62%: the half is not rounded up.
  Account a = account(2, "Work", "claude", 0.375);
  Account b = account(3, "Home", "claude");
  Account c = account(4, "C", "codex");
  struct Case {
    std::vector<Account> stored;
    Account of;
    std::optional<std::string> want;
  };
  // A Codex account does not count beside a Claude Code one, and an unknown quota drops the "%
  // left" part.
  const Case cases[] = {
      {{a}, a, std::nullopt},
      {{a, c}, a, std::nullopt},
      {{a, b}, a, "account Work, 62% left"},
      {{a, b}, b, "account Home"},
  };
  for (const auto& t : cases) {
    // Folderless Claude Code accounts: the store adds no "Default" of its own.
    auto store = Store::in_memory();
    ASSERT_TRUE(store->set_accounts(t.stored));
    EXPECT_EQ(account_line(*store, t.of, kNow), t.want) << t.of.label << " " << &t - cases;
  }
}

}  // namespace
}  // namespace vendrel::agents::accounts
