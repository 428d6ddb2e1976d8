// The MCP servers of a project: their list in the store, their secrets in the secret store, and
// how a server is handed to `claude` for all projects. Used by /mcp in the composer and by the MCP
// page's dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_core/mcp_servers.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}

namespace vendrel::settings::mcp_servers {

// Where the secrets of project MCP servers are kept: the desktop's Secret Service, or a double
// in tests.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual vn::Status set(std::string_view account, std::string_view value) const = 0;
  virtual void remove(std::string_view account) const = 0;
};
// The Secret Service through vn_core::secrets.
const SecretStore& system_secrets();
// The store /mcp and the MCP page use: the Secret Service unless another was set.
const SecretStore& current_secrets();
// Sets the store the commands use (nullptr: the Secret Service again); for tests.
void use_secret_store(const SecretStore* store);

// Adding a server to a project, in two steps. First, off the window's thread (the keyring may
// wait for its unlock prompt): its secret values go under "mcp/{project}/{name}/{key}". Error:
// "Could not store the secret in the Keychain: {}". Then, on the main thread, the project's list
// with any server of that name replaced; the error is the store's write error. Only once the list
// is written are the secrets that the replaced server had and the new one has not removed (off
// the window's thread), so that none is left behind and a refused write leaves the old server
// whole.
vn::Status store_server_secrets(int64_t project, const vn_core::mcp_servers::McpAdd& add,
                                const SecretStore& secrets);
vn::Status save_project_server(view::AppView& view, int64_t project, const vn_core::mcp_servers::McpAdd& add,
                               vn_ui::Context& cx);

// Removes every server of that name from the project's list and returns the secret-store
// accounts of their secrets, for the caller to remove off the window's thread; nothing when the
// project had none (or its list cannot be read); the store's error when the shorter list cannot be
// stored (the secrets then stay, the server still being listed).
vn::Result<std::optional<std::vector<std::string>>> remove_project_server(view::AppView& view, int64_t project,
                                                                           std::string_view name);

// The arguments and the standard input that register a server with claude for all projects.
// Secret values never go on the command line (every local user can read it): a server with
// secrets is handed over as JSON on standard input (`mcp add-json -s user NAME -`).
struct ClaudeAdd {
  std::vector<std::string> args;
  std::optional<std::string> input;
};
ClaudeAdd claude_global_add(const vn_core::mcp_servers::McpAdd& add);

}  // namespace vendrel::settings::mcp_servers
