// The MCP servers page and dialog in the running workbench, driven through the control socket:
// the GitHub preset with a token, saved for the project, lands in the project's list and its
// token in a real keyring on a private bus; "/mcp" in the composer opens the dialog. Pictures of
// the page and of the dialog with its form are kept beside the build.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/bot_support.hpp"
#include "support/test_agent.hpp"
#include "vn_core/mcp_servers.hpp"
#include "vn_core/secrets.hpp"
#include "vn_core/test/support/private_bus.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

struct Shared {
  std::optional<vn_core::test::PrivateBus> bus;
  std::string bus_error;
  vn::TempDir work;
  int64_t session = 0;
  int64_t project = 0;
};
Shared& shared() {
  static Shared s;
  return s;
}

class McpE2e : public AppTest<McpE2e> {
 public:
  static void SetUpTestSuite() {
    // The app inherits the private bus with its unlocked keyring.
    auto bus = vn_core::test::PrivateBus::start(true);
    if (bus) {
      shared().bus.emplace(std::move(*bus));
    } else {
      shared().bus_error = bus.error().full();
    }
    AppTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    AppTest::TearDownTestSuite();
    shared().bus.reset();
  }
  static AppOptions app_options() {
    auto& s = shared();
    s.work = *vn::TempDir::create("vn-mcp");
    const fs::path repo = s.work.path() / "shop";
    fs::create_directories(repo);
    AppOptions options;
    // The real claude answers `claude mcp list` offline.
    options.env = real_claude_env(nullptr);
    options.seed = [repo](vn_core::store::Store& store) {
      auto project = store.add_project(repo, "shop", "main");
      auto bot = store.create_bot("Ada", "");
      auto session = store.create_session(*project, *bot, "prices", "task", "", "main", repo, "");
      shared().project = project ? *project : 0;
      shared().session = session ? *session : 0;
    };
    return options;
  }

 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(shared().bus) << shared().bus_error;
  }
  static void picture(std::string_view name) {
    const fs::path file = app().artifact_dir() / fmt::format("mcp_{}.png", name);
    auto shot = app().screenshot(file);
    EXPECT_TRUE(shot) << fmt::format("{:#}", shot.error());
  }
};

TEST_F(McpE2e, TheGithubPresetSavedForTheProjectKeepsItsTokenInTheKeyring) {
  const int64_t session = shared().session;
  EXPECT_EQ(ask(fmt::format("action select_session {}", session)), "ok");
  EXPECT_EQ(ask("action open_mcp"), "ok");
  EXPECT_EQ(ask("action mcp_preset github"), "ok");
  auto page = app().wait_until([](const vn::Json& s) {
    return s["screen"] == "settings_mcp" && s["fields"].contains("mcp.secret0") &&
           s["fields"]["mcp.name"] == "github";
  });
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ask("action set_field mcp.secret0 ghp_e2etoken"), "ok");
  EXPECT_EQ(ask("action mcp_scope project"), "ok");
  EXPECT_EQ(ask("action mcp_save"), "ok");
  auto added = app().wait_until(
      [](const vn::Json& s) {
        return s["mcp_notice"].is_string() && s["mcp_notice"].get<std::string>().starts_with("Added github");
      },
      30s);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)["fields"]["mcp.secret0"], "") << "the token field is emptied";

  auto store = vn_core::store::Store::open(store_path(app().data_dir()));
  ASSERT_TRUE(store) << fmt::format("{:#}", store.error());
  auto list = store->project_mcp(shared().project);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "github");
  EXPECT_EQ((*list)[0].headers, std::vector<std::string>{"Authorization"});
  EXPECT_EQ(vn_core::secrets::get(
                vn_core::mcp_servers::secret_account(shared().project, "github", "header:Authorization")),
            std::optional<std::string>("Bearer ghp_e2etoken"));
  // The page has read claude's list by now (or its failure to run).
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["screen"] == "settings_mcp"; }));
  picture("page");

  // "/mcp" in the composer opens the dialog for the session; the add action shows the form.
  EXPECT_EQ(ask("action chat /mcp"), "ok");
  auto dialog = app().wait_until([session](const vn::Json& s) { return s["mcp_dialog"] == session; });
  ASSERT_TRUE(dialog) << dialog.error();
  EXPECT_EQ((*dialog)["mcp_adding"], false);
  EXPECT_EQ(ask("action mcp_dialog_add"), "ok");
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["mcp_adding"] == true; }));
  picture("dialog");
}

}  // namespace
}  // namespace vendrel::test
