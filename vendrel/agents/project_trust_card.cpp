// The trust card and the kept answer: asking once per repository and its files, holding the runs
// that wait on the card, and letting them go on with the answer.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/project_trust.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/notify.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;

// Whether a run of the session waits for a trust card; with `main_only`, its main run.
bool waits_for_trust(const view::AppView& v, int64_t session, bool main_only) {
  for (const auto& [card, waits] : v.runs.trust_waits) {
    (void)card;
    if (std::ranges::any_of(
            waits, [&](const auto& w) { return w && w->session == session && (w->main_run || !main_only); }))
      return true;
  }
  return false;
}

std::string trust_key(int64_t project) {
  return fmt::format("project_trust:{}", project);
}

}  // namespace

std::optional<bool> kept_trust(const vn_core::store::Store& store, int64_t project, std::string_view hash) {
  auto value = store.get_kv(trust_key(project));
  if (!value || !*value) return std::nullopt;
  auto doc = vn::parse_json(**value);
  if (!doc || !doc->is_object() || vn::json_opt_string(*doc, "hash") != hash || hash.empty())
    return std::nullopt;
  return vn::json_opt_bool(*doc, "trusted");
}

vn::Status keep_trust(vn_core::store::Store& store, int64_t project, std::string_view hash, bool trusted) {
  vn::Json doc = vn::Json::object();
  doc["hash"] = hash;
  doc["trusted"] = trusted;
  return store.set_kv(trust_key(project), vn::dump_json(doc));
}

vn::Json user_settings_only_meta() {
  return vn::Json{{"claudeCode", {{"options", {{"settingSources", vn::Json::array({"user"})}}}}}};
}

bool is_codex_engine(const vn_engine::EngineSpec& spec) {
  const auto names = [](const std::string& word) { return word.find("codex-acp") != std::string::npos; };
  return names(spec.command) || std::ranges::any_of(spec.args, names);
}

std::vector<std::string> codex_without_project_args(const std::vector<fs::path>& folders) {
  // One inline table: Codex merges it over the user's own `projects`, key by key.
  std::string table;
  // A key twice would make the table no TOML at all.
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    const std::string path = folder.string();
    // A key TOML cannot hold as text is left out; Codex could not name that folder either.
    if (path.empty() || !vn::is_valid_utf8(path) || !seen.insert(path).second) continue;
    std::string key;
    for (char c : path) {
      if (c == '"' || c == '\\') {
        key += '\\';
        key += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        key += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        key += c;
      }
    }
    if (!table.empty()) table += ',';
    table += fmt::format("\"{}\"={{trust_level=\"untrusted\"}}", key);
  }
  return {"-c", fmt::format("projects={{{}}}", table), "-c", "project_doc_max_bytes=0"};
}

std::expected<int64_t, std::string> ask_project_trust(view::AppView& v, int64_t session, int64_t project,
                                                      const ProjectSettings& found, TrustWait wait,
                                                      vn_ui::Context& cx) {
  auto& store = v.core.store;
  // A card still waiting in this session for the same files takes the run too.
  for (const auto& [card, waits] : v.runs.trust_waits) {
    auto m = store.message(card);
    if (!m || m->session_id != session || !m->body.is_object()) continue;
    if (vn::json_opt_string(m->body, "hash") == found.hash &&
        vn::json_opt_string(m->body, "status") == "pending") {
      v.runs.trust_waits[card].push_back(std::make_shared<TrustWait>(std::move(wait)));
      // The run's start said "running": the session still waits for the user.
      save_status(v, session, vn_core::store::SessionStatus::NeedsApproval, cx);
      return card;
    }
  }
  vn::Json body = vn::Json::object();
  body["project"] = project;
  body["hash"] = found.hash;
  body["hooks"] = found.hooks;
  body["servers"] = found.servers;
  body["others"] = found.others;
  body["status"] = "pending";
  // The card must be stored to be answered: a store that refuses it leaves the run unstarted.
  auto id = store.add_message(session, "system", "trust", body);
  if (!id) return std::unexpected(fmt::format("{:#}", id.error()));
  save_event(
      v, session, "approval",
      fmt::format("Asked whether engines may use this repository's settings ({} hooks, {} MCP servers)",
                  found.hooks.size(), found.servers.size()),
      cx);
  v.runs.trust_waits[*id].push_back(std::make_shared<TrustWait>(std::move(wait)));
  // The session waits for the user as it does for an approval.
  if (auto s = store.session(session)) {
    view::notify::post_notification(store, session, s->name,
                                    "Needs your approval: the repository's own settings");
  }
  save_status(v, session, vn_core::store::SessionStatus::NeedsApproval, cx);
  cx.notify();
  return *id;
}

std::expected<void, std::string> answer_project_trust(view::AppView& v, int64_t message, bool trusted,
                                                      vn_ui::Context& cx) {
  auto& store = v.core.store;
  auto card = store.message(message);
  if (!card) return std::unexpected(card.error().full());
  if (card->kind != "trust" || !card->body.is_object() ||
      vn::json_opt_string(card->body, "status") != "pending")
    return std::unexpected(std::string("no repository settings question is waiting"));
  vn::Json body = card->body;
  const auto project = body.contains("project") && body["project"].is_number_integer()
                           ? body["project"].get<int64_t>()
                           : int64_t{0};
  const std::string hash = vn::json_string(body, "hash");
  body["status"] = trusted ? "trusted" : "without";
  // The card must show the answer before anything runs on it.
  if (auto st = store.update_message(message, body); !st) return std::unexpected(st.error().full());
  if (auto st = keep_trust(store, project, hash, trusted); !st)
    report_unsaved(v, card->session_id, st.error());
  save_event(v, card->session_id, "approval",
             trusted ? "Trusted: engines use this repository's settings"
                     : "Engines run without this repository's settings",
             cx);
  std::vector<std::shared_ptr<TrustWait>> waits;
  if (auto it = v.runs.trust_waits.find(message); it != v.runs.trust_waits.end()) {
    waits = std::move(it->second);
    v.runs.trust_waits.erase(it);
  }
  // The runs it held go on (a stop resets the status itself).
  const int64_t session = card->session_id;
  if (!waits.empty() && !session_has_pending_approval(v, session) && !waits_for_trust(v, session, false)) {
    if (auto s = store.session(session); s && s->status == vn_core::store::SessionStatus::NeedsApproval)
      save_status(v, session, vn_core::store::SessionStatus::Running, cx);
  }
  for (auto& wait : waits) {
    if (wait && wait->resume) wait->resume(v, trusted, cx);
  }
  cx.notify();
  return {};
}

bool main_run_waits_for_trust(const view::AppView& v, int64_t session) {
  return waits_for_trust(v, session, true);
}

void stop_trust_waits(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  std::vector<std::shared_ptr<TrustWait>> stopped;
  for (auto& [card, waits] : v.runs.trust_waits) {
    (void)card;
    auto mine = std::ranges::partition(waits, [&](const auto& w) { return !w || w->session != session; });
    stopped.insert(stopped.end(), mine.begin(), mine.end());
    waits.erase(mine.begin(), mine.end());
  }
  std::erase_if(v.runs.trust_waits, [](const auto& entry) { return entry.second.empty(); });
  // Newest first: each stopped run puts back the status the session had before it, so the oldest
  // one's comes last.
  std::ranges::sort(stopped, [](const auto& a, const auto& b) { return a->message > b->message; });
  for (auto& wait : stopped) {
    if (wait->resume) wait->resume(v, std::nullopt, cx);
  }
}

}  // namespace vendrel::agents
