// The engine catalogue: built-ins, configured engines and installed registry agents, with
// whether each can start on this machine.
#include "vendrel/agents/engines.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.hpp"
#include "vn_base/fs.hpp"
#include "vn_core/acp_registry.hpp"

namespace vendrel::agents {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::write_file;
using test::write_script;

// Each test gets an empty machine: PATH, the configuration file and the data folder all point into
// one temporary folder. A test fills them through tools(), config() and installed(), then calls
// known_engines(), which finds them through the environment.
class EngineCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-catalogue");
    ASSERT_TRUE(dir);
    // Kept as a member so the folder outlives SetUp; the paths put in the environment below refer
    // to it.
    tmp_ = std::move(*dir);
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    // PATH is replaced, not extended, so an `npx` or `claude` installed on the developer's machine
    // cannot change a result.
    env_.set("PATH", bin_.string())
        .set("VN_CONFIG", (tmp_.path() / "config.toml").string())
        .set("VN_DATA_DIR", (tmp_.path() / "data").string());
  }
  void tools(std::initializer_list<const char*> names) {
    for (const char* name : names) write_script(bin_ / name, "exit 0\n");
  }
  void config(const std::string& text) { write_file(tmp_.path() / "config.toml", text); }
  // Records go to "engines" inside the folder named by VN_DATA_DIR, where known_engines() looks
  // for them.
  void installed(std::vector<vn_core::acp_registry::Installed> records) {
    ASSERT_TRUE(vn_core::acp_registry::save_installed_in(tmp_.path() / "data/engines", records));
  }
  // Pairs stay in catalogue order, so comparing them checks the order of the engines as well as
  // their availability.
  static std::vector<std::pair<std::string, bool>> names(const KnownEngines& k) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : k.engines) out.emplace_back(e.spec.name, e.installed);
    return out;
  }
  using Names = std::vector<std::pair<std::string, bool>>;

  // Members are destroyed in reverse order, so env_ goes before the folder its variables point to.
  vn::TempDir tmp_;
  fs::path bin_;
  ScopedEnv env_;
};

// Claude Code's adapter drives the `claude` program; the Codex adapter package carries its own
// agent, so npx alone makes it startable and a `codex` program changes nothing.
TEST_F(EngineCatalogue, BuiltInsNeedWhatTheirCommandRuns) {
  struct Case {
    std::initializer_list<const char*> tools;
    Names expected;
    // The program each of the two is missing, as the profile names it.
    std::pair<std::string, std::string> missing;
  };
  // When both programs are absent, Claude Code names `claude`; it names `npx` only once `claude`
  // is there. An empty string means nothing is missing.
  const Case cases[] = {
      {{}, {{"Claude Code", false}, {"Codex", false}}, {"claude", "npx"}},
      {{"claude", "codex"}, {{"Claude Code", false}, {"Codex", false}}, {"npx", "npx"}},
      {{"npx"}, {{"Claude Code", false}, {"Codex", true}}, {"claude", ""}},
      {{"npx", "claude"}, {{"Claude Code", true}, {"Codex", true}}, {"", ""}},
      {{"npx", "codex"}, {{"Claude Code", false}, {"Codex", true}}, {"claude", ""}},
      {{"npx", "codex", "claude"}, {{"Claude Code", true}, {"Codex", true}}, {"", ""}},
  };
  for (const auto& c : cases) {
    // The folder is emptied first, or tools of the previous case would still be found.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    tools(c.tools);
    auto k = known_engines();
    EXPECT_EQ(names(k), c.expected);
    EXPECT_EQ(std::pair(k.engines[0].missing, k.engines[1].missing), c.missing);
    EXPECT_EQ(k.config_problem, std::nullopt);
  }
  auto k = known_engines();
  EXPECT_EQ(k.engines[0].spec, vn_engine::EngineSpec::claude_code());
  EXPECT_EQ(k.engines[1].spec, vn_engine::EngineSpec::codex());
}

TEST_F(EngineCatalogue, FirstOfEqualNamesWinsAcrossSources) {
  // `npx` is left out on purpose, so the built-in engines and the registry agent below are listed
  // as not installed.
  tools({"agent-a", "agent-b"});
  // Names are compared with case: "Claude Code" is taken by the built-in engine, while "claude
  // code" is a new name whose first entry wins over its second.
  config(R"(
[[engines]]
name = "Claude Code"
command = "imposter"

[[engines]]
name = "claude code"
command = "agent-a"
args = ["--acp"]
models = ["m1"]

[[engines]]
name = "claude code"
command = "agent-b"

[[engines]]
name = "Shared"
command = "agent-b"
)");
  // "Shared" is also in the configuration, which is read before the installed agents, so its
  // `agent-a` must lose. The environment is recorded as B, A and expected as A, B.
  installed({
      {.id = "shared", .name = "Shared", .version = "1", .command = "agent-a"},
      {.id = "reg",
       .name = "Registry Agent",
       .version = "2",
       .command = "npx",
       .args = {"-y", "pkg"},
       .env = {{"B", "2"}, {"A", "1"}}},
  });
  auto k = known_engines();
  // The order is built-in engines, then configured ones, then installed agents.
  EXPECT_EQ(names(k), (Names{{"Claude Code", false},
                             {"Codex", false},
                             {"claude code", true},
                             {"Shared", true},
                             {"Registry Agent", false}}));
  EXPECT_EQ(k.engines[0].spec.command, "npx");
  EXPECT_EQ(k.engines[2].spec,
            (vn_engine::EngineSpec{
                .name = "claude code", .command = "agent-a", .args = {"--acp"}, .models = {"m1"}}));
  EXPECT_EQ(k.engines[3].spec.command, "agent-b");
  // A registry agent brings its environment and no models.
  EXPECT_EQ(k.engines[4].spec, (vn_engine::EngineSpec{.name = "Registry Agent",
                                                      .command = "npx",
                                                      .args = {"-y", "pkg"},
                                                      .env = {{"A", "1"}, {"B", "2"}}}));
}

TEST_F(EngineCatalogue, ConfigurationProblemsAreReportedAndGoodEntriesKept) {
  // One faulty entry costs only itself: "Good" stays listed, though not installed because no such
  // program is on PATH, and the problem text names the entry at fault.
  config(R"(
[[engines]]
name = "Good"
command = "good"

[[engines]]
name = "NoCommand"
command = ""
)");
  auto k = known_engines();
  EXPECT_EQ(names(k), (Names{{"Claude Code", false}, {"Codex", false}, {"Good", false}}));
  ASSERT_TRUE(k.config_problem);
  EXPECT_NE(k.config_problem->find("NoCommand"), std::string::npos) << *k.config_problem;

  // Broken syntax is different from a bad entry: the whole file is ignored and only the two
  // built-in engines remain.
  config("[[engines]\nname = ");
  k = known_engines();
  EXPECT_EQ(names(k).size(), 2u);
  ASSERT_TRUE(k.config_problem);
  EXPECT_TRUE(k.config_problem->starts_with("config.toml ignored: ")) << *k.config_problem;

  // A damaged record of installed agents is passed over silently.
  fs::remove(tmp_.path() / "config.toml");
  // The configuration file is gone by now, so a reported problem could only come from this record.
  write_file(tmp_.path() / "data/engines/installed.json", "{not json");
  k = known_engines();
  EXPECT_EQ(names(k).size(), 2u);
  EXPECT_EQ(k.config_problem, std::nullopt);
}

TEST_F(EngineCatalogue, CommandAvailability) {
  write_script(tmp_.path() / "exec/agent", "exit 0\n");
  fs::create_symlink(tmp_.path() / "exec/agent", tmp_.path() / "link");
  // Mode 0644 has no execute bit, so the file exists but cannot be started.
  write_file(tmp_.path() / "plain", "x", 0644);
  fs::create_directories(tmp_.path() / "folder");
  tools({"onpath"});
  // A bare name is looked up on PATH only, never in the current folder.
  write_script(tmp_.path() / "here", "exit 0\n");
  fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is restored at the end. Checks in
  // between use EXPECT, which does not return early and skip that step.
  fs::current_path(tmp_.path());

  struct Case {
    std::string command;
    bool available;
  };
  // A command with a slash is taken as a path and links are followed. A folder is refused, and so
  // is an empty command. "here" fails although the file exists, because the folder on PATH is
  // `bin`, one level below.
  const Case cases[] = {
      {(tmp_.path() / "exec/agent").string(), true},
      {(tmp_.path() / "link").string(), true},
      {(tmp_.path() / "plain").string(), false},
      {(tmp_.path() / "folder").string(), false},
      {(tmp_.path() / "missing").string(), false},
      {"./here", true},
      {"here", false},
      {"onpath", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(command_available(c.command), c.available) << c.command;
  fs::current_path(cwd);
}

}  // namespace
}  // namespace vendrel::agents
