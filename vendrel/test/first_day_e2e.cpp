// A user's first day, end to end, in one running workbench (and the one it restarts into): a
// fresh HOME without `claude`, the setup page installing Claude Code with npm from a loopback
// registry that serves a package of the project's own copy, the restart; a Claude Code account
// signed in through its login terminal (the real `claude`; the browser's part played by writing
// the credentials file the real login writes) with its quota bars; the engines page listing the
// ACP registry from a loopback server and installing an archive engine (the scripted ACP test
// agent packed as a tar), which the bot's profile then keeps alone, with a new model; a project
// whose `origin` gets it offered the companion-tool link, registered through a stand-in
// `scaffex`; an MCP server from a preset with its secret in a real keyring; a task whose bot
// delegates to the installed engine, which asks before it writes and is allowed after a click on
// the desktop notification; the bot checking the change in the agent browser (the real Docker
// engine and image) on the page the repository's own test server serves, handing the browser to
// the user in the live view and getting it back; review, commit, push to a bare remote and a
// pull request through a fake `gh`; and at the end nothing left running and no secret where it
// does not belong. One fake model server answers the bot and the quota probe. Driven only
// through the control socket, the desktop daemon and the file system; each page visited leaves a
// picture in build/first_day/. The last line of the run is the day's figures: its wall time, the
// workbench's frames over 8 ms and its resident memory at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ranges>
#include <sstream>

#include "support/app_fixture.hpp"
#include "support/app_processes.hpp"
#include "support/app_state.hpp"
#include "support/bot_support.hpp"
#include "support/docker.hpp"
#include "support/git_repo.hpp"
#include "support/https_server.hpp"
#include "support/notify_daemon.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vendrel/settings/setup.hpp"
#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_browser/browser.hpp"
#include "vn_core/acp_registry.hpp"
#include "vn_core/mcp_servers.hpp"
#include "vn_core/secrets.hpp"
#include "vn_core/store.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_browser::test::engine_missing;
using vn_browser::test::run_text;

// The secrets of the day: the MCP server's token, and the account's sign-in.
constexpr std::string_view kMcpSecret = "ghp_firstday7c1e9a40";
constexpr std::string_view kAccessToken = "sk-ant-oat01-firstday-access-5f2b";
constexpr std::string_view kRefreshToken = "sk-ant-ort01-firstday-refresh-8d4a";
// The version of the package the loopback registry serves (the project's own copy's).
constexpr std::string_view kClaudeVersion = "2.1.345";
// The engine the registry offers as an archive, and what the bot's profile makes of it.
constexpr std::string_view kEngineId = "packaged-agent";
constexpr std::string_view kEngineName = "Packaged agent";
constexpr std::string_view kBotModel = "opus";  // the store's bots start on "sonnet"
constexpr const char* kRegistryPath = "/registry/v1/latest/registry.json";
// What the engine writes, and what the repository's test server makes of it.
constexpr std::string_view kGreeting = "Hello, first day!";
constexpr std::string_view kGreetingPage = "Greeting: Hello, first day!";

// Pictures go beside the build: $VN_BUILD_DIR, else the build folder this test runs from.
fs::path build_dir() {
  if (auto build = vn::env_var("VN_BUILD_DIR")) return fs::path(*build);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::temp_directory_path() : exe.parent_path().parent_path();
}
fs::path picture_dir() {
  return build_dir() / "first_day";
}

// The installed engine's part (the scripted agent's steps): it asks before it writes the
// greeting, writes it through the workbench's file request and says so.
vn::Json engine_steps() {
  const std::string content = std::string(kGreeting) + "\n";
  vn::Json tool_call = {
      {"toolCallId", "write-greeting"},
      {"title", "Write greeting.txt"},
      {"kind", "edit"},
      {"status", "pending"},
      {"rawInput", {{"file_path", "greeting.txt"}, {"content", content}}},
      {"content",
       vn::Json::array(
           {{{"type", "diff"}, {"path", "greeting.txt"}, {"oldText", nullptr}, {"newText", content}}})}};
  vn::Json options = vn::Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                      {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}});
  return vn::Json::array(
      {{{"request", "session/request_permission"},
        {"params", {{"toolCall", tool_call}, {"options", options}}}},
       {{"request", "fs/write_text_file"}, {"params", {{"path", "greeting.txt"}, {"content", content}}}},
       {{"update",
         {{"sessionUpdate", "agent_message_chunk"}, {"content", text_block("Wrote greeting.txt.")}}}}});
}

// The fake model's answers: the quota probe's reading (a subscription's rate-limit headers), the
// bot's delegation (on the model its profile was given) and its report. Requests nothing here
// fits (the first session's turn, side requests) get the fallback "ok". The browser's part comes
// later (browser_script), once the page's address is known.
vn::Json model_script() {
  const std::string five = std::to_string(vn::unix_now() + 3600);
  const std::string week = std::to_string(vn::unix_now() + 3 * 86400);
  return vn::Json::array({
      {{"match", {{"system", "Reply with: ok"}}},
       {"repeat", true},
       {"content", {text_block("ok")}},
       {"headers",
        {{"anthropic-ratelimit-unified-status", "allowed"},
         {"anthropic-ratelimit-unified-reset", five},
         {"anthropic-ratelimit-unified-5h-status", "allowed"},
         {"anthropic-ratelimit-unified-5h-utilization", "0.42"},
         {"anthropic-ratelimit-unified-5h-reset", five},
         {"anthropic-ratelimit-unified-7d-status", "allowed"},
         {"anthropic-ratelimit-unified-7d-utilization", "0.1"},
         {"anthropic-ratelimit-unified-7d-reset", week},
         {"anthropic-ratelimit-unified-representative-claim", "five_hour"}}}},
      bot_answer({{"user", "Add a greeting file"}, {"model", std::string(kBotModel)}},
                 {text_block("I will hand this to an engine."),
                  tool_use("delegate_to_engine", {{"engine", std::string(kEngineName)},
                                                  {"model", ""},
                                                  {"prompt", engine_steps().dump()},
                                                  {"reason", "S: one file"}})}),
      bot_answer({{"tool_result", true}, {"user", "\"started\":true"}},
                 {text_block(fmt::format("{} is writing the greeting file.", kEngineName))}),
      bot_answer({{"user", "Wrote greeting.txt."}}, {text_block("The greeting file is in place.")}),
  });
}

// The bot's part in the agent browser, on the page at `base`: it opens and reads the page, asks
// the user to look at it in the live view, and stops the browser once it is handed back.
vn::Json browser_script(const std::string& base) {
  return vn::Json::array({
      bot_answer({{"user", "Check the greeting page"}},
                 {text_block("I will open the page."), tool_use("browser_navigate", {{"url", base + "/"}})}),
      bot_answer({{"tool_result", true}, {"user", "localhost"}},
                 {tool_use("browser_read_page", vn::Json::object())}),
      bot_answer({{"tool_result", true}, {"user", std::string(kGreetingPage)}},
                 {tool_use("browser_request_human",
                           {{"reason", "Look at the greeting and hand the browser back"}})}),
      bot_answer({{"tool_result", true}, {"user", "waiting_for_user"}},
                 {text_block("Waiting for you in the live view.")}),
      bot_answer({{"user", "handed the browser back"}}, {tool_use("browser_stop", vn::Json::object())}),
      bot_answer({{"tool_result", true}, {"user", "\"stopped\":true"}},
                 {text_block("The page greets as it should; the browser is stopped.")}),
  });
}

// A loopback npm registry with one package: Claude Code at kClaudeVersion, whose `claude` runs
// the project's own copy in tests/node. npm fetches its document and its tarball from here and
// installs it as it would the published one. Every request is logged to LOG.
constexpr const char* kRegistryJs = R"JS(
import { createServer } from "node:http";
import { readFileSync, appendFileSync } from "node:fs";
import { createHash } from "node:crypto";
const [tgz, name, version, log] = process.argv.slice(2);
const data = readFileSync(tgz);
const integrity = "sha512-" + createHash("sha512").update(data).digest("base64");
const shasum = createHash("sha1").update(data).digest("hex");
let base = "";
const server = createServer((req, res) => {
  appendFileSync(log, `${req.method} ${req.url}\n`);
  const path = decodeURIComponent((req.url ?? "/").split("?")[0]);
  if (path === "/" + name) {
    const manifest = { name, version, bin: { claude: "cli.sh" }, dependencies: {},
                       dist: { tarball: `${base}/claude-code.tgz`, integrity, shasum } };
    res.writeHead(200, { "content-type": "application/json" });
    return res.end(JSON.stringify({ name, "dist-tags": { latest: version }, versions: { [version]: manifest } }));
  }
  if (path === "/claude-code.tgz") {
    res.writeHead(200, { "content-type": "application/octet-stream" });
    return res.end(data);
  }
  res.writeHead(404, { "content-type": "application/json" });
  res.end(JSON.stringify({ error: "not found" }));
});
server.listen(0, "127.0.0.1", () => {
  base = `http://127.0.0.1:${server.address().port}`;
  process.stdout.write(`listening ${base}\n`);
});
process.on("SIGTERM", () => process.exit(0));
)JS";

// What the whole file shares: the peers, and what each step leaves for the next.
struct Day {
  std::string setup_error;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  vn::TempDir dir;
  fs::path bin;
  std::unique_ptr<NotifyDaemon> desk;
  std::optional<vn::process::Child> keyring;
  std::unique_ptr<vn_bot_test::FakeModel> model;
  std::optional<vn::process::Child> registry;
  std::string registry_url;
  std::unique_ptr<HttpsServer> engines;   // the ACP registry and the engine's archive
  std::string registry_update;            // the registry once the archive engine is published
  fs::path scaffex;                       // the stand-in's records
  std::optional<std::string> no_browser;  // why the agent browser's part cannot run
  std::string gateway;                    // where the browser's container reaches this machine
  pid_t workbench = 0;                    // the running workbench (a new one after the restart)
  int64_t account = 0, bot = 0;
  fs::path credentials;  // where the account's sign-in belongs
  fs::path bare, repo, worktree;
  int64_t project = 0, explore = 0, session = 0;
};
Day& day() {
  static Day d;
  return d;
}

// A gnome-keyring-daemon, unlocked, on the desk's bus; this process's secrets go there too.
std::string start_keyring(Day& d) {
  const fs::path home = d.dir.path() / "keyring";
  fs::create_directories(home / ".local/share");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  vn::process::Command k({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
  k.set_env("DBUS_SESSION_BUS_ADDRESS", d.desk->address())
      .set_env("HOME", home.string())
      .set_env("XDG_DATA_HOME", (home / ".local/share").string())
      .set_env("XDG_RUNTIME_DIR", (home / "run").string());
  k.in = vn::process::Stdio::Pipe;
  k.out = vn::process::Stdio::Null;
  auto child = vn::process::Child::spawn(k);
  if (!child) return child.error().full();
  {
    vn::Fd in = child->take_stdin();
    (void)vn::write_all(in.get(), "test-password");
  }
  d.keyring = std::move(*child);
  auto waited = vn::process::run(vn::process::Command({"gdbus", "wait", "--address", d.desk->address(),
                                                       "--timeout", "30", "org.freedesktop.secrets"}),
                                 {.timeout = 40s});
  if (!waited || !waited->status.success()) return "the keyring never appeared on the bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", d.desk->address().c_str(), 1);
  return {};
}

// The package the registry serves, and the registry itself.
std::string start_registry(Day& d) {
  const fs::path pkg = d.dir.path() / "package-src" / "package";
  write_file(pkg / "package.json", vn::dump_json(vn::Json{{"name", "@anthropic-ai/claude-code"},
                                                          {"version", std::string(kClaudeVersion)},
                                                          {"bin", {{"claude", "cli.sh"}}}}));
  write_file(pkg / "cli.sh", fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", (node_bin() / "claude").string()),
             0755);
  const fs::path tgz = d.dir.path() / "claude-code.tgz";
  auto packed = vn::process::run(
      vn::process::Command({"tar", "czf", tgz.string(), "-C", pkg.parent_path().string(), "package"}));
  if (!packed || !packed->status.success()) return "could not pack the package";
  write_file(d.dir.path() / "registry.mjs", kRegistryJs);
  vn::process::Command node({"node", (d.dir.path() / "registry.mjs").string(), tgz.string(),
                             "@anthropic-ai/claude-code", std::string(kClaudeVersion),
                             (d.dir.path() / "registry.log").string()});
  node.out = vn::process::Stdio::Pipe;
  auto child = vn::process::Child::spawn(node);
  if (!child) return child.error().full();
  vn::Fd out = child->take_stdout();
  vn::LineReader lines(out.get());
  auto line = lines.next();
  if (!line || !*line || !(*line)->starts_with("listening ")) return "the registry did not start";
  d.registry_url = (*line)->substr(10);
  d.registry = std::move(*child);
  return {};
}

// The ACP registry on a loopback HTTPS server (its test CA handed to curl through
// CURL_CA_BUNDLE): the built-in Claude Code adapter, and the scripted ACP test agent behind a small
// launcher, packed as a tar with its published SHA-256.
std::string start_engine_registry(Day& d) {
  auto server = HttpsServer::start(d.dir.path() / "engines-server");
  if (!server) return server.error().full();
  d.engines = std::move(*server);
  const fs::path w = d.dir.path() / "engine-src";
  write_script(w / "bin" / "test-agent",
               "exec node '" + (source_dir() / "vn_engine/test/acp_test_agent.mjs").string() + "' \"$@\"\n");
  const fs::path archive = d.dir.path() / "packaged.tar.gz";
  auto tar = vn::process::run(
      vn::process::Command({"tar", "-czf", archive.string(), "-C", w.string(), "bin"}), {.timeout = 30s});
  auto bytes = vn::read_file(archive);
  if (!tar || !tar->status.success() || !bytes) return "the engine's archive could not be made";
  auto sha = vn::sha256_hex(*bytes);
  if (!sha) return "the engine's archive could not be hashed: " + sha.error().full();
  d.engines->serve("/packaged.tar.gz", *bytes);
  vn::Json build = {{"archive", d.engines->url("/packaged.tar.gz")}, {"cmd", "bin/test-agent"}, {"sha256", *sha}};
  auto agent = [](std::string_view id, std::string_view name, std::string description, vn::Json dist) {
    return vn::Json{{"id", id},
                    {"name", name},
                    {"version", "1.0.0"},
                    {"description", std::move(description)},
                    {"authors", {"Test team"}},
                    {"distribution", std::move(dist)}};
  };
  vn::Json doc = {{"version", "1.0.0"}, {"agents", vn::Json::array()}};
  doc["agents"].push_back(agent("claude-acp", "Claude Code", "ACP adapter for Claude Code",
                                {{"npx", {{"package", "@agentclientprotocol/claude-agent-acp"}}}}));
  // The registry first lists the built-in adapter alone; the archive engine is published later.
  d.engines->serve(kRegistryPath, doc.dump());
  doc["agents"].push_back(agent(kEngineId, kEngineName, "A scripted agent shipped as an archive",
                                {{"binary", {{vn_core::acp_registry::platform_key(), build}}}}));
  d.registry_update = doc.dump();
  return {};
}

// The repository's own test server: the shop's page, which shows greeting.txt as it is on disk
// at each request. It prints "listening PORT" once it serves.
constexpr const char* kServeJs = R"JS(// The shop's test server: node serve.mjs [ADDRESS]
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
const server = createServer((req, res) => {
  let greeting = "(none yet)";
  try { greeting = readFileSync("greeting.txt", "utf8").trim(); } catch {}
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end(`<!doctype html><html><head><title>Shop</title></head><body><h1>Greeting: ${greeting}</h1></body></html>`);
});
server.listen(0, process.argv[2] ?? "127.0.0.1", () => process.stdout.write(`listening ${server.address().port}\n`));
process.on("SIGTERM", () => process.exit(0));
)JS";

// The key the browser containers of the workbench on `data_dir` carry.
std::string owner_of(const fs::path& data_dir) {
  std::error_code ec;
  return vn_browser::owner_key(::getuid(), fs::weakly_canonical(data_dir, ec));
}

// The containers of the workbench on `data_dir`, as Docker lists them (none when it does not
// answer).
std::vector<std::string> containers_of(const fs::path& data_dir) {
  return vn_browser::test::owned_containers(owner_of(data_dir)).value_or(std::vector<std::string>());
}
class FirstDay : public AppTest<FirstDay> {
 public:
  static void SetUpTestSuite() {
    Day& d = day();
    d.began = std::chrono::steady_clock::now();
    d.dir = *vn::TempDir::create("vn-first-day");
    if (auto desk = NotifyDaemon::start_bus()) {
      d.desk = std::move(*desk);
      if (auto failed = start_keyring(d); !failed.empty()) d.setup_error += failed + "; ";
    } else {
      d.setup_error += desk.error().full() + "; ";
    }
    if (auto model = vn_bot_test::FakeModel::start(model_script())) {
      d.model = std::move(*model);
    } else {
      d.setup_error += model.error().full() + "; ";
    }
    if (auto failed = start_registry(d); !failed.empty()) d.setup_error += failed + "; ";
    if (auto failed = start_engine_registry(d); !failed.empty()) d.setup_error += failed + "; ";
    d.no_browser = engine_missing();
    if (!d.no_browser) {
      // The browser's "localhost" is Docker's bridge gateway: the shop's server listens there.
      d.gateway = vn_browser::test::bridge_gateway();
      if (d.gateway.empty()) d.no_browser = "Docker's bridge network has no gateway";
    }
    AppTest::SetUpTestSuite();
    if (app_started()) {
      d.workbench = app().pid();
      if (d.desk) {
        if (auto dunst = d.desk->start_dunst(app().display()); !dunst) d.setup_error += dunst.error().full();
      }
    }
  }
  static void TearDownTestSuite() {
    Day& d = day();
    // The workbench the restart started is not the fixture's child: its group goes here.
    if (app_started() && d.workbench > 0 && d.workbench != app().pid()) {
      ::kill(-d.workbench, SIGKILL);
      wait_for([&] { return process_gone(d.workbench); }, 10s);
    }
    const fs::path data_dir = app_started() ? app().data_dir() : fs::path();
    AppTest::TearDownTestSuite();
    // A day cut short may leave its browser's container behind.
    if (!d.no_browser && d.session > 0 && !data_dir.empty()) {
      for (const auto& name : containers_of(data_dir)) (void)run_text({"docker", "rm", "-f", name});
    }
    d.engines.reset();
    d.registry.reset();
    d.model.reset();
    d.keyring.reset();
    d.desk.reset();
  }

  static AppOptions app_options() {
    Day& d = day();
    // `claude` is nowhere on this PATH; the built-in engine's `npx` runs the adapter of tests/node
    // instead of downloading it; `gh`, `xdg-open` and `scaffex` are stand-ins that note what they
    // were given.
    d.bin = d.dir.path() / "bin";
    d.scaffex = d.dir.path() / "scaffex";
    write_fake_scaffex(d.scaffex, d.bin, {"node", "react"});
    write_script(d.bin / "npx",
                 "while [ $# -gt 0 ]; do case \"$1\" in -y|--yes) shift;; *) break;; esac; done\n"
                 "case \"$1\" in\n"
                 "  @agentclientprotocol/claude-agent-acp) shift; exec '" +
                     (node_bin() / "claude-agent-acp").string() +
                     "' \"$@\";;\n"
                     "esac\n"
                     "echo \"npx: $1 is not one of the test peers\" >&2\nexit 1\n");
    write_fake_gh(d.bin);
    write_script(d.bin / "xdg-open", "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/xdg-open-argv\"\n");

    AppOptions options;
    options.first_launch = true;
    options.env = offline_claude_env(d.model ? d.model->url() : "http://127.0.0.1:9");
    // The account signed in today is the only way in: no key in the environment.
    options.env.emplace_back("ANTHROPIC_API_KEY", std::nullopt);
    options.env.emplace_back("PATH", d.bin.string() + ":/usr/local/bin:/usr/bin:/bin");
    options.env.emplace_back("SHELL", zsh_path());
    options.env.emplace_back("npm_config_registry", d.registry_url + "/");
    options.env.emplace_back("npm_config_cache", (d.dir.path() / "npm-cache").string());
    options.env.emplace_back("npm_config_audit", "false");
    options.env.emplace_back("npm_config_fund", "false");
    options.env.emplace_back("npm_config_update_notifier", "false");
    options.env.emplace_back("VN_BOT_TRACE", (d.dir.path() / "bot-trace.log").string());
    if (d.desk) options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", d.desk->address());
    if (d.engines) {
      options.env.emplace_back("CURL_CA_BUNDLE", d.engines->ca_file().string());
      options.env.emplace_back("VN_ACP_REGISTRY_URL", d.engines->url(kRegistryPath));
    }
    options.env.emplace_back("FAKE_DIR", d.scaffex.string());
    options.env.emplace_back("VN_AGENT_BROWSER", "1");
    // The frame trace, for the day's figures: every frame's time, and the renders over 4 ms.
    options.env.emplace_back("VN_FRAME_TIMES", "1");
    options.env.emplace_back("VN_TRACE_RENDER", "1");
    // The bot starts with the built-in Claude Code engine; the engines page adds another.
    options.seed = [](vn_core::store::Store& store) { use_engines(store, {"Claude Code"}); };
    options.prepare = [](const App& app) { write_file(app.home() / ".zshrc", "PS1='$ '\n"); };
    return options;
  }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (!fs::exists(node_bin() / "claude") || !fs::exists(node_bin() / "claude-agent-acp"))
      GTEST_SKIP() << "run scripts/deps.sh (npm ci in tests/node)";
    ASSERT_TRUE(day().setup_error.empty()) << "the peers did not start: " << day().setup_error;
  }

  // A failing step shows the last state and what the peers were asked.
  void TearDown() override {
    if (HasFailure()) {
      auto state = app().state();
      std::fprintf(stderr, "the last state:\n%s\n",
                   state ? vn::dump_json(*state).c_str() : state.error().full().c_str());
      std::fprintf(stderr, "the registry's requests:\n%s\n",
                   vn::read_file(day().dir.path() / "registry.log").value_or("(none)").c_str());
      if (day().engines) {
        std::fprintf(stderr, "the ACP registry's requests:\n");
        for (const auto& path : day().engines->requests()) std::fprintf(stderr, "GET %s\n", path.c_str());
      }
      std::fprintf(stderr, "scaffex's runs:\n%s\n",
                   vn::read_file(day().scaffex / "runs").value_or("(none)").c_str());
      if (day().model) print_model_requests(*day().model);
    }
    AppTest::TearDown();
  }

  static void picture(std::string_view name) {
    const fs::path dir = picture_dir();
    fs::create_directories(dir);
    const fs::path file = dir / fmt::format("{}.png", name);
    auto shot = app().screenshot(file);
    EXPECT_TRUE(shot) << fmt::format("{:#}", shot.error());
  }

  // 1. The first start offers the setup page: `claude` is missing. Its install runs in the page's
  //    terminal, with the page's command line, from the loopback registry; the check after it
  //    finds the new `claude` off this run's PATH; the restart brings up a new workbench that has
  //    it on its PATH.
  static void setup_installs_claude_and_restarts() {
    Day& d = day();
    auto state = app().wait_until(
        [](const vn::Json& s) { return s["setup"]["items"].is_array() && s["setup"]["checking"] == false; },
        60s);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["screen"], "workspace");
    EXPECT_EQ((*state)["setup"]["offer"], true);
    auto offered = app().click("setup-offer");
    ASSERT_TRUE(offered) << offered.error();
    state = app().wait_until(
        [](const vn::Json& s) { return s["screen"] == "settings_setup" && s["setup"]["checking"] == false; },
        60s);
    ASSERT_TRUE(state) << state.error();
    const vn::Json* claude = setup_item(*state, "claude");
    ASSERT_TRUE(claude);
    EXPECT_TRUE((*claude)["detail"].is_null()) << claude->dump();
    EXPECT_EQ((*claude)["action"]["command"], settings::setup::kClaudeInstall);
    picture("1_setup_page_claude_missing");

    ASSERT_EQ(ask("action setup_install claude"), "ok");
    state =
        app().wait_until([](const vn::Json& s) { return s["setup"]["install"]["finished"] == true; }, 180s);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["setup"]["install"]["exit"], "exit status: 0") << (*state)["setup"]["install"].dump();
    const auto& tail = (*state)["setup"]["install"]["tail"];
    ASSERT_TRUE(tail.is_array() && !tail.empty());
    EXPECT_EQ(tail[0], "$ " + std::string(settings::setup::kClaudeInstall));
    const std::string asked = vn::read_file(d.dir.path() / "registry.log").value_or("");
    EXPECT_NE(asked.find("GET /@anthropic-ai%2fclaude-code"), std::string::npos) << asked;
    EXPECT_NE(asked.find("GET /claude-code.tgz"), std::string::npos) << asked;
    EXPECT_TRUE(fs::exists(app().home() / ".local/bin/claude"));

    state = app().wait_until(
        [](const vn::Json& s) {
          const auto* c = setup_item(s, "claude");
          return c && (*c)["off_path"] == true && s["setup"]["checking"] == false;
        },
        60s);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*setup_item(*state, "claude"))["detail"],
              fmt::format("{} (Claude Code) \u00b7 restart Tarrowind to use it", kClaudeVersion));
    picture("1_setup_page_installed");

    ASSERT_EQ(ask("action setup_close"), "ok");
    state = app().wait_until([](const vn::Json& s) { return s["setup"]["checking"] == false; }, 30s);
    ASSERT_TRUE(state) << state.error();
    const pid_t old_pid = (*state)["pid"].get<pid_t>();
    auto clicked = app().click("setup-restart");
    ASSERT_TRUE(clicked) << clicked.error();
    state =
        app().wait_until([&](const vn::Json& s) { return s["pid"].is_number() && s["pid"] != old_pid; }, 60s);
    ASSERT_TRUE(state) << state.error();
    d.workbench = (*state)["pid"].get<pid_t>();
    EXPECT_TRUE(wait_for([&] { return process_gone(old_pid); }, 30s)) << "the old workbench did not quit";

    ASSERT_EQ(ask("action open_setup"), "ok");
    state = app().wait_until(
        [](const vn::Json& s) {
          const auto* c = setup_item(s, "claude");
          return c && s["setup"]["checking"] == false && !(*c)["detail"].is_null();
        },
        60s);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*setup_item(*state, "claude"))["off_path"], false);
    EXPECT_EQ((*setup_item(*state, "claude"))["detail"], fmt::format("{} (Claude Code)", kClaudeVersion));
  }

  // 2. A Claude Code account: its login terminal runs the real `claude auth login`, which waits
  //    for the browser; the browser's part is played by writing the credentials file that login
  //    writes. The watch then finds the account signed in and its quota is read (the fake model
  //    answers the probe with a subscription's rate-limit headers).
  static void account_signs_in_and_shows_its_quota() {
    Day& d = day();
    ASSERT_EQ(ask("action open_settings"), "ok");
    ASSERT_EQ(ask("action connect_account claude"), "ok");
    auto opened = app().wait_until(
        [](const vn::Json& s) {
          return s["screen"] == "settings" && s["login"].is_object() && s["login"]["exit"] == false;
        },
        30s);
    ASSERT_TRUE(opened) << opened.error();
    d.account = (*opened)["login"]["account"].get<int64_t>();
    const vn::Json* a = account(*opened, d.account);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["needs_login"], true);
    EXPECT_TRUE(wait_for(
        [&] {
          return std::ranges::any_of(processes_of_app(d.workbench, app().data_dir()), [](const Process& p) {
            return p.command.find("claude") != std::string::npos &&
                   p.command.find("auth login") != std::string::npos;
          });
        },
        20s))
        << "no `claude auth login` runs:" << listing(processes_of_app(d.workbench, app().data_dir()));
    picture("2_accounts_login_terminal");

    ASSERT_TRUE((*a)["dir"].is_string()) << a->dump();
    const fs::path folder = (*a)["dir"].get<std::string>();
    d.credentials = folder / ".credentials.json";
    const int64_t expires = (vn::unix_now() + 30 * 86400) * 1000;
    write_file(d.credentials,
               vn::dump_json(vn::Json{{"claudeAiOauth",
                                       {{"accessToken", std::string(kAccessToken)},
                                        {"refreshToken", std::string(kRefreshToken)},
                                        {"expiresAt", expires},
                                        {"scopes", {"user:inference", "user:profile"}},
                                        {"subscriptionType", "pro"}}}}),
               0600);
    auto signed_in = app().wait_until(
        [&](const vn::Json& s) {
          const auto* a = account(s, d.account);
          return s["login"].is_null() && a && (*a)["needs_login"] == false &&
                 (*a)["windows"].contains("five_hour") && (*a)["windows"].contains("seven_day");
        },
        60s);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_DOUBLE_EQ((*account(*signed_in, d.account))["windows"]["five_hour"]["utilization"].get<double>(),
                     0.42);
    picture("2_accounts_page_quota");
  }

  // 3. The engines page lists the ACP registry from the loopback server, and lists it anew when
  //    refreshed after an archive engine was published there; that engine installs (downloaded,
  //    checked against its SHA-256, unpacked into the data folder) and its card says so; the bot's
  //    profile then keeps that engine alone, on a new model, and is saved.
  static void engine_installed_and_given_to_the_bot() {
    Day& d = day();
    ASSERT_EQ(ask("action open_engines"), "ok");
    auto listed = app().wait_until(
        [](const vn::Json& s) {
          return s["screen"] == "settings_engines" && s["engines_page"].is_object() &&
                 s["engines_page"]["registry"] == 1;
        },
        30s);
    ASSERT_TRUE(listed) << listed.error();
    d.engines->serve(kRegistryPath, d.registry_update);
    ASSERT_EQ(ask("action engines_refresh"), "ok");
    listed = app().wait_until([](const vn::Json& s) { return s["engines_page"]["registry"] == 2; }, 30s);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["engines_page"]["note"], "Loaded from the ACP registry just now.");
    EXPECT_EQ((*listed)["engines_page"]["shown"], vn::Json::array({"claude-acp", kEngineId}));
    EXPECT_EQ((*listed)["engines_page"]["installed"], vn::Json::array());
    // The card offers the install (the drawn window's last frame has its button).
    EXPECT_TRUE(wait_for(
        [] { return ask(fmt::format("action test_point eng-add-{}", kEngineId)).starts_with("ok "); }, 10s));
    picture("3_engines_page");

    ASSERT_EQ(ask(fmt::format("action engines_install {}", kEngineId)), "ok");
    auto installed = app().wait_until(
        [](const vn::Json& s) {
          return s["engines_page"]["installed"] == vn::Json::array({kEngineId}) &&
                 s["engines_page"]["installing"].empty();
        },
        90s);
    ASSERT_TRUE(installed) << installed.error();
    const vn::Json& page = (*installed)["engines_page"];
    ASSERT_TRUE(page["notice"].is_string()) << page.dump();
    EXPECT_TRUE(page["notice"].get<std::string>().starts_with(
        fmt::format("{} is installed: bots can now delegate to it.", kEngineName)))
        << page.dump();
    EXPECT_TRUE(std::ranges::any_of((*installed)["engines"], [](const vn::Json& e) {
      return e["name"] == kEngineName && e["installed"] == true;
    })) << (*installed)["engines"].dump();
    const std::vector<std::string> asked = d.engines->requests();
    EXPECT_EQ(std::ranges::count(asked, kRegistryPath), 2);
    EXPECT_NE(std::ranges::find(asked, "/packaged.tar.gz"), asked.end());
    // The record of installed engines, and the unpacked archive it points at.
    const fs::path folder = app().data_dir() / "engines" / kEngineId / "1.0.0";
    const auto records = vn_core::acp_registry::load_installed_in(app().data_dir() / "engines");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, kEngineId);
    EXPECT_EQ(records[0].name, kEngineName);
    EXPECT_EQ(records[0].version, "1.0.0");
    EXPECT_EQ(records[0].dir, std::optional<fs::path>(folder));
    EXPECT_EQ(fs::path(records[0].command), folder / "bin" / "test-agent");
    EXPECT_TRUE(fs::exists(folder / "bin" / "test-agent"));
    // Its card now says it is installed: the Remove button in place of Install.
    EXPECT_TRUE(wait_for(
        [] { return ask(fmt::format("action test_point eng-rm-{}", kEngineId)).starts_with("ok "); }, 10s));
    EXPECT_EQ(ask(fmt::format("action test_point eng-add-{}", kEngineId)),
              fmt::format("error no element eng-add-{}", kEngineId));
    picture("3_engines_page_installed");

    // The install gave the engine to every bot; the profile takes the built-in one away and
    // gives the bot a new model of its own.
    ASSERT_TRUE((*installed)["bots"].is_array() && !(*installed)["bots"].empty());
    d.bot = (*installed)["bots"][0]["id"].get<int64_t>();
    EXPECT_EQ((*installed)["bots"][0]["engines"], vn::Json::array({"Claude Code", kEngineName}));
    ASSERT_NE((*installed)["bots"][0]["model"], kBotModel);
    ASSERT_EQ(ask(fmt::format("action open_profile {}", d.bot)), "ok");
    auto opened = app().wait_until([&](const vn::Json& s) {
      return s["screen"] == fmt::format("bot_profile:{}", d.bot) && s["profile_draft"].is_object();
    });
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(ask("action profile_engine Claude Code"), "ok");
    ASSERT_EQ(ask(fmt::format("action profile_model {}", kBotModel)), "ok");
    auto edited = app().wait_until([](const vn::Json& s) {
      return s["profile_draft"]["engines"] == vn::Json::array({kEngineName}) &&
             s["profile_draft"]["model"] == kBotModel;
    });
    ASSERT_TRUE(edited) << edited.error();
    picture("3_bot_profile");
    ASSERT_EQ(ask("action profile_save"), "ok");
    auto saved = app().wait_until([](const vn::Json& s) { return s["profile_notice"] == "Saved"; });
    ASSERT_TRUE(saved) << saved.error();
    auto store = vn_core::store::Store::open(store_path(app().data_dir()));
    ASSERT_TRUE(store) << fmt::format("{:#}", store.error());
    auto bot = store->bot(d.bot);
    ASSERT_TRUE(bot) << fmt::format("{:#}", bot.error());
    EXPECT_EQ(bot->engines, std::vector<std::string>{std::string(kEngineName)});
    EXPECT_EQ(bot->model, kBotModel);
    ASSERT_EQ(ask("action close_profile"), "ok");
  }

  // A project from a clone of a GitHub-like bare remote (the shop, with its own test server), and
  // a first session in it. Adding it offers the companion-tool link (step 5).
  static void project_with_a_first_session() {
    Day& d = day();
    d.bare = app().root() / "remotes" / "github.com" / "acme" / "shop.git";
    const fs::path scratch = app().root() / "scratch";
    init_repo(scratch);
    put(scratch / "serve.mjs", kServeJs);
    git_in(scratch, {"add", "-A"});
    git_in(scratch, {"commit", "-q", "-m", "The shop's test server"});
    d.repo = app().root() / "work" / "shop";
    clone_through_bare(scratch, d.bare, d.repo);
    d.repo = fs::canonical(d.repo);

    ASSERT_EQ(ask("action add_project " + d.repo.string()), "ok");
    auto state = app().state();
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ((*state)["projects"].size(), 1u);
    d.project = (*state)["projects"][0]["id"].get<int64_t>();
    project_linked_to_the_companion_tool();
    if (::testing::Test::HasFatalFailure()) return;

    ASSERT_EQ(ask(fmt::format("action new_task {}", d.project)), "ok");
    ASSERT_EQ(ask("action set_field task.text Look around the shop"), "ok");
    ASSERT_EQ(ask("action set_field task.branch explore"), "ok");
    ASSERT_EQ(ask("action task_send"), "ok");
    auto made = app().wait_until([](const vn::Json& s) {
      return s["task_dialog"].is_null() && s["selected"].is_number() && s["sessions"].size() == 1;
    });
    ASSERT_TRUE(made) << made.error();
    d.explore = (*made)["selected"].get<int64_t>();
    // Its bot's first turn runs on the signed-in account and ends.
    auto idle = app().wait_until(
        [](const vn::Json& s) {
          return s["bots_thinking"].empty() && s["messages"].is_array() && !s["messages"].empty() &&
                 s["messages"].back()["role"] == "bot";
        },
        120s);
    ASSERT_TRUE(idle) << idle.error();
  }

  // 5. The repository has an `origin` the companion tool does not know: adding it offers the link
  //    with a key proposed from the remote and the folder. The dialog is opened (as the setup
  //    page's "Register…" does), filled and submitted; the tool registers the folder, the dialog
  //    closes and the setup page finds the key. The link carries no secret: none of the day's
  //    secrets reaches the tool (step 8 scans what it recorded).
  static void project_linked_to_the_companion_tool() {
    Day& d = day();
    auto offered = app().wait_until([](const vn::Json& s) { return s["project_link"].is_object(); }, 30s);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ((*offered)["project_link"], (vn::Json{{"project", d.project},
                                                    {"folder", d.repo.string()},
                                                    {"available", vn::Json::array({"node", "react"})},
                                                    {"notice", nullptr},
                                                    {"registering", false}}));
    EXPECT_EQ((*offered)["fields"]["link.key"], "acme/shop");
    EXPECT_EQ((*offered)["fields"]["link.layers"], "");
    picture("5_project_link_offered");

    ASSERT_EQ(ask(fmt::format("action link_open {}", d.project)), "ok");
    ASSERT_EQ(ask("action set_field link.key acme/shop"), "ok");
    ASSERT_EQ(ask("action set_field link.layers node"), "ok");
    auto filled = app().wait_until([](const vn::Json& s) {
      return s["project_link"].is_object() && s["fields"]["link.layers"] == "node";
    });
    ASSERT_TRUE(filled) << filled.error();
    picture("5_project_link_filled");
    ASSERT_EQ(ask("action link_submit"), "ok");
    auto registered = app().wait_until(
        [](const vn::Json& s) {
          return s["project_link"].is_null() && s["setup"]["checking"] == false &&
                 s["setup"]["projects"].size() == 1 && s["setup"]["projects"][0]["key"] == "acme/shop";
        },
        30s);
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ((*registered)["setup"]["notice"], "linked acme/shop");
    EXPECT_EQ((*registered)["fields"].count("link.key"), 0u);
    const std::string runs = vn::read_file(d.scaffex / "runs").value_or("");
    EXPECT_NE(runs.find(d.repo.string() + "|new-project acme/shop --layers node\n"), std::string::npos)
        << runs;
    EXPECT_NE(runs.find(d.repo.string() + "|link acme/shop\n"), std::string::npos) << runs;
  }

  // 4. An MCP server from the GitHub preset (its address on loopback, where nothing answers, so
  //    that no request leaves the machine), saved for the project with a token: the project's list
  //    has it, the keyring holds the token, and "/mcp list" in the composer lists it.
  static void mcp_server_with_a_secret() {
    Day& d = day();
    ASSERT_EQ(ask("action open_mcp"), "ok");
    ASSERT_EQ(ask("action mcp_preset github"), "ok");
    auto form = app().wait_until([](const vn::Json& s) {
      return s["screen"] == "settings_mcp" && s["fields"].contains("mcp.secret0") &&
             s["fields"]["mcp.name"] == "github";
    });
    ASSERT_TRUE(form) << form.error();
    ASSERT_EQ(ask("action set_field mcp.target http://127.0.0.1:9/mcp/"), "ok");
    ASSERT_EQ(ask(fmt::format("action set_field mcp.secret0 {}", kMcpSecret)), "ok");
    ASSERT_EQ(ask("action mcp_scope project"), "ok");
    picture("4_mcp_page_form");
    ASSERT_EQ(ask("action mcp_save"), "ok");
    auto added = app().wait_until(
        [](const vn::Json& s) {
          return s["mcp_notice"].is_string() &&
                 s["mcp_notice"].get<std::string>().starts_with("Added github");
        },
        30s);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["fields"]["mcp.secret0"], "");
    picture("4_mcp_page_added");

    auto store = vn_core::store::Store::open(store_path(app().data_dir()));
    ASSERT_TRUE(store) << fmt::format("{:#}", store.error());
    auto list = store->project_mcp(d.project);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "github");
    EXPECT_EQ(vn_core::secrets::get(
                  vn_core::mcp_servers::secret_account(d.project, "github", "header:Authorization")),
              std::optional<std::string>(fmt::format("Bearer {}", kMcpSecret)));

    ASSERT_EQ(ask(fmt::format("action select_session {}", d.explore)), "ok");
    ASSERT_EQ(ask("action chat /mcp list"), "ok");
    auto listed = app().wait_until([](const vn::Json& s) {
      const vn::Json note = last_message(s, "system", "mcp");
      return note.is_object() && note["body"].value("text", "").find("github") != std::string::npos;
    });
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(ask("action chat /mcp"), "ok");
    auto dialog = app().wait_until([&](const vn::Json& s) { return s["mcp_dialog"] == d.explore; });
    ASSERT_TRUE(dialog) << dialog.error();
    picture("4_mcp_dialog");
    auto clicked = app().click("mcp-dlg-done");
    ASSERT_TRUE(clicked) << clicked.error();
    auto closed = app().wait_until([](const vn::Json& s) { return s["mcp_dialog"].is_null(); });
    ASSERT_TRUE(closed) << closed.error();
  }

  // 6. A task's session: the bot, on the model its profile was given, delegates to the installed
  //    engine, which asks before it writes; the desktop shows the request, a click on it brings the
  //    session forward, and the approval given there lets the edit land; the run's report reaches
  //    the bot.
  static void task_delegated_and_approved_from_the_notification() {
    Day& d = day();
    ASSERT_EQ(ask(fmt::format("action new_task {}", d.project)), "ok");
    ASSERT_EQ(ask("action set_field task.text Add a greeting file"), "ok");
    ASSERT_EQ(ask("action set_field task.branch feat/greeting"), "ok");
    ASSERT_EQ(ask("action task_send"), "ok");
    auto made = app().wait_until([](const vn::Json& s) { return s["sessions"].size() == 2; });
    ASSERT_TRUE(made) << made.error();
    d.session = (*made)["selected"].get<int64_t>();
    ASSERT_NE(d.session, d.explore);
    d.worktree = d.repo / ".worktrees" / "feat-greeting";

    auto asking = app().wait_until([](const vn::Json& s) { return !s["pending_approvals"].empty(); }, 180s);
    ASSERT_TRUE(asking) << asking.error();
    const vn::Json card = last_message(*asking, "system", "approval");
    ASSERT_TRUE(card.is_object()) << (*asking)["messages"].dump();
    EXPECT_EQ(card["body"]["title"], "Write greeting.txt");
    const int64_t approval = card["body"]["approval_id"].get<int64_t>();
    EXPECT_TRUE(has_event_with(*asking, fmt::format("Delegated to {}", kEngineName)))
        << (*asking)["events"].dump();
    EXPECT_FALSE(fs::exists(d.worktree / "greeting.txt"));
    // The installed engine runs (its launcher has become the scripted agent), and while it runs no
    // process of the workbench's carries the MCP server's token on its command line.
    const auto running = processes_of_app(d.workbench, app().data_dir());
    EXPECT_TRUE(std::ranges::any_of(running, [&](const Process& p) {
      return p.command.find("acp_test_agent.mjs") != std::string::npos;
    })) << listing(running);
    for (const Process& p : running) {
      EXPECT_EQ(p.command.find(kMcpSecret), std::string::npos)
          << "the MCP token is on the command line of " << p.pid << ": " << hide(p.command, kMcpSecret);
      EXPECT_EQ(p.command.find("Bearer "), std::string::npos)
          << "a bearer token is on the command line of " << p.pid;
    }
    picture("6_workspace_approval");

    // The user is elsewhere when the desktop says the session waits; the click brings it back.
    auto shown = d.desk->wait_displayed(1);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(ask("action open_settings"), "ok");
    ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["screen"] == "settings"; }));
    auto clicked = d.desk->dunstctl({"action", "0"});
    ASSERT_TRUE(clicked) << clicked.error();
    auto back = app().wait_until(
        [&](const vn::Json& s) { return s["selected"] == d.session && s["screen"] == "workspace"; });
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["pending_approvals"], vn::Json::array({approval}));
    ASSERT_EQ(ask(fmt::format("action decide {} allow_once", approval)), "ok");

    auto answered = app().wait_until(
        [](const vn::Json& s) {
          return bot_answered(s, "The greeting file is in place.") && s["engines_running"].empty();
        },
        180s);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(vn::read_file(d.worktree / "greeting.txt").value_or("(none)"), std::string(kGreeting) + "\n");
    EXPECT_EQ(last_message(*answered, "system", "approval")["body"]["status"], "allow_once");
    picture("6_workspace_done");
  }

  // 6, the browser's part. The shop's own test server serves its page from the session's
  //    worktree; asked to check it, the bot opens it in the agent browser (the real Docker engine
  //    and image) and reads it, and the steps card shows both steps with the navigation's picture;
  //    the bot hands the browser over, the user looks in the live view and hands it back, and the
  //    bot stops the browser (step 8 finds its container gone). Without a Docker engine this part
  //    cannot run, and the day ends skipped.
  static void the_bot_checks_the_change_in_the_browser() {
    Day& d = day();
    if (d.no_browser) return;
    vn::process::Command serve({"node", "serve.mjs", d.gateway});
    serve.dir(d.worktree);
    serve.err = vn::process::Stdio::Inherit;
    auto site = vn::process::Child::spawn(serve);
    ASSERT_TRUE(site) << site.error().full();
    vn::Fd site_out = site->take_stdout();
    vn::LineReader site_lines(site_out.get());
    auto listening = site_lines.next();
    ASSERT_TRUE(listening && *listening && (*listening)->starts_with("listening "))
        << "the shop's server did not start";
    const std::string base = fmt::format("http://localhost:{}", (*listening)->substr(10));
    auto scripted = vn::process::run(
        vn::process::Command({"curl", "-sS", "-f", "-X", "POST", "-H", "content-type: application/json",
                              "--data-binary", "@-", d.model->url() + "/_script"}),
        {.input = browser_script(base).dump(), .timeout = 30s});
    ASSERT_TRUE(scripted && scripted->status.success())
        << (scripted ? scripted->err : scripted.error().full());

    // The bot then finds the browser warm.
    ASSERT_EQ(ask(fmt::format("action select_session {}", d.session)), "ok");
    auto lock = start_session_browser(app(), d.session);
    ASSERT_TRUE(lock) << lock.error();

    ASSERT_EQ(ask("action chat Check the greeting page"), "ok");
    auto asked = app().wait_until(
        [&](const vn::Json& s) {
          return last_of_kind(s, "needs_hands").is_object() && s["bots_thinking"].empty() &&
                 s["browser"]["mode"] == "headless";
        },
        240s);
    ASSERT_TRUE(asked) << asked.error();
    const vn::Json steps = last_of_kind(*asked, "browser_steps");
    ASSERT_TRUE(steps.is_object()) << (*asked)["messages"].dump();
    const vn::Json& list = steps["body"]["steps"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["verb"], "Navigate");
    EXPECT_EQ(list[0]["target"], base + "/");
    EXPECT_EQ(list[0]["ok"], true) << list.dump();
    ASSERT_TRUE(list[0]["shot"].is_string()) << list.dump();
    EXPECT_TRUE(fs::exists(list[0]["shot"].get<std::string>()));
    EXPECT_EQ(list[1]["verb"], "Read");
    EXPECT_EQ(list[1]["ok"], true) << list.dump();
    ASSERT_TRUE((*asked)["browser"]["container"].is_string());
    EXPECT_TRUE((*asked)["browser"]["container"].get<std::string>().starts_with(
        fmt::format("vn-browser-{}-s{}-", owner_of(app().data_dir()), d.session)));
    // What the bot read is the page the server made of the engine's file.
    EXPECT_TRUE(std::ranges::any_of(d.model->message_requests(), [](const vn::Json& r) {
      return vn::dump_json(r).find(kGreetingPage) != std::string::npos;
    }));
    ASSERT_EQ(ask("action view_browser"), "ok");
    ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["view"] == "browser"; }));
    picture("6_browser_panel");

    // The live view: a second window, where the user looks and then hands the browser back.
    // Answered once the view has started in the container ("error still running" when that takes
    // longer than the socket waits).
    const std::string opened = ask(fmt::format("action browser_live {}", d.session));
    ASSERT_TRUE(opened == "ok" || opened == "error still running") << opened;
    auto live = app().wait_until(
        [](const vn::Json& s) {
          return s["browser"]["mode"] == "live" && s["browser"]["live_window"].is_number();
        },
        60s);
    ASSERT_TRUE(live) << live.error();
    const pid_t window = (*live)["browser"]["live_window"].get<pid_t>();
    EXPECT_TRUE(wait_for(
        [] {
          return run_text({"xwininfo", "-display", app().display(), "-root", "-tree"}).find("live view") !=
                 std::string::npos;
        },
        30s))
        << "no live-view window";
    picture("6_browser_live_view");
    ASSERT_EQ(ask(fmt::format("action browser_done {}", d.session)), "ok");
    auto back = app().wait_until(
        [&](const vn::Json& s) {
          return last_of_kind(s, "needs_hands")["body"]["status"] == "done" &&
                 has_event_with(s, "Live view closed: back to headless");
        },
        60s);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(wait_for([&] { return process_gone(window); }, 30s)) << "the live-view window stayed";

    // Told, the bot stops the browser: its container, display and profile go.
    auto stopped = app().wait_until(
        [](const vn::Json& s) {
          return bot_answered(s, "The page greets as it should; the browser is stopped.") &&
                 s["browser"]["mode"] == "stopped";
        },
        240s);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(has_event_with(
        *stopped,
        "Browser stopped: the bot finished the browser work. Container, display and profile removed."))
        << (*stopped)["events"].dump();
    picture("6_browser_stopped");
    ASSERT_EQ(ask("action view_term"), "ok");
  }

  // 7. Review, stage, commit, push to the bare remote and a pull request through the fake `gh`.
  static void reviewed_committed_pushed_and_proposed() {
    Day& d = day();
    ASSERT_EQ(ask(fmt::format("action review {}", d.session)), "ok");
    auto reviewing = app().wait_until(
        [&](const vn::Json& s) { return s["screen"] == fmt::format("review:{}:greeting.txt", d.session); });
    ASSERT_TRUE(reviewing) << reviewing.error();
    picture("7_review_page");
    ASSERT_EQ(ask("action right_tab git"), "ok");
    ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["fields"].contains("scm.message"); }));
    ASSERT_EQ(ask("action scm_stage greeting.txt"), "ok");
    ASSERT_EQ(ask("action set_field scm.message Add a greeting file"), "ok");
    ASSERT_EQ(ask("action scm_commit"), "ok");
    auto committed =
        app().wait_until([](const vn::Json& s) { return has_event_with(s, ": Add a greeting file"); }, 60s);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(git_in(d.worktree, {"log", "-1", "--format=%s"}), "Add a greeting file");
    picture("7_git_panel_committed");

    auto pr_card = [](const vn::Json& s) { return last_message(s, "system", "pr_confirm"); };
    ASSERT_EQ(ask(fmt::format("action create_pr {}", d.session)), "ok");
    auto pending = app().wait_until([&](const vn::Json& s) { return pr_card(s).is_object(); });
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(ask(fmt::format("action pr_decide {} yes", pr_card(*pending)["id"].get<int64_t>())), "ok");
    auto done = app().wait_until(
        [&](const vn::Json& s) {
          const vn::Json c = pr_card(s);
          return c.is_object() && c["body"]["status"] != "pending" && c["body"]["status"] != "running";
        },
        60s);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(pr_card(*done)["body"]["status"], "done") << pr_card(*done).dump();
    EXPECT_EQ(git_in(d.bare, {"show", "feat/greeting:greeting.txt"}), kGreeting);
    const std::string argv = vn::read_file(d.bin / "gh-argv").value_or("");
    EXPECT_NE(argv.find("--head\nfeat/greeting\n"), std::string::npos) << argv;
    picture("7_pull_request");
  }

  // 8. Nothing the workbench started is left running (no engine, no shell, no browser container,
  //    no live-view window), and the day's secrets are only where they belong: the MCP token in
  //    the keyring, the sign-in in the account's credentials file; on no command line, in no log,
  //    in no other file under HOME, in nothing the stand-ins were given; no bearer token of the
  //    workbench's own endpoint on a command line, in a log or on disk.
  static void nothing_left_and_secrets_where_they_belong() {
    Day& d = day();
    auto idle = app().wait_until(
        [](const vn::Json& s) { return s["bots_thinking"].empty() && s["engines_running"].empty(); }, 60s);
    ASSERT_TRUE(idle) << idle.error();
    std::vector<Process> left;
    const bool none = wait_for(
        [&] {
          left.clear();
          for (Process& p : processes_of_app(d.workbench, app().data_dir())) {
            for (std::string_view word : {"claude", "node", "npm", "npx", "zsh"}) {
              if (p.command.find(word) != std::string::npos) {
                left.push_back(std::move(p));
                break;
              }
            }
          }
          return left.empty();
        },
        30s);
    EXPECT_TRUE(none) << "left running:" << listing(left);
    // Every child that ended was reaped.
    std::vector<pid_t> unreaped;
    EXPECT_TRUE(wait_for([&] { return (unreaped = zombies_of(d.workbench)).empty(); }, 10s))
        << "children never waited for: " << fmt::format("{}", fmt::join(unreaped, ", "));
    if (!d.no_browser) {
      EXPECT_TRUE(wait_for([&] { return containers_of(app().data_dir()).empty(); }, 60s))
          << fmt::format("{}", fmt::join(containers_of(app().data_dir()), ", ")) << " is still there";
      EXPECT_EQ(run_text({"xwininfo", "-display", app().display(), "-root", "-tree"}).find("live view"),
                std::string::npos)
          << "a live-view window is left";
    }

    const std::vector<std::string_view> secrets = {kMcpSecret, kAccessToken, kRefreshToken};
    for (const Process& p : all_processes()) {
      for (auto secret : secrets)
        EXPECT_EQ(p.command.find(secret), std::string::npos) << "on the command line of " << p.pid;
    }
    const std::string logs = app().stderr_text() + vn::read_file(d.dir.path() / "bot-trace.log").value_or("");
    for (auto secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos) << "in a log: " << secret;
    EXPECT_EQ(logs.find("Bearer "), std::string::npos) << "a bearer token is in a log";
    // What the stand-ins were given: the companion tool's runs, `gh`'s and `xdg-open`'s arguments.
    for (const fs::path& given :
         {d.scaffex / "runs", d.scaffex / "links", d.bin / "gh-argv", d.bin / "xdg-open-argv"}) {
      const std::string text = vn::read_file(given).value_or("");
      for (auto secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << given << " holds " << secret;
    }
    // Nor in any file of the app's (HOME, the data folder...) but the credentials file; and the
    // workbench's own endpoint tokens (the bot's and the engines') outlive no turn and no run on
    // disk: no bearer token in any of them.
    for (const auto& entry :
         fs::recursive_directory_iterator(app().root(), fs::directory_options::skip_permission_denied)) {
      std::error_code ec;
      if (!entry.is_regular_file(ec) || entry.file_size(ec) > (8u << 20)) continue;
      const std::string text = vn::read_file(entry.path()).value_or("");
      EXPECT_EQ(text.find("Bearer "), std::string::npos) << entry.path() << " holds a bearer token";
      if (entry.path() == d.credentials) continue;
      for (auto secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
  }

  // The day's figures, measured and printed, not judged: the wall time since the peers started,
  // the frames the workbench drew (both of them: the first and the one the restart started) with
  // those over 8 ms from the start of their paint to the end of drawing, the renders over 8 ms,
  // and the resident memory of the workbench at the end.
  static void print_figures() {
    Day& d = day();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - d.began).count();
    std::vector<double> frames;  // ms
    size_t slow_renders = 0;
    std::istringstream lines(app().stderr_text());
    for (std::string line; std::getline(lines, line);) {
      long long us = 0, at = 0;
      double ms = 0;
      if (std::sscanf(line.c_str(), "frame %lld us at %lld", &us, &at) == 2) {
        frames.push_back(static_cast<double>(us) / 1000.0);
      } else if (std::sscanf(line.c_str(), "render %lf ms", &ms) == 1 && ms > 8.0) {
        ++slow_renders;
      }
    }
    std::string rss = "?";
    const std::string status = vn::read_file(fmt::format("/proc/{}/status", d.workbench)).value_or("");
    if (const size_t at = status.find("VmRSS:"); at != std::string::npos) {
      rss = std::string(vn::trim(status.substr(at + 6, status.find('\n', at) - at - 6)));
    }
    std::ranges::sort(frames);
    const auto slow = std::ranges::count_if(frames, [](double ms) { return ms > 8.0; });
    std::fprintf(
        stderr,
        "[figures] wall %.1f s; frames %zu, over 8 ms %td, median %.1f ms, longest %.1f ms; renders over "
        "8 ms %zu; workbench RSS at the end %s%s\n",
        wall, frames.size(), slow, frames.empty() ? 0.0 : frames[frames.size() / 2],
        frames.empty() ? 0.0 : frames.back(), slow_renders, rss.c_str(),
        d.no_browser ? " (without the agent browser)" : "");
  }
};

TEST_F(FirstDay, FromAFreshStartToAProposedChange) {
  setup_installs_claude_and_restarts();
  if (HasFatalFailure()) return;
  account_signs_in_and_shows_its_quota();
  if (HasFatalFailure()) return;
  engine_installed_and_given_to_the_bot();
  if (HasFatalFailure()) return;
  project_with_a_first_session();  // and 5, the companion-tool link
  if (HasFatalFailure()) return;
  mcp_server_with_a_secret();
  if (HasFatalFailure()) return;
  task_delegated_and_approved_from_the_notification();
  if (HasFatalFailure()) return;
  the_bot_checks_the_change_in_the_browser();
  if (HasFatalFailure()) return;
  reviewed_committed_pushed_and_proposed();
  if (HasFatalFailure()) return;
  nothing_left_and_secrets_where_they_belong();
  print_figures();
  // Everything else ran and held; the agent browser's part did not, so the day is not whole.
  if (day().no_browser) GTEST_SKIP() << "the agent browser's part did not run: " << *day().no_browser;
}

}  // namespace
}  // namespace vendrel::test
