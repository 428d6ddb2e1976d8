// The Engines page end to end: the workbench fetches the registry from a loopback HTTPS server
// (its test CA handed to curl through CURL_CA_BUNDLE), the page filters as the search changes,
// an agent packaged as an archive (the scripted ACP test agent behind a small launcher) installs
// and runs as an engine, and its removal is refused while that run works.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/https_server.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_core/acp_registry.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// Id of the session that seed() creates, kept here because seed() has no return value. The second
// test passes it to call_bot_tools; it stays 0 if seeding stops early.
int64_t g_session = 0;

// Members are destroyed in reverse order, so the server goes before the temporary folder that
// holds its files. When the server cannot start, server stays null and error holds the reason,
// which SetUp prints.
struct Registry {
  vn::TempDir dir = *vn::TempDir::create("vn-engines-e2e");
  std::unique_ptr<HttpsServer> server;
  std::string error;
};

// The server, the packaged agent and the registry document, made once for the file.
Registry& registry() {
  // A function-local static runs this lambda on the first call, and later calls get the same
  // object. The archive address written into the document therefore stays valid for every test
  // that uses it.
  static Registry r = [] {
    Registry made;
    auto server = HttpsServer::start(made.dir.path() / "server");
    if (!server) {
      made.error = server.error().full();
      return made;
    }
    made.server = std::move(*server);
    const fs::path w = made.dir.path() / "w";
    // The launcher hands its own arguments on through "$@", and exec replaces the shell with node,
    // so the process the app started is the agent itself. The script path is absolute in single
    // quotes because the launcher later runs from the install folder.
    write_script(w / "bin" / "test-agent",
                 "exec node '" + (source_dir() / "vn_engine/test/acp_test_agent.mjs").string() + "' \"$@\"\n");
    // With -C the members are named from "bin" down, without the temporary path. That is what
    // makes the command "bin/test-agent" resolve inside the unpacked folder.
    auto tar = vn::process::run(
        vn::process::Command({"tar", "-czf", (made.dir.path() / "packaged.tar.gz").string(), "-C", w.string(), "bin"}),
        {.timeout = 30s});
    auto bytes = vn::read_file(made.dir.path() / "packaged.tar.gz");
    if (!tar || !tar->status.success() || !bytes) {
      made.error = "the archive could not be made";
      return made;
    }
    made.server->serve("/packaged.tar.gz", *bytes);
    // The build is listed under this machine's own key, so the install finds a binary for whatever
    // platform runs the test.
    const std::string here = vn_core::acp_registry::platform_key();
    const std::string archive = made.server->url("/packaged.tar.gz");
    vn::Json doc = vn::Json::parse(R"({"version": "1.0.0", "agents": []})");
    // Both archive agents share one download and command and differ only in whether sha256 is
    // present. A different outcome between them can then come only from the checksum.
    auto binary = [&](bool with_sha) {
      vn::Json build = {{"archive", archive}, {"cmd", "bin/test-agent"}};
      // The digest is taken from the same bytes that were handed to the server, so it matches what
      // the client downloads.
      if (with_sha) build["sha256"] = vn::sha256_hex(*bytes).value();
      return vn::Json{{"binary", {{here, build}}}};
    };
    auto agent = [](std::string id, std::string name, std::string description, vn::Json dist) {
      return vn::Json{{"id", id},           {"name", name},           {"version", "1.0.0"},
                      {"description", description}, {"authors", {"Test team"}}, {"distribution", dist}};
    };
    doc["agents"].push_back(agent("claude-acp", "Claude Code", "ACP adapter for Claude Code",
                                  {{"npx", {{"package", "@agentclientprotocol/claude-agent-acp"}}}}));
    doc["agents"].push_back(agent("gemini", "Gemini CLI", "Google's official CLI for Gemini",
                                  {{"npx", {{"package", "@google/gemini-cli"}, {"args", {"--experimental-acp"}}}}}));
    doc["agents"].push_back(
        agent("packaged-agent", "Packaged agent", "A scripted agent shipped as an archive", binary(true)));
    doc["agents"].push_back(
        agent("unsigned-agent", "Unsigned agent", "The same archive without a published checksum", binary(false)));
    doc["agents"].push_back(agent("py-agent", "Py agent", "An agent that runs with uvx",
                                  {{"uvx", {{"package", "py-agent"}}}}));
    made.server->serve("/registry/v1/latest/registry.json", doc.dump());
    return made;
  }();
  return r;
}

// An ASSERT here leaves just this function, with the failure recorded. The repository folder is
// static because the seeded store goes on using it after seed() returns.
void seed(vn_core::store::Store& store) {
  static vn::TempDir repos = *vn::TempDir::create("vn-engines-e2e-repo");
  auto seeded = seed_agent_repo(store, repos.path());
  ASSERT_TRUE(seeded) << seeded.error();
  auto id = seed_ready_session(store, *seeded, "engines");
  ASSERT_TRUE(id) << id.error();
  g_session = *id;
}

class EnginesApp : public AppTest<EnginesApp> {
 public:
  static AppOptions app_options() {
    static vn::TempDir bin = *vn::TempDir::create("vn-engines-e2e-bin");
    // The bot's turn after the run finds a claude that answers at once.
    write_script(bin.path() / "claude",
                 "cat > /dev/null\n"
                 "echo '{\"type\":\"system\",\"session_id\":\"s1\"}'\n"
                 "echo '{\"type\":\"result\",\"result\":\"Done\",\"is_error\":false}'\n");
    auto& r = registry();
    // The folder goes in front of the existing PATH: its claude is found first, while node, tar
    // and curl still come from the system.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"PATH", bin.path().string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin")}};
    // Without a server the two variables are left out, and SetUp then fails each test with the
    // stored error.
    if (r.server) {
      env.emplace_back("CURL_CA_BUNDLE", r.server->ca_file().string());
      env.emplace_back("VN_ACP_REGISTRY_URL", r.server->url("/registry/v1/latest/registry.json"));
    }
    return {.seed = seed, .env = std::move(env)};
  }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(registry().server) << registry().error;
  }
  // A transport failure comes back as text too, so a comparison with "ok" fails and shows the
  // reason.
  static std::string act(std::string_view line) {
    auto reply = app().send(fmt::format("action {}", line));
    return reply ? *reply : "send failed: " + reply.error().full();
  }
  // The engines of the seeded bot.
  static vn::Json dispatcher_engines(const vn::Json& doc) {
    for (const auto& b : doc["bots"]) {
      if (b["name"] == "Dispatcher") return b["engines"];
    }
    // No such bot gives null, which equals no array, so the callers' comparisons fail instead of
    // passing by accident.
    return nullptr;
  }
  static bool has_engine(const vn::Json& doc, std::string_view name) {
    for (const auto& e : doc["engines"]) {
      // An engine that is listed but not installed counts as absent, which is what the wait after
      // the removal relies on.
      if (e["name"] == name && e["installed"] == true) return true;
    }
    return false;
  }
};

TEST_F(EnginesApp, ThePageListsTheRegistryAndFiltersAsTheSearchChanges) {
  ASSERT_EQ(act("open_engines"), "ok");
  // The object check comes first because the page has no fields to look up until it is open. 5 is
  // the number of agents pushed into the registry document.
  auto loaded = app().wait_until(
      [](const vn::Json& s) { return s["engines_page"].is_object() && s["engines_page"]["registry"] == 5; }, 30s);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["screen"], "settings_engines");
  EXPECT_EQ((*loaded)["engines_page"]["note"], "Loaded from the ACP registry just now.");

  // The extra spaces and capitals are deliberate: the search must still match "agent" in lower
  // case.
  ASSERT_EQ(act("set_field engines.search   AGENT "), "ok");
  // The order is that of the document. claude-acp has "agent" in its npx package name alone and is
  // expected to be missing, so package names are not searched.
  auto filtered = app().wait_until([](const vn::Json& s) {
    return s["engines_page"]["shown"] == vn::Json::array({"packaged-agent", "unsigned-agent", "py-agent"});
  });
  ASSERT_TRUE(filtered) << filtered.error();
  const fs::path shot = app().artifact_dir() / "engines_page_search.png";
  ASSERT_TRUE(app().screenshot(shot));
  std::fprintf(stderr, "screenshot: %s\n", shot.c_str());

  ASSERT_EQ(act("clear_field engines.search"), "ok");
  // A download without a published checksum is refused until it is confirmed on its card.
  EXPECT_EQ(act("engines_install unsigned-agent"),
            "error Unsigned agent publishes no checksum for its download, so it cannot be verified; press \"Install "
            "unverified\" on its card to install it anyway.");
  EXPECT_EQ(act("engines_install claude-acp"), "error Claude Code is built in as Claude Code");
}

TEST_F(EnginesApp, AnInstalledArchiveRunsAsAnEngineAndStaysWhileItRuns) {
  if (!node_peers_installed()) GTEST_SKIP() << "run npm ci in tests/node";
  // The page may already be open from an earlier test; opening it here when needed lets this test
  // also run alone.
  if (auto s = app().state(); !s || !(*s)["engines_page"].is_object()) {
    ASSERT_EQ(act("open_engines"), "ok");
  }
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["engines_page"]["registry"] == 5; }, 30s));
  ASSERT_EQ(act("engines_install packaged-agent"), "ok");
  // The "ok" above means the install was accepted, not finished. Both conditions are needed: the
  // engine is in the catalogue and no install is still in progress.
  auto installed = app().wait_until(
      [](const vn::Json& s) { return has_engine(s, "Packaged agent") && s["engines_page"]["installing"].empty(); },
      60s);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE((*installed)["engines_page"]["notice"].get<std::string>().starts_with(
      "Packaged agent is installed: bots can now delegate to it."))
      << (*installed)["engines_page"].dump();
  // Installing appends the engine to the bot's list, after the one it was seeded with.
  EXPECT_EQ(dispatcher_engines(*installed), vn::Json::array({kTestAgent, "Packaged agent"}));
  // The install folder is built from the agent's id and version as the registry document gives
  // them.
  const fs::path folder = app().data_dir() / "engines" / "packaged-agent" / "1.0.0";
  EXPECT_TRUE(fs::exists(folder / "bin" / "test-agent"));

  // A run of the installed engine, held at a permission request.
  vn::Json permission = {{"request", "session/request_permission"},
                         {"params",
                          {{"toolCall",
                            {{"toolCallId", "run-1"},
                             {"title", "Run a command"},
                             {"kind", "execute"},
                             {"rawInput", {{"command", "make deploy"}}}}},
                           {"options",
                            vn::Json::parse(R"([{"optionId":"once","name":"Allow","kind":"allow_once"},
                                                 {"optionId":"no","name":"Reject","kind":"reject_once"}])")}}}};
  // The prompt is a JSON array written out as a string: it is the script the test agent follows,
  // here a single permission request.
  vn::Json call = {{"name", "delegate_to_engine"},
                   {"arguments",
                    {{"engine", "Packaged agent"},
                     {"model", ""},
                     {"prompt", vn::Json::array({permission}).dump()},
                     {"reason", "S: packaged"}}}};
  auto seen = call_bot_tools(app(), g_session, vn::Json::array({call}));
  ASSERT_TRUE(seen) << seen.error();
  // The tool answers once the run has started, without waiting for its end, so the test can act
  // while the engine is busy.
  ASSERT_NE((*seen)["results"][0]["content"][0]["text"].get<std::string>().find("\"started\":true"),
            std::string::npos)
      << seen->dump();
  int64_t approval = 0;
  // The predicate also stores the approval's id, which the decision below needs. Until that
  // decision the run stays held, so the refusals in between do not depend on timing.
  auto waiting = app().wait_until(
      [&](const vn::Json& s) {
        if (s["pending_approvals"].empty()) return false;
        approval = s["pending_approvals"][0].get<int64_t>();
        return true;
      },
      60s);
  ASSERT_TRUE(waiting) << waiting.error();

  EXPECT_EQ(act("engines_remove packaged-agent"),
            "error Packaged agent is running in a session; stop it there first.");
  // A reinstall would replace the folder the running engine was started from, so it is refused
  // like the removal.
  EXPECT_EQ(act("engines_install packaged-agent"),
            "error Packaged agent is running in a session; stop it there first.");
  EXPECT_TRUE(fs::exists(folder / "bin" / "test-agent"));

  // Denying answers the agent's request, which lets its script end and the run finish.
  ASSERT_EQ(act(fmt::format("decide {} deny", approval)), "ok");
  auto ended = app().wait_until(
      [](const vn::Json& s) {
        for (const auto& e : s["events"]) {
          if (e.get<std::string>().starts_with("Engine finished")) return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(ended) << ended.error();
  // The run leaves the run maps as it ends; then the removal goes through.
  std::string reply;
  // Each try overwrites reply, so a timeout prints the last refusal.
  ASSERT_TRUE(wait_for([&] { return (reply = act("engines_remove packaged-agent")) == "ok"; }, 30s)) << reply;
  auto removed = app().wait_until([](const vn::Json& s) { return !has_engine(s, "Packaged agent"); });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["engines_page"]["notice"], "Removed Packaged agent.");
  // Removal also takes the engine out of the bot's list, leaving what was there before the
  // install.
  EXPECT_EQ(dispatcher_engines(*removed), vn::Json::array({kTestAgent}));
  // The agent's whole folder must be gone, not just the 1.0.0 folder inside it.
  EXPECT_FALSE(fs::exists(app().data_dir() / "engines" / "packaged-agent"));
}

}  // namespace
}  // namespace vendrel::test
