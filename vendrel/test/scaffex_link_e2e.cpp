// Linking a project to the companion tool in the running workbench: a repository the stand-in
// `scaffex` does not know is offered the project-link dialog as soon as it is added, the dialog
// registers it, and an autopilot run delegated in a session of that project then finds the
// registration. The stand-in records its arguments and keeps its registrations in a file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/app_fixture.hpp"
#include "support/app_state.hpp"
#include "support/git_repo.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vn_base/fs.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

const fs::path& dir() {
  static vn::TempDir tmp = *vn::TempDir::create("vn-link-e2e");
  static const fs::path root = fs::canonical(tmp.path());
  return root;
}

// The scripted agent under a command line that names the Claude adapter, so that its runs may be
// autopilot runs.
void prepare(const App& app) {
  const fs::path config = app.root() / "config" / "vendrel" / "config.toml";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[[engines]]\nname = \"Autopilot agent\"\ncommand = \"node\"\nargs = [\""
                        << (source_dir() / "vn_engine/test/acp_test_agent.mjs").string()
                        << "\", \"claude-agent-acp\"]\n";
}

class LinkApp : public AppTest<LinkApp> {
 public:
  static AppOptions app_options() {
    const fs::path& root = dir();
    write_fake_scaffex(root, root / "bin", {"react", "postgres"});
    // The bot's own turns find a claude that reads its message and ends.
    write_script(root / "bin" / "claude", "cat > /dev/null; exit 1\n");
    fs::create_directories(root / "state" / "autopilot");
    return {.seed = [](vn_core::store::Store& store) { use_engines(store, {"Autopilot agent"}); },
            .prepare = prepare,
            .env = {{"PATH", (root / "bin").string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin")},
                    {"FAKE_DIR", root.string()},
                    {"SCAFFEX_STATE", (root / "state").string()}}};
  }

 protected:
  static std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream lines(vn::read_file(dir() / "runs").value_or(""));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
};

TEST_F(LinkApp, AnAddedRepositoryIsOfferedRegisteredAndThenRunsAutopilot) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  const fs::path repo = dir() / "work" / "Web Shop";
  init_repo(repo);
  git_in(repo, {"remote", "add", "origin", "git@github.com:acme/shop-api.git"});
  put(repo / "package.json", R"({"dependencies":{"react":"18"}})");

  ASSERT_EQ(ask("action add_project " + repo.string()), "ok");
  auto offered = app().wait_until([](const vn::Json& s) { return s["project_link"].is_object(); }, 30s);
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_EQ((*offered)["projects"].size(), 1u);
  const int64_t project = (*offered)["projects"][0]["id"].get<int64_t>();
  EXPECT_EQ((*offered)["project_link"], (vn::Json{{"project", project},
                                                  {"folder", repo.string()},
                                                  {"available", vn::Json::array({"postgres", "react"})},
                                                  {"notice", nullptr},
                                                  {"registering", false}}));
  EXPECT_EQ((*offered)["fields"]["link.key"], "acme/web-shop");
  EXPECT_EQ((*offered)["fields"]["link.layers"], "react");
  EXPECT_EQ(runs(), std::vector<std::string>{repo.string() + "|where"});
  const fs::path shot = app().artifact_dir() / "project_link_dialog.png";
  EXPECT_TRUE(app().screenshot(shot));

  // Registered: the dialog closes, the setup page's notice tells the tool's answer, and the setup
  // checks, started again, ask the tool anew and find the key.
  ASSERT_EQ(ask("action link_submit"), "ok");
  auto registered = app().wait_until(
      [](const vn::Json& s) {
        return s["setup"]["checking"] == false && s["setup"]["projects"].size() == 1 &&
               s["setup"]["projects"][0]["key"] == "acme/web-shop";
      },
      30s);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ((*registered)["project_link"], nullptr);
  EXPECT_EQ((*registered)["fields"].count("link.key"), 0u);
  EXPECT_EQ((*registered)["setup"]["notice"], "linked acme/web-shop");
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        repo.string() + "|where", repo.string() + "|new-project acme/web-shop --layers react",
                        repo.string() + "|link acme/web-shop", repo.string() + "|where"}));

  // A session of the project, in its own worktree, and an autopilot run delegated there.
  ASSERT_EQ(ask(fmt::format("action new_task {}", project)), "ok");
  ASSERT_EQ(ask("action set_field task.text Add a greeting"), "ok");
  ASSERT_EQ(ask("action set_field task.branch feat/greeting"), "ok");
  ASSERT_EQ(ask("action task_send"), "ok");
  auto selected = app().wait_until([](const vn::Json& s) { return s["selected"].is_number(); }, 30s);
  ASSERT_TRUE(selected) << selected.error();
  const int64_t session = (*selected)["selected"].get<int64_t>();

  vn::Json call = {{"name", "delegate_to_engine"},
                   {"arguments",
                    {{"engine", "Autopilot agent"},
                     {"model", ""},
                     {"prompt", R"([{"stop":"end_turn"}])"},
                     {"reason", "S: greeting"},
                     {"autopilot", true}}}};
  auto seen = call_bot_tools(app(), session, vn::Json::array({call}));
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["results"][0]["content"][0]["text"],
            R"({"started":true,"engine":"Autopilot agent","model":"","autopilot":true})")
      << seen->dump();
  auto run = app().wait_until([](const vn::Json& s) { return latest_run(s).is_object(); }, 30s);
  ASSERT_TRUE(run) << run.error();
  const vn::Json body = latest_run(*run)["body"];
  EXPECT_EQ(body["autopilot"], true) << body.dump();
  EXPECT_EQ(body["scaffex_project"], "acme/web-shop") << body.dump();
}

}  // namespace
}  // namespace vendrel::test
