// The agents' peers of the end-to-end tests: the scripted ACP test agent as an engine of the
// running workbench, the MCP SDK client as the bot that delegates to it (the node peers installed
// in tests/node), the real `claude` answered by the fake model, and the fake model's scripts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/bot_support.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_core/store.hpp"

namespace vendrel::test {

// The engine name the agent is declared under.
inline constexpr const char* kTestAgent = "Test agent";

// The bot's system prompt holds this; an engine's never does.
inline constexpr std::string_view kBotMarker = "orchestrate coding agents";

// Content blocks of the fake model's answers: a text, and a call of the workbench's MCP tool `name`.
inline vn::Json text_block(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}
inline vn::Json tool_use(std::string name, vn::Json input) {
  return {{"type", "tool_use"}, {"name", "mcp__vn__" + std::move(name)}, {"input", std::move(input)}};
}
// An answer of the fake model's to the bot alone: `match` plus the bot's system prompt.
inline vn::Json bot_answer(vn::Json match, vn::Json content) {
  match["system"] = std::string(kBotMarker);
  return {{"match", std::move(match)}, {"content", std::move(content)}};
}

// The source tree ($VN_SOURCE_DIR, else the working folder).
std::filesystem::path source_dir();
// The programs of the node peers (tests/node/node_modules/.bin).
std::filesystem::path node_bin();
// Whether the node peers are installed (tests/node/node_modules).
bool node_peers_installed();
// Declares the agent as an engine in the app's config.toml (an AppOptions::prepare step).
void declare_test_agent(const App& app);
// Calls the tools as the bot of `session` through the app's MCP endpoint; the client's answer
// ({"tools": [...], "results": [...]}).
vn::Result<vn::Json> call_bot_tools(const App& app, int64_t session, const vn::Json& calls);
// The bot of `session` delegates `steps` (the agent's script) to the agent; an error unless the
// workbench answers that the run started.
vn::Status delegate_steps(const App& app, int64_t session, const vn::Json& steps);

// The variables of offline_claude_env for `model` (nullptr: an address where nothing answers),
// with the real `claude` of tests/node first on PATH.
std::vector<std::pair<std::string, std::optional<std::string>>> real_claude_env(
    const vn_bot_test::FakeModel* model);

// Prints what the fake model was asked, for a failing test: a line a request, with its method,
// path, whether the bot asked (or another: an engine, a side request) and the content of its last
// message, cut to its ends.
void print_model_requests(const vn_bot_test::FakeModel& model);

// Lets the store's first bot (the one new sessions take) use `engines` alone; a failure fails the
// test (an AppOptions::seed step).
void use_engines(vn_core::store::Store& store, std::vector<std::string> engines);

// A store seeded for the agent: a repository in `folder`/repo with one commit holding `file`, its
// worktree `folder`/wt on the branch "feat", the project, and a bot "Dispatcher" that may use the
// agent.
struct AgentRepo {
  std::filesystem::path repo;
  std::filesystem::path worktree;
  int64_t project = 0;
  int64_t bot = 0;
};
vn::Result<AgentRepo> seed_agent_repo(vn_core::store::Store& store, const std::filesystem::path& folder,
                                      const std::string& file = "README",
                                      const std::string& content = "hello\n");

// A session `name` of that repository's project in its worktree (branch "feat" off "main"), ready
// and selected, as a test's app opens on it; returns its id.
vn::Result<int64_t> seed_ready_session(vn_core::store::Store& store, const AgentRepo& seeded,
                                       const std::string& name);

}  // namespace vendrel::test
