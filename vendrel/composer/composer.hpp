// What the composer sends: the chat commands /login, /accounts and /mcp, answered with notes in the
// conversation, and every other text as the user's message (with the session's attachments and
// an optional memory) that starts the bot's turn. Also the project MCP servers of /mcp: their
// secrets in the secret store, their removal, and the `claude mcp` runs whose output becomes a
// note.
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

namespace vendrel::composer {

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
// The store the composer's commands use: the Secret Service unless another was set.
const SecretStore& current_secrets();
// Sets the store the commands use (nullptr: the Secret Service again); for tests.
void use_secret_store(const SecretStore* store);

// Enter in the composer (or the `chat` action) with the text of the selected session. False when
// the text had nowhere to go: no session is selected and it is not "/login", the one command that
// needs none.
bool send_composer_message(view::AppView& view, std::string_view text, vn_ui::Context& cx);

// Marks the MCP servers dialog open for the session (with `adding`, on its add-server form) and
// redraws. The dialog itself belongs to the MCP page, which draws it.
void open_mcp_dialog(view::AppView& view, int64_t session, bool adding, vn_ui::Context& cx);

// A note of role "system", kind "mcp", body {"text"}; one the store refuses is kept and stored
// later, the session saying so (agents/unsaved.hpp).
void add_mcp_note(view::AppView& view, int64_t session, std::string_view text, vn_ui::Context& cx);

// Adding a server to a project, in two steps. First, off the window's thread (the keyring may
// wait for its unlock prompt): its secret values go under "mcp/{project}/{name}/{key}", and the
// secrets that the server of that name in `before` (the project's list) had and the new one has
// not are removed, so none is left behind. Error: "Could not store the secret in the Keychain:
// {}". Then, on the main thread, the project's list with any server of that name replaced; the
// error is the store's write error.
vn::Status store_server_secrets(int64_t project, const vn_core::mcp_servers::McpAdd& add,
                                const std::vector<vn_core::mcp_servers::McpServer>& before,
                                const SecretStore& secrets);
vn::Status save_project_server(view::AppView& view, int64_t project,
                               const vn_core::mcp_servers::McpServer& server);

// Removes every server of that name from the project's list and returns the secret-store
// accounts of their secrets, for the caller to remove off the window's thread; nothing when the
// project had none (or its list cannot be read); the store's error when the shorter list cannot be
// stored (the secrets then stay, the server still being listed).
vn::Result<std::optional<std::vector<std::string>>> remove_project_server(view::AppView& view, int64_t project,
                                                                           std::string_view name);

// Runs `claude` with the arguments in the session's worktree on the background pool (its own
// process group, stopped after `limit`), optionally feeding `input` on its standard input, and
// posts its output as a note headed by `label`.
void spawn_claude_mcp(view::AppView& view, int64_t session, std::vector<std::string> args, std::string label,
                      vn_ui::Context& cx, std::optional<std::string> input = std::nullopt);

// The note that shows a `claude mcp` run: "**{label}**\n```\n{stdout}{stderr}\n```".
std::string claude_output_note(std::string_view label, std::string_view out, std::string_view err);

// The arguments and the standard input that register a server with claude for all projects.
// Secret values never go on the command line (every local user can read it): a server with
// secrets is handed over as JSON on standard input (`mcp add-json -s user NAME -`).
struct ClaudeAdd {
  std::vector<std::string> args;
  std::optional<std::string> input;
};
ClaudeAdd claude_global_add(const vn_core::mcp_servers::McpAdd& add);

// The text the bot gets for a message: the text, then the attachment block when there are
// attachments.
struct PromptAttachment {
  std::string path;
  std::optional<std::string> image;
};
std::string composer_prompt(std::string_view text, const std::vector<PromptAttachment>& attachments);

// The rest of "remember that ..." / "Remember that ...", when the text is such a request.
std::optional<std::string> memory_request(std::string_view text);

}  // namespace vendrel::composer
