// The state document: its members in their fixed order, built from the view and the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include "vendrel/view/view.hpp"
#include "vn_base/json.hpp"
#include "vn_core/mcp.hpp"

namespace vendrel::view {
namespace {

using vn_core::store::Store;

// Each test gets a new in-memory store, so ids start over and the golden texts can write out
// project 1 and bots 1 and 2. The view takes the store over; tests reach it afterwards through
// v->core.store.
std::shared_ptr<AppView> state_view() {
  auto store = Store::in_memory();
  // ASSERT_TRUE returns without a value, so it cannot be used in a function that has a result.
  EXPECT_TRUE(store);
  return std::make_shared<AppView>(std::move(*store), std::chrono::steady_clock::now());
}

// The golden texts end with the process id, which differs from run to run.
std::string with_pid(std::string golden) {
  // The golden text must contain this mark: without it find gives npos and replace throws
  // std::out_of_range.
  const std::string mark = "\"pid\":PID";
  golden.replace(golden.find(mark), mark.size(), "\"pid\":" + std::to_string(::getpid()));
  return golden;
}

// The comparison is on the raw text, so the order of members and the difference between null and
// an empty list both count. The literals are joined with nothing between them; a new member needs
// its own comma, at its exact place, in both golden texts. With nothing selected, "messages" and
// "events" are null, and the header shows the store's own bot.
TEST(StateDocument, WithNothingSelected) {
  auto v = state_view();
  EXPECT_EQ(
      v->state_json(),
      with_pid(R"({"window":"main","view":"terminal","screen":"workspace",)"
               R"("accounts":[{"id":1,"label":"Default","kind":"claude","dir":null,"windows":{},)"
               R"("updated":0,"exhausted_until":null,"needs_login":false}],"login":null,)"
               R"("settings_notice":null,"bot_prompt":null,"bot_live_len":null,"first_frame_ms":null,)"
               R"("header_bot":{"name":"Dev Bot","model":"sonnet","role":"Senior engineer"},)"
               R"("bots":[{"id":1,"name":"Dev Bot","role":"Senior engineer","instructions":"",)"
               R"("model":"sonnet","engines":["Claude Code","Codex"],)"
               R"("ask_before":["git push","deploy","sending messages","deleting files"],)"
               R"("direct":false,"mcp_servers":[]}],"profile_draft":null,"profile_notice":null,"fields":{},)"
               R"("projects":[],"sessions":[],"selected":null,"breadcrumb":"Tarrowind / no session",)"
               R"("task_dialog":null,"shell":null,"browser":null,"draft":null,"mode":null,)"
               R"("slash_suggestions":[],"engines":[],"config_problem":null,"control_problem":null,"quit_notice":null,"kept_notice":null,)"
               R"("pending_approvals":[],)"
               R"("engines_running":[],"lanes":[],"bots_thinking":[],"mcp_port":null,)"
               R"("mcp_dialog":null,"mcp_adding":false,"mcp_notice":null,"messages":null,)"
               R"("events":null,"changes":{},"unsaved":null,"error":null,"editor":null,)"
               R"("setup":{"checking":false,"offer":false,"items":null,"projects":[],"notice":null,"install":null,"install_error":null},)"
               R"("engines_page":null,"project_link":null,"pid":PID})"));
}

TEST(StateDocument, WithASelectedSessionAndWorkUnderWay) {
  auto v = state_view();
  Store& store = v->core.store;
  int64_t project = *store.add_project("/src/app", "app", "main");
  // The store starts with its own bot; the session's bot is a second one.
  int64_t bot = *store.create_bot("Reviewer", "reviewer");
  // Two sessions share the project and the bot. Both appear under "sessions", but the per-session
  // members must follow the selected one, so "other" gets entries of its own below that must not
  // show up.
  int64_t session = *store.create_session(project, bot, "fix login", "Fix the login", "fix/login", "main",
                                          "/src/app/.worktrees/fix-login", "claude");
  int64_t other = *store.create_session(project, bot, "docs", "Docs", "docs", "main",
                                        "/src/app/.worktrees/docs", "codex");
  // The golden text expects "text" before "attachments", the order in which they are set here.
  vn::Json body = vn::Json::object();
  body["text"] = "hi";
  body["attachments"] = vn::Json::array();
  int64_t message = *store.add_message(session, "user", "text", body);
  ASSERT_TRUE(store.add_event(session, "info", "started"));
  ASSERT_TRUE(store.add_event(session, "error", "it broke"));
  // "events" holds only the texts of the selected session's events, oldest first and without their
  // level: ["started","it broke"].
  ASSERT_TRUE(store.add_event(other, "info", "not this session's"));
  // The key spells out project id 1, so the project added above must be the first in the store for
  // "mode" to read "plan".
  ASSERT_TRUE(store.set_kv("mode:project:1", "plan"));

  v->core.selected = session;
  // The page turns "screen" into "review:", the session id, ":" and the path.
  v->core.page = page::Review{session, "src/main.rs"};
  v->core.first_frame_ms = 42;
  v->core.mcp_server = McpEndpoint{.port = 4711, .tokens = std::make_shared<vn_core::mcp::Tokens>()};
  v->core.config_problem = "engines.toml: bad";
  // This one switch changes two members: "view" goes from "terminal" to "browser", and "browser"
  // from null to an object whose mode is "stopped".
  v->switches.show_browser = true;
  v->notices.settings_notice = "Signed in";
  // This notice comes out under the name "error".
  v->notices.add_project_error = "no such folder";
  v->unsaved.banners[session] = "not stored yet";
  v->unsaved.banners[other] = "not shown";
  v->bots.bot_prompts[session] = "You are Dev Bot";
  v->bots.bot_prompts[other] = "not shown";
  // "bot_live_len" counts bytes, not characters: the accented letter takes two in UTF-8, so these
  // five characters give 6.
  v->bots.streaming_text[session] = "h\u00e9llo";  // 6 bytes
  v->bots.thinking.insert(session);
  // "changes" adds up the files of a session: 3 + 4 lines added and 1 + 0 removed give [7,1] under
  // the session's id.
  v->panels.session_changes[session] = {{"M", "a.rs", 3, 1}, {"A", "b.rs", 4, 0}};

  // Creation times are set by the store and differ between runs, so they are read back and spliced
  // into the golden text, as the session and message ids are.
  auto created = [&](int64_t id) { return std::to_string(store.session(id)->created); };
  auto message_created = std::to_string(store.message(message)->created);
  const std::string s = std::to_string(session), o = std::to_string(other);
  EXPECT_EQ(
      v->state_json(),
      with_pid(R"({"window":"main","view":"browser","screen":"review:)" + s + R"(:src/main.rs",)" +
               R"("accounts":[{"id":1,"label":"Default","kind":"claude","dir":null,"windows":{},)"
               R"("updated":0,"exhausted_until":null,"needs_login":false}],"login":null,)"
               R"("settings_notice":"Signed in","bot_prompt":"You are Dev Bot","bot_live_len":6,)"
               R"("first_frame_ms":42,"header_bot":{"name":"Reviewer","model":"sonnet","role":"reviewer"},)"
               R"("bots":[{"id":1,"name":"Dev Bot","role":"Senior engineer","instructions":"",)"
               R"("model":"sonnet","engines":["Claude Code","Codex"],)"
               R"("ask_before":["git push","deploy","sending messages","deleting files"],)"
               R"("direct":false,"mcp_servers":[]},)"
               R"({"id":2,"name":"Reviewer","role":"reviewer","instructions":"","model":"sonnet",)"
               R"("engines":["Claude Code","Codex"],)"
               R"("ask_before":["git push","deploy","sending messages","deleting files"],)"
               R"("direct":false,"mcp_servers":[]}],"profile_draft":null,)"
               R"("profile_notice":null,"fields":{},"projects":[{"id":1,"path":"/src/app","name":"app",)"
               R"("base_branch":"main","setup_script":"","expanded":true}],"sessions":[{"id":)" +
               s +
               R"(,"project_id":1,"bot_id":2,"name":"fix login","task":"Fix the login",)"
               R"("branch":"fix/login","base":"main","worktree":"/src/app/.worktrees/fix-login",)"
               R"("engine":"claude","status":"starting","created":)" +
               created(session) + R"(},{"id":)" + o +
               R"(,"project_id":1,"bot_id":2,"name":"docs","task":"Docs","branch":"docs","base":"main",)"
               R"("worktree":"/src/app/.worktrees/docs","engine":"codex","status":"starting","created":)" +
               created(other) + R"(}],"selected":)" + s +
               R"(,"breadcrumb":"app / fix login","task_dialog":null,"shell":null,)"
               R"("browser":{"mode":"stopped"},"draft":null,"mode":"plan","slash_suggestions":[],)"
               R"("engines":[],"config_problem":"engines.toml: bad","control_problem":null,"quit_notice":null,"kept_notice":null,)"
               R"("pending_approvals":[],)"
               R"("engines_running":[],"lanes":[],"bots_thinking":[)" +
               s + R"(],"mcp_port":4711,)"
               R"("mcp_dialog":null,"mcp_adding":false,"mcp_notice":null,"messages":[{"id":)" + std::to_string(message) + R"(,"session_id":)" +
               s +
               R"(,"role":"user","kind":"text","body":{"text":"hi","attachments":[]},)"
               R"("created":)" +
               message_created + R"(}],"events":["started","it broke"],"changes":{")" + s +
               R"(":[7,1]},"unsaved":"not stored yet","error":"no such folder","editor":null,)"
               R"("setup":{"checking":false,"offer":false,"items":null,"projects":[],"notice":null,"install":null,"install_error":null},)"
               R"("engines_page":null,"project_link":null,"pid":PID})"));
}

// An id that no session has is still reported as selected. The breadcrumb falls back to the text
// used when nothing is selected, but "messages" and "events" are empty lists here, not null.
TEST(StateDocument, ASelectionWhoseSessionIsGoneKeepsTheListsAndTheProductName) {
  auto v = state_view();
  v->core.selected = 99;
  // Parsed instead of compared as text, since only a few members matter here.
  auto doc = vn::parse_json(v->state_json());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["selected"], 99);
  EXPECT_EQ((*doc)["breadcrumb"], "Tarrowind / no session");
  EXPECT_EQ((*doc)["messages"], vn::Json::array());
  EXPECT_EQ((*doc)["events"], vn::Json::array());
}

// The store has no sessions here, so "changes" follows the panel's map alone, whatever ids it
// holds. A session with no changed files is still listed, with [0,0], and a negative id becomes
// the key "-2".
TEST(StateDocument, ChangesListEverySessionWithItsLineSums) {
  auto v = state_view();
  v->panels.session_changes[3] = {{"M", "a", 3, 1}, {"M", "b", 4, 0}};
  v->panels.session_changes[-2] = {};
  auto doc = vn::parse_json(v->state_json());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["changes"].size(), 2u);
  EXPECT_EQ((*doc)["changes"]["3"], vn::Json::array({7, 1}));
  EXPECT_EQ((*doc)["changes"]["-2"], vn::Json::array({0, 0}));
}

// Characters are counted as code points: the accented letter, the Chinese character and the emoji
// take 2, 3 and 4 bytes but give three bullets, not nine. A byte that is not valid UTF-8 counts as
// one character, so "a\xff" gives two. An empty secret shows nothing, and a field that is not
// secret shows its text unchanged.
TEST(StateDocument, ASecretFieldShowsOneBulletPerCharacter) {
  struct Case {
    std::string text;
    bool secret;
    std::string shown;
  };
  const Case cases[] = {
      {"ghp_abc", false, "ghp_abc"},
      {"ghp_abc", true, "\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
      {"", true, ""},
      {"\u00e9\u6f22\U0001F600", true, "\u2022\u2022\u2022"},
      {"a\xff", true, "\u2022\u2022"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_state_text(c.text, c.secret), c.shown) << c.text;
}

}  // namespace
}  // namespace vendrel::view
