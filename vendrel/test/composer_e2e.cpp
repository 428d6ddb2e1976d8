// The composer in the running workbench, through the control socket, with the real claude on the
// fake model server: a chat message starts the bot's turn and its answer is stored; two attached
// files and a pasted picture go with the next message (the model receives the picture as an
// image block) and the chips are gone after. The bot's profile, edited and saved through the
// socket, sets the model and role of the bot's next turn. A rate limit on the way is told once and
// leaves the account usable.
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_fixture.hpp"
#include "support/bot_support.hpp"
#include "support/test_agent.hpp"
#include "vn_base/encoding.hpp"
#include "vn_git/git.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

// A 1 by 1 PNG.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

struct Shared {
  std::unique_ptr<vn_bot_test::FakeModel> model;
  vn::TempDir work;
  int64_t session = 0;
  int64_t bot = 0;
  int64_t fresh_session = 0;  // a session of the same bot whose conversation has not begun
  int64_t limited_session = 0;  // a session whose first message meets a rate limit
};
Shared& shared() {
  static Shared s;
  return s;
}

class ComposerE2e : public AppTest<ComposerE2e> {
 public:
  static AppOptions app_options() {
    auto& s = shared();
    auto model = vn_bot_test::FakeModel::start(vn::Json::array({
        {{"match", {{"user", "hello"}}},
         {"content", {{{"type", "text"}, {"text", "Hello from the fake model."}}}}},
        {{"match", {{"user", "look at these"}}},
         {"content", {{{"type", "text"}, {"text", "I see a picture."}}}}},
        {{"match", {{"user", "who are you"}}},
         {"content", {{{"type", "text"}, {"text", "Your release manager."}}}}},
        {{"match", {{"user", "slow down"}}}, {"rate_limit", vn::Json::object()}},
        {{"match", {{"user", "Try once more"}}}, {"content", {{{"type", "text"}, {"text", "Here I am."}}}}},
    }));
    if (model) s.model = std::move(*model);
    s.work = *vn::TempDir::create("vn-composer");
    const fs::path repo = s.work.path() / "shop";
    fs::create_directories(repo);
    (void)vn_git::git(repo, {"init", "-q", "-b", "main"});
    AppOptions options;
    options.env = real_claude_env(s.model.get());
    options.seed = [repo](vn_core::store::Store& store) {
      auto project = store.add_project(repo, "shop", "main");
      auto bot = store.create_bot("Ada", "");
      shared().bot = bot ? *bot : 0;
      auto session = store.create_session(*project, *bot, "prices", "task", "", "main", repo, "");
      shared().session = session ? *session : 0;
      auto fresh = store.create_session(*project, *bot, "release", "task", "", "main", repo, "");
      shared().fresh_session = fresh ? *fresh : 0;
      auto limited = store.create_session(*project, *bot, "limits", "task", "", "main", repo, "");
      shared().limited_session = limited ? *limited : 0;
    };
    return options;
  }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
    ASSERT_TRUE(shared().model) << "the fake model did not start";
  }
  // The state once the bot's answer `text` is stored and no bot thinks.
  static vn::Result<vn::Json> answered(std::string_view text) {
    return app().wait_until(
        [text](const vn::Json& s) {
          if (!s["bots_thinking"].empty() || !s["messages"].is_array()) return false;
          for (const auto& m : s["messages"]) {
            if (m["role"] == "bot" && m["body"].value("text", "") == text) return true;
          }
          return false;
        },
        120s);
  }
};

TEST_F(ComposerE2e, AChatMessageStartsTheBotAndItsAnswerIsStored) {
  const int64_t session = shared().session;
  EXPECT_EQ(ask(fmt::format("action select_session {}", session)), "ok");
  EXPECT_EQ(ask("action chat hello"), "ok");
  auto state = answered("Hello from the fake model.");
  ASSERT_TRUE(state) << state.error();
  const vn::Json& user = (*state)["messages"][0];
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["body"], (vn::Json{{"text", "hello"}, {"attachments", vn::Json::array()}}));
}

TEST_F(ComposerE2e, AttachmentsAndAPastedPictureGoWithTheNextMessage) {
  const int64_t session = shared().session;
  EXPECT_EQ(ask(fmt::format("action select_session {}", session)), "ok");
  const fs::path in = app().root() / "in";
  fs::create_directories(in);
  std::ofstream(in / "notes.txt") << "remember the milk\n";
  std::ofstream(in / "prices list.csv") << "a,1\n";
  const std::string png = *vn::base64_decode(kPngBase64);
  std::ofstream(in / "shot.png", std::ios::binary) << png;
  std::ofstream(in / "fake.png") << "not a picture";

  // The paths are words: a name with a space gives two words that are no files, and those are
  // skipped.
  EXPECT_EQ(
      ask(fmt::format("action attach {} {}", (in / "notes.txt").string(), (in / "prices list.csv").string())),
      "ok");
  auto state = app().state();
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["draft"].size(), 1u) << (*state)["draft"].dump();
  fs::rename(in / "prices list.csv", in / "prices.csv");
  EXPECT_EQ(ask(fmt::format("action attach {}", (in / "prices.csv").string())), "ok");
  EXPECT_EQ(ask(fmt::format("action paste_image {}", (in / "shot.png").string())), "ok");
  EXPECT_EQ(ask(fmt::format("action paste_image {}", (in / "fake.png").string())),
            "error not an image: " + (in / "fake.png").string());

  state = app().state();
  ASSERT_TRUE(state);
  const vn::Json draft = (*state)["draft"];
  ASSERT_EQ(draft.size(), 3u) << draft.dump();
  EXPECT_EQ(draft[0]["name"], "notes.txt");
  EXPECT_EQ(draft[1]["name"], "prices.csv");
  EXPECT_EQ(draft[2]["image"], "image/png");
  const fs::path stored = draft[2]["path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), shared().work.path() / "shop" / ".vn-attachments");
  EXPECT_TRUE(stored.filename().string().starts_with("pasted-"));

  EXPECT_EQ(ask("action chat look at these"), "ok");
  state = answered("I see a picture.");
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE((*state)["draft"].is_null()) << (*state)["draft"].dump();
  vn::Json sent;
  for (const auto& m : (*state)["messages"]) {
    if (m["role"] == "user" && m["body"].value("text", "") == "look at these") sent = m["body"];
  }
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent["attachments"], draft);

  // The model got the picture as an image block, and the list of attachments in the text.
  std::string asked;
  for (const auto& r : shared().model->message_requests()) {
    const std::string body = vn::dump_json(r);
    if (body.find("look at these") != std::string::npos) asked = body;
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.find(kPngBase64), std::string::npos);
  EXPECT_NE(asked.find("\"media_type\":\"image/png\""), std::string::npos);
  EXPECT_NE(asked.find("Attached by the user"), std::string::npos);
  EXPECT_NE(asked.find(draft[1]["path"].get<std::string>() + " (file)"), std::string::npos);
  (void)app().screenshot(app().artifact_dir() / "composer-after-send.png");
}

TEST_F(ComposerE2e, EnterInTheComposerSendsAChatCommand) {
  EXPECT_EQ(ask(fmt::format("action select_session {}", shared().session)), "ok");
  EXPECT_EQ(ask("action focus chat.input"), "ok");
  EXPECT_EQ(ask("send /accounts\\n"), "ok");
  auto state = app().wait_until([](const vn::Json& s) {
    const auto& m = s["messages"];
    return m.is_array() && m.size() >= 2 && m[m.size() - 2]["body"]["text"] == "/accounts" &&
           m.back()["kind"] == "mcp";
  });
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE((*state)["messages"].back()["body"]["text"].get<std::string>().starts_with("**Accounts**"));
  EXPECT_EQ((*state)["fields"]["chat.input"], "") << (*state)["fields"].dump();
}

// A 429 of the moment (no reset time) locks nobody out: it is told once, in claude's words, the
// only account stays usable, and the next message goes through.
TEST_F(ComposerE2e, ARateLimitIsToldOnceAndTheNextMessageGoesThrough) {
  EXPECT_EQ(ask(fmt::format("action select_session {}", shared().limited_session)), "ok");
  EXPECT_EQ(ask("action chat slow down"), "ok");
  auto failed = app().wait_until(
      [](const vn::Json& s) {
        return s["bots_thinking"].empty() && s["messages"].is_array() && s["messages"].size() >= 2;
      },
      120s);
  ASSERT_TRUE(failed) << failed.error();
  const vn::Json& messages = (*failed)["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["role"], "system");
  const std::string told = messages[1]["body"].value("text", "");
  EXPECT_TRUE(told.starts_with("Bot error: API Error: ")) << told;
  EXPECT_NE(told.find("exceed your account's rate limit"), std::string::npos) << told;
  ASSERT_EQ((*failed)["accounts"].size(), 1u);
  EXPECT_EQ((*failed)["accounts"][0]["exhausted_until"], nullptr);

  EXPECT_EQ(ask("action chat Try once more"), "ok");
  auto state = answered("Here I am.");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["messages"].size(), 4u) << (*state)["messages"].dump();
}

TEST_F(ComposerE2e, ASavedProfileGivesTheNextTurnItsModelAndRole) {
  const int64_t bot = shared().bot;
  EXPECT_EQ(ask(fmt::format("action open_profile {}", bot)), "ok");
  EXPECT_EQ(ask("action set_field profile.name Ada Byron"), "ok");
  EXPECT_EQ(ask("action set_field profile.role Release manager"), "ok");
  EXPECT_EQ(ask("action profile_model haiku"), "ok");
  EXPECT_EQ(ask("action profile_ask deleting files"), "ok");
  auto draft = app().state();
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ((*draft)["screen"], fmt::format("bot_profile:{}", bot));
  EXPECT_EQ((*draft)["profile_draft"]["model"], "haiku");
  EXPECT_EQ((*draft)["profile_draft"]["name"], "Ada");  // the fields reach the draft on Save
  EXPECT_EQ(ask("action profile_save"), "ok");

  auto saved = app().wait_until([](const vn::Json& s) { return s["profile_notice"] == "Saved"; });
  ASSERT_TRUE(saved) << saved.error();
  vn::Json stored;
  for (const auto& b : (*saved)["bots"])
    if (b["id"] == bot) stored = b;
  EXPECT_EQ(stored["name"], "Ada Byron");
  EXPECT_EQ(stored["role"], "Release manager");
  EXPECT_EQ(stored["model"], "haiku");
  (void)app().screenshot(app().artifact_dir() / "profile-page.png");
  EXPECT_EQ(ask("action open_advisor"), "ok");
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["screen"] == "settings_advisor"; }));
  (void)app().screenshot(app().artifact_dir() / "advisor-page.png");

  // A conversation that has begun goes on as the model knows it; a new one starts from the
  // saved profile.
  EXPECT_EQ(ask(fmt::format("action select_session {}", shared().fresh_session)), "ok");
  EXPECT_EQ(ask("action chat who are you"), "ok");
  auto state = answered("Your release manager.");
  ASSERT_TRUE(state) << state.error();
  vn::Json asked;
  for (const auto& r : shared().model->message_requests()) {
    if (vn::dump_json(r).find("who are you") != std::string::npos) asked = r["body"];
  }
  ASSERT_TRUE(asked.is_object());
  EXPECT_NE(asked.value("model", "").find("haiku"), std::string::npos) << asked.value("model", "");
  const std::string system = vn::dump_json(asked["system"]);
  EXPECT_NE(system.find("You are Ada Byron, a bot inside Tarrowind. Role: Release manager."),
            std::string::npos)
      << system;
}

}  // namespace
}  // namespace vendrel::test
