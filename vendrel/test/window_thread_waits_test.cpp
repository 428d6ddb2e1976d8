// The window's thread waits neither for the login shell's PATH nor for an account's folder to be
// prepared: opening the Engines page, starting an engine install and choosing an account leave
// both to the background, and the test build's guard names any call on that thread that does not.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "vendrel/agents/accounts.hpp"
#include "vendrel/settings/engines_page.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the guard named, and the login shell's answer it gives when asked to wait for it (so that a
// call the guard catches does not hang the test as well).
std::vector<std::string> g_fired;
std::promise<std::string>* g_answer = nullptr;
std::string g_path;

void record(std::string_view what) {
  g_fired.emplace_back(what);
  if (g_answer && what == "wait for the login shell's PATH") {
    g_answer->set_value(g_path);
    g_answer = nullptr;
  }
}

class WindowThreadWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vn::window_thread_guard_enabled());
    previous_ = vn::set_window_thread_guard_handler(record);
    g_fired.clear();
    tools_ = tmp_.path() / "login-path";
    test::write_script(tools_ / "uvx", "exit 0\n");
    g_path = tools_.string() + ":/usr/bin:/bin";
    // No registry to reach: its fetch ends at once.
    env_.set("VN_DATA_DIR", (tmp_.path() / "data").string())
        .set("VN_ACP_REGISTRY_URL", "https://127.0.0.1:1/registry.json")
        .set("HOME", (tmp_.path() / "home").string());
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    win_.emplace(app_, view_);
  }
  void TearDown() override {
    // Whatever the test did, nothing waits for an answer that never comes.
    if (g_answer) g_answer->set_value(g_path);
    g_answer = nullptr;
    app_.run_until_idle(20s);
    vn::process::set_pending_path({});
    vn::set_window_thread_guard_handler(previous_);
  }
  // The login shell is still working out the PATH, which holds `uvx`.
  void path_pending(std::promise<std::string>& answer) {
    g_answer = &answer;
    vn::process::set_pending_path(answer.get_future().share());
    ASSERT_TRUE(vn::process::path_pending());
  }
  void answer_now(std::promise<std::string>& answer) {
    if (g_answer == &answer) {
      g_answer = nullptr;
      answer.set_value(g_path);
    }
  }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }

  vn::TempDir tmp_ = *vn::TempDir::create();
  fs::path tools_;
  test::ScopedEnv env_;
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn_ui::TestWindow> win_;
  vn::WindowThreadGuardHandler previous_ = nullptr;
};

TEST_F(WindowThreadWaits, TheEnginesPageAndAnInstallLeaveTheLoginShellsPathToTheBackground) {
  std::promise<std::string> opening;
  path_pending(opening);
  {
    vn::WindowThreadScope window;
    auto c = cx();
    settings::engines_page::open_engines_page(*view_, c);
  }
  EXPECT_EQ(g_fired, std::vector<std::string>{});
  EXPECT_EQ(view::page_name(view_->core.page), "settings_engines");
  // The lookup made in the background finds `uvx` on the PATH the login shell gives.
  answer_now(opening);
  auto* state = settings::engines_page::page_state(*view_);
  ASSERT_TRUE(state);
  ASSERT_TRUE(app_.run_until([&] { return state->uvx_available && !state->loading; }, 20s));

  vn_core::acp_registry::Agent agent;
  agent.id = "acme";
  agent.name = "Acme";
  agent.version = "1.0.0";
  agent.distribution.npx = vn_core::acp_registry::Package{.package = "@acme/agent", .args = {}, .env = {}};
  state->registry = std::vector{agent};
  std::promise<std::string> installing;
  path_pending(installing);
  std::optional<std::string> refused;
  {
    vn::WindowThreadScope window;
    auto c = cx();
    refused = settings::engines_page::start_engine_install(*view_, "acme", c);
  }
  EXPECT_EQ(refused, std::nullopt);
  EXPECT_EQ(g_fired, std::vector<std::string>{});
  EXPECT_TRUE(state->installing.contains("acme"));
  answer_now(installing);
  ASSERT_TRUE(app_.run_until([&] { return !state->installing.contains("acme"); }, 20s));
}

TEST_F(WindowThreadWaits, TheChosenAccountsFolderIsPreparedOffTheWindowThread) {
  vn_core::accounts::Account own{.id = 1, .label = "Default", .kind = "claude"};
  own.needs_login = true;
  const fs::path folder = tmp_.path() / "data" / "accounts" / "2";
  vn_core::accounts::Account work{.id = 2, .label = "Work", .kind = "claude", .dir = folder};
  ASSERT_TRUE(view_->core.store.set_accounts({own, work}));
  fs::create_directories(tmp_.path() / "home" / ".claude");

  agents::accounts::Pick pick;
  {
    vn::WindowThreadScope window;
    pick = agents::accounts::pick_account(view_->core.store, "claude");
  }
  const auto* chosen = std::get_if<vn_core::accounts::Account>(&pick);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, 2);
  // Choosing touched no file: nothing fired, and the folder is not made yet.
  EXPECT_EQ(g_fired, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder));

  // Its preparation is what a run's job does; on the window's thread the guard names it.
  {
    vn::WindowThreadScope window;
    (void)agents::accounts::prepare_account(*chosen);
  }
  EXPECT_EQ(g_fired, std::vector<std::string>{"prepare the Claude folder of an account"});
  g_fired.clear();
  fs::remove_all(folder);
  EXPECT_EQ(agents::accounts::prepare_account(*chosen), std::nullopt);
  EXPECT_EQ(g_fired, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace vendrel
