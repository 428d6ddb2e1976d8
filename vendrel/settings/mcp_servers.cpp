/*
 * Keeps a project's list of MCP servers and their secrets in step across two places, the store and
 * the secret store. Adding writes the secrets first and the list second; replacing or removing
 * writes the list first and drops secrets after it, so a listed server is not robbed of its
 * secrets by a refused write. Accounts are derived from project, server name and key, which is why
 * replacing a server under its old name reuses them. For all projects, a server is instead turned
 * into arguments and input for `claude`, and neither store is touched.
 */
#include "vendrel/settings/mcp_servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vendrel/view/view.hpp"
#include "vn_base/json.hpp"
#include "vn_core/secrets.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::settings::mcp_servers {

using vn_core::mcp_servers::McpAdd;
using vn_core::mcp_servers::McpServer;

namespace {

class SystemSecrets final : public SecretStore {
 public:
  vn::Status set(std::string_view account, std::string_view value) const override {
    return vn_core::secrets::set(account, value);
  }
  void remove(std::string_view account) const override { vn_core::secrets::remove(account); }
};

// The secret keys a server's entry refers to.
std::vector<std::string> secret_keys(const McpServer& server) {
  // "header:" and "env:" have to match the keys used in McpAdd::secrets, as save_project_server
  // compares the two.
  std::vector<std::string> keys;
  for (const auto& h : server.headers) keys.push_back("header:" + h);
  for (const auto& e : server.env) keys.push_back("env:" + e);
  // Listed for each server, signed in or not, so the accounts returned may include one that was
  // never written.
  keys.push_back("oauth");
  return keys;
}

}  // namespace

const SecretStore& system_secrets() {
  // Built on first use and kept to the end of the program, so background tasks can hold a plain
  // pointer to it.
  static const SystemSecrets secrets;
  return secrets;
}

namespace {
// Not owned: a store set here must outlive the background tasks that captured its address.
const SecretStore* chosen_secrets = nullptr;
}  // namespace

const SecretStore& current_secrets() {
  return chosen_secrets ? *chosen_secrets : system_secrets();
}

void use_secret_store(const SecretStore* store) {
  chosen_secrets = store;
}

vn::Status store_server_secrets(int64_t project, const McpAdd& add, const SecretStore& secrets) {
  for (const auto& [key, value] : add.secrets) {
    // Stops at the first refusal, so the caller does not go on to list a server that lacks a
    // secret.
    if (auto st = secrets.set(vn_core::mcp_servers::secret_account(project, add.server.name, key), value);
        !st) {
      return vn::fail("Could not store the secret in the Keychain: {}", st.error().full());
    }
  }
  return {};
}

vn::Status save_project_server(view::AppView& view, int64_t project, const McpAdd& add, vn_ui::Context& cx) {
  const McpServer& server = add.server;
  // A list that cannot be read is never replaced by one holding only the new server.
  auto read = view.core.store.project_mcp(project);
  if (!read) return vn::fail("{}", read.error().full());
  std::vector<McpServer> list = std::move(*read);
  // What the replaced server kept and the new one does not would be left behind unreachable.
  std::vector<std::string> leftovers;
  for (const auto& old : list) {
    if (old.name != server.name) continue;
    for (const auto& key : secret_keys(old)) {
      // Kept means written anew for this add. With old header A and new header B, the accounts for
      // header:A and oauth are leftovers, while header:B stays.
      const bool kept =
          std::ranges::any_of(add.secrets, [&](const auto& secret) { return secret.first == key; });
      const std::string account = vn_core::mcp_servers::secret_account(project, server.name, key);
      // Two old entries of one name can give the same account, which is removed once.
      if (!kept && std::ranges::find(leftovers, account) == leftovers.end()) leftovers.push_back(account);
    }
  }
  std::erase_if(list, [&](const McpServer& s) { return s.name == server.name; });
  list.push_back(server);
  if (auto st = view.core.store.set_project_mcp(project, list); !st) return vn::fail("{}", st.error().full());
  if (!leftovers.empty()) {
    // The accounts move into the task, and the store is chosen now, on this thread, not when the
    // task runs.
    cx.app().spawn_background([secrets = &current_secrets(), leftovers = std::move(leftovers)] {
      for (const auto& account : leftovers) secrets->remove(account);
    });
  }
  return {};
}

vn::Result<std::optional<std::vector<std::string>>> remove_project_server(view::AppView& view, int64_t project,
                                                                           std::string_view name) {
  auto list = view.core.store.project_mcp(project);
  if (!list) return std::nullopt;
  auto it = std::ranges::find_if(*list, [&](const McpServer& s) { return s.name == name; });
  if (it == list->end()) return std::nullopt;
  std::vector<std::string> accounts;
  // Goes through the whole list, not just the first match, because the erase below drops
  // duplicates too.
  for (const auto& s : *list) {
    if (s.name != name) continue;
    for (const auto& key : secret_keys(s))
      accounts.push_back(vn_core::mcp_servers::secret_account(project, name, key));
  }
  std::erase_if(*list, [&](const McpServer& s) { return s.name == name; });
  // The secrets go once the list no longer names them: a list the store refuses keeps its server
  // usable.
  VN_TRY(view.core.store.set_project_mcp(project, *list));
  return accounts;
}

ClaudeAdd claude_global_add(const McpAdd& add) {
  if (add.secrets.empty()) return {vn_core::mcp_servers::claude_add_argv(add), std::nullopt};
  const McpServer& s = add.server;
  vn::Json config = vn::Json::object();
  // A linear search through the few secrets; a header or variable without a value is handed over
  // as an empty string.
  auto secret = [&](const std::string& key) -> std::string {
    for (const auto& [k, v] : add.secrets) {
      if (k == key) return v;
    }
    return {};
  };
  if (s.is_http()) {
    config["type"] = "http";
    config["url"] = s.url;
    vn::Json headers = vn::Json::object();
    for (const auto& h : s.headers) headers[h] = secret("header:" + h);
    config["headers"] = std::move(headers);
  } else {
    config["type"] = "stdio";
    config["command"] = s.command;
    config["args"] = s.args;
    vn::Json env = vn::Json::object();
    for (const auto& e : s.env) env[e] = secret("env:" + e);
    config["env"] = std::move(env);
  }
  return {{"mcp", "add-json", "-s", "user", s.name, "-"}, vn::dump_json(config)};
}

}  // namespace vendrel::settings::mcp_servers
