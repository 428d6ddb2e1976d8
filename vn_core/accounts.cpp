#include "vn_core/accounts.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_core/store.hpp"

namespace vn_core::accounts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAccountsKey = "accounts";

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// A JSON integer that fits a signed 64-bit value; a number with a fraction or an exponent is not one.
std::optional<int64_t> as_int64(const vn::Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

const vn::Json* member(const vn::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// ---- The stored form ----

vn::Json window_json(const Window& w) {
  vn::Json j = vn::Json::object();
  // A utilization that is not a finite number is written as null and read back as NaN.
  j["utilization"] = std::isfinite(w.utilization) ? vn::Json(w.utilization) : vn::Json();
  j["resets_at"] = w.resets_at;
  j["status"] = w.status;
  return j;
}

vn::Json account_json(const Account& a) {
  vn::Json j = vn::Json::object();
  j["id"] = a.id;
  j["label"] = a.label;
  j["kind"] = a.kind;
  j["dir"] = a.dir ? vn::Json(a.dir->native()) : vn::Json();
  j["windows"] = vn::Json::object();
  for (const auto& [name, w] : a.windows) j["windows"][name] = window_json(w);
  j["updated"] = a.updated;
  j["exhausted_until"] = a.exhausted_until ? vn::Json(*a.exhausted_until) : vn::Json();
  j["needs_login"] = a.needs_login;
  return j;
}

std::optional<Window> window_from(const vn::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Window w;
  const vn::Json* u = member(j, "utilization");
  if (!u) return std::nullopt;
  if (u->is_number()) {
    w.utilization = u->get<double>();
  } else if (u->is_null()) {
    w.utilization = std::numeric_limits<double>::quiet_NaN();
  } else {
    return std::nullopt;
  }
  const vn::Json* r = member(j, "resets_at");
  if (!r) return std::nullopt;
  auto resets = as_int64(*r);
  if (!resets) return std::nullopt;
  w.resets_at = *resets;
  if (const vn::Json* s = member(j, "status")) {
    if (!s->is_string()) return std::nullopt;
    w.status = s->get<std::string>();
  }
  return w;
}

std::optional<Account> account_from(const vn::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Account a;
  const vn::Json* id = member(j, "id");
  const vn::Json* label = member(j, "label");
  const vn::Json* kind = member(j, "kind");
  if (!id || !label || !kind || !label->is_string() || !kind->is_string()) return std::nullopt;
  auto id_value = as_int64(*id);
  if (!id_value) return std::nullopt;
  a.id = *id_value;
  a.label = label->get<std::string>();
  a.kind = kind->get<std::string>();
  if (const vn::Json* dir = member(j, "dir"); dir && !dir->is_null()) {
    if (!dir->is_string()) return std::nullopt;
    a.dir = fs::path(dir->get<std::string>());
  }
  if (const vn::Json* windows = member(j, "windows")) {
    if (!windows->is_object()) return std::nullopt;
    for (const auto& [name, value] : windows->items()) {
      auto w = window_from(value);
      if (!w) return std::nullopt;
      a.windows[name] = std::move(*w);
    }
  }
  if (const vn::Json* updated = member(j, "updated")) {
    auto v = as_int64(*updated);
    if (!v) return std::nullopt;
    a.updated = *v;
  }
  if (const vn::Json* until = member(j, "exhausted_until"); until && !until->is_null()) {
    auto v = as_int64(*until);
    if (!v) return std::nullopt;
    a.exhausted_until = *v;
  }
  if (const vn::Json* login = member(j, "needs_login")) {
    if (!login->is_boolean()) return std::nullopt;
    a.needs_login = login->get<bool>();
  }
  return a;
}

// Letters, digits and every byte of a non-ASCII character belong to words.
bool word_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// Whether `phrase` occurs in `lower` as whole words, its last word perhaps with a plural or past
// ending ("rate limits", "rate limited"), but never inside a longer word ("quotation" holds no
// "quota").
bool has_words(std::string_view lower, std::string_view phrase) {
  for (size_t at = lower.find(phrase); at != std::string_view::npos; at = lower.find(phrase, at + 1)) {
    if (at > 0 && word_byte(lower[at - 1])) continue;
    std::string_view rest = lower.substr(at + phrase.size());
    for (std::string_view ending : {"", "s", "ed"}) {
      if (rest.starts_with(ending) && (rest.size() == ending.size() || !word_byte(rest[ending.size()])))
        return true;
    }
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  const std::string lower = vn::to_lower(text);
  return std::ranges::any_of(phrases, [&](std::string_view p) { return has_words(lower, p); });
}

// ---- Files ----

vn::Error os_error(int err) {
  return vn::errno_error(err);
}

bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and its missing ancestors, private to the user.
vn::Status create_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (is_dir_follow(partial)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST && is_dir_follow(partial)) continue;
      return vn::fail(os_error(err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

// `name` with "-N" before its extension: the first such name free in `folder`.
fs::path free_name(const fs::path& folder, const fs::path& name) {
  fs::path stem = name.stem();
  fs::path ext = name.extension();
  for (int n = 1;; ++n) {
    fs::path candidate = folder / (stem.string() + "-" + std::to_string(n) + ext.string());
    if (!exists_nofollow(candidate)) return candidate;
  }
}

// Reads a JSON file; nullopt when it is missing, unreadable or not JSON.
std::optional<vn::Json> read_json_file(const fs::path& p) {
  auto text = vn::read_file(p);
  if (!text) return std::nullopt;
  auto doc = vn::parse_json(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

// ---- Quota ----

void Account::apply_rate_limit(const vn::Json& reading, int64_t now) {
  if (const vn::Json* unified = member(reading, "unifiedWindows"); unified && unified->is_object()) {
    for (const auto& [name, w] : unified->items()) {
      Window window;
      if (const vn::Json* u = member(w, "utilization"); u && u->is_number())
        window.utilization = u->get<double>();
      if (const vn::Json* r = member(w, "resetsAt")) window.resets_at = as_int64(*r).value_or(0);
      if (const vn::Json* s = member(w, "status"); s && s->is_string()) window.status = s->get<std::string>();
      windows[name] = std::move(window);
    }
  }
  updated = now;
  needs_login = false;

  const vn::Json* status = member(reading, "status");
  // Both arms are views: a std::string arm would make the view outlive a temporary string.
  std::string_view s = status && status->is_string() ? std::string_view(status->get_ref<const std::string&>())
                                                     : std::string_view("allowed");
  if (s == "allowed" || s == "allowed_warning") {
    if (exhausted_until && *exhausted_until <= now) exhausted_until.reset();
    return;
  }
  // A limit counts only with the time it ends: the reading's own reset time, else that of a
  // window it reports as full. A refusal that names neither (a rate limit of the moment, a 429 the
  // server sends under load) says nothing about the quota, and locks nobody out.
  const vn::Json* resets = member(reading, "resetsAt");
  std::optional<int64_t> reset_time = resets ? as_int64(*resets) : std::nullopt;
  if (!reset_time) reset_time = full_window_reset(now);
  if (!reset_time) return;
  exhausted_until = std::max(*reset_time, saturating_add(now, 60));
}

std::optional<int64_t> Account::full_window_reset(int64_t now) const {
  std::optional<int64_t> earliest;
  for (const auto& [name, w] : windows) {
    if (w.utilization >= 0.95 && w.resets_at > now && (!earliest || w.resets_at < *earliest))
      earliest = w.resets_at;
  }
  return earliest;
}

bool Account::mark_exhausted(int64_t now) {
  auto until = full_window_reset(now);
  if (!until) return false;
  exhausted_until = *until;
  return true;
}

std::optional<double> Account::headroom(int64_t now) const {
  std::optional<double> least;
  for (const auto& [name, w] : windows) {
    double left = w.resets_at <= now ? 1.0 : 1.0 - w.utilization;
    // fmin passes over a NaN when the other value is a number.
    least = least ? std::fmin(*least, left) : left;
  }
  return least;
}

std::vector<std::pair<std::string, std::string>> Account::env() const {
  if (!dir) return {};
  std::string value = vn::lossy_utf8(dir->native());
  if (kind == "codex") return {{"CODEX_HOME", std::move(value)}};
  return {{"CLAUDE_CONFIG_DIR", std::move(value)}};
}

Choice choose(const std::vector<Account>& accounts, std::string_view kind, int64_t now) {
  std::vector<const Account*> candidates;
  for (const auto& a : accounts) {
    if (a.kind == kind) candidates.push_back(&a);
  }
  if (candidates.empty()) return NoAccount{};

  auto out_of_quota = [now](const Account& a) { return a.exhausted_until && *a.exhausted_until > now; };
  std::vector<const Account*> usable;
  for (const Account* a : candidates) {
    if (!out_of_quota(*a) && !a->needs_login) usable.push_back(a);
  }

  if (!usable.empty()) {
    // Tier 0: at least a fifth left; 1: not reported yet; 2: running low, or a headroom that is
    // not a number. The sort value puts the most left first.
    struct Keyed {
      int tier;
      double value;
      const Account* account;
    };
    std::vector<Keyed> keyed;
    for (const Account* a : usable) {
      auto h = a->headroom(now);
      keyed.push_back({!h ? 1 : (*h >= 0.2 ? 0 : 2), h ? -*h : 0.0, a});
    }
    // Within a tier the lower sort value first; when the values are equal or either is NaN, the
    // lower id. With a NaN this order is not transitive, which std::stable_sort does not allow: a
    // plain stable insertion sort stays in bounds for any comparison, and the lists are short.
    auto before = [](const Keyed& x, const Keyed& y) {
      if (x.tier != y.tier) return x.tier < y.tier;
      if (x.value < y.value) return true;
      if (x.value > y.value) return false;
      return x.account->id < y.account->id;
    };
    for (size_t i = 1; i < keyed.size(); ++i) {
      Keyed item = keyed[i];
      size_t j = i;
      for (; j > 0 && before(item, keyed[j - 1]); --j) keyed[j] = keyed[j - 1];
      keyed[j] = item;
    }
    return Use{keyed.front().account};
  }

  const Account* first_back = nullptr;
  for (const Account* a : candidates) {
    if (out_of_quota(*a) && (!first_back || *a->exhausted_until < *first_back->exhausted_until))
      first_back = a;
  }
  if (!first_back) return NoAccount{};
  return AllOut{first_back->label, *first_back->exhausted_until};
}

bool is_limit_error(std::string_view text) {
  return contains_any(text,
                      {"usage limit", "rate limit", "rate_limit", "hit your limit", "hit your 5-hour limit",
                       "hit your weekly limit", "limit reached", "quota", "out of extra usage"});
}

bool is_rate_limit_error(std::string_view text) {
  return contains_any(text, {"rate limit", "rate_limit", "temporarily limiting"});
}

bool is_login_error(std::string_view text) {
  return contains_any(text, {"not logged in", "please run /login", "invalid api key", "authentication_error",
                             "authentication required", "oauth token"});
}

// ---- The stored form ----

vn::Result<std::string> encode_accounts(const std::vector<Account>& accounts) {
  vn::Json list = vn::Json::array();
  for (const auto& a : accounts) list.push_back(account_json(a));
  try {
    return list.dump();
  } catch (const vn::Json::exception& e) {
    return vn::fail("encode accounts: {}", e.what());
  }
}

std::optional<std::vector<Account>> decode_accounts(std::string_view text) {
  auto doc = vn::parse_json_strict(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Account> out;
  for (const auto& j : *doc) {
    auto a = account_from(j);
    if (!a) return std::nullopt;
    out.push_back(std::move(*a));
  }
  return out;
}

// ---- Configuration folders ----

vn::Status merge_tree(const fs::path& from, const fs::path& into) {
  VN_TRY(create_private_dirs(into));
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(from.c_str());
    if (!d) return vn::fail(os_error(errno));
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const auto& name : names) {
    fs::path entry = from / name;
    fs::path target = into / name;
    if (is_dir_follow(entry) && is_dir_follow(target)) {
      VN_TRY(merge_tree(entry, target));
      continue;
    }
    // A name taken in `into` keeps the copy there; the entry moves in beside it under a new name.
    fs::path dest = exists_nofollow(target) ? free_name(into, name) : target;
    if (::rename(entry.c_str(), dest.c_str()) != 0) return vn::fail(os_error(errno));
  }
  std::error_code ec;
  fs::remove_all(from, ec);
  if (ec) return vn::fail(os_error(ec.value()));
  return {};
}

vn::Status prepare_claude_dir(const fs::path& home, const fs::path& dir) {
  // Links, a history merge and a rewrite of .claude.json: never on the window's thread.
  vn::expect_off_window_thread("prepare the Claude folder of an account");
  static constexpr std::string_view kShared[] = {
      "skills",    "commands",         "agents",  "plugins", "hooks", "settings.json", "settings.local.json",
      "CLAUDE.md", "keybindings.json", "projects"};
  const fs::path claude = home / ".claude";
  const fs::path history = claude / "projects";

  VN_TRY(create_private_dirs(dir));
  if (is_real_dir(dir / "projects")) VN_TRY(merge_tree(dir / "projects", history));
  VN_TRY(create_private_dirs(history));
  for (std::string_view name : kShared) {
    fs::path source = claude / name;
    fs::path target = dir / name;
    if (!exists_follow(source)) continue;
    if (exists_nofollow(target)) continue;
    if (::symlink(source.c_str(), target.c_str()) != 0) return vn::fail(os_error(errno));
  }

  std::optional<vn::Json> user = read_json_file(home / ".claude.json");
  const fs::path state_path = dir / ".claude.json";
  vn::Json state = vn::Json::object();
  if (exists_nofollow(state_path)) {
    if (auto read = read_json_file(state_path)) {
      state = std::move(*read);
    } else {
      // Text that cannot be read is moved aside, not written over.
      fs::path aside = dir / ".claude.json.unreadable";
      for (int n = 2; exists_nofollow(aside); ++n) aside = dir / fmt::format(".claude.json.unreadable.{}", n);
      if (::rename(state_path.c_str(), aside.c_str()) != 0) return vn::fail(os_error(errno));
    }
  }
  if (state.is_object()) {
    const vn::Json* servers = user ? member(*user, "mcpServers") : nullptr;
    state["mcpServers"] = servers ? *servers : vn::Json::object();
    if (!state.contains("hasCompletedOnboarding")) state["hasCompletedOnboarding"] = true;
  }

  std::string text;
  try {
    text = state.dump(2);
  } catch (const vn::Json::exception& e) {
    return vn::fail("encode {}: {}", state_path.string(), e.what());
  }
  // The file carries the user's MCP secrets: private from its first byte.
  auto written = vn::write_file_atomic(state_path, text, 0600);
  if (!written) return vn::fail(vn::Error(written.error().cause()));
  return {};
}

}  // namespace vn_core::accounts

// ---- The list in the store ----

namespace vn_core::store {

using accounts::Account;

vn::Result<std::vector<Account>> Store::accounts() const {
  auto text = VN_TRY(get_kv(accounts::kAccountsKey));
  std::vector<Account> list;
  if (text) list = accounts::decode_accounts(*text).value_or(std::vector<Account>{});
  bool has_own_login =
      std::ranges::any_of(list, [](const Account& a) { return a.kind == "claude" && !a.dir; });
  if (!has_own_login) list.insert(list.begin(), Account{.id = 1, .label = "Default", .kind = "claude"});
  return list;
}

vn::Status Store::set_accounts(const std::vector<Account>& list) {
  for (const auto& a : list) {
    if (a.dir && !vn::is_valid_utf8(a.dir->native()))
      return vn::fail("encode accounts: folder {} is not valid UTF-8", vn::lossy_utf8(a.dir->native()));
  }
  std::string text = VN_TRY(accounts::encode_accounts(list));
  // The list that reads as empty because its text cannot be read is kept before it is replaced.
  auto stored = VN_TRY(get_kv(accounts::kAccountsKey));
  if (stored && !accounts::decode_accounts(*stored)) VN_TRY(keep_unreadable(accounts::kAccountsKey, *stored));
  return set_kv(accounts::kAccountsKey, text);
}

vn::Status Store::remove_account(int64_t account_id) {
  auto list = VN_TRY(accounts());
  std::erase_if(list, [&](const Account& a) { return a.id == account_id && a.dir; });
  return set_accounts(list);
}

}  // namespace vn_core::store
