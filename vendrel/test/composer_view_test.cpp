// The composer drawn headless in the workspace page: the slash list and its footer, the draft
// chips with their badges and remove buttons, attach through the file picker and by dropping,
// send, the mode row and the live lines of the bot and the engine runs.
#include "vendrel/composer/composer_view.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"
#include "vendrel/agents/engine_run.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/composer/attachments.hpp"
#include "vendrel/conversation/conversation.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::composer {

// GoogleTest finds this by argument-dependent lookup, so it stands beside LiveStatusLine and
// outside the unnamed namespace, where the lookup would miss it. A failed comparison of lines then
// prints readable fields, the colour as six hex digits.
void PrintTo(const LiveStatusLine& l, std::ostream* os) {
  *os << fmt::format("{{'{}', '{}', {:06x}, '{}'}}", l.name, l.label, l.colour, l.elapsed);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The eight signature bytes of a PNG followed by plain text. It cannot be decoded as a picture,
// yet the attach test expects its draft to be marked image/png.
const std::string kViewPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// One project, bot and session in an in-memory store, with the session selected and a window
// already drawn. Members are destroyed in reverse order, so the window goes before the view and
// the app it was built on, and the temporary folder goes last.
class ComposerView : public ::testing::Test {
 protected:
  ComposerView() {
    // The session works in this folder. The drop test later swaps it for a plain file to make a
    // copy fail.
    fs::create_directories(tmp_.path() / "wt");
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    auto& store = view_->core.store;
    auto project = store.add_project(tmp_.path() / "wt", "p", "");
    auto bot = store.create_bot("Ada", "");
    session_ = *store.create_session(*project, *bot, "s", "t", "", "", tmp_.path() / "wt", "");
    view_->core.selected = session_;
    win_.emplace(app_, view_, vn_ui::Size{1200, 800});
    // Tests look up the input field and click elements right away, so a first frame has to exist
    // before their bodies run.
    win_->draw();
  }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }
  std::shared_ptr<view::input::TextField> field() { return view::find_field(*view_, "chat.input"); }
  // Goes through the field's own setter, then draws, so that what depends on the text, such as the
  // slash list, can be queried on return.
  void set_text(std::string text) {
    auto c = cx();
    field()->set_text(std::move(text), c);
    redraw();
  }
  // Tests change view_ directly, which by itself announces nothing; the notify comes first so that
  // the draw takes the new state in.
  void redraw() {
    cx().notify();
    win_->draw();
  }
  // Ids of the drawn elements whose id starts with the prefix, in the order the window reports
  // them; empty when none is drawn.
  std::vector<std::string> ids(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : win_->find_all(prefix)) out.push_back(e.id);
    return out;
  }

  vn::TempDir tmp_ = *vn::TempDir::create();
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn_ui::TestWindow> win_;
  int64_t session_ = 0;
};

TEST_F(ComposerView, SlashListShowsEightRowsTheFirstHighlightedAndCountsTheRest) {
  ASSERT_TRUE(field()) << "the composer made its field";
  EXPECT_EQ(win_->text("running-count"), "idle");
  EXPECT_EQ(win_->text("mode-line"), "▸▸ ask permissions");
  struct Case {
    int commands;
    std::string text;
    size_t rows;
    std::optional<std::string> footer;
  };
  // Twelve commands fill the eight rows and leave 12 - 8 = 4 for the footer; exactly eight leave
  // nothing to count, so no footer. "/cmd1 now" gets no list although cmd1 exists, because the
  // text already goes on past the command name.
  for (const auto& c : {Case{12, "/", 8, "4 more — keep typing to filter · Tab completes"},
                        Case{8, "/", 8, std::nullopt}, Case{3, "/", 3, std::nullopt},
                        Case{12, "/cmd1 now", 0, std::nullopt}, Case{12, "hello", 0, std::nullopt}}) {
    view_->core.slash_commands.clear();
    for (int i = 0; i < c.commands; ++i)
      view_->core.slash_commands.push_back({fmt::format("cmd{}", i), fmt::format("does {}", i), "built-in"});
    set_text(c.text);
    const auto rows = ids("slash-cmd");
    EXPECT_EQ(rows.size(), c.rows) << c.text << " with " << c.commands;
    // The footer is looked up before its text is read, so a missing footer compares as nullopt.
    EXPECT_EQ(win_->find("slash-more") ? std::optional(win_->text("slash-more")) : std::nullopt, c.footer);
    // The cases that do draw rows have at least three, so both rows compared here exist.
    if (c.rows) {
      EXPECT_EQ(win_->get("slash-cmd0").texts, (std::vector<std::string>{"/cmd0", "does 0", "built-in"}));
      EXPECT_NE(win_->color_of("slash-cmd0"), win_->color_of("slash-cmd1"));
    }
  }
  // A click completes that command.
  set_text("/");
  // The last case left twelve commands in place, so the bare slash lists them again and a fourth
  // row is there to click. The completed text ends in a space, ready for arguments.
  win_->click("slash-cmd3");
  EXPECT_EQ(field()->text, "/cmd3 ");
}

TEST_F(ComposerView, ChipsShowBadgesAndRemoveTheirOwnDraft) {
  // The badge is the upper-cased part after the last dot of the file name. A leading dot starts no
  // extension, so ".env" falls back to FILE, as do a bare root and "..". A trailing dot is an
  // extension with nothing in it, which gives an empty badge and not FILE.
  const std::pair<std::string, std::string> badges[] = {
      {"/w/a.tar.gz", "GZ"}, {"/w/README", "FILE"}, {"/w/.env", "FILE"}, {"/w/name.", ""},
      {"/w/x.Md", "MD"},     {"/", "FILE"},         {"/w/..", "FILE"},
  };
  for (const auto& [path, badge] : badges) EXPECT_EQ(composer::chip_badge(path), badge) << path;

  auto c = cx();
  test::write_file(tmp_.path() / "notes.md", "n");
  test::write_file(tmp_.path() / "Makefile", "m");
  ASSERT_TRUE(composer::attachments::add_file_attachment(
      *view_, session_, {tmp_.path() / "notes.md", tmp_.path() / "Makefile"}, c));
  redraw();
  // The ids carry the session and the draft's position, and the positions follow the order in
  // which the paths were passed.
  EXPECT_EQ(ids("draft-rm-"), (std::vector<std::string>{fmt::format("draft-rm-{}-0", session_),
                                                        fmt::format("draft-rm-{}-1", session_)}));
  EXPECT_EQ(win_->get(fmt::format("draft-{}-0", session_)).texts,
            (std::vector<std::string>{"MD", "notes.md", "✕"}));
  EXPECT_EQ(win_->get(fmt::format("draft-{}-1", session_)).texts,
            (std::vector<std::string>{"FILE", "Makefile", "✕"}));
  // Copied out before the click, since removing the draft takes this entry away. The file behind
  // it must be gone from disk afterwards.
  const std::string first = view_->panels.attachment_drafts[session_][0]->path;
  win_->click(fmt::format("draft-rm-{}-0", session_));
  EXPECT_FALSE(fs::exists(first));
  ASSERT_EQ(view_->panels.attachment_drafts[session_].size(), 1u);
  redraw();
  // Positions close up after a removal: the second draft is now drawn under index 0, so an id from
  // an earlier frame may name a different draft.
  EXPECT_EQ(win_->get(fmt::format("draft-{}-0", session_)).texts[1], "Makefile");
}

TEST_F(ComposerView, AttachPicksAndDropsAddDraftsOffTheMainThread) {
  test::write_file(tmp_.path() / "a.txt", "a");
  test::write_file(tmp_.path() / "b.png", kViewPng);
  win_->click("attach-files");
  win_->answer_prompt(std::vector<fs::path>{tmp_.path() / "a.txt", tmp_.path() / "b.png"});
  // The files are handled away from the main thread, so the app has to be run until both drafts
  // arrive; checking straight after the answer would be too early.
  ASSERT_TRUE(app_.run_until([&] { return view_->panels.attachment_drafts[session_].size() == 2; }, 10s));
  EXPECT_EQ(view_->panels.attachment_drafts[session_][1]->image, std::optional<std::string>("image/png"));

  // Files dragged over the composer tint it; a drop adds them.
  const vn_ui::Bounds box = win_->bounds("composer");
  // A point just inside the lower left corner of the composer, 8 in from the left and 4 up from
  // the bottom, to sample its background colour.
  const vn_ui::Point margin{box.left() + 8, box.top() + box.size.height - 4};
  const vn_ui::Rgba plain = win_->color_at(margin);
  win_->drag_files_over("composer");
  // The tint shows up in the next frame, so the window is drawn before the colour is sampled
  // again.
  win_->draw();
  EXPECT_NE(win_->color_at(margin), plain);
  win_->drop_files("composer", {tmp_.path() / "a.txt"});
  // Three and not one: a drop adds to the drafts already there.
  ASSERT_TRUE(app_.run_until([&] { return view_->panels.attachment_drafts[session_].size() == 3; }, 10s));

  // A dropped file that cannot be copied is told in the conversation.
  view_->panels.attachment_drafts.clear();
  // With a plain file in place of the folder nothing can be created beneath it, not even by root,
  // so the failure does not depend on who runs the test.
  fs::remove_all(tmp_.path() / "wt");
  test::write_file(tmp_.path() / "wt", "now a file");
  win_->drop_files("composer", {tmp_.path() / "a.txt"});
  ASSERT_TRUE(app_.run_until([&] { return !view_->core.store.messages(session_)->empty(); }, 10s));
  EXPECT_EQ(view_->core.store.messages(session_)->at(0).role, "system");
  // Asks with contains, because operator[] would insert an empty entry for the session and so
  // change what is being checked.
  EXPECT_FALSE(view_->panels.attachment_drafts.contains(session_));
}

TEST_F(ComposerView, TheMcpLinkMarksTheDialogOpenForTheSession) {
  EXPECT_FALSE(view_->dialogs.mcp_dialog);
  win_->click("mcp-link");
  // The switch holds the id of the session the dialog was opened for, not just a flag.
  EXPECT_EQ(view_->dialogs.mcp_dialog, std::optional<int64_t>(session_));
  EXPECT_FALSE(view_->switches.mcp_adding);
}

TEST_F(ComposerView, SendTakesTheFieldsTextOut) {
  set_text("hello there");
  win_->click("send-chat");
  EXPECT_EQ(field()->text, "");
  auto messages = *view_->core.store.messages(session_);
  // The first message is the one checked, so whatever the send may add after it does not matter
  // here.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].body["text"], "hello there");
}

TEST_F(ComposerView, LiveLinesOfTheBotAndOfEachRunningEngineRun) {
  const int64_t t0 = 1'700'000'000;
  // Message and turn times are in seconds, the clock passed in is in milliseconds. This is 75.095
  // s after t0; the odd 95 ms must vanish from the labels.
  const int64_t now_ms = (t0 + 75) * 1000 + 95;
  // Taken for the same instant that is passed to live_status_lines, so the expected labels hold
  // the same spinner frame.
  const std::string f(view::spinner_frame(now_ms));
  auto record = std::make_shared<agents::BotTurnRecord>();
  // Five seconds before the clock above, hence "5s" on the bot's line.
  record->started = t0 + 70;
  view_->bots.bot_turns[session_] = record;
  view_->bots.thinking.insert(session_);
  // Builds a message without storing it. The id is left at its default, so these messages share
  // one.
  auto message = [](std::string kind, vn::Json body, int64_t created) {
    vn_core::store::Message m;
    m.kind = std::move(kind);
    m.body = std::move(body);
    m.created = created;
    return m;
  };
  // Covers what gives a line and what does not. A running text message, a finished run and a body
  // that is an array give none. Of the subagent steps, the pending and in-progress ones get a line
  // and the completed one does not.
  const std::vector<vn_core::store::Message> messages = {
      message("text", {{"status", "running"}}, t0),
      message("delegated",
              {{"status", "running"},
               {"engine", "Claude Code"},
               {"model", "opus"},
               {"steps",
                {{{"title", "Read files"}},
                 {{"subagent", "find callers"}, {"status", "completed"}},
                 {{"subagent", "write tests"}, {"status", "pending"}},
                 {{"title", "Edit a.cpp\r\nand more"}, {"status", "in_progress"}}}}},
              t0),
      message("delegated",
              {{"status", "background"},
               {"engine", "Codex"},
               {"background", 3},
               {"steps", {{{"subagent", "lint"}, {"status", "in_progress"}}}}},
              t0 + 15),
      message("delegated", {{"status", "starting"}}, t0 + 75),
      message("delegated", {{"status", "done"}, {"engine", "Codex"}}, t0),
      message("delegated", vn::Json::array(), t0),
  };
  // Elapsed times count from each run's creation: 75 - 0 = 75 s is "1m 15s", 75 - 15 = 60 s is "1m
  // 00s", 75 - 75 is "0s". Subagent lines carry no time. A step title is cut at its first line
  // break, and the background count comes from the body's number, 3, not from its single step.
  const std::vector<composer::LiveStatusLine> expected = {
      {"main", f + " thinking…", 0xf0b04a, "5s"},
      {"Claude Code · opus", f + " Edit a.cpp", 0x7aa2ff, "1m 15s"},
      {"  ↳ agent", "write tests", 0xc79bff, ""},
      {"Codex", f + " 3 task(s) in background", 0x7aa2ff, "1m 00s"},  // no model, no dot
      {"  ↳ agent", "lint", 0xc79bff, ""},
      {"", f + " starting…", 0x7aa2ff, "0s"},
  };
  EXPECT_EQ(composer::live_status_lines(*view_, session_, messages, now_ms), expected);
  view_->bots.streaming_text[session_] = "Hel";
  EXPECT_EQ(composer::live_status_lines(*view_, session_, messages, now_ms)[0].label, f + " writing…");
  view_->bots.streaming_text.erase(session_);
  // What the turn waits on: claude's retry, else a long silence (from its last output, or its
  // start before any).
  struct Wait {
    int64_t started, last_output;
    std::optional<std::string> retrying;
    std::string label;
  };
  // The last output 55 s ago is not yet worth a word, 75 s ago is. A last_output of 0 means none
  // so far, so the silence counts from the start: 75 + 100 = 175 s, "2m 55s". In the last case the
  // output is 75 s old as well, and the retry text takes the place of the silence.
  const std::vector<Wait> waits = {
      {t0 - 100, t0 + 20, std::nullopt, f + " thinking…"},
      {t0 - 100, t0, std::nullopt, f + " thinking… no output for 1m 15s"},
      {t0 - 100, 0, std::nullopt, f + " thinking… no output for 2m 55s"},
      {t0 - 100, t0, "API error 529, retrying (4 of 10)", f + " thinking… API error 529, retrying (4 of 10)"},
  };
  for (const auto& w : waits) {
    record->started = w.started;
    record->last_output = w.last_output;
    record->retrying = w.retrying;
    EXPECT_EQ(composer::live_status_lines(*view_, session_, messages, now_ms)[0].label, w.label);
  }
  record->started = t0 + 70;
  record->last_output = 0;
  record->retrying.reset();
  // A run of this window whose engine went silent says so too: from its last event, or from its
  // start before any. Of a run the window does not follow nothing is known.
  {
    // Run activity is stamped on the steady clock, while now_ms is wall time, so the past events
    // below are built from a steady reading.
    const auto steady = std::chrono::steady_clock::now();
    struct Silence {
      bool followed;
      std::optional<std::chrono::seconds> since_event;
      std::string label;
    };
    // The run is 130 s old, which is the "2m 10s" of a followed run without any event. An event 30
    // s ago silences the notice, one 90 s ago gives "1m 30s". Without an activity entry the age
    // alone says nothing.
    const std::vector<Silence> silences = {
        {true, std::nullopt, f + " starting… no output for 2m 10s"},
        {true, std::chrono::seconds(30), f + " starting…"},
        {true, std::chrono::seconds(90), f + " starting… no output for 1m 30s"},
        {false, std::nullopt, f + " starting…"},
    };
    const auto run = message("delegated", {{"status", "starting"}}, t0 + 75 - 130);
    for (const auto& s : silences) {
      // Emptied for each case, since the same run id is used throughout and an entry left over
      // would make the unfollowed run look followed.
      view_->runs.run_activity.clear();
      if (s.followed) {
        auto activity = agents::RunActivity::make();
        if (s.since_event) activity->touch(steady - *s.since_event);
        view_->runs.run_activity[run.id] = activity;
      }
      // The bot is still marked as thinking and its line comes first, so the run's line is the
      // last one.
      EXPECT_EQ(composer::live_status_lines(*view_, session_, {run}, now_ms).back().label, s.label);
    }
    view_->runs.run_activity.clear();
  }
  // Without the thinking mark the record alone draws no bot line.
  view_->bots.thinking.clear();
  // The turn record is still in bot_turns here; an empty result shows that the line hangs on the
  // thinking mark.
  EXPECT_EQ(composer::live_status_lines(*view_, session_, {}, now_ms), std::vector<LiveStatusLine>{});

  // Drawn: one row per line and the count.
  view_->bots.thinking.insert(session_);
  auto run = view_->core.store.add_message(session_, "bot", "delegated", messages[1].body);
  ASSERT_TRUE(run);
  redraw();
  // Three lines: the bot, the run and its pending subagent. The completed subagent is not counted.
  EXPECT_EQ(win_->text("running-count"), "3 running");
  // Four texts to a row, so three rows make 12. After the run has ended the bot's row alone leaves
  // 4.
  EXPECT_EQ(win_->get("live-lines").texts.size(), 12u);
  // The lines come from the messages the conversation page keeps, as fresh as the store: a run
  // that ends loses its lines at the next frame.
  const auto& kept = view_->panels.conversation;
  // Equal revisions mean the page has read the store's latest messages, which the live lines rely
  // on.
  ASSERT_TRUE(kept && kept->loaded && kept->store_revision == view_->core.store.message_revision());
  vn::Json ended = messages[1].body;
  ended["status"] = "done";
  // Changes the store alone; the redraw that follows has to notice the new revision and reload
  // without being told.
  ASSERT_TRUE(view_->core.store.update_message(*run, ended));
  redraw();
  EXPECT_EQ(win_->text("running-count"), "1 running");
  EXPECT_EQ(win_->get("live-lines").texts.size(), 4u);
}

TEST(ComposerLabels, Elapsed) {
  // Negative spans show as "0s". From an hour on the seconds are dropped, so 3725 s, which is 1 h
  // 2 min 5 s, reads "1h 02m". Hours do not turn into days: 25 * 3600 + 61 stays at "25h 01m".
  const std::pair<int64_t, std::string> elapsed[] = {
      {-5, "0s"},        {59, "59s"},      {60, "1m 00s"},   {65, "1m 05s"},
      {3599, "59m 59s"}, {3600, "1h 00m"}, {3725, "1h 02m"}, {25 * 3600 + 61, "25h 01m"}};
  for (const auto& [s, text] : elapsed) EXPECT_EQ(composer::elapsed_label(s), text) << s;
}

}  // namespace
}  // namespace vendrel::composer

namespace vendrel::composer {
namespace {

// A long text is not written on every change: once the typing pauses, with what it holds then.
TEST_F(ComposerView, ALongDraftIsWrittenOncePerPause) {
  // Lines of 100 bytes, added until the text is longer than kDraftWriteNow and so no longer
  // written at once.
  std::string line(99, 'x');
  line += '\n';
  std::string text;
  while (text.size() <= composer::kDraftWriteNow) text += line;
  auto c = cx();
  // Folds a failed read and a missing key into nullopt.
  auto stored = [&] {
    return view_->core.store.get_kv(composer::chat_draft_key(session_)).value_or(std::nullopt);
  };
  // Sets the text directly and calls keep_chat_draft by hand, so the test decides exactly when a
  // change is reported.
  field()->text = "short";
  composer::keep_chat_draft(*view_, c);
  EXPECT_EQ(stored(), std::optional<std::string>("short"));  // a short text at once
  field()->text = text;
  keep_chat_draft(*view_, c);
  field()->text = text + "more";
  keep_chat_draft(*view_, c);
  EXPECT_EQ(stored(), std::optional<std::string>("short"));
  app_.advance(composer::kDraftWriteEvery);
  // Two changes were waiting; the write holds the later text, so it is read when the pause ends
  // and not when the first change came in.
  EXPECT_EQ(stored(), std::optional<std::string>(text + "more"));
}

// What the user typed and did not send stays with its session: across a switch to another
// session and back, and across closing and reopening the workbench.
TEST(ComposerDrafts, KeptPerSessionInTheStoreAndRestored) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path db = tmp->path() / "store.db";
  int64_t a = 0, b = 0;
  {
    // This store lives in its own block, so it is closed before a view opens the same file.
    auto store = vn_core::store::Store::open(db);
    ASSERT_TRUE(store) << store.error();
    auto project = store->add_project(tmp->path(), "p", "");
    auto bot = store->create_bot("Ada", "");
    a = *store->create_session(*project, *bot, "a", "t", "", "", tmp->path(), "");
    b = *store->create_session(*project, *bot, "b", "t", "", "", tmp->path(), "");
  }
  // Opens the database file afresh on each call, so a second view knows nothing but what the first
  // one left on disk.
  auto open_view = [&] {
    auto store = vn_core::store::Store::open(db);
    EXPECT_TRUE(store) << store.error();
    return std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  };
  auto chat_text = [](const view::AppView& v) { return view::find_field(v, "chat.input")->text; };
  {
    // The block stands for one run of the workbench: at its end the window, the view with its
    // store, and the app are gone.
    vn_ui::TestApp app;
    auto view = open_view();
    view->core.selected = a;
    vn_ui::TestWindow win(app, view);
    auto select = [&](int64_t id) {
      vn_ui::Context cx(app.app(), &win.window(), view.get());
      sessions::select_session(*view, id, cx);
      win.draw();
    };
    // Typed as a user types: the field takes the focus by a click and the input method commits.
    win.click("chat.input");
    win.type("half a thought");
    select(b);
    EXPECT_EQ(chat_text(*view), "");
    win.click("chat.input");
    win.type("other");
    select(a);
    EXPECT_EQ(chat_text(*view), "half a thought");

    // A sent text is no draft any more.
    select(b);
    // Switching back to b has restored "other" to the field, and that is the text sent here.
    win.click("send-chat");
    EXPECT_EQ(chat_text(*view), "");
    select(a);
  }
  vn_ui::TestApp app;
  auto view = open_view();
  // Sending leaves the key in place with an empty text, which is different from a key that was
  // never written.
  EXPECT_EQ(view->core.store.get_kv(composer::chat_draft_key(b)).value_or(std::nullopt),
            std::optional<std::string>(""));
  view->core.selected = a;
  vn_ui::TestWindow win(app, view);
  win.draw();
  EXPECT_EQ(chat_text(*view), "half a thought");
}

// A secret typed into "/mcp add" is kept in no draft: not while it is typed key by key, not when
// the session is left, and so never in the database file or its write-ahead log.
TEST(ComposerDrafts, ASecretTypedIntoMcpAddNeverReachesTheStore) {
  auto tmp = vn::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path db = tmp->path() / "store.db";
  auto store = vn_core::store::Store::open(db);
  ASSERT_TRUE(store) << store.error();
  auto project = store->add_project(tmp->path(), "p", "");
  auto bot = store->create_bot("Ada", "");
  const int64_t a = *store->create_session(*project, *bot, "a", "t", "", "", tmp->path(), "");
  const int64_t b = *store->create_session(*project, *bot, "b", "t", "", "", tmp->path(), "");
  vn_ui::TestApp app;
  auto view = std::make_shared<view::AppView>(std::move(*store), std::chrono::steady_clock::now());
  view->core.selected = a;
  vn_ui::TestWindow win(app, view);
  win.draw();
  // Reads the draft of session a, also after the switch to b.
  auto draft = [&] { return view->core.store.get_kv(composer::chat_draft_key(a)).value_or(std::nullopt); };
  const std::string secret = "s3cret-XYZZY";
  // The secret stands in two places, a quoted header value and an environment value, since both
  // have to be stripped.
  const std::string typed =
      "/mcp add gh https://api.example/mcp --header \"Authorization: Bearer " + secret + "\" -e TOKEN=" + secret;
  win.click("chat.input");
  // Typed one character at a time, because a draft this short is written on each change and any
  // half-finished command could be the one that leaks.
  for (char c : typed) {
    win.type(std::string(1, c));
    auto kept = draft();
    // A draft has to exist after every key; without this the search below would also pass if
    // nothing were written at all.
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->find("XYZZY"), std::string::npos) << *kept;
  }
  EXPECT_EQ(view::find_field(*view, "chat.input")->text, typed);  // the field itself keeps it all
  vn_ui::Context cx(app.app(), &win.window(), view.get());
  // Leaving the session keeps the draft once more, by another path than typing.
  sessions::select_session(*view, b, cx);
  win.draw();
  // The names of the header and of the variable survive, their values are cut, so the user can see
  // what to fill in again.
  EXPECT_EQ(draft(), std::optional<std::string>(
                         "/mcp add gh https://api.example/mcp --header Authorization: -e TOKEN="));
  // The view still holds the database open, so recent writes may sit in the log and not yet in the
  // main file. A file that cannot be read is skipped.
  for (const char* suffix : {"", "-wal"}) {
    auto bytes = vn::read_file(db.native() + suffix);
    if (!bytes) continue;
    EXPECT_EQ(bytes->find("XYZZY"), std::string::npos) << "found in store.db" << suffix;
  }
}

}  // namespace
}  // namespace vendrel::composer
