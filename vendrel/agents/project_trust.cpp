#include "vendrel/agents/project_trust.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/unsaved.hpp"
#include "vendrel/view/notify.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::agents {

namespace {

namespace fs = std::filesystem;

// One line of the card stays short; the whole command is in the file the user can open.
constexpr size_t kLineChars = 160;
// Settings members that name a command Claude Code runs.
constexpr std::array<std::string_view, 4> kHelperCommands = {"apiKeyHelper", "awsAuthRefresh",
                                                             "awsCredentialExport", "otelHeadersHelper"};
// Settings members that are objects holding a "command".
constexpr std::array<std::string_view, 2> kCommandObjects = {"statusLine", "fileSuggestion"};

std::string line(std::string text) {
  std::string one;
  for (char c : text) one += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  one = vn::lossy_utf8(one);
  if (vn::take_chars(one, kLineChars).size() < one.size())
    return std::string(vn::take_chars(one, kLineChars)) + "\u2026";
  return one;
}

// A JSON value as a short text: strings as they are, anything else as JSON.
std::string text_of(const vn::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return vn::dump_json(value);
}

void read_hooks(const vn::Json& hooks, std::vector<std::string>& out) {
  if (!hooks.is_object()) {
    if (!hooks.is_null()) out.push_back(line(fmt::format("hooks: {}", text_of(hooks))));
    return;
  }
  for (const auto& [event, groups] : hooks.items()) {
    size_t before = out.size();
    if (groups.is_array()) {
      for (const auto& group : groups) {
        const vn::Json* list = group.is_object() ? vn::json_at(group, "/hooks") : nullptr;
        if (!list || !list->is_array()) continue;
        for (const auto& hook : *list) {
          std::string what;
          if (hook.is_object()) {
            for (std::string_view key : {"command", "url", "prompt"}) {
              if (auto text = vn::json_opt_string(hook, key)) {
                what = *text;
                break;
              }
            }
          }
          out.push_back(line(fmt::format("{}: {}", event, what.empty() ? text_of(hook) : what)));
        }
      }
    }
    // An event whose hooks are written in a way not read here is still named.
    if (out.size() == before) out.push_back(line(fmt::format("{}: {}", event, text_of(groups))));
  }
}

void read_servers(const vn::Json& servers, std::vector<std::string>& out) {
  if (!servers.is_object()) {
    if (!servers.is_null()) out.push_back(line(fmt::format("mcpServers: {}", text_of(servers))));
    return;
  }
  for (const auto& [name, server] : servers.items()) {
    std::string what;
    if (server.is_object()) {
      if (auto command = vn::json_opt_string(server, "command")) {
        what = *command;
        auto args = server.find("args");
        if (args != server.end() && args->is_array()) {
          for (const auto& a : *args) what += " " + text_of(a);
        }
      } else if (auto url = vn::json_opt_string(server, "url")) {
        what = *url;
      }
    }
    out.push_back(line(fmt::format("{}: {}", name, what.empty() ? text_of(server) : what)));
  }
}

void read_settings(const vn::Json& doc, ProjectSettings& found) {
  if (auto it = doc.find("hooks"); it != doc.end()) read_hooks(*it, found.hooks);
  if (auto it = doc.find("mcpServers"); it != doc.end()) read_servers(*it, found.servers);
  for (std::string_view key : kHelperCommands) {
    if (auto it = doc.find(key); it != doc.end())
      found.others.push_back(line(fmt::format("{}: {}", key, text_of(*it))));
  }
  for (std::string_view key : kCommandObjects) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    auto command = it->is_object() ? vn::json_opt_string(*it, "command") : std::nullopt;
    found.others.push_back(line(fmt::format("{}: {}", key, command ? *command : text_of(*it))));
  }
  for (std::string_view key : {"enabledPlugins", "extraKnownMarketplaces"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_object() && !it->empty()) {
      for (const auto& [name, value] : it->items()) {
        (void)value;
        found.others.push_back(line(fmt::format("{}: {}", key, name)));
      }
    } else if (!it->is_object()) {
      found.others.push_back(line(fmt::format("{}: {}", key, text_of(*it))));
    }
  }
  if (auto it = doc.find("env"); it != doc.end()) {
    if (it->is_object()) {
      for (const auto& [name, value] : it->items())
        found.others.push_back(line(fmt::format("env {}={}", name, text_of(value))));
    } else {
      found.others.push_back(line(fmt::format("env: {}", text_of(*it))));
    }
  }
  // Rules that let a tool run without the workbench's approval card.
  if (const vn::Json* allow = vn::json_at(doc, "/permissions/allow"); allow && allow->is_array()) {
    for (const auto& rule : *allow)
      found.others.push_back(line(fmt::format("allowed without asking: {}", text_of(rule))));
  }
}

// The file's bytes, at most kMaxProjectSettingsBytes + 1 of them; none when it is not there.
std::optional<vn::Result<std::string>> read_capped(const fs::path& path) {
  vn::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return vn::Result<std::string>(vn::fail("{}", std::strerror(errno)));
  }
  std::string data;
  char buf[65536];
  while (data.size() <= kMaxProjectSettingsBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vn::Result<std::string>(vn::fail("{}", std::strerror(errno)));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return vn::Result<std::string>(std::move(data));
}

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

ProjectSettings read_project_settings(const fs::path& folder) {
  ProjectSettings found;
  // The hash covers each file's name, whether it is there, and its bytes.
  std::string framed;
  // Reads one file into `found`; false when it is not there.
  const auto take = [&](std::string_view name, const fs::path& path) {
    auto read = read_capped(path);
    if (!read) return false;
    framed += name;
    framed += '\0';
    if (!*read) {
      framed += "unreadable\n";
      found.others.push_back(line(fmt::format("{}: cannot be read ({})", name, read->error().message())));
      return true;
    }
    const std::string& data = **read;
    framed += fmt::format("{}\n", data.size());
    framed += data;
    if (data.size() > kMaxProjectSettingsBytes) {
      found.others.push_back(
          fmt::format("{}: too large to read (over {} bytes)", name, kMaxProjectSettingsBytes));
      return true;
    }
    auto doc = vn::parse_json(data);
    if (!doc || !doc->is_object()) {
      found.others.push_back(line(fmt::format("{}: not a JSON object", name)));
      return true;
    }
    read_settings(*doc, found);
    return true;
  };
  for (std::string_view name : kProjectSettingsFiles) {
    if (!take(name, folder / name)) {
      framed += name;
      framed += "\0absent\n";
    }
  }
  // Claude Code also takes the servers of an .mcp.json in any folder above: they are named with
  // the file they come from.
  fs::path start = fs::absolute(folder).lexically_normal();
  if (!start.has_filename()) start = start.parent_path();
  for (fs::path above = start.parent_path(); !above.empty(); above = above.parent_path()) {
    const fs::path file = above / ".mcp.json";
    const size_t before = found.servers.size();
    take(file.string(), file);
    for (size_t i = before; i < found.servers.size(); ++i)
      found.servers[i] += fmt::format(" ({})", file.string());
    if (above == above.parent_path()) break;
  }
  found.hash = vn::sha256_hex(framed).value_or(std::string());
  return found;
}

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
