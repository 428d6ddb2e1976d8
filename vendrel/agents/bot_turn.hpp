// Starting a session's bot turn: queueing while the bot thinks, the account, the system prompt
// and the engine note, the per-turn MCP configuration file, the context limit with its restart
// from a brief, and the background job that runs claude and forwards its events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/agents/agents.hpp"
#include "vn_base/error.hpp"

namespace vendrel::agents {

// The dispatching advice that follows the engine list in every turn's prompt.
extern const std::string_view kBotGuidance;

// A session's bot answers: the text is queued while the bot thinks; otherwise the turn is
// prepared here and claude runs on the background pool. Every problem is reported into the
// session's conversation or activity log.
void start_bot_turn(view::AppView& view, int64_t session, std::string text,
                    std::vector<std::pair<std::string, std::string>> images, bool failover,
                    vn_ui::Context& cx);

// Everything one turn's job owns.
struct BotTurnJob {
  int64_t session = 0;
  std::string cwd;
  std::string model;
  std::string system_prompt;
  std::filesystem::path mcp_config;
  std::string prompt;
  std::vector<vn_bot::Image> images;
  std::string claude = "claude";
  std::vector<vn_bot::EnvPair> env;
  std::optional<std::string> resume;
  // The turn's MCP token, revoked when the turn ends.
  vn_core::mcp::Grant grant;
};

// Runs claude for the turn, forwards its events to `agents_tx` in order, removes the per-turn
// file and sends TurnEnded last. Blocks while claude runs.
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
std::string mcp_config_text(std::string_view url, std::string_view token, int64_t project,
                            const std::vector<vn_core::mcp_servers::McpServer>& servers,
                            const vn_core::mcp_servers::Resolver* resolve = nullptr);

// Writes `text` as a new file of mode 0600 in a 0700 folder (made when missing), through a
// temp name renamed over `path`, so a file of wider mode left at the path is never reused.
vn::Status write_private_file(const std::filesystem::path& path, std::string_view text);

// The per-turn file of a session: "{data}/run/bot-mcp-{session}.json".
std::filesystem::path bot_mcp_path(const std::filesystem::path& data_dir, int64_t session);

// Removes every per-turn file a previous run of the workbench left in "{data}/run".
void remove_stale_bot_configs(const std::filesystem::path& data_dir);

}  // namespace vendrel::agents
