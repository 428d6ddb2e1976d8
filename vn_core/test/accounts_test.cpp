/*
 * Checks how accounts are stored, rated, chosen and given a configuration folder. Store tests
 * write JSON text or account lists into a fresh in-memory database and compare what comes back;
 * quota tests feed readings to an Account and look at its windows and exhaustion time, which
 * choose() then ranks. Folder tests run prepare_claude_dir on a temporary tree and inspect links,
 * files and modes. Many tests are tables run through one loop, where `what` names the row that
 * failed. Time is passed in as kNow, so quota results do not depend on the clock.
 */
#include "vn_core/accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "vn_base/fs.hpp"
#include "vn_core/store.hpp"

namespace {

namespace fs = std::filesystem;
using vn_core::accounts::Account;
using vn_core::accounts::AllOut;
using vn_core::accounts::NoAccount;
using vn_core::accounts::Use;
using vn_core::accounts::Window;
using vn_core::store::Store;

// The time the quota tests take as now. JSON readings spell out times relative to it as literals
// (1700007200 is kNow + 7200, 1699999900 is kNow - 100), so changing this value means changing
// those too.
constexpr int64_t kNow = 1'700'000'000;
// NaN compares unequal even to itself, so results that may be NaN are checked with std::isnan
// instead of EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A literal that does not parse is reported with its text, but the failure is not fatal: the
// caller goes on with a null value.
vn::Json json(std::string_view text) {
  auto j = vn::parse_json(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(vn::Json());
}

// Keeps the order of the list, so comparing ids checks the position of each account as well as its
// presence.
std::vector<int64_t> ids(const std::vector<Account>& list) {
  std::vector<int64_t> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

// Without `dir` the account has no folder, which for the kind "claude" means the user's own login.
// Fields not set here keep the defaults of Account; the label ("account 3" for id 3) shows up in
// the exact JSON expected below.
Account account(int64_t id, std::string kind, std::optional<fs::path> dir = std::nullopt) {
  Account a;
  a.id = id;
  a.label = fmt::format("account {}", id);
  a.kind = std::move(kind);
  a.dir = std::move(dir);
  return a;
}

// ---- The list in the store ----

TEST(StoreAccounts, StoredTextsReadWithTheDefaultLoginWhereNeeded) {
  // `stored` as nullopt leaves the key unwritten, which is a different case from the stored text
  // "[]". `want` gives the ids in the order they must be read.
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::vector<int64_t> want;
  };
  // One bad element makes the whole text unreadable: the row with a good account 2 and an account
  // 3 without label gives {1}, not {1, 2}. The readable rows show where the default login goes:
  // ids 4 and 2 keep their stored order behind it, giving {1, 4, 2}, while a stored claude account
  // without folder, id 9, takes its place, giving {9, 3}.
  const std::vector<Case> cases = {
      {"no key", std::nullopt, {1}},
      {"not JSON", "[{", {1}},
      {"not an array", R"({"id":2,"label":"x","kind":"codex"})", {1}},
      {"an account without label", R"([{"id":2,"label":"a","kind":"codex"},{"id":3,"kind":"codex"}])", {1}},
      {"a key given twice", R"([{"id":2,"label":"a","kind":"codex","kind":"claude"}])", {1}},
      {"id as text", R"([{"id":"2","label":"a","kind":"codex"}])", {1}},
      {"id beyond 64 bits", R"([{"id":18446744073709551615,"label":"a","kind":"codex"}])", {1}},
      {"resets_at with a fraction",
       R"([{"id":2,"label":"a","kind":"codex","windows":{"w":{"utilization":0.5,"resets_at":1.5}}}])",
       {1}},
      {"a window without utilization",
       R"([{"id":2,"label":"a","kind":"codex","windows":{"w":{"resets_at":1}}}])",
       {1}},
      {"needs_login as null", R"([{"id":2,"label":"a","kind":"codex","needs_login":null}])", {1}},
      {"only codex accounts",
       R"([{"id":4,"label":"a","kind":"codex"},{"id":2,"label":"b","kind":"codex"}])",
       {1, 4, 2}},
      {"only claude accounts with folders",
       R"([{"id":5,"label":"a","kind":"claude","dir":"/acc/5"}])",
       {1, 5}},
      {"a claude account without folder",
       R"([{"id":9,"label":"Mine","kind":"claude","dir":null},)"
       R"({"id":3,"label":"c","kind":"codex"}])",
       {9, 3}},
      {"an empty list", "[]", {1}},
  };
  for (const auto& c : cases) {
    // A new store for each row, so that a row without a stored text does not see the text of the
    // row before.
    auto store = Store::in_memory().value();
    if (c.stored) {
      ASSERT_TRUE(store.set_kv("accounts", *c.stored));
    }
    auto list = store.accounts();
    // Unreadable text has to come back as a successful read with the fallback account, not as an
    // error.
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(ids(*list), c.want) << c.what;
    // No row stores an account with id 1, so a 1 in front is the account that reading supplied,
    // and its fields can be checked. The row that expects 9 in front is left out here.
    if (c.want.front() == 1) {
      const Account& d = list->front();
      EXPECT_EQ(d.label, "Default") << c.what;
      EXPECT_EQ(d.kind, "claude");
      EXPECT_FALSE(d.dir);
      EXPECT_TRUE(d.windows.empty());
      EXPECT_EQ(d.updated, 0);
      EXPECT_FALSE(d.exhausted_until);
      EXPECT_FALSE(d.needs_login);
    }
  }
}

// Account 2 has a folder and account 3 is codex, so the default login is put first and the stored
// accounts sit at indexes 1 and 2. The unknown member "extra" does not spoil the read.
TEST(StoreAccounts, MissingOptionalFieldsTakeTheirDefaults) {
  auto store = Store::in_memory().value();
  ASSERT_TRUE(store.set_kv("accounts", R"([{"id":2,"label":"Work","kind":"claude","dir":"/a/2","extra":[1]},)"
                                       R"({"id":3,"label":"Codex","kind":"codex","windows":)"
                                       R"({"five_hour":{"utilization":1,"resets_at":-5}}}])"));
  auto list = store.accounts().value();
  ASSERT_EQ(ids(list), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(list[1].dir, fs::path("/a/2"));
  EXPECT_TRUE(list[1].windows.empty());
  EXPECT_EQ(list[1].updated, 0);
  EXPECT_FALSE(list[1].exhausted_until);
  EXPECT_FALSE(list[1].needs_login);
  // The integer 1 is accepted as a utilization and a negative reset time is kept as it is; the
  // absent status becomes an empty string.
  EXPECT_EQ(list[2].windows.at("five_hour"), (Window{1.0, -5, ""}));
}

// Pins the stored text byte for byte, so a change in field order, spacing or number format fails
// here even when the list would still read back equal.
TEST(StoreAccounts, ListIsStoredCompactInFieldOrderAndReadsBackExactly) {
  auto store = Store::in_memory().value();
  Account a = account(2, "claude", fs::path("/data/accounts/2"));
  a.label = "W\u00f6rk \U0001F680";
  // The windows are filled in an order other than that of their names; the text expected below has
  // them sorted by name, with "a_tiny" first.
  a.windows["seven_day"] = {1.0 / 3.0, kNow + 7, "allowed"};
  a.windows["five_hour"] = {0.1, 0, ""};
  // The values test the number format at its edges: 1e-300 must keep its exponent, and 1.0 / 3.0
  // must be written with enough digits to read back as the same double.
  a.windows["a_tiny"] = {1e-300, -1, "x"};
  a.updated = kNow;
  a.exhausted_until = kNow + 60;
  a.needs_login = true;
  Account b = account(3, "codex");
  ASSERT_TRUE(store.set_accounts({a, b}));
  EXPECT_EQ(store.get_kv("accounts").value(),
            "[{\"id\":2,\"label\":\"W\u00f6rk \U0001F680\","
            R"("kind":"claude","dir":"/data/accounts/2","windows":)"
            R"({"a_tiny":{"utilization":1e-300,"resets_at":-1,"status":"x"},)"
            R"("five_hour":{"utilization":0.1,"resets_at":0,"status":""},)"
            R"("seven_day":{"utilization":0.3333333333333333,"resets_at":1700000007,"status":"allowed"}},)"
            R"("updated":1700000000,"exhausted_until":1700000060,"needs_login":true},)"
            R"({"id":3,"label":"account 3","kind":"codex","dir":null,"windows":{},"updated":0,)"
            R"("exhausted_until":null,"needs_login":false}])");
  // Neither stored account is a claude login without folder, so reading adds one in front: three
  // accounts come back, and a and b are at indexes 1 and 2.
  auto back = store.accounts().value();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1], a);
  EXPECT_EQ(back[2], b);
}

// JSON has no number for NaN or infinity. The list must still be stored and read as a whole, and
// both values come back as NaN, so an infinity is not preserved as such.
TEST(StoreAccounts, AUtilizationThatIsNotANumberDoesNotLoseTheList) {
  auto store = Store::in_memory().value();
  Account a = account(2, "claude", fs::path("/acc/2"));
  a.windows["five_hour"] = {kNaN, kNow + 10, ""};
  a.windows["seven_day"] = {std::numeric_limits<double>::infinity(), kNow + 10, ""};
  ASSERT_TRUE(store.set_accounts({a, account(3, "codex")}));
  auto back = store.accounts().value();
  ASSERT_EQ(ids(back), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(std::isnan(back[1].windows.at("five_hour").utilization));
  EXPECT_TRUE(std::isnan(back[1].windows.at("seven_day").utilization));
}

// Follows one unreadable text through two refused writes and one accepted write, to show when the
// copy under "accounts:unreadable" is made.
TEST(StoreAccounts, UnreadableTextIsKeptAsideAndBadFoldersAreRefused) {
  auto store = Store::in_memory().value();
  // The text is valid JSON, but "updated" is a string where a number is expected, so the list
  // counts as unreadable and only the default login is read.
  const std::string broken = R"([{"id":2,"label":"Work","kind":"claude","dir":"/acc/2","updated":"soon"}])";
  ASSERT_TRUE(store.set_kv("accounts", broken));
  auto list = store.accounts().value();
  ASSERT_EQ(ids(list), std::vector<int64_t>{1});

  // The byte 0xFF does not occur in UTF-8, so this folder cannot be written as JSON text and the
  // whole list is refused, including the good account beside it.
  Account bad = account(4, "claude", fs::path(std::string("/acc/\xff")));
  auto refused = store.set_accounts({list[0], bad});
  ASSERT_FALSE(refused);
  // A refused list must leave no trace: the old text is still in place, and no copy was set aside,
  // since nothing was about to replace it.
  EXPECT_EQ(store.get_kv("accounts").value(), broken);
  EXPECT_FALSE(store.get_kv("accounts:unreadable").value());
  // 0xC3 opens a two-byte UTF-8 sequence that is cut off here, so a label is refused for the same
  // reason as a folder.
  Account bad_label = account(4, "claude");
  bad_label.label = "\xc3";
  EXPECT_FALSE(store.set_accounts({bad_label}));
  EXPECT_EQ(store.get_kv("accounts").value(), broken);

  // The first write that goes through moves the broken text to the aside key and then replaces it.
  // After that the list reads normally.
  ASSERT_TRUE(store.set_accounts(list));
  EXPECT_EQ(store.get_kv("accounts:unreadable").value(), broken);
  EXPECT_EQ(ids(store.accounts().value()), std::vector<int64_t>{1});
}

// An id alone does not decide a removal: the account must also have a folder. Each removal is a
// success whether or not it dropped something.
TEST(StoreAccounts, RemovingDropsOnlyAccountsWithAFolder) {
  auto store = Store::in_memory().value();
  // The Default login is read but not stored yet; removing it stores it.
  ASSERT_TRUE(store.remove_account(1));
  EXPECT_EQ(ids(store.accounts().value()), std::vector<int64_t>{1});
  // Before the call the key did not exist, so finding the label in the stored text proves that the
  // list was written although nothing was dropped.
  EXPECT_NE(store.get_kv("accounts").value().value_or("").find("\"Default\""), std::string::npos);

  // The list becomes 1, 2 with a folder, 3 with a folder, and a second 2 without one. Removing id
  // 2 drops just the one with the folder, which leaves {1, 3, 2}.
  auto list = store.accounts().value();
  list.push_back(account(2, "claude", fs::path("/acc/2")));
  list.push_back(account(3, "codex", fs::path("/acc/3")));
  list.push_back(account(2, "codex"));
  ASSERT_TRUE(store.set_accounts(list));
  ASSERT_TRUE(store.remove_account(2));
  EXPECT_EQ(ids(store.accounts().value()), (std::vector<int64_t>{1, 3, 2}));
  // An unknown id is no error and leaves the accounts as they were.
  ASSERT_TRUE(store.remove_account(99));
  EXPECT_EQ(ids(store.accounts().value()), (std::vector<int64_t>{1, 3, 2}));
}

// ---- Quota ----

TEST(Account, RateLimitReadingsMergeWindowsAndSetTheExhaustion) {
  // `exhausted_before` is put on the account ahead of the reading and `exhausted_after` is what
  // must remain; `{}` in a row means no exhaustion time.
  struct Case {
    const char* what;
    std::string reading;
    std::optional<int64_t> exhausted_before;
    std::optional<int64_t> exhausted_after;
  };
  // A status other than "allowed" or "allowed_warning" is a refusal, and the match is exact, so
  // "Allowed" is one too. A refusal takes its reset time, but one already past (kNow - 100)
  // becomes kNow + 60. A reset given as a fraction or as text counts as absent. Readings that are
  // no refusal clear an exhaustion that has passed, where kNow itself counts as passed, and leave
  // one at kNow + 500 alone.
  const std::vector<Case> cases = {
      {"other status, reset in the past", R"({"status":"rejected","resetsAt":1699999900})", {}, kNow + 60},
      // A refusal without a reset time is a rate limit of the moment, not a spent quota.
      {"other status, no reset", R"({"status":"rejected"})", {}, std::nullopt},
      {"other status, no reset, an exhaustion ahead", R"({"status":"rejected"})", kNow + 500, kNow + 500},
      {"other status, reset two hours ahead",
       R"({"status":"rejected","resetsAt":1700007200})",
       {},
       kNow + 7200},
      {"other status, reset with a fraction",
       R"({"status":"rejected","resetsAt":1700007200.5})",
       {},
       std::nullopt},
      {"other status, reset as text", R"({"status":"rejected","resetsAt":"1700007200"})", {}, std::nullopt},
      {"capital Allowed", R"({"status":"Allowed","resetsAt":1700000100})", {}, kNow + 100},
      {"allowed with a passed exhaustion", R"({"status":"allowed"})", kNow - 1, std::nullopt},
      {"allowed_warning at the exhaustion time", R"({"status":"allowed_warning"})", kNow, std::nullopt},
      {"allowed with the exhaustion ahead", R"({"status":"allowed"})", kNow + 500, kNow + 500},
      {"no status", R"({"resetsAt":1700009999})", kNow - 10, std::nullopt},
      {"empty object", "{}", kNow - 10, std::nullopt},
      {"status not a string", R"({"status":5})", kNow - 10, std::nullopt},
      {"not an object", R"([1,2])", kNow - 10, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Account a = account(2, "claude");
    // Set beforehand so that the check below means something: a reading clears the flag and stamps
    // `updated` even when it is null or an array.
    a.needs_login = true;
    a.exhausted_until = c.exhausted_before;
    a.apply_rate_limit(json(c.reading), kNow);
    EXPECT_EQ(a.exhausted_until, c.exhausted_after) << c.what;
    EXPECT_EQ(a.updated, kNow) << c.what;
    EXPECT_FALSE(a.needs_login) << c.what;
    // No reading in the table carries "unifiedWindows", so a window here would have been made from
    // something else.
    EXPECT_TRUE(a.windows.empty()) << c.what;
  }
}

// A reported window replaces the stored one of that name, and a window not mentioned in the
// reading stays untouched.
TEST(Account, RateLimitWindowsTakeFallbacksAndLeaveOthersAlone) {
  Account a = account(2, "claude");
  a.windows["seven_day"] = {0.4, kNow + 99, "allowed"};
  a.windows["five_hour"] = {0.9, kNow + 1, "old"};
  // Each member falls back on its own. "big" keeps its utilization of 0.25 while its reset time,
  // one more than the largest int64_t, becomes 0; "odd" is not an object at all and still yields a
  // window of defaults.
  a.apply_rate_limit(json(R"({"status":"allowed","unifiedWindows":{)"
                          R"("five_hour":{"utilization":1,"resetsAt":-5,"status":"allowed_warning"},)"
                          R"("opus":{"utilization":"high","resetsAt":1.5,"status":7},)"
                          R"("odd":[1],)"
                          R"("big":{"utilization":0.25,"resetsAt":9223372036854775808}}})"),
                     kNow);
  EXPECT_EQ(a.windows.at("five_hour"), (Window{1.0, -5, "allowed_warning"}));
  EXPECT_EQ(a.windows.at("opus"), (Window{0.0, 0, ""}));
  EXPECT_EQ(a.windows.at("odd"), (Window{0.0, 0, ""}));
  EXPECT_EQ(a.windows.at("big"), (Window{0.25, 0, ""}));
  EXPECT_EQ(a.windows.at("seven_day"), (Window{0.4, kNow + 99, "allowed"}));
  // A refusal without its own reset time ends with the earliest full window it reports.
  Account b = account(3, "claude");
  // "five_hour" at 1 and "seven_day" at 0.99 count as full, and the earlier of their resets is
  // 1700003000. "opus" resets sooner, at 1700000500, but is half used and so has no say.
  b.apply_rate_limit(json(R"({"status":"rejected","unifiedWindows":{)"
                          R"("five_hour":{"utilization":1,"resetsAt":1700003000},)"
                          R"("seven_day":{"utilization":0.99,"resetsAt":1700500000},)"
                          R"("opus":{"utilization":0.5,"resetsAt":1700000500}}})"),
                     kNow);
  EXPECT_EQ(b.exhausted_until, 1700003000);
  // Unified windows that are not an object change nothing.
  a.apply_rate_limit(json(R"({"unifiedWindows":[{"utilization":1}]})"), kNow);
  // Still the five names from before: seven_day, five_hour, opus, odd and big.
  EXPECT_EQ(a.windows.size(), 5u);
}

// For a limit met without a reading, the reset time comes from the windows already known. The
// return value tells whether such a time was found.
TEST(Account, MarkExhaustedUsesTheEarliestResetOfAFullWindow) {
  struct Case {
    const char* what;
    std::vector<Window> windows;
    // Without a full window nothing is known of the quota: the account stays as it was.
    std::optional<int64_t> want;
  };
  // A window counts as full from 0.95 on, while 0.94 is not enough. Its reset must lie after kNow,
  // so a reset at kNow exactly gives nothing. Of two full windows, resetting after 3600 and 600
  // seconds, the earlier one wins. A NaN utilization is not full.
  const std::vector<Case> cases = {
      {"0.95 in an hour, 0.97 in ten minutes", {{0.95, kNow + 3600, ""}, {0.97, kNow + 600, ""}}, kNow + 600},
      {"0.94 only", {{0.94, kNow + 600, ""}}, std::nullopt},
      {"1.0 already reset", {{1.0, kNow, ""}, {1.0, kNow - 5, ""}}, std::nullopt},
      {"no windows", {}, std::nullopt},
      {"NaN", {{kNaN, kNow + 600, ""}}, std::nullopt},
      {"full and low", {{0.1, kNow + 60, ""}, {1.2, kNow + 900, ""}}, kNow + 900},
  };
  for (const auto& c : cases) {
    Account a = account(2, "claude");
    // The names only have to differ, since windows are kept by name and a repeated one would
    // overwrite the window before it.
    for (size_t i = 0; i < c.windows.size(); ++i) a.windows[fmt::format("w{}", i)] = c.windows[i];
    EXPECT_EQ(a.mark_exhausted(kNow), c.want.has_value()) << c.what;
    EXPECT_EQ(a.exhausted_until, c.want) << c.what;
    // Marking is not a reading from the service, so the time of the last reading stays 0.
    EXPECT_EQ(a.updated, 0) << c.what;
  }
}

// The headroom is 1 minus the utilization, taken over the windows that have not reset yet, and the
// smallest value counts. No windows means no value, which is different from a headroom of 0.
TEST(Account, HeadroomIsTheLeastLeftOverWindows) {
  struct Case {
    const char* what;
    std::vector<Window> windows;
    std::optional<double> want;  // NaN for NaN
  };
  // Uses of 0.3 and 0.9 leave 0.7 and 0.1, so 0.1 counts; once the 0.9 window resets at kNow, 0.7
  // does. A use of 1.25 gives -0.25, so the result is not held at 0. NaN is passed over when
  // another window has a number and is returned only when nothing else is there.
  const std::vector<Case> cases = {
      {"no windows", {}, std::nullopt},
      {"0.3 and 0.9 used", {{0.3, kNow + 10, ""}, {0.9, kNow + 10, ""}}, 0.1},
      {"the 0.9 window has reset", {{0.3, kNow + 10, ""}, {0.9, kNow, ""}}, 0.7},
      {"over the quota", {{1.25, kNow + 10, ""}}, -0.25},
      {"a NaN beside a number", {{kNaN, kNow + 10, ""}, {0.6, kNow + 10, ""}}, 0.4},
      {"only NaN", {{kNaN, kNow + 10, ""}}, kNaN},
  };
  for (const auto& c : cases) {
    Account a = account(2, "claude");
    for (size_t i = 0; i < c.windows.size(); ++i) a.windows[fmt::format("w{}", i)] = c.windows[i];
    auto h = a.headroom(kNow);
    ASSERT_EQ(h.has_value(), c.want.has_value()) << c.what;
    if (!h) continue;
    // EXPECT_NEAR fails for NaN even against NaN, so that row needs a check of its own.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*h)) << c.what;
    } else {
      // 1 - 0.9 is not exactly 0.1 in binary floating point, hence the small tolerance.
      EXPECT_NEAR(*h, *c.want, 1e-12) << c.what;
    }
  }
}

// `used` is the share consumed, not the headroom: 0.9 leaves 0.1. With nullopt the account has no
// windows and thus no known headroom. The reset lies after kNow, so the window counts when
// choosing at kNow.
Account with_headroom(int64_t id, std::optional<double> used, std::string kind = "claude") {
  Account a = account(id, std::move(kind));
  if (used) a.windows["five_hour"] = {*used, kNow + 1000, ""};
  return a;
}

// The accounts that can be used fall into three tiers: a fifth or more left, then headroom
// unknown, then little left or NaN. Within a tier more headroom wins, and the lower id breaks a
// tie.
TEST(Choose, PicksByTierThenHeadroomThenId) {
  struct Case {
    const char* what;
    std::vector<Account> list;
    int64_t want;
  };
  // Takes the account by value and returns the changed copy, so it can wrap with_headroom inside a
  // table row; signed_out works the same way.
  auto exhausted = [](Account a, int64_t until) {
    a.exhausted_until = until;
    return a;
  };
  auto signed_out = [](Account a) {
    a.needs_login = true;
    return a;
  };
  // In the first row the accounts have 0.1 left, an unknown headroom and 0.5 left, so they fall
  // into the last, middle and first tier and account 3 wins. A use of 0.75 leaves a quarter,
  // enough for the first tier, while 0.81 leaves 0.19 and falls behind an account with unknown
  // headroom. NaN rows appear in both list orders because comparisons with NaN are false and could
  // make the result depend on position.
  const std::vector<Case> cases = {
      {"0.5 left, none, 0.1 left", {with_headroom(1, 0.9), with_headroom(2, {}), with_headroom(3, 0.5)}, 3},
      {"unreported before running low", {with_headroom(1, 0.9), with_headroom(2, {})}, 2},
      {"a fifth left is tier 0", {with_headroom(1, {}), with_headroom(2, 0.75)}, 2},
      {"just under a fifth is tier 2", {with_headroom(2, 0.81), with_headroom(3, {})}, 3},
      {"equal headroom: lower id", {with_headroom(5, 0.5), with_headroom(4, 0.5)}, 4},
      {"equal and unreported: lower id", {with_headroom(7, {}), with_headroom(6, {})}, 6},
      {"more left wins over lower id", {with_headroom(1, 0.5), with_headroom(9, 0.2)}, 9},
      // A headroom that is not a number runs low; beside another low one the lower id decides.
      {"NaN and a low headroom: lower id", {with_headroom(1, kNaN), with_headroom(8, 0.95)}, 1},
      {"low headroom and NaN: lower id", {with_headroom(8, kNaN), with_headroom(1, 0.95)}, 1},
      {"NaN after a fifth left", {with_headroom(1, kNaN), with_headroom(8, 0.5)}, 8},
      {"NaN after unreported", {with_headroom(1, kNaN), with_headroom(8, {})}, 8},
      {"two NaN: lower id", {with_headroom(4, kNaN), with_headroom(3, kNaN)}, 3},
      {"exhausted and signed-out skipped",
       {exhausted(with_headroom(1, 0.0), kNow + 1), signed_out(with_headroom(2, 0.0)),
        with_headroom(3, 0.99)},
       3},
      {"a passed exhaustion counts as usable",
       {exhausted(with_headroom(1, 0.1), kNow), with_headroom(2, 0.9)},
       1},
      {"other kinds are not candidates", {with_headroom(1, 0.0, "codex"), with_headroom(2, 0.99)}, 2},
  };
  for (const auto& c : cases) {
    auto choice = vn_core::accounts::choose(c.list, "claude", kNow);
    ASSERT_TRUE(std::holds_alternative<Use>(choice)) << c.what;
    // The choice points into the list it was given instead of holding a copy, so the list must
    // outlive it.
    const Account* chosen = std::get<Use>(choice).account;
    EXPECT_EQ(chosen->id, c.want) << c.what;
    // A reference into the list given.
    EXPECT_GE(chosen, c.list.data()) << c.what;
    // Together with the check before it, this proves that the pointer lies within the list's own
    // storage.
    EXPECT_LT(chosen, c.list.data() + c.list.size()) << c.what;
  }
}

// When no account can be used, the result names the one whose exhaustion ends first; without an
// exhaustion ahead there is nothing to wait for, and the result is NoAccount.
TEST(Choose, ReportsTheFirstAccountBackOrNone) {
  Account at_ten = account(1, "claude");
  at_ten.label = "ten";
  at_ten.exhausted_until = kNow + 3600;
  Account at_nine = account(2, "claude");
  at_nine.label = "nine";
  at_nine.exhausted_until = kNow + 1800;
  // Needing a login does not keep an exhausted account out of the report: this one is still
  // expected as the first account back.
  at_nine.needs_login = true;
  Account also_nine = account(3, "claude");
  also_nine.label = "also nine";
  // The same time as "nine". The account that stands earlier in the list is reported, so the order
  // of the call below matters.
  also_nine.exhausted_until = kNow + 1800;
  Account signed_out = account(4, "claude");
  signed_out.needs_login = true;
  // This exhaustion has passed, so the account is not waiting for a reset; it is unusable only
  // because it needs a login.
  signed_out.exhausted_until = kNow - 1;

  auto out = vn_core::accounts::choose({at_ten, at_nine, also_nine, signed_out}, "claude", kNow);
  ASSERT_TRUE(std::holds_alternative<AllOut>(out));
  EXPECT_EQ(std::get<AllOut>(out).label, "nine");
  EXPECT_EQ(std::get<AllOut>(out).until, kNow + 1800);

  // Four ways to have no account: only a signed-out one, none of the kind asked for, an empty
  // list, and a kind that differs in case, since kinds are compared exactly.
  EXPECT_TRUE(std::holds_alternative<NoAccount>(vn_core::accounts::choose({signed_out}, "claude", kNow)));
  EXPECT_TRUE(std::holds_alternative<NoAccount>(vn_core::accounts::choose({at_ten}, "codex", kNow)));
  EXPECT_TRUE(std::holds_alternative<NoAccount>(vn_core::accounts::choose({}, "claude", kNow)));
  EXPECT_TRUE(std::holds_alternative<NoAccount>(vn_core::accounts::choose({at_ten}, "Claude", kNow)));
}

TEST(Account, EnvPointsTheProcessAtTheFolder) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Without a folder no variable is set, so the process uses its own default location.
  EXPECT_EQ(account(1, "claude").env(), Env{});
  EXPECT_EQ(account(1, "codex").env(), Env{});
  EXPECT_EQ(account(2, "codex", fs::path("/acc/2")).env(), (Env{{"CODEX_HOME", "/acc/2"}}));
  EXPECT_EQ(account(3, "claude", fs::path("/acc/3")).env(), (Env{{"CLAUDE_CONFIG_DIR", "/acc/3"}}));
  // Only the exact kind "codex" selects CODEX_HOME; another spelling gets the variable of the
  // claude kind.
  EXPECT_EQ(account(4, "Codex", fs::path("/acc/4")).env(), (Env{{"CLAUDE_CONFIG_DIR", "/acc/4"}}));
  // The byte that is not UTF-8 comes out as U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(account(5, "codex", fs::path(std::string("/acc/\xff"))).env(),
            (Env{{"CODEX_HOME", "/acc/\xEF\xBF\xBD"}}));
}

// The two classifiers are independent of each other, so each text is tested against both, and one
// row expects both to match.
TEST(ErrorTexts, LimitsAndSignInsAreRecognisedInAnyCase) {
  struct Case {
    std::string text;
    bool limit;
    bool login;
  };
  // The texts cover plain messages, JSON error bodies and mixed case. Rows with a NUL byte give
  // std::string an explicit length, because the constructor from a plain literal would stop at the
  // NUL; 28 is 6 characters, the NUL and 21 more. Editing such a text means counting again.
  const std::vector<Case> cases = {
      {"Claude AI usage limit reached|1700000000", true, false},
      {"API Error: 429 RATE LIMIT exceeded", true, false},
      {"{\"type\":\"rate_limit_error\"}", true, false},
      {"You've hit your limit \u00b7 resets 5pm", true, false},
      {"You've Hit Your Weekly Limit", true, false},
      // Whole words only: a quotation is no quota, an accurate limit no rate limit.
      {"Quotation marks are fine", false, false},
      {"SyntaxError: unterminated quotation", false, false},
      {"an accurate limit", false, false},
      {"{\"code\":\"insufficient_quota\"}", true, false},
      {"You exceeded your current quota.", true, false},
      {"Quotas exhausted", true, false},
      {"You have been rate-limited, then rate limited", true, false},
      {"usage limits apply", true, false},
      {"quotaless", false, false},
      {"Out of extra usage", true, false},
      {"Invalid API key \u00b7 Please run /login", false, true},
      {"INVALID API KEY", false, true},
      {"Not logged in", false, true},
      {"{\"type\":\"authentication_error\"}", false, true},
      {"OAuth token has expired", false, true},
      {"Authentication required and rate limit hit", true, true},
      // Full lower-casing: the Kelvin sign becomes k; a dotted capital I becomes i and a combining dot.
      {"OAUTH TO\u212AEN EXPIRED", false, true},
      {"\u0130nvalid api key", false, false},
      {"rate lim\u0130t", false, false},
      {"connection reset by peer", false, false},
      // Text after a NUL byte is searched too.
      {std::string("exit 1\0API Error: Rate Limit", 28), true, false},
      {std::string("\0NOT LOGGED IN", 14), false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vn_core::accounts::is_limit_error(c.text), c.limit) << c.text;
    EXPECT_EQ(vn_core::accounts::is_login_error(c.text), c.login) << c.text;
  }
  // A rate limit is told from a spent quota: the server's 429 under load names both words.
  const std::vector<std::pair<std::string, bool>> rate = {
      {"API Error: Server is temporarily limiting requests (not your usage limit) \u00b7 This request would "
       "exceed your account's rate limit. Please try again later.",
       true},
      {"{\"type\":\"rate_limit_error\"}", true},
      {"Claude AI usage limit reached", false},
      {"You've hit your 5-hour limit \u00b7 resets 2:26pm (UTC)", false},
      {"an accurate limit", false},
  };
  // The first text contains "usage limit" as well as "rate limit" and must count as a rate limit,
  // while a text that speaks only of a spent quota must not.
  for (const auto& [text, want] : rate) EXPECT_EQ(vn_core::accounts::is_rate_limit_error(text), want) << text;
}

// ---- Configuration folders ----

class ClaudeDir : public ::testing::Test {
 protected:
  // Creates the user's folder but not the account's: `dir_` lies two levels below a "data" folder
  // that does not exist, so prepare_claude_dir has to make the whole chain. When the ASSERT here
  // fails, googletest does not run the test body.
  void SetUp() override {
    auto t = vn::TempDir::create("vn-accounts");
    ASSERT_TRUE(t);
    tmp_ = std::move(*t);
    home_ = tmp_.path() / "home";
    claude_ = home_ / ".claude";
    dir_ = tmp_.path() / "data" / "accounts" / "2";
    fs::create_directories(claude_);
  }

  // Makes the parent folders first, so writing a file under `dir_` also brings the account's
  // folder into being before prepare() runs. A failed write ends only this helper, not the test
  // calling it.
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(vn::write_file_atomic(p, text));
  }

  // A file that cannot be read yields "<missing>", so a comparison fails with a clear text instead
  // of stopping the test.
  std::string read(const fs::path& p) { return vn::read_file(p).value_or("<missing>"); }

  // Lists the links directly inside the account's folder as "name>target". The targets need not
  // exist, since only the link itself is read.
  std::vector<std::string> links() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.is_symlink())
        out.push_back(e.path().filename().string() + ">" + fs::read_symlink(e.path()).string());
    }
    // A directory iterator gives entries in no fixed order; sorting makes the result comparable
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }

  vn::Status prepare() { return vn_core::accounts::prepare_claude_dir(home_, dir_); }

  // Uses lstat, so a link standing where a real file is expected would show its own mode and not
  // that of its target. The mask keeps only the permission bits.
  static mode_t mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  vn::TempDir tmp_;
  // `home_` plays the user's home, `claude_` the configuration folder in it, and `dir_` the
  // separate folder of account 2.
  fs::path home_, claude_, dir_;
};

TEST_F(ClaudeDir, LinksWhatExistsAndWritesAPrivateStateFile) {
  write(claude_ / "settings.json", "{}");
  write(claude_ / "CLAUDE.md", "# me");
  // The user's state file lies beside the configuration folder, not in it. Only its "mcpServers"
  // may reach the account's file; "numStartups" and "oauthAccount" must stay behind.
  write(
      home_ / ".claude.json",
      R"({"numStartups":3,"mcpServers":{"docs":{"type":"http","url":"http://x","headers":{"Authorization":"Bearer s3cret"}},"fs":{"command":"npx","args":[]}},"oauthAccount":{}})");
  ASSERT_TRUE(prepare());

  const std::string c = claude_.string();
  // In sorted order, where upper case comes before lower case. "projects" is expected although the
  // test never made it: prepare() creates it in the user's folder and links to it.
  const std::vector<std::string> expected_links = {"CLAUDE.md>" + c + "/CLAUDE.md",
                                                   "projects>" + c + "/projects",
                                                   "settings.json>" + c + "/settings.json"};
  EXPECT_EQ(links(), expected_links);
  EXPECT_TRUE(fs::is_directory(claude_ / "projects"));
  const std::string expected_state = R"({
  "mcpServers": {
    "docs": {
      "type": "http",
      "url": "http://x",
      "headers": {
        "Authorization": "Bearer s3cret"
      }
    },
    "fs": {
      "command": "npx",
      "args": []
    }
  },
  "hasCompletedOnboarding": true
})";
  EXPECT_EQ(read(dir_ / ".claude.json"), expected_state);
  // The servers' headers can hold credentials, so the file must be readable by its owner alone;
  // the account's folder and the folder above it are closed to others too.
  EXPECT_EQ(mode(dir_ / ".claude.json"), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_.parent_path()), 0700u);

  // Again: nothing new, the same content; a later entry of the user's folder is linked then.
  ASSERT_TRUE(prepare());
  EXPECT_EQ(links(), expected_links);
  EXPECT_EQ(read(dir_ / ".claude.json"), expected_state);
  fs::create_directories(claude_ / "hooks");
  ASSERT_TRUE(prepare());
  // The three links from before and the new one for "hooks".
  EXPECT_EQ(links().size(), 4u);
  EXPECT_EQ(fs::read_symlink(dir_ / "hooks"), claude_ / "hooks");
  // Four links and the state file make five entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 5) << "no temporary file left";
}

// Whatever already stands in the account's folder wins over the user's entry, even a link that
// leads nowhere, and a dangling link on the user's side is not passed on.
TEST_F(ClaudeDir, ExistingEntriesAndDanglingLinksAreLeftAlone) {
  write(claude_ / "settings.json", "{\"user\":true}");
  write(claude_ / "skills" / "a" / "SKILL.md", "x");
  write(dir_ / "settings.json", "{\"account\":true}");
  fs::create_directories(dir_);
  // A link whose target is missing. A check that follows links would take this name for free, so
  // the link must be recognised by itself.
  fs::create_symlink(tmp_.path() / "nowhere", dir_ / "hooks");
  fs::create_directories(claude_);
  fs::create_symlink(tmp_.path() / "gone", claude_ / "commands");
  fs::create_directories(claude_ / "agents");
  ASSERT_TRUE(prepare());
  EXPECT_FALSE(fs::is_symlink(dir_ / "settings.json"));
  EXPECT_EQ(read(dir_ / "settings.json"), "{\"account\":true}");
  EXPECT_EQ(fs::read_symlink(dir_ / "hooks"), tmp_.path() / "nowhere");
  // symlink_status looks at the link itself. A plain exists() follows it and would report false
  // for a dangling link too, hiding one made by mistake.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "commands")));
  EXPECT_EQ(fs::read_symlink(dir_ / "skills"), claude_ / "skills");
  EXPECT_EQ(fs::read_symlink(dir_ / "agents"), claude_ / "agents");
  // No user state file: no servers.
  EXPECT_EQ(read(dir_ / ".claude.json"), "{\n  \"mcpServers\": {},\n  \"hasCompletedOnboarding\": true\n}");
}

// An account that already has a history of its own gets it merged into the user's folder, and its
// "projects" is then replaced by a link. Nothing is overwritten on either side.
TEST_F(ClaudeDir, AccountHistoryIsGatheredIntoTheUsersAndClashesAreKept) {
  write(dir_ / "projects" / "p" / "a.jsonl", "account a");
  // The same name with different content on both sides: the user's file keeps its name and the
  // account's becomes "same-1.jsonl", with the number before the extension.
  write(dir_ / "projects" / "p" / "same.jsonl", "account copy");
  write(dir_ / "projects" / "q" / "deep" / "c.jsonl", "account c");
  // A file meeting a folder of the same name cannot be merged, so it is kept beside the folder as
  // "clash-1".
  write(dir_ / "projects" / "clash", "account file where the user has a folder");
  write(claude_ / "projects" / "p" / "b.jsonl", "user b");
  write(claude_ / "projects" / "p" / "same.jsonl", "user copy");
  write(claude_ / "projects" / "clash" / "x.jsonl", "user x");
  ASSERT_TRUE(prepare());

  const fs::path h = claude_ / "projects";
  EXPECT_EQ(read(h / "p" / "a.jsonl"), "account a");
  EXPECT_EQ(read(h / "p" / "b.jsonl"), "user b");
  EXPECT_EQ(read(h / "p" / "same.jsonl"), "user copy");
  EXPECT_EQ(read(h / "p" / "same-1.jsonl"), "account copy");
  EXPECT_EQ(read(h / "q" / "deep" / "c.jsonl"), "account c");
  EXPECT_EQ(read(h / "clash" / "x.jsonl"), "user x");
  EXPECT_EQ(read(h / "clash-1"), "account file where the user has a folder");
  // Fatal, because read_symlink on the next line throws when the path is not a link.
  ASSERT_TRUE(fs::is_symlink(dir_ / "projects"));
  EXPECT_EQ(fs::read_symlink(dir_ / "projects"), h);
}

// Only a real folder is gathered in. A link that the account already has may point to a history
// kept elsewhere, so neither the link nor the files behind it are touched.
TEST_F(ClaudeDir, AProjectsLinkElsewhereIsLeftAlone) {
  fs::path elsewhere = tmp_.path() / "elsewhere";
  write(elsewhere / "p" / "a.jsonl", "kept");
  fs::create_directories(dir_);
  fs::create_symlink(elsewhere, dir_ / "projects");
  ASSERT_TRUE(prepare());
  EXPECT_EQ(fs::read_symlink(dir_ / "projects"), elsewhere);
  EXPECT_EQ(read(elsewhere / "p" / "a.jsonl"), "kept");
  EXPECT_FALSE(fs::exists(claude_ / "projects" / "p"));
}

TEST_F(ClaudeDir, TheAccountsStateFileKeepsItsMembersAndValues) {
  // `user` is the state file in the home folder and `account` the one already in the account's
  // folder; nullopt means that the file does not exist. `want` is the exact text afterwards.
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::optional<std::string> account;
    std::string want;
  };
  // In the first row "mcpServers" is replaced as a whole, so "old" is gone, yet it keeps its place
  // between "z" and "hasCompletedOnboarding", whose false is not raised to true. Missing members
  // are added at the end. A user file that is malformed or no object counts as having no servers,
  // which clears the account's as well. An account file that is valid JSON but an array gains no
  // members.
  const std::vector<Case> cases = {
      {"onboarding false stays, servers keep their place", R"({"mcpServers":{"a":{"url":"u"}}})",
       R"({"z":1,"mcpServers":{"old":{}},"hasCompletedOnboarding":false,"b":[1,2]})",
       "{\n  \"z\": 1,\n  \"mcpServers\": {\n    \"a\": {\n      \"url\": \"u\"\n    }\n  },\n"
       "  \"hasCompletedOnboarding\": false,\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {"new members go last", R"({"mcpServers":[]})", R"({"oauthAccount":{"email":"e"}})",
       "{\n  \"oauthAccount\": {\n    \"email\": \"e\"\n  },\n  \"mcpServers\": [],\n"
       "  \"hasCompletedOnboarding\": true\n}"},
      {"malformed user file clears the servers", "{\"mcpServers\":", R"({"mcpServers":{"old":{}}})",
       "{\n  \"mcpServers\": {},\n  \"hasCompletedOnboarding\": true\n}"},
      {"user file not an object", "[1]", std::nullopt,
       "{\n  \"mcpServers\": {},\n  \"hasCompletedOnboarding\": true\n}"},
      {"an array stays as it is", R"({"mcpServers":{"a":{}}})", "[1,\"x\"]", "[\n  1,\n  \"x\"\n]"},
      {"unicode stays as it is", R"({"mcpServers":{"caf\u00e9":{"url":"\u00fc"}}})", std::nullopt,
       "{\n  \"mcpServers\": {\n    \"caf\u00e9\": {\n      \"url\": \"\u00fc\"\n    }\n  },\n"
       "  \"hasCompletedOnboarding\": true\n}"},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so both state files are removed first; a row with nullopt would
    // otherwise find the file of an earlier row. Removing a file that is not there is no error.
    fs::remove_all(dir_);
    fs::remove(home_ / ".claude.json");
    if (c.user) write(home_ / ".claude.json", *c.user);
    if (c.account) write(dir_ / ".claude.json", *c.account);
    ASSERT_TRUE(prepare()) << c.what;
    EXPECT_EQ(read(dir_ / ".claude.json"), c.want) << c.what;
    EXPECT_EQ(mode(dir_ / ".claude.json"), 0600u) << c.what;
  }
}

// A state file cut off in the middle may still hold a login, so it is renamed before a fresh one
// is written.
TEST_F(ClaudeDir, AStateFileThatCannotBeReadIsMovedAside) {
  write(dir_ / ".claude.json", "{\"oauthAccount\": {\"email\": \"cut off");
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read(dir_ / ".claude.json"), "{\n  \"mcpServers\": {},\n  \"hasCompletedOnboarding\": true\n}");
  EXPECT_EQ(read(dir_ / ".claude.json.unreadable"), "{\"oauthAccount\": {\"email\": \"cut off");
  // A second broken file does not replace the first one kept.
  write(dir_ / ".claude.json", "also broken");
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read(dir_ / ".claude.json.unreadable"), "{\"oauthAccount\": {\"email\": \"cut off");
  // The second copy gets the suffix ".2", since the first name is already taken.
  EXPECT_EQ(read(dir_ / ".claude.json.unreadable.2"), "also broken");
}

TEST_F(ClaudeDir, FailuresCarryTheSystemsText) {
  write(tmp_.path() / "file", "x");
  // The parent of the wanted folder is a regular file, so creating the folder fails with the
  // system's "Not a directory".
  auto under_file = vn_core::accounts::prepare_claude_dir(home_, tmp_.path() / "file" / "acc");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(fmt::format("{:#}", under_file.error()), "Not a directory");

  // A link cannot be made in a folder that refuses writes (root ignores modes, so only as a user).
  if (::geteuid() != 0) {
    // Gives prepare() something to link; with an empty user folder there would be less to create.
    write(claude_ / "CLAUDE.md", "x");
    fs::create_directories(dir_);
    // Reading and entering the folder stay possible, so the failure comes from adding an entry to
    // it and not from looking inside.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()), "Permission denied");
  }
}

}  // namespace
