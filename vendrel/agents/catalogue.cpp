// What the bot is told about each engine before a turn: its models, the quota left on the
// accounts it runs on, and why it cannot run now.
#include <fmt/format.h>

#include <algorithm>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engines.hpp"
#include "vn_base/text.hpp"
#include "vn_core/accounts.hpp"

namespace vendrel::agents {

namespace {

// The stored model list of an engine, when it is a non-empty array of objects each holding the
// three text keys.
std::optional<std::vector<vn_bot::ModelEntry>> stored_models(const vn_core::store::Store& store,
                                                             std::string_view engine) {
  auto value = store.get_kv(fmt::format("models:{}", engine));
  // Unwrapped twice: a failed read and a key with no value both give nothing, and engine_catalogue
  // then uses the built-in list.
  if (!value || !*value) return std::nullopt;
  auto list = vn::parse_json(**value);
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<vn_bot::ModelEntry> models;
  for (const auto& item : *list) {
    // One malformed item rejects the whole stored list, so the bot is told either the complete
    // list or the built-in one, not a part of it.
    if (!item.is_object()) return std::nullopt;
    for (const char* key : {"value", "name", "description"}) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
    }
    // The trim drops the blank left at the end when the description is empty.
    auto label =
        fmt::format("{} {}", item["name"].get<std::string>(), item["description"].get<std::string>());
    models.push_back({item["value"].get<std::string>(), std::string(vn::trim(label))});
  }
  return models;
}

// Models configured in the spec win over the names matched below. Each path returns at least one
// entry, so an engine is not listed without a model.
std::vector<vn_bot::ModelEntry> built_in_models(const vn_engine::EngineSpec& spec) {
  if (!spec.models.empty()) {
    std::vector<vn_bot::ModelEntry> models;
    for (const auto& m : spec.models) models.push_back({m, "configured model"});
    return models;
  }
  if (spec.name == "Claude Code") {
    return {{"haiku", "fastest, for quick small edits"},
            {"sonnet", "efficient for routine tasks"},
            {"opus", "best for everyday complex tasks"}};
  }
  if (spec.name == "Codex") return {{"default", "Codex default model (mid)"}};
  return {{"default", "engine default"}};
}

// An `exhausted_until` equal to `now` has already passed, so the account counts again from that
// second on.
bool usable(const vn_core::accounts::Account& a, std::string_view kind, int64_t now) {
  return a.kind == kind && !a.needs_login && !(a.exhausted_until && *a.exhausted_until > now);
}

std::optional<std::string> quota_label(const std::vector<const vn_core::accounts::Account*>& accounts,
                                       std::string_view kind, int64_t now) {
  // Without a usable account only the codex kind still gets a label; for the other kind the quota
  // stays unset.
  if (accounts.empty()) {
    if (kind == "codex") return "your Codex login, quota not reported";
    return std::nullopt;
  }
  std::string count = accounts.size() == 1 ? "1 account" : fmt::format("{} accounts", accounts.size());
  const vn_core::accounts::Account* best = nullptr;
  double best_headroom = 0;
  for (const auto* a : accounts) {
    auto h = a->headroom(now);
    // An account without a headroom is passed over here but is still part of `count`.
    if (!h) continue;
    // On equal headroom the later account wins.
    if (!best || *h >= best_headroom) {
      best = a;
      best_headroom = *h;
    }
  }
  if (!best) return fmt::format("{}, quota not reported", count);
  std::optional<int64_t> reset;
  for (const auto& [name, w] : best->windows) {
    (void)name;
    // Keeps only the windows that hold the account down to its headroom. With best_headroom 0.2, a
    // window used to 0.8 stays and one used to 0.3 (0.7 left) is skipped. The small margin absorbs
    // floating-point rounding in the subtraction.
    if (w.resets_at <= now || 1.0 - w.utilization > best_headroom + 0.000000001) continue;
    // Of the windows kept, the earliest reset is the one shown.
    if (!reset || w.resets_at < *reset) reset = w.resets_at;
  }
  std::string reset_part = reset ? fmt::format(", resets {}", time_until_label(*reset, now)) : "";
  return fmt::format("{}, best {:.0f}% left{}", count, best_headroom * 100, reset_part);
}

}  // namespace

// Looks through the arguments as well as the command, in lower case, so a launcher given "Codex"
// as an argument still matches. Whatever does not mention codex counts as claude.
std::string account_kind_of(const vn_engine::EngineSpec& spec) {
  std::string args;
  for (size_t i = 0; i < spec.args.size(); ++i) {
    if (i) args += ' ';
    args += spec.args[i];
  }
  std::string line = vn::to_lower(fmt::format("{} {}", spec.command, args));
  return line.find("codex") != std::string::npos ? "codex" : "claude";
}

std::string time_until_label(int64_t t) {
  return time_until_label(t, now_secs());
}

// Rounds down: 90000 seconds ahead gives "in 1d 1h", 3900 gives "in 1h 05m" and 59 gives "in 0m".
std::string time_until_label(int64_t t, int64_t now) {
  int64_t d = t - now;
  if (d <= 0) return "now";
  int64_t days = d / 86400;
  int64_t hours = (d % 86400) / 3600;
  int64_t minutes = (d % 3600) / 60;
  if (d >= 86400) return fmt::format("in {}d {}h", days, hours);
  if (hours >= 1) return fmt::format("in {}h {:02}m", hours, minutes);
  return fmt::format("in {}m", minutes);
}

vn_bot::EngineEntry engine_catalogue(const view::AppView& v, const KnownEngine& engine) {
  return engine_catalogue(v, engine, now_secs());
}

vn_bot::EngineEntry engine_catalogue(const view::AppView& v, const KnownEngine& engine,
                                     int64_t now) {
  const auto& spec = engine.spec;
  auto& store = v.core.store;
  vn_bot::EngineEntry entry;
  entry.name = spec.name;
  auto stored = stored_models(store, spec.name);
  entry.models = stored ? std::move(*stored) : built_in_models(spec);

  std::string kind = account_kind_of(spec);
  std::vector<vn_core::accounts::Account> accounts;
  // A failed read leaves the list empty, which quota_label treats like having no accounts.
  if (auto list = store.accounts()) accounts = std::move(*list);
  // These point into `accounts`, which must stay unchanged while they are in use.
  std::vector<const vn_core::accounts::Account*> usable_accounts;
  for (const auto& a : accounts) {
    if (usable(a, kind, now)) usable_accounts.push_back(&a);
  }
  entry.quota = quota_label(usable_accounts, kind, now);

  // Gets the full list rather than the usable accounts, since those that are out of quota were
  // filtered from the latter. Only the AllOut result marks the engine unavailable.
  auto choice = vn_core::accounts::choose(accounts, kind, now);
  if (const auto* out = std::get_if<vn_core::accounts::AllOut>(&choice)) {
    entry.unavailable =
        fmt::format("every {} account is out of quota, {} is back {}",
                    kind == "codex" ? "Codex" : "Claude Code", out->label, time_until_label(out->until, now));
  }
  entry.installed = engine.installed;
  return entry;
}

}  // namespace vendrel::agents
