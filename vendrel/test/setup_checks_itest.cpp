// The setup checks against fake tools: a temporary HOME, PATH and resources folder holding small
// scripts that answer as the real programs do, or hang, fail, or print what is not text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/test_env.hpp"
#include "vendrel/settings/accounts_check.hpp"
#include "vendrel/settings/setup.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace vendrel::settings::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::write_file;
using test::write_script;

// A fake machine: bin/ is the whole PATH (the fakes name the system's programs by their paths),
// home/ is HOME, res/ the resources folder, data/ the data folder. Every tool answers as it
// should until a test changes it.
class SetupChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-setup-checks");
    ASSERT_TRUE(dir) << dir.error();
    tmp_ = std::move(*dir);
    fs::create_directories(home());
    env_.set("PATH", bin().string())
        .set("HOME", home().string())
        .set("VN_RESOURCES", (root() / "res").string())
        .set("VN_DATA_DIR", (root() / "data").string());
    tool("git", "exit 0\n");
    tool("claude",
         "case \"$1\" in --version) echo '2.1.0 (Claude Code)';; auth) echo '{\"loggedIn\": true}';; esac\n");
    tool("npx", "exit 0\n");
    tool("node", "echo v20.11.0\n");
    tool("gh", "exit 0\n");
    tool("docker", "exit 0\n");
    tool("python3.12", "echo 'Python 3.12.1'\n");
    tool("scaffex", "exit 0\n");
    tool("apt-get", "exit 0\n");
    tool("rsync", "exit 0\n");
    write_file(root() / "res" / "node" / "bin" / "node", "", 0755);
    fs::create_directories(root() / "res" / "scaffex-kit");
    write_file(adapter_package("a1b2"),
               R"({"name": "@agentclientprotocol/claude-agent-acp", "version": "0.5.1"})");
  }

  fs::path root() const { return tmp_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path home() const { return root() / "home"; }
  fs::path adapter_package(std::string_view entry) const {
    return home() / ".npm" / "_npx" / entry / "node_modules" / "@agentclientprotocol" / "claude-agent-acp" /
           "package.json";
  }
  void tool(const std::string& name, const std::string& body) const { write_script(bin() / name, body); }
  void remove(const std::string& name) const { fs::remove(bin() / name); }

  static const SetupItem& item(const std::vector<SetupItem>& items, std::string_view id) {
    for (const auto& i : items) {
      if (i.id == id) return i;
    }
    throw std::runtime_error("no item " + std::string(id));
  }

  vn::TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(SetupChecks, EveryToolFoundIsDescribed) {
  const auto items = run_setup_checks();
  std::vector<std::string_view> ids;
  for (const auto& i : items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"git", "claude", "claude-login", "node", "adapter", "gh",
                                                "docker", "python", "scaffex"}));
  const std::string b = bin().string();
  const std::map<std::string_view, std::string> details = {
      {"git", b + "/git"},
      {"claude", "2.1.0 (Claude Code)"},
      {"claude-login", "signed in"},
      {"node", "node v20.11.0 \u00b7 " + b + "/npx (bundled)"},
      {"adapter", "v0.5.1 (npx cache)"},
      {"gh", b + "/gh"},
      {"docker", b + "/docker"},
      {"python", "3.12.1 \u00b7 " + b + "/python3.12"},
      {"scaffex", b + "/scaffex"},
  };
  for (const auto& i : items) {
    EXPECT_EQ(i.detail, std::optional<std::string>(details.at(i.id))) << i.id;
    EXPECT_FALSE(i.off_path) << i.id;
    EXPECT_EQ(i.problem, std::nullopt) << i.id;
  }
  // Only autopilot runs need scaffex, and Python only to install it: neither is required.
  EXPECT_FALSE(item(items, "python").required);
  EXPECT_FALSE(item(items, "scaffex").required);
}

// Docker is ready only when its engine answers: the real docker program, its engine out of reach.
TEST_F(SetupChecks, DockerWhoseEngineDoesNotAnswerIsNotReady) {
  const auto docker = vn::process::find_program("docker", "/usr/bin:/usr/local/bin:/bin");
  if (!docker) GTEST_SKIP() << "no docker program here";
  remove("docker");
  fs::create_symlink(*docker, bin() / "docker");
  env_.set("DOCKER_HOST", "unix://" + (root() / "no-engine.sock").string());
  const auto items = run_setup_checks();
  const auto& d = item(items, "docker");
  EXPECT_EQ(d.detail, std::nullopt);
  // Installing the program again would not help: no install is offered, what to do is said.
  EXPECT_EQ(d.action, std::nullopt);
  ASSERT_TRUE(d.hint);
  EXPECT_NE(d.hint->find("its engine does not answer"), std::string::npos) << *d.hint;
  ASSERT_TRUE(d.problem);
  EXPECT_TRUE(d.problem->starts_with("docker version: Cannot connect to the Docker daemon")) << *d.problem;
}

TEST_F(SetupChecks, EachMissingToolOffersItsInstall) {
  struct Case {
    std::string removed;
    std::string_view id;
    std::optional<ItemAction> action;
  };
  auto run = [](std::string label, std::string command) {
    return std::optional<ItemAction>(ItemAction{std::move(label), action::Run{std::move(command)}});
  };
  const Case cases[] = {
      {"git", "git", run("Install git", "sudo apt-get install -y git")},
      {"claude", "claude",
       run("Install Claude Code", "npm install -g --prefix ~/.local @anthropic-ai/claude-code")},
      {"npx", "node", run("Install Node.js", "sudo apt-get install -y nodejs npm")},
      {"gh", "gh", run("Install gh", "sudo apt-get install -y gh")},
      {"docker", "docker", run("Install Docker", "sudo apt-get install -y docker.io")},
      {"python3.12", "python", run("Install Python", "sudo apt-get install -y python3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    const std::string saved = vn::read_file(bin() / c.removed).value_or("");
    remove(c.removed);
    const auto items = run_setup_checks();
    const auto& missing = item(items, c.id);
    EXPECT_EQ(missing.detail, std::nullopt);
    EXPECT_EQ(missing.action, c.action);
    for (const auto& other : items) {
      // What depends on the missing tool goes with it; everything else is still found.
      const bool follows = (c.removed == "claude" && other.id == "claude-login") ||
                           (c.removed == "npx" && other.id == "adapter");
      if (other.id != c.id && !follows) {
        EXPECT_TRUE(other.detail.has_value()) << other.id;
      }
    }
    if (c.removed == "claude") {
      // No sign-in without the program that signs in.
      EXPECT_EQ(item(items, "claude-login").detail, std::nullopt);
      EXPECT_EQ(item(items, "claude-login").action, std::nullopt);
    }
    if (c.removed == "npx") {
      EXPECT_EQ(item(items, "adapter").action, std::nullopt);
    }
    if (c.removed == "python3.12") {
      // The companion tool cannot be installed without an interpreter.
      EXPECT_EQ(item(items, "scaffex").action, std::nullopt);
    }
    write_script(bin() / c.removed, saved.substr(std::string_view("#!/bin/sh\n").size()));
  }

  // Without scaffex, both stay optional, and scaffex's install copies the kit with the interpreter
  // found.
  remove("scaffex");
  auto items = run_setup_checks();
  EXPECT_FALSE(item(items, "python").required);
  const auto& scaffex = item(items, "scaffex");
  EXPECT_FALSE(scaffex.required);
  EXPECT_EQ(scaffex.detail, std::nullopt);
  ASSERT_TRUE(scaffex.action);
  EXPECT_EQ(scaffex.action->label, "Install scaffex");
  const auto& command = std::get<action::Run>(scaffex.action->action).command;
  EXPECT_TRUE(
      command.starts_with("mkdir -p " + shell_quote((root() / "data" / "scaffex").string()) + " && rsync "))
      << command;
  EXPECT_NE(command.find(shell_quote((bin() / "python3.12").string()) + " "), std::string::npos) << command;
  // A machine without rsync gets it first.
  remove("rsync");
  items = run_setup_checks();
  EXPECT_TRUE(std::get<action::Run>(item(items, "scaffex").action->action)
                  .command.starts_with("sudo apt-get install -y rsync && mkdir -p "));
  // No kit in the resources: nothing to install it from.
  fs::remove_all(root() / "res" / "scaffex-kit");
  items = run_setup_checks();
  EXPECT_EQ(item(items, "scaffex").action, std::nullopt);
}

TEST_F(SetupChecks, WithoutAptTheDownloadPagesOpen) {
  remove("apt-get");
  for (const char* name : {"git", "npx", "gh", "docker", "python3.12"}) remove(name);
  const auto items = run_setup_checks();
  const std::map<std::string_view, std::string> addresses = {
      {"git", "https://git-scm.com/downloads"},
      {"node", "https://nodejs.org/"},
      {"gh", "https://cli.github.com/"},
      {"docker", "https://www.docker.com/products/docker-desktop/"},
      {"python", "https://www.python.org/downloads/"},
  };
  for (const auto& [id, address] : addresses) {
    const auto& i = item(items, id);
    ASSERT_TRUE(i.action) << id;
    EXPECT_EQ(i.action->action, SetupAction(action::Open{address})) << id;
    EXPECT_TRUE(i.action->label.starts_with("Download ")) << id;
  }
  // Claude Code still installs from the npm registry, into the user's own prefix.
  remove("claude");
  EXPECT_EQ(item(run_setup_checks(), "claude").action->action,
            SetupAction(action::Run{std::string(kClaudeInstall)}));
}

TEST_F(SetupChecks, AProbeThatHangsFailsOrPrintsGarbageIsReportedAndTheOthersStillAre) {
  const fs::path sleeper = root() / "sleeper.pid";
  // node hangs with a child of its own; claude's version fails; its sign-in state is not text.
  tool("node", "/bin/sleep 60 &\necho $! > '" + sleeper.string() + "'\nwait\n");
  tool("claude",
       "case \"$1\" in --version) echo oops >&2; exit 3;; auth) printf '{\"loggedIn\": true, \"x\": "
       "\"\\377\"}';; esac\n");
  const auto items = run_setup_checks(2s);

  const auto& node = item(items, "node");
  EXPECT_EQ(node.detail,
            std::optional<std::string>("node ? \u00b7 " + (bin() / "npx").string() + " (bundled)"));
  EXPECT_EQ(node.problem, std::optional<std::string>("node --version: no answer within 2 s"));
  // The whole group went, the hanging program's child included.
  const auto pid = vn::read_file(sleeper);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(std::stoi(*pid)); }, 10s));

  const auto& claude = item(items, "claude");
  EXPECT_EQ(claude.detail, std::optional<std::string>((bin() / "claude").string()));
  EXPECT_EQ(claude.problem, std::optional<std::string>("claude --version: exit status: 3"));
  const auto& login = item(items, "claude-login");
  EXPECT_EQ(login.detail, std::nullopt);
  EXPECT_EQ(login.problem, std::optional<std::string>("claude auth status: printed text that is not UTF-8"));

  for (std::string_view id : {"git", "adapter", "gh", "docker", "python", "scaffex"}) {
    EXPECT_TRUE(item(items, id).detail.has_value()) << id;
  }
}

TEST_F(SetupChecks, SignInStateNeedsTheBooleanTrue) {
  const std::pair<std::string, bool> cases[] = {
      {"echo '{\"loggedIn\": true}'", true},
      {"echo '{\"loggedIn\": false}'", false},
      {"echo '{\"loggedIn\": \"true\"}'", false},
      {"echo '[true]'", false},
      {"echo 'Logged in'", false},
      {"echo '{\"loggedIn\": true}'; exit 1", false},
  };
  for (const auto& [answer, signed_in] : cases) {
    tool("claude", "case \"$1\" in --version) echo 2.1.0;; auth) " + answer + ";; esac\n");
    const auto items = run_setup_checks();
    const auto& login = item(items, "claude-login");
    EXPECT_EQ(login.detail.has_value(), signed_in) << answer;
    // Saying "not signed in" is no problem of the probe.
    EXPECT_EQ(login.problem, std::nullopt) << answer;
  }
}

// The setup check and the accounts check read `claude auth status` alike, however deeply its
// output nests.
TEST_F(SetupChecks, SetupAndTheAccountsCheckAgreeOnTheSignInState) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::pair<std::string, bool> cases[] = {
      {"{\"loggedIn\": true, \"email\": \"me@example.com\", \"x\": " + nested(40) + "}", true},
      {"{\"loggedIn\": true, \"x\": " + nested(200) + "}", false},
      {"{\"loggedIn\": 1}", false},
  };
  for (const auto& [answer, signed_in] : cases) {
    tool("claude", "case \"$1\" in --version) echo 2.1.0;; auth) printf '%s' '" + answer + "';; esac\n");
    EXPECT_EQ(item(run_setup_checks(), "claude-login").detail.has_value(), signed_in) << answer;
    const vn_core::accounts::Account own{.id = 1, .label = "Claude", .kind = "claude"};
    EXPECT_EQ(accounts::account_logged_in(own), signed_in) << answer;
  }
}

TEST_F(SetupChecks, ToolsInstalledOffPathAreFoundWithARestartNote) {
  remove("claude");
  remove("scaffex");
  write_script(home() / ".local" / "bin" / "claude", "case \"$1\" in --version) echo 2.2.0;; esac\n");
  // The companion tool's launcher needs no execute bit to be found there.
  write_file(home() / ".local" / "bin" / "scaffex", "#!/bin/sh\n", 0644);
  const auto items = run_setup_checks();
  const auto& claude = item(items, "claude");
  EXPECT_TRUE(claude.off_path);
  EXPECT_EQ(claude.detail, std::optional<std::string>("2.2.0 \u00b7 restart Tarrowind to use it"));
  const auto& scaffex = item(items, "scaffex");
  EXPECT_TRUE(scaffex.off_path);
  EXPECT_EQ(scaffex.detail, std::optional<std::string>((home() / ".local/bin/scaffex").string() +
                                                       " \u00b7 restart Tarrowind to use it"));
  for (const auto& i : items) {
    if (i.id != "claude" && i.id != "scaffex") {
      EXPECT_FALSE(i.off_path) << i.id;
    }
  }
}

TEST_F(SetupChecks, TheAdapterIsReadFromTheNpxCache) {
  fs::remove_all(home() / ".npm");
  EXPECT_EQ(item(run_setup_checks(), "adapter").detail, std::nullopt);
  // Entries that are not the adapter's, or whose package file is unreadable, are passed over.
  write_file(adapter_package("broken"), "{not json");
  write_file(adapter_package("noversion"), R"({"version": 5})");
  write_file(home() / ".npm" / "_npx" / "other" / "node_modules" / "x" / "package.json",
             R"({"version": "9.9.9"})");
  EXPECT_EQ(item(run_setup_checks(), "adapter").detail, std::nullopt);
  write_file(adapter_package("good"), R"({"version": "0.6.0"})");
  EXPECT_EQ(item(run_setup_checks(), "adapter").detail, std::optional<std::string>("v0.6.0 (npx cache)"));
  // Without HOME there is no cache to look in.
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(item(run_setup_checks(), "adapter").detail, std::nullopt);
}

TEST(PythonVersion, OnlyThreePointElevenOrNewerIsTaken) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Python 3.12.1", "3.12.1"},
      {"Python 3.11.0rc1", "3.11.0rc1"},
      {"Python 3.+12", "3.+12"},
      {"Python 3.10.12", std::nullopt},
      {"Python 3", std::nullopt},
      {"Python 2.7.18", std::nullopt},
      {"Python 3.x", std::nullopt},
      {"Python 3.", std::nullopt},
      {"python 3.12", std::nullopt},
      {"Python 3.++12", std::nullopt},
      {"Python 3.99999999999", std::nullopt},
  };
  for (const auto& [line, version] : cases) EXPECT_EQ(python_version(line), version) << line;
}

TEST_F(SetupChecks, FindPythonPrefersNewerNamesThenFolders) {
  const fs::path a = root() / "a", b = root() / "b";
  write_script(a / "python3.12", "echo 'Python 3.12.3'\n");
  write_script(b / "python3.13", "echo 'Python 3.13.0'\n");
  // A name that lies about its version, or fails, is passed over.
  write_script(a / "python3.14", "echo 'Python 3.10.1'\n");
  write_script(b / "python3.15", "exit 1\n");
  EXPECT_EQ(find_python({a.string(), b.string()}),
            (std::optional<std::pair<std::string, std::string>>{{(b / "python3.13").string(), "3.13.0"}}));

  // python3 comes last; its first line, trimmed, is read (a carriage return and blank lines after).
  const fs::path c = root() / "c";
  write_script(c / "python3", "printf 'Python 3.11.2\\r\\n\\n'\n");
  EXPECT_EQ(find_python({c.string()}),
            (std::optional<std::pair<std::string, std::string>>{{(c / "python3").string(), "3.11.2"}}));
  // A Python 3.10 alone is not enough; a candidate that hung is named.
  const fs::path d = root() / "d";
  write_script(d / "python3", "echo 'Python 3.10.12'\n");
  write_script(d / "python3.11", "exec /bin/sleep 60\n");
  std::optional<std::string> problem;
  EXPECT_EQ(find_python({d.string()}, 1s, &problem), std::nullopt);
  EXPECT_EQ(problem,
            std::optional<std::string>((d / "python3.11").string() + " --version: no answer within 1 s"));
}

TEST(ShellQuote, TheShellReadsBackTheExactText) {
  for (std::string text : {"plain", "with space", "it's", "'", "''", "$HOME `x` \"q\" \\ *", ""}) {
    auto out = vn::process::run(vn::process::Command({"/bin/sh", "-c", "printf '%s' " + shell_quote(text)}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, text);
  }
}

}  // namespace
}  // namespace vendrel::settings::setup
