// The sidebar of the running workbench over three projects with their sessions (the start-up
// marks the sessions a previous run left working as failed), and
// the folding of a project that lasts in the store.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

class SidebarE2e : public AppTest<SidebarE2e> {
 public:
  static AppOptions app_options() {
    return {.seed = [](vn_core::store::Store& store) {
      auto bot = store.create_bot("Dev Bot", "engineer");
      ASSERT_TRUE(bot);
      // The second value is the base branch; the empty one makes /srv/notes a project whose
      // sessions have no branch.
      const std::pair<const char*, const char*> projects[] = {
          {"/srv/shop", "main"}, {"/srv/notes", ""}, {"/srv/empty", "main"}};
      const SessionStatus statuses[] = {SessionStatus::Starting, SessionStatus::Running,
                                        SessionStatus::NeedsApproval, SessionStatus::Ready,
                                        SessionStatus::Failed};
      for (const auto& [path, base] : projects) {
        auto project = store.add_project(path, fs::path(path).filename().string(), base);
        ASSERT_TRUE(project);
        // Leaves one project without sessions, so the list also has an empty one.
        if (std::string_view(path) == "/srv/empty") continue;
        for (auto status : statuses) {
          const std::string name = fmt::format("{} task", SessionStatus(status).as_str());
          // Tests the first character of base: "main" gives the branch "feat/" plus the session's
          // name, "" gives an empty branch.
          auto id = store.create_session(*project, *bot, name, "t", *base ? "feat/" + name : "", base, path,
                                         "claude");
          ASSERT_TRUE(id);
          ASSERT_TRUE(store.set_session_status(*id, status));
        }
      }
    }};
  }
};

TEST_F(SidebarE2e, ThreeProjectsWithTheirSessionsFoldAndSelect) {
  // The field turns into a number once a frame was drawn, so the checks below don't run against a
  // state from before that.
  auto drawn = app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); });
  ASSERT_TRUE(drawn) << drawn.error();
  ASSERT_EQ((*drawn)["projects"].size(), 3u);
  // Two projects with five statuses each make 10; /srv/empty adds none.
  ASSERT_EQ((*drawn)["sessions"].size(), 10u);
  // Index 3 is the fourth session in the state's order.
  const int64_t first_session = (*drawn)["sessions"][3]["id"].get<int64_t>();
  // A failed send turns into "" here and fails the comparison, instead of an absent value being
  // read.
  ASSERT_EQ(app().send(fmt::format("action select_session {}", first_session)).value_or(""), "ok");
  // Waiting for the selection first lets the screenshot be taken with it in place.
  auto selected = app().wait_until([&](const vn::Json& s) { return s["selected"] == first_session; });
  ASSERT_TRUE(selected) << selected.error();

  const fs::path shot = app().artifact_dir() / "vendrel_sidebar.png";
  auto taken = app().screenshot(shot);
  ASSERT_TRUE(taken) << taken.error();
  std::printf("screenshot: %s\n", shot.c_str());

  // The id comes from the earlier state, while the wait below looks at index 1 again, so the
  // projects must keep their order between the two.
  const int64_t notes = (*drawn)["projects"][1]["id"].get<int64_t>();
  // The action flips the fold, so the wait for false relies on the project being open before it.
  ASSERT_EQ(app().send(fmt::format("action toggle_project {}", notes)).value_or(""), "ok");
  auto folded = app().wait_until([](const vn::Json& s) { return s["projects"][1]["expanded"] == false; });
  EXPECT_TRUE(folded) << folded.error();
}

}  // namespace
}  // namespace vendrel::test
