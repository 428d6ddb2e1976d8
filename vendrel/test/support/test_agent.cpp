/*
 * Sets up the agents that the end-to-end tests talk to and drives them. Before the app runs,
 * helpers write the engine's configuration and seed the store with a repository, worktree, bot and
 * session. While it runs, tool calls go through a node client process to the app's MCP endpoint,
 * and delegation is one such call whose answer is then checked. The remaining helpers find the
 * node programs and print what the fake model was asked.
 */
#include "support/test_agent.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path source_dir() {
  return fs::path(vn::env_var("VN_SOURCE_DIR").value_or("."));
}

fs::path node_bin() {
  return source_dir() / "tests/node/node_modules/.bin";
}

// Looks only for the two SDK folders; it does not start node or check versions.
bool node_peers_installed() {
  return fs::exists(source_dir() / "tests/node/node_modules/@modelcontextprotocol/sdk") &&
         fs::exists(source_dir() / "tests/node/node_modules/@agentclientprotocol/sdk");
}

// Replaces any config.toml already there, so the test agent is the only engine the file declares.
void declare_test_agent(const App& app) {
  const fs::path config = app.root() / "config" / "vendrel" / "config.toml";
  fs::create_directories(config.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  std::ofstream(config) << "[[engines]]\nname = \"" << kTestAgent << "\"\ncommand = \"node\"\nargs = [\""
                        << (source_dir() / "vn_engine/test/acp_test_agent.mjs").string() << "\"]\n";
}

std::vector<std::pair<std::string, std::optional<std::string>>> real_claude_env(
    const vn_bot_test::FakeModel* model) {
  auto env = offline_claude_env(model ? model->url() : "http://127.0.0.1:9");
  // The folder of the real program goes in front, so a lookup of `claude` finds it before any
  // other, while the rest of PATH still serves for other programs.
  env.emplace_back("PATH", vn_bot_test::real_claude().parent_path().string() + ":" +
                               vn::env_var("PATH").value_or("/usr/bin:/bin"));
  return env;
}

void print_model_requests(const vn_bot_test::FakeModel& model) {
  std::fprintf(stderr, "the fake model's requests:\n");
  for (const auto& r : model.requests()) {
    const vn::Json& body = r["body"];
    // The marker is searched in the whole serialized body, whatever field it is in.
    const bool bot = vn::dump_json(body).find(kBotMarker) != std::string::npos;
    std::string user;
    if (body.contains("messages") && body["messages"].is_array() && !body["messages"].empty())
      user = vn::dump_json(body["messages"].back()["content"]);
    // 700 is the 200 and 500 characters kept, so the two ends never overlap: a text of 900 loses
    // the 200 in its middle.
    if (user.size() > 700) user = user.substr(0, 200) + " ... " + user.substr(user.size() - 500);
    std::fprintf(stderr, "- %s %s (%s): %s\n", vn::json_string(r, "method").c_str(),
                 vn::json_string(r, "path").c_str(), bot ? "bot" : "other", user.c_str());
  }
}

// An ASSERT leaves only this function, so after a failure the caller carries on with the bot
// unchanged.
void use_engines(vn_core::store::Store& store, std::vector<std::string> engines) {
  auto bots = store.bots();
  ASSERT_TRUE(bots) << bots.error();
  ASSERT_FALSE(bots->empty());
  vn_core::store::Bot bot = bots->front();
  bot.engines = std::move(engines);
  ASSERT_TRUE(store.save_bot(bot));
}

vn::Result<vn::Json> call_bot_tools(const App& app, int64_t session, const vn::Json& calls) {
  // Endpoint and token are looked up by the same key, "bot/7" for session 7.
  const std::string key = fmt::format("bot/{}", session);
  auto url = VN_TRY(app.mcp_url(key));
  auto token = VN_TRY(app.mcp_token(key));
  // The client gets, in order, the folder of the node peers, the endpoint, the token and the calls
  // as JSON text. A non-zero exit is an error with its standard error output; otherwise its
  // standard output is parsed.
  auto out = VN_TRY(vn::process::run(
      vn::process::Command({"node", (source_dir() / "vendrel/test/peers/mcp_tool_client.cjs").string(),
                            (source_dir() / "tests" / "node").string(), url, token, calls.dump()}),
      {.timeout = 120s}));
  if (!out.status.success()) return vn::fail("client failed: {}", out.err);
  return vn::parse_json(out.out);
}

vn::Status delegate_steps(const App& app, int64_t session, const vn::Json& steps) {
  vn::Json call = {
      {"name", "delegate_to_engine"},
      {"arguments",
       {{"engine", kTestAgent}, {"model", ""}, {"prompt", steps.dump()}, {"reason", "S: test"}}}};
  auto seen = VN_TRY(call_bot_tools(app, session, vn::Json::array({call})));
  // One call was sent, so its answer is result 0. Its text is JSON in its own right and is parsed
  // a second time below.
  const vn::Json* text = vn::json_at(seen, "/results/0/content/0/text");
  if (!text || !text->is_string()) return vn::fail("no answer from the delegation: {}", seen.dump());
  auto answer = vn::parse_json(text->get<std::string>());
  // A missing "started" counts as false, so only an explicit true passes. Success means that the
  // run began, not that it finished.
  if (!answer || !answer->is_object() || answer->value("started", false) != true)
    return vn::fail("the run did not start: {}", text->get<std::string>());
  return {};
}

vn::Result<AgentRepo> seed_agent_repo(vn_core::store::Store& store, const fs::path& folder,
                                      const std::string& file, const std::string& content) {
  AgentRepo out;
  // `folder` must exist, since canonical() throws on a missing path instead of returning an error.
  // It also resolves symbolic links, so the project and worktree paths are the real ones.
  out.repo = fs::canonical(folder) / "repo";
  out.worktree = out.repo.parent_path() / "wt";
  fs::create_directories(out.repo);
  VN_TRY(vn_git::git(out.repo, {"init", "-q", "-b", "main"}));
  VN_TRY(vn::write_file_atomic(out.repo / file, content));
  VN_TRY(vn_git::git(out.repo, {"add", "-A"}));
  // The identity is given for this one commit and is not stored in the repository, so seeding
  // works on a machine with no git identity.
  VN_TRY(vn_git::git(out.repo,
                     {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"}));
  // Comes after the commit because the new branch needs a commit on "main" to start from.
  VN_TRY(vn_git::add_worktree(out.repo, out.worktree, "feat", "main"));
  out.project = VN_TRY(store.add_project(out.repo, "repo", "main"));
  out.bot = VN_TRY(store.create_bot("Dispatcher", "dispatcher"));
  // create_bot returns just an id, so the bot is read back, limited to the test agent and saved.
  auto bot = VN_TRY(store.bot(out.bot));
  bot.engines = {kTestAgent};
  VN_TRY(store.save_bot(bot));
  return out;
}

vn::Result<int64_t> seed_ready_session(vn_core::store::Store& store, const AgentRepo& seeded,
                                       const std::string& name) {
  auto id = VN_TRY(
      store.create_session(seeded.project, seeded.bot, name, "a task", "feat", "main", seeded.worktree, ""));
  // The session is created without a status argument, so Ready is set in a step of its own.
  VN_TRY(store.set_session_status(id, vn_core::store::SessionStatus::Ready));
  // The value is kept as text, so session 3 is stored as "3".
  VN_TRY(store.set_kv("selected_session", std::to_string(id)));
  return id;
}

}  // namespace vendrel::test
