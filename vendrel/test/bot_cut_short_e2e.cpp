// The workbench ends while the bot's answer streams in (the real claude on the fake model, which
// sends it a word at a time): what the window showed is stored, marked as cut short, whether the
// end was a quit (SIGTERM) or one the workbench had no say in (kill -9), and the next start shows
// it with its note.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>

#include "support/app_fixture.hpp"
#include "support/test_agent.hpp"
#include "support/test_env.hpp"
#include "vendrel/agents/agents.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWords = 400;

struct Shared {
  std::unique_ptr<vn_bot_test::FakeModel> model;
  vn::TempDir work;
  int64_t session = 0;
};
Shared& shared() {
  static Shared s;
  return s;
}

std::string long_answer() {
  std::string text;
  for (int i = 1; i <= kWords; ++i) text += fmt::format("word{} ", i);
  return text;
}

class BotCutShort : public AppTest<BotCutShort> {
 public:
  static AppOptions app_options() {
    auto& s = shared();
    // Some 20 s of streaming, a word every 50 ms.
    auto model = vn_bot_test::FakeModel::start(vn::Json::array({
        {{"match", {{"user", "tell me a long story"}}},
         {"content", {{{"type", "text"}, {"text", long_answer()}}}},
         {"word_ms", 50},
         {"repeat", true}},
    }));
    if (model) s.model = std::move(*model);
    s.work = *vn::TempDir::create("vn-cut-short");
    const fs::path repo = s.work.path() / "tale";
    fs::create_directories(repo);
    AppOptions options;
    options.env = real_claude_env(s.model.get());
    options.seed = [repo](vn_core::store::Store& store) {
      auto project = store.add_project(repo, "tale", "main");
      auto bot = store.create_bot("Ada", "");
      auto session = store.create_session(*project, *bot, "story", "task", "", "main", repo, "");
      shared().session = session ? *session : 0;
      (void)store.set_kv("selected_session", std::to_string(shared().session));
    };
    return options;
  }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (!fs::exists(vn_bot_test::real_claude())) GTEST_SKIP() << "run npm ci in tests/node";
    ASSERT_TRUE(shared().model) << "the fake model did not start";
  }
};

// The session's bot answers marked cut short, in the state document.
std::vector<std::string> cut_short_answers(const vn::Json& doc) {
  std::vector<std::string> out;
  if (!doc["messages"].is_array()) return out;
  for (const auto& m : doc["messages"]) {
    if (m["role"] == "bot" && m["body"].is_object() && m["body"].value("cut_short", false))
      out.push_back(m["body"].value("text", ""));
  }
  return out;
}

TEST_F(BotCutShort, AnAnswerStreamingAtTheEndIsStoredAsShownAndMarkedCutShort) {
  struct End {
    const char* what;
    std::function<void(App&)> end;
    // The restart stores the answer and says so (a quit stores it itself, with its note).
    bool restart_says;
  };
  const std::vector<End> ends = {
      {"SIGTERM", [](App& a) { ASSERT_EQ(::kill(a.pid(), SIGTERM), 0); }, false},
      {"kill -9", [](App& a) { ASSERT_TRUE(a.kill_hard()); }, true},
  };
  const std::string full = long_answer();
  size_t cut = 0;
  for (const auto& e : ends) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(ask(fmt::format("action select_session {}", shared().session)), "ok");
    EXPECT_EQ(ask("action chat tell me a long story"), "ok");
    // Well into the answer, far from its end.
    auto streaming = app().wait_until([](const vn::Json& s) { return s["bot_live_len"].is_number() && s["bot_live_len"].get<size_t>() > 200; }, 120s);
    ASSERT_TRUE(streaming) << streaming.error() << "\n" << app().stderr_text();
    e.end(app());
    ASSERT_TRUE(wait_for([&] { return !app().running(); }, 30s)) << app().stderr_text();

    // Started again as before: the next case talks to the same model.
    AppOptions again;
    again.env = real_claude_env(shared().model.get());
    ASSERT_TRUE(app().restart(again)) << app().stderr_text();
    auto shown = app().wait_until([&](const vn::Json& s) { return cut_short_answers(s).size() == cut + 1; }, 30s);
    ASSERT_TRUE(shown) << shown.error() << "\n" << app().stderr_text();
    ++cut;
    const std::string text = cut_short_answers(*shown).back();
    EXPECT_TRUE(text.starts_with("word1 word2 word3 ")) << text;
    EXPECT_LT(text.size(), full.size()) << "the answer was cut short";
    EXPECT_TRUE(full.starts_with(text)) << "stored as it was shown: " << text;
    // Nothing of the rest of the answer came in after the end.
    for (const auto& m : (*shown)["messages"]) {
      if (m["role"] == "bot") {
        EXPECT_NE(m["body"].value("text", ""), full);
      }
    }
    // No engine was at work: the session did not fail, and the restart says what was cut.
    std::string status;
    for (const auto& s : (*shown)["sessions"]) {
      if (s["id"] == shared().session) status = s.value("status", "");
    }
    EXPECT_NE(status, "failed");
    const vn::Json events = (*shown)["events"];
    ASSERT_TRUE(events.is_array() && !events.empty()) << events;
    if (e.restart_says) {
      EXPECT_EQ(events.back(), agents::kRestartedAnswerEvent) << events;
    }
    EXPECT_EQ(std::ranges::count(events, vn::Json("Tarrowind restarted while the engine was running")), 0)
        << events;
  }
}

}  // namespace
}  // namespace vendrel::test
