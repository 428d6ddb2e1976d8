// MCP servers a project adds besides the workbench's own: the entry, its JSON form, the "/mcp add"
// grammar, and the configurations built from an entry for claude and for ACP engines. An entry
// holds only the names of its secret headers and variables; the values live in the secret store
// and are filled in through a resolver when a configuration is built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vn_core::oauth {
struct OAuthState;
}

namespace vn_core::mcp_servers {

struct McpServer {
  std::string name;
  // "http": reached at `url`; anything else: started as `command` with `args`.
  std::string transport;
  std::string url;
  std::string command;
  std::vector<std::string> args;
  // Names of the HTTP headers whose values are secrets.
  std::vector<std::string> headers;
  // Names of the environment variables whose values are secrets.
  std::vector<std::string> env;
  // The Authorization header comes from an OAuth sign-in.
  bool oauth = false;

  bool is_http() const { return transport == "http"; }

  // All eight keys, in field order.
  vn::Json to_json() const;
  // `name` and `transport` are required, other keys default, unknown keys are ignored; a value of
  // the wrong type is an error.
  static vn::Result<McpServer> from_json(const vn::Json& value);

  bool operator==(const McpServer&) const = default;
};

// A list of entries as a compact JSON array ("[]" when empty).
std::string list_to_json(const std::vector<McpServer>& servers);
// A JSON array of entries; one bad entry, a repeated key, or anything after the array fails it.
vn::Result<std::vector<McpServer>> list_from_json(std::string_view text);

// What "/mcp add" asks for.
struct McpAdd {
  McpServer server;
  // ("header:" + name or "env:" + name, value), as typed.
  std::vector<std::pair<std::string, std::string>> secrets;
  // Register with claude for all projects instead of adding to the current project.
  bool global = false;

  bool operator==(const McpAdd&) const = default;
};

// The secret-store account of one secret of an entry: "mcp/{scope}/{server}/{key}", where the
// scope is the project id and the key is "header:NAME", "env:NAME" or "oauth".
std::string secret_account(int64_t scope, std::string_view server, std::string_view key);

// Words of a typed command line: split at Unicode white space, single or double quotes group
// (and are dropped), no escape characters.
std::vector<std::string> split_args(std::string_view text);

// The arguments of "/mcp add"; the error is one text for the user.
vn::Result<McpAdd> parse_add(std::string_view text);

// A typed chat text as a draft may keep it. For a "/mcp add" command, the values of its
// secret-bearing options are left out (what follows "Name:" in a --header or -H, what follows
// "KEY=" in a -e or --env, the whole word when it has no such name yet, also in the
// "--header=…" and "--env=…" forms) and its words are written again, quoted where they need it;
// the words after "--" are the server's command and stay. Any other text comes back unchanged.
std::string draft_without_secrets(std::string_view text);

// The arguments (without the program name) that register the server with claude for all
// projects. They hold the secret values, which claude takes no other way: never put this list
// into an error text, an event or a log.
std::vector<std::string> claude_add_argv(const McpAdd& add);

// Gives the value of a secret key ("header:NAME" or "env:NAME").
using Resolver = std::function<std::string(std::string_view key)>;

// The entry as claude's MCP configuration takes it (under "mcpServers" and the entry's name).
vn::Json to_claude_config(const McpServer& server, const Resolver& resolve);
// The entry as an ACP session request lists it.
vn::Json to_acp(const McpServer& server, const Resolver& resolve);

// The value of one secret of an entry from the secret store, the empty text when there is none.
// "header:Authorization" of a signed-in entry is "Bearer " and the OAuth access token, refreshed
// (and stored back) when it is due. Never fails.
std::string resolve_secret(int64_t scope, const McpServer& server, std::string_view key);

// What resolve_secret reaches outside: the secret store and the token refresh.
struct SecretBackend {
  std::function<std::optional<std::string>(std::string_view account)> get;
  std::function<vn::Status(std::string_view account, std::string_view value)> set;
  std::function<vn::Result<bool>(oauth::OAuthState& state)> refresh;
};
// The secret store and token refresh resolve_secret uses.
const SecretBackend& default_backend();
std::string resolve_secret(int64_t scope, const McpServer& server, std::string_view key,
                           const SecretBackend& backend);

}  // namespace vn_core::mcp_servers
