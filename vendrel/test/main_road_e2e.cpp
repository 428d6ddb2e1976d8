// The main road of a user, end to end, in the running workbench: a project cloned from a
// GitHub-like remote, a task that becomes a session, the real `claude` as the bot and the real
// ACP adapter of Claude Code as the engine, both answered by one fake model server playing the
// scripted exchanges of tests/fake_model/scripts/main_road.json, an approval answered while a
// notification daemon looks on, parallel lanes, review, commit, push and pull request, and a
// question from the session shell. Driven only through the control socket, the MCP endpoint and
// the file system. The tests run in order and build on each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ranges>
#include <regex>
#include <set>

#include "support/app_fixture.hpp"
#include "support/app_processes.hpp"
#include "support/app_state.hpp"
#include "support/bot_support.hpp"
#include "support/desktop_app_test.hpp"
#include "support/git_repo.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// What the whole file shares: the fake model, the fake `gh`, the repositories, and what each step
// leaves for the next.
struct Road {
  std::unique_ptr<vn_bot_test::FakeModel> model;
  std::string setup_error;
  vn::TempDir dir;
  fs::path bare, repo;
  int64_t project = 0;
  int64_t session = 0;
  fs::path worktree;
};
Road& road() {
  static Road r;
  return r;
}

vn::Result<vn::Json> load_script() {
  auto text = VN_TRY(vn::read_file(source_dir() / "tests/fake_model/scripts/main_road.json"));
  return vn::parse_json(text);
}

// Whether a process below `root` has a command line holding `word`.
bool runs_below(pid_t root, std::string_view word) {
  return std::ranges::any_of(descendants(root),
                             [&](const Process& p) { return p.command.find(word) != std::string::npos; });
}

class MainRoad : public DesktopAppTest<MainRoad> {
 public:
  static AppOptions app_options() {
    Road& r = road();
    r.dir = *vn::TempDir::create("vn-main-road");
    if (auto script = load_script()) {
      auto model = vn_bot_test::FakeModel::start(*script);
      if (model)
        r.model = std::move(*model);
      else
        r.setup_error = model.error().full();
    } else {
      r.setup_error = script.error().full();
    }

    // The fake gh records its arguments beside itself and prints the new request's address.
    const fs::path bin = r.dir.path() / "bin";
    write_fake_gh(bin);
    const std::string path =
        bin.string() + ":" + node_bin().string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin");

    AppOptions options;
    options.env = offline_claude_env(r.model ? r.model->url() : "http://127.0.0.1:9");
    options.env.emplace_back("PATH", path);
    options.env.emplace_back("SHELL", zsh_path());
    // The bot delegates to the engine the configuration declares: the adapter of tests/node.
    options.seed = [](vn_core::store::Store& store) { use_engines(store, {"Claude ACP"}); };
    options.prepare = [](const App& app) {
      write_file(app.root() / "config" / "vendrel" / "config.toml",
                 fmt::format("[[engines]]\nname = \"Claude ACP\"\ncommand = \"{}\"\n",
                             (node_bin() / "claude-agent-acp").string()));
      write_file(app.home() / ".zshrc", "PS1='$ '\nHISTFILE=~/.zsh_history\n");
    };
    return with_desktop(std::move(options));
  }

 protected:
  void SetUp() override {
    DesktopAppTest::SetUp();
    if (!fs::exists(node_bin() / "claude") || !fs::exists(node_bin() / "claude-agent-acp"))
      GTEST_SKIP() << "run scripts/deps.sh (npm ci in tests/node)";
    ASSERT_TRUE(road().model) << "the fake model did not start: " << road().setup_error;
  }

  // A failing step shows the last state and what the fake model was asked.
  void TearDown() override {
    if (HasFailure()) {
      auto state = app().state();
      std::fprintf(stderr, "the last state:\n%s\n",
                   state ? vn::dump_json(*state).c_str() : state.error().full().c_str());
      if (road().model) {
        print_model_requests(*road().model);
        // The whole log, system prompts and all, for a closer look.
        const fs::path log = app().artifact_dir() / "main_road_requests.json";
        if (vn::write_file_atomic(log, vn::dump_json(vn::Json(road().model->requests())), 0600))
          std::fprintf(stderr, "every request in full: %s\n", log.c_str());
      }
    }
    AppTest::TearDown();
  }
};

TEST_F(MainRoad, AProjectClonedFromGitHubAndATaskBecomeASessionWithItsWorktree) {
  Road& r = road();
  r.bare = app().root() / "remotes" / "github.com" / "acme" / "shop.git";
  const fs::path scratch = app().root() / "scratch";
  init_repo(scratch);
  r.repo = app().root() / "work" / "shop";
  clone_through_bare(scratch, r.bare, r.repo);
  r.repo = fs::canonical(r.repo);

  ASSERT_EQ(ask("action add_project " + r.repo.string()), "ok");
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ((*state)["projects"].size(), 1u);
  EXPECT_EQ((*state)["projects"][0]["path"], r.repo.string());
  r.project = (*state)["projects"][0]["id"].get<int64_t>();

  ASSERT_EQ(ask(fmt::format("action new_task {}", r.project)), "ok");
  ASSERT_EQ(ask("action set_field task.text Add a greeting file"), "ok");
  ASSERT_EQ(ask("action set_field task.branch feat/greeting"), "ok");
  ASSERT_EQ(ask("action task_send"), "ok");
  auto made = app().wait_until([](const vn::Json& s) {
    return s["task_dialog"].is_null() && s["selected"].is_number() && s["sessions"].size() == 1;
  });
  ASSERT_TRUE(made) << made.error();
  const vn::Json& session = (*made)["sessions"][0];
  r.session = session["id"].get<int64_t>();
  EXPECT_EQ((*made)["selected"], r.session);
  EXPECT_EQ(session["branch"], "feat/greeting");
  EXPECT_EQ(session["base"], "origin/main");
  r.worktree = r.repo / ".worktrees" / "feat-greeting";
  EXPECT_EQ(session["worktree"], r.worktree.string());
  EXPECT_EQ(vn_git::current_branch(r.worktree), std::optional<std::string>("feat/greeting"));
  EXPECT_EQ(git_in(r.worktree, {"rev-parse", "HEAD"}), git_in(r.bare, {"rev-parse", "main"}));
  ASSERT_FALSE((*made)["messages"].empty());
  EXPECT_EQ((*made)["messages"][0]["role"], "user");
  EXPECT_EQ((*made)["messages"][0]["body"]["text"], "Add a greeting file");
}

TEST_F(MainRoad, TheBotDelegatesTheEngineAsksAndItsAllowedEditLandsAndIsReported) {
  Road& r = road();
  ASSERT_NE(r.session, 0) << "no session from the step before";

  // The bot's turn on the task delegates; the engine streams, then asks before writing.
  auto asking = app().wait_until([](const vn::Json& s) { return !s["pending_approvals"].empty(); }, 180s);
  ASSERT_TRUE(asking) << asking.error();
  const vn::Json card = last_message(*asking, "system", "approval");
  ASSERT_TRUE(card.is_object()) << (*asking)["messages"].dump();
  EXPECT_EQ(card["body"]["status"], "pending");
  EXPECT_EQ(card["body"]["kind"], "edit");
  EXPECT_EQ(card["body"]["title"], "Write greeting.txt");
  ASSERT_EQ(card["body"]["diffs"].size(), 1u) << card.dump();
  EXPECT_EQ(card["body"]["diffs"][0]["new_text"], "hello\n");
  const int64_t approval = card["body"]["approval_id"].get<int64_t>();
  EXPECT_EQ((*asking)["pending_approvals"], vn::Json::array({approval}));
  EXPECT_TRUE(has_event_with(*asking, "Delegated to Claude ACP")) << (*asking)["events"].dump();
  EXPECT_TRUE(has_event_with(*asking, "Approval requested")) << (*asking)["events"].dump();
  EXPECT_FALSE(fs::exists(r.worktree / "greeting.txt"));
  // The engine is the adapter, a process of the workbench's, working in the session worktree.
  EXPECT_TRUE(runs_below(app().pid(), "claude-agent-acp"));
  // It carries the workbench's environment, by which the end finds whatever would outlive it.
  EXPECT_TRUE(std::ranges::any_of(all_processes(), [&](const Process& p) {
    return p.command.find("claude-agent-acp") != std::string::npos && carries_data_dir(p, app().data_dir());
  }));
  // The adapter hands the MCP servers it is given, headers and all, to its own claude on that
  // one's command line, where any local user can read them. What shows there is the run's own
  // token: it opens the run's caller key and no other, and dies with the run (checked below). No
  // process the workbench starts itself carries a token on its command line.
  const std::regex bearer(R"re(Bearer ([0-9a-f]{48}))re");
  std::set<std::string> shown_tokens;
  for (const Process& p : descendants(app().pid())) {
    for (auto it = std::sregex_iterator(p.command.begin(), p.command.end(), bearer);
         it != std::sregex_iterator(); ++it) {
      const std::string token = (*it)[1];
      shown_tokens.insert(token);
      EXPECT_NE(p.parent, app().pid())
          << "a token is on the command line of " << p.pid << ": " << hide(p.command, token);
    }
  }
  EXPECT_FALSE(shown_tokens.empty()) << "the adapter's claude no longer shows the run's token";
  const std::string engine = last_message(*asking, "bot", "delegated")["body"].value("engine", "");
  ASSERT_FALSE(engine.empty());
  std::string run_key = fmt::format("engine/{}/{}", r.session, engine);
  for (size_t at; (at = run_key.find(' ')) != std::string::npos;) run_key.replace(at, 1, "%20");
  for (const auto& token : shown_tokens) {
    for (const auto& [key, want] : std::vector<std::pair<std::string, int>>{
             {run_key, 200},
             {fmt::format("bot/{}", r.session), 401},
             {fmt::format("engine/{}/{}", r.session + 1, run_key.substr(run_key.rfind('/') + 1)), 401}}) {
      auto status = app().mcp_status(key, token);
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(*status, want) << key;
    }
  }
  bool in_worktree = false;
  for (const auto& req : road().model->message_requests()) {
    const std::string body = vn::dump_json(req["body"]);
    if (body.find(kBotMarker) == std::string::npos &&
        body.find("Write greeting.txt with a hello line.") != std::string::npos &&
        body.find("Primary working directory: " + r.worktree.string()) != std::string::npos)
      in_worktree = true;
  }
  EXPECT_TRUE(in_worktree) << "no engine request names the session worktree as its working directory";

  // The engine's streamed words and its step reach the run's card while the approval waits.
  auto streamed = app().wait_until(
      [](const vn::Json& s) {
        const vn::Json run = last_message(s, "bot", "delegated");
        // The adapter names the step by its tool first and a moment later by what it does.
        return run.is_object() && run["body"].value("text", "").starts_with("I will write greeting.txt.") &&
               run["body"]["steps"].size() == 1 &&
               run["body"]["steps"][0].value("title", "") == "Write greeting.txt" && !s["pending_approvals"].empty();
      },
      20s);
  ASSERT_TRUE(streamed) << streamed.error();

  // The desktop heard of it, under the session's name (read from the daemon's history, where a
  // notification goes once closed).
  std::vector<std::string> shown;
  EXPECT_TRUE(wait_for(
      [&] {
        (void)desk().dunstctl({"close-all"});
        shown.clear();
        for (const auto& n : desk().history().value_or(std::vector<ShownNotification>{}))
          shown.push_back(n.summary + ": " + n.body);
        return std::ranges::find(shown, "Add a greeting file: Needs your approval: Write greeting.txt") !=
               shown.end();
      },
      20s, 50ms))
      << fmt::format("notifications: {}", fmt::join(shown, " | "));

  ASSERT_EQ(ask(fmt::format("action decide {} allow_once", approval)), "ok");

  // The edit lands, the run ends, and its report starts the bot's turn, whose answer is last.
  auto answered = app().wait_until(
      [](const vn::Json& s) {
        return bot_answered(s, "The greeting file is in place: greeting.txt says hello.") &&
               s["engines_running"].empty();
      },
      180s);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(vn::read_file(r.worktree / "greeting.txt").value_or("(none)"), "hello\n");
  EXPECT_TRUE((*answered)["pending_approvals"].empty());
  EXPECT_TRUE(has_event_with(*answered, "Approved: ")) << (*answered)["events"].dump();
  const vn::Json decided = last_message(*answered, "system", "approval");
  EXPECT_EQ(decided["body"]["status"], "allow_once");

  // The bot was told of the run with the engine's last words.
  bool reported = false;
  for (const auto& req : road().model->message_requests()) {
    const std::string body = vn::dump_json(req["body"]);
    if (body.find(kBotMarker) != std::string::npos &&
        body.find("Engine report for this session") != std::string::npos &&
        body.find("Wrote greeting.txt.") != std::string::npos)
      reported = true;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(has_event_with(*answered, "Engine finished (end_turn)")) << (*answered)["events"].dump();
  EXPECT_EQ(last_message(*answered, "bot", "delegated")["body"]["status"], "done");
  // The run is over: the token its adapter showed opens nothing now.
  for (const auto& token : shown_tokens) {
    auto status = app().mcp_status(run_key, token);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 401) << "a finished run's token still opens " << run_key;
  }
}

TEST_F(MainRoad, ASecondTaskRunsTwoPartsInLanesThatAreMergedBackAndRemoved) {
  Road& r = road();
  ASSERT_NE(r.project, 0) << "no project from the first step";
  ASSERT_EQ(ask(fmt::format("action new_task {}", r.project)), "ok");
  ASSERT_EQ(ask("action set_field task.text Add a farewell and a welcome file"), "ok");
  ASSERT_EQ(ask("action set_field task.branch feat/pair"), "ok");
  ASSERT_EQ(ask("action task_send"), "ok");
  auto made =
      app().wait_until([](const vn::Json& s) { return s["sessions"].size() == 2 && s["selected"] != 1; });
  ASSERT_TRUE(made) << made.error();
  const int64_t session = (*made)["selected"].get<int64_t>();
  const fs::path worktree = r.repo / ".worktrees" / "feat-pair";
  ASSERT_TRUE(fs::is_directory(worktree));

  // Both engines ask before they write; each is allowed, and meanwhile both lanes exist side by side.
  std::set<int64_t> decided;
  std::set<std::string> lanes_seen;
  auto done = app().wait_until(
      [&](const vn::Json& s) {
        for (const auto& entry : fs::directory_iterator(r.repo / ".worktrees")) {
          if (entry.path().filename().string().starts_with("feat-pair-p"))
            lanes_seen.insert(entry.path().string());
        }
        for (const auto& id : s["pending_approvals"]) {
          if (decided.insert(id.get<int64_t>()).second) {
            EXPECT_EQ(ask(fmt::format("action decide {} allow_once", id.get<int64_t>())), "ok");
          }
        }
        if (!s["bots_thinking"].empty() || !s["engines_running"].empty()) return false;
        int answers = 0;
        for (const auto& m : s["messages"]) {
          const std::string text = m["role"] == "bot" ? m["body"].value("text", "") : "";
          if (text == "farewell.txt is merged into the session." ||
              text == "welcome.txt is merged into the session.")
            ++answers;
        }
        return answers == 2;
      },
      240s);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(decided.size(), 2u);
  EXPECT_EQ(lanes_seen.size(), 2u) << fmt::format("{}", fmt::join(lanes_seen, ", "));
  for (const auto& lane : lanes_seen) EXPECT_FALSE(fs::exists(lane)) << lane << " was not removed";
  EXPECT_EQ(vn::read_file(worktree / "farewell.txt").value_or("(none)"), "goodbye\n");
  EXPECT_EQ(vn::read_file(worktree / "welcome.txt").value_or("(none)"), "welcome\n");
  const std::string branches = git_in(r.repo, {"branch", "--list", "feat/pair-p*"});
  EXPECT_EQ(branches, "") << "lane branches left";
  int merged = 0;
  for (const auto& e : (*done)["events"]) {
    if (e.get<std::string>().starts_with("Parallel run merged into the session (feat/pair-p")) ++merged;
  }
  EXPECT_EQ(merged, 2) << (*done)["events"].dump();
  EXPECT_FALSE(has_event_with(*done, "could not be merged")) << (*done)["events"].dump();
  (void)session;
}

TEST_F(MainRoad, TheFirstSessionsChangeIsReviewedCommittedPushedAndProposed) {
  Road& r = road();
  ASSERT_NE(r.session, 0) << "no session from the first step";
  ASSERT_EQ(ask(fmt::format("action select_session {}", r.session)), "ok");
  ASSERT_EQ(ask(fmt::format("action review {}", r.session)), "ok");
  auto reviewing = app().wait_until(
      [&](const vn::Json& s) { return s["screen"] == fmt::format("review:{}:greeting.txt", r.session); });
  ASSERT_TRUE(reviewing) << reviewing.error();

  ASSERT_EQ(ask("action right_tab git"), "ok");
  auto field = app().wait_until([](const vn::Json& s) { return s["fields"].contains("scm.message"); });
  ASSERT_TRUE(field) << field.error();
  ASSERT_EQ(ask("action scm_stage greeting.txt"), "ok");
  ASSERT_EQ(ask("action set_field scm.message Add a greeting file"), "ok");
  ASSERT_EQ(ask("action scm_commit"), "ok");
  auto committed =
      app().wait_until([](const vn::Json& s) { return has_event_with(s, ": Add a greeting file"); }, 60s);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(git_in(r.worktree, {"log", "-1", "--format=%s"}), "Add a greeting file");
  EXPECT_EQ(git_in(r.worktree, {"status", "--porcelain"}), "");

  auto pr_card = [](const vn::Json& s) -> vn::Json { return last_message(s, "system", "pr_confirm"); };
  ASSERT_EQ(ask(fmt::format("action create_pr {}", r.session)), "ok");
  auto pending = app().wait_until([&](const vn::Json& s) { return pr_card(s).is_object(); });
  ASSERT_TRUE(pending) << pending.error();
  const vn::Json card = pr_card(*pending);
  EXPECT_EQ(card["body"].dump(), R"({"branch":"feat/greeting","base":"main","status":"pending"})");
  ASSERT_EQ(ask(fmt::format("action pr_decide {} yes", card["id"].get<int64_t>())), "ok");
  auto done = app().wait_until(
      [&](const vn::Json& s) {
        const vn::Json c = pr_card(s);
        return c.is_object() && c["body"]["status"] != "pending" && c["body"]["status"] != "running";
      },
      60s);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(pr_card(*done)["body"]["status"], "done") << pr_card(*done).dump();
  EXPECT_EQ(git_in(r.bare, {"log", "-1", "--format=%s", "feat/greeting"}), "Add a greeting file");
  EXPECT_EQ(git_in(r.bare, {"show", "feat/greeting:greeting.txt"}), "hello");
  const std::string argv = vn::read_file(road().dir.path() / "bin" / "gh-argv").value_or("");
  EXPECT_NE(argv.find("--base\nmain\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--head\nfeat/greeting\n"), std::string::npos) << argv;
}

TEST_F(MainRoad, AQuestionFromTheSessionShellReachesTheBotWithTheBlocksContext) {
  Road& r = road();
  ASSERT_NE(r.session, 0) << "no session from the first step";
  ASSERT_EQ(ask(fmt::format("action open_shell {}", r.session)), "ok");
  auto ready = app().wait_until(
      [&](const vn::Json& s) {
        return s["screen"] == fmt::format("shell:{}", r.session) && s["shell"].is_object() &&
               s["shell"]["exit"] == false && s["shell"]["cwd"].is_string();
      },
      20s);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ((*ready)["shell"]["cwd"], r.worktree.string());
  EXPECT_TRUE(runs_below(app().pid(), "zsh"));
  ASSERT_EQ(ask("send ls\\n"), "ok");
  auto listed = app().wait_until([](const vn::Json& s) { return has_event_with(s, "$ ls (exit 0)"); });
  ASSERT_TRUE(listed) << listed.error();

  ASSERT_EQ(ask("send # what is in this folder\\n"), "ok");
  auto answered = app().wait_until(
      [](const vn::Json& s) { return bot_answered(s, "The folder holds README and greeting.txt."); }, 120s);
  ASSERT_TRUE(answered) << answered.error();
  const vn::Json& messages = (*answered)["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2]["body"].dump(),
            R"({"text":"# what is in this folder","from":"shell"})");

  // The bot got the question with the last command block: its folder, command, status and output.
  std::string asked;
  for (const auto& req : road().model->message_requests()) {
    const vn::Json* msgs = vn::json_at(req, "/body/messages");
    if (!msgs || !msgs->is_array() || msgs->empty()) continue;
    const std::string last = vn::dump_json(msgs->back());
    if (last.find("what is in this folder") != std::string::npos) asked = last;
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.find("Context from the session shell"), std::string::npos) << asked;
  EXPECT_NE(asked.find("cwd: " + r.worktree.string()), std::string::npos) << asked;
  EXPECT_NE(asked.find("command: ls"), std::string::npos) << asked;
  EXPECT_NE(asked.find("exit: 0"), std::string::npos) << asked;
  EXPECT_NE(asked.find("greeting.txt"), std::string::npos) << asked;

  ASSERT_EQ(ask("send exit\\n"), "ok");
  auto closed = app().wait_until(
      [](const vn::Json& s) { return s["shell"].is_null() || s["shell"]["exit"] != false; }, 20s);
  ASSERT_TRUE(closed) << closed.error();
}

TEST_F(MainRoad, AtTheEndNoAgentOrShellIsLeftNoTokenIsOnDiskAndTheConversationReads) {
  Road& r = road();
  ASSERT_NE(r.session, 0) << "no session from the first step";
  auto idle = app().wait_until(
      [](const vn::Json& s) { return s["bots_thinking"].empty() && s["engines_running"].empty(); }, 60s);
  ASSERT_TRUE(idle) << idle.error();

  // Below the workbench, or anywhere else (an orphan is adopted by another process) with the
  // workbench's data folder in its environment, as everything the workbench starts inherits.
  std::vector<Process> left;
  const bool none = wait_for(
      [&] {
        left.clear();
        for (Process& p : processes_of_app(app().pid(), app().data_dir())) {
          const bool agent_or_shell = p.command.find("claude") != std::string::npos ||
                                      p.command.find("zsh") != std::string::npos ||
                                      p.command.find("node") != std::string::npos;
          if (agent_or_shell) left.push_back(std::move(p));
        }
        return left.empty();
      },
      20s);
  EXPECT_TRUE(none) << "left:" << listing(left);

  // No token is kept on disk once every turn is over (a turn's lives in its configuration file
  // while the turn runs), and the data folder and the database are the user's alone.
  for (const auto& entry : fs::recursive_directory_iterator(app().data_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = vn::read_file(entry.path()).value_or("");
    EXPECT_EQ(text.find("Bearer "), std::string::npos) << entry.path() << " holds a bearer token";
  }
  EXPECT_FALSE(fs::exists(app().data_dir() / "mcp-token"));
  struct stat st {};
  ASSERT_EQ(::stat(app().data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((app().data_dir() / "vendrel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first session reads as a user expects: the task, the bot's words, the run, the approval,
  // the report's summary, the pull request, and the shell's question and its answer; no errors.
  ASSERT_EQ(ask(fmt::format("action select_session {}", r.session)), "ok");
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  std::vector<std::string> said;
  for (const auto& m : (*state)["messages"]) {
    const std::string kind = m["kind"].get<std::string>();
    if (kind == "text") said.push_back(m["role"].get<std::string>() + ": " + m["body"].value("text", ""));
    if (kind == "delegated") said.push_back("run: " + m["body"].value("status", ""));
    if (kind == "approval") said.push_back("approval: " + m["body"].value("status", ""));
    if (kind == "pr_confirm") said.push_back("pull request: " + m["body"].value("status", ""));
  }
  // The bot's answer to the delegation and the engine's question race; everything else is in order.
  // The bot's words before its call come before the run's card, although claude writes the words
  // on its output and makes the call on a connection of its own.
  const std::vector<std::string> expected_a = {
      "user: Add a greeting file",
      "bot: I will hand this to an engine.",
      "run: done",
      "bot: Claude ACP is writing the greeting file.",
      "approval: allow_once",
      "bot: The greeting file is in place: greeting.txt says hello.",
      "pull request: done",
      "user: # what is in this folder",
      "bot: The folder holds README and greeting.txt.",
  };
  std::vector<std::string> expected_b = expected_a;
  std::swap(expected_b[3], expected_b[4]);
  const bool in_order = said == expected_a || said == expected_b;
  EXPECT_TRUE(in_order) << fmt::format("{}", fmt::join(said, "\n"));
}

}  // namespace
}  // namespace vendrel::test
