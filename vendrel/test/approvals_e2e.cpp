// Permission modes and answers through the running workbench's control socket: the selected
// session's mode in the state document, the actions that change it, its activity note, and the
// answers an approval id that does not wait gets.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace vendrel::test {
namespace {

class Approvals : public AppTest<Approvals> {
 public:
  static AppOptions app_options() {
    return {.seed = [](vn_core::store::Store& store) {
      auto bot = store.create_bot("Dev Bot", "engineer");
      auto project = store.add_project("/srv/shop", "shop", "main");
      ASSERT_TRUE(bot && project);
      for (const char* name : {"first", "second"}) {
        auto id = store.create_session(*project, *bot, name, "t", "", "main", "/srv/shop", "claude");
        ASSERT_TRUE(id);
      }
    }};
  }

 protected:
  // The state once the selected session's mode reads `mode`.
  static vn::Json state_in(std::string_view mode) {
    auto s = app().wait_until([&](const vn::Json& doc) { return doc["mode"] == mode; });
    EXPECT_TRUE(s) << s.error();
    return s.value_or(vn::Json());
  }
};

TEST_F(Approvals, ModesCycleAndAnswersNeedAWaitingApproval) {
  auto state = app().state();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ((*state)["sessions"].size(), 2u);
  const int64_t first = (*state)["sessions"][0]["id"].get<int64_t>();
  const int64_t second = (*state)["sessions"][1]["id"].get<int64_t>();

  ASSERT_EQ(ask(fmt::format("action select_session {}", first)), "ok");
  EXPECT_EQ(state_in("ask")["pending_approvals"], vn::Json::array());
  EXPECT_EQ(ask("action mode"), "ok");
  auto s = state_in("accept_edits");
  ASSERT_TRUE(s["events"].is_array());
  EXPECT_EQ(s["events"].back(), "Permission mode: Accept edits");

  // Bypass stays with its session; the other session starts from the last default.
  EXPECT_EQ(ask("action mode bypass"), "ok");
  state_in("bypass");
  ASSERT_EQ(ask(fmt::format("action select_session {}", second)), "ok");
  state_in("accept_edits");
  EXPECT_EQ(ask("action mode plan extra words"), "ok");
  state_in("plan");
  ASSERT_EQ(ask(fmt::format("action select_session {}", first)), "ok");
  state_in("bypass");

  EXPECT_EQ(ask("action decide 7 allow_once"), "error no pending approval with that id");
  EXPECT_EQ(ask("action decide 7 sure"), "error unknown decision sure");
  EXPECT_EQ(ask("action decide seven deny"), "error invalid id seven");
}

}  // namespace
}  // namespace vendrel::test
