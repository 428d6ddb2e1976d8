// Starting a session's bot turn: queueing while the bot thinks, the account, the system prompt
// and the engine note, the per-turn MCP configuration file, the context limit with its restart
// from a brief, and the background job that runs claude and forwards its events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vn_base/error.hpp"
#include "vn_core/accounts.hpp"
#include "vn_core/mcp_servers.hpp"

namespace vendrel::agents {

// The dispatching advice that follows the engine list in every turn's prompt.
extern const std::string_view kBotGuidance;

// A session's bot answers: the text is queued while the bot thinks; otherwise the turn is
// prepared here and claude runs on the background pool. Every problem is reported into the
// session's conversation or activity log. `images` are (media type, path of the stored copy):
// the job reads them, as it looks up the secrets of the project's MCP servers and writes the
// per-turn file, so that nothing here waits on the keyring or on a large file.
void start_bot_turn(view::AppView& view, int64_t session, std::string text,
                    std::vector<std::pair<std::string, std::string>> images, bool failover,
                    vn_ui::Context& cx);

// The program a bot turn runs.
inline constexpr std::string_view kClaudeProgram = "claude";

// Everything one turn's job owns.
struct BotTurnJob {
  int64_t session = 0;
  std::string cwd;
  std::string model;
  std::string system_prompt;
  std::filesystem::path mcp_config;
  std::string prompt;
  // (media type, path of the stored copy), read by the job.
  std::vector<std::pair<std::string, std::string>> images;
  std::string claude = std::string(kClaudeProgram);
  std::vector<vn_bot::EnvPair> env;
  // The account the turn runs on, whose folder the job prepares before claude starts.
  std::optional<vn_core::accounts::Account> account;
  std::optional<std::string> resume;
  // The turn's MCP token, revoked when the turn ends.
  vn_core::mcp::Grant grant;
  // What the per-turn file is written from: the workbench's endpoint for this turn, the
  // project's servers and where their secrets are read.
  std::string mcp_url;
  int64_t project = 0;
  std::vector<vn_core::mcp_servers::McpServer> servers;
  std::shared_ptr<const vn_core::mcp_servers::SecretBackend> secrets;
};

// Writes the per-turn file (the project's secrets are looked up here), reads the images, runs
// claude for the turn, forwards its events to `agents_tx` in order, removes the per-turn file and
// sends TurnEnded last (with `not_started` when the file could not be written). Blocks while the
// keyring and claude run: only on the background pool.
void bot_turn_job(BotTurnJob job, AgentSender agents_tx);

// Passes every event of a turn on as Bot {session, event} until the turn's channel is closed and
// empty; a failed send does not stop the draining.
void forward_bot_events(vn::Receiver<vn_bot::BotEvent> events, AgentSender agents_tx, int64_t session);

// ---- the pieces of a turn's preparation ----

// The context size at which the bot's conversation starts over: 200000, or 6/10 of a known
// smaller window.
uint64_t context_limit(std::optional<uint64_t> window);

// Whether a conversation at `ctx` tokens starts over: at the limit, and grown a quarter of the
// limit beyond the size measured first after the previous restart.
bool needs_restart(std::optional<uint64_t> ctx, uint64_t base, uint64_t limit);

// The 20 newest text messages that are not system notes, oldest first, one "role: text" line
// each with the text cut to 600 characters.
std::string recent_messages(const std::vector<vn_core::store::Message>& messages);

// The prompt of a conversation that starts from a brief.
std::string brief_prompt(std::string_view note, std::string_view brief, std::string_view recent,
                         std::string_view prompt);

// The per-turn file's text: {"mcpServers": {...}} with the workbench's own entry "vn" first,
// then the project's servers (a name already present replaced in place).
// The secrets come from `secrets` (which may wait for the keyring: never on the window's thread).
std::string mcp_config_text(std::string_view url, std::string_view token, int64_t project,
                            const std::vector<vn_core::mcp_servers::McpServer>& servers,
                            const vn_core::mcp_servers::SecretBackend& secrets);

// Where a turn's or a run's secrets are read: the view's backend, else the Secret Service.
std::shared_ptr<const vn_core::mcp_servers::SecretBackend> secret_backend(const view::AppView& view);

// The most bytes an attachment may have. A larger file is refused when it is attached, and an
// image that has grown past it since is not sent.
inline constexpr uint64_t kMaxAttachmentBytes = 20 * 1024 * 1024;
// The refusal of a file over kMaxAttachmentBytes: "{what}: larger than 20 MiB, the most an
// attachment may have".
std::string too_large_text(std::string_view what);
// The bytes of an attached image, when it is a regular file of at most kMaxAttachmentBytes that
// can be read. Reads the disk: only on the background pool.
std::optional<std::string> read_attached_image(const std::filesystem::path& path);

// Writes `text` as a new file of mode 0600 in a 0700 folder (made when missing), through a
// temp name renamed over `path`, so a file of wider mode left at the path is never reused.
vn::Status write_private_file(const std::filesystem::path& path, std::string_view text);

// The per-turn file of a session: "{data}/run/bot-mcp-{session}.json".
std::filesystem::path bot_mcp_path(const std::filesystem::path& data_dir, int64_t session);

// Removes every per-turn file a previous run of the workbench left in "{data}/run".
void remove_stale_bot_configs(const std::filesystem::path& data_dir);

}  // namespace vendrel::agents
