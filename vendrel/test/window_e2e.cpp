// The window of the real workbench: panel switches and pages driven through the control socket
// and the keyboard, read back through the state document and the stored settings; a picture of
// the main window with a seeded project and sessions.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/app_fixture.hpp"
#include "support/test_env.hpp"
#include "vendrel/view/widgets.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;
using vn_core::store::SessionStatus;

void seed_sessions(vn_core::store::Store& store) {
  auto project = store.add_project("/nonexistent/shop", "shop", "main");
  auto bot = store.bots();
  ASSERT_TRUE(project && bot && !bot->empty());
  const std::pair<const char*, SessionStatus> sessions[] = {
      {"checkout-flow", SessionStatus::Ready},
      {"fix-login-redirect", SessionStatus::NeedsApproval},
      {"payment-retries", SessionStatus::Failed},
  };
  int64_t last = 0;
  for (const auto& [name, status] : sessions) {
    auto id =
        store.create_session(*project, bot->front().id, name, "a task", std::string("vn/") + name, "main",
                             "/nonexistent/shop/.worktrees/" + std::string(name), "Claude Code");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(store.set_session_status(*id, status));
    last = *id;
  }
  // A blocked autopilot run needs the user: the header's Inbox button counts it.
  ASSERT_TRUE(
      store.add_message(last, "bot", "delegated",
                        vn::Json{{"autopilot_run", {{"status", "blocked"}, {"reason", "tests fail"}}}}));
  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(last)));
}

class WindowE2e : public AppTest<WindowE2e> {
 public:
  static AppOptions app_options() { return {.seed = seed_sessions}; }
};

std::optional<std::string> stored(const App& app, std::string_view key) {
  auto store = vn_core::store::Store::open(store_path(app.data_dir()));
  if (!store) return std::nullopt;
  auto value = store->get_kv(key);
  return value ? *value : std::nullopt;
}

bool wait_stored(const App& app, std::string_view key, std::string_view want) {
  return wait_for([&] { return stored(app, key) == std::optional<std::string>(want); }, 10s);
}

// First, while the window shows the workspace.
TEST_F(WindowE2e, ScreenshotOfTheMainWindow) {
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }));
  const fs::path shot = app().artifact_dir() / "vendrel_window.png";
  auto taken = app().screenshot(shot);
  ASSERT_TRUE(taken) << taken.error();
  std::printf("screenshot: %s\n", shot.c_str());
}

TEST_F(WindowE2e, ActionsSwitchPanelsTabsAndPages) {
  auto drawn = app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); });
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_EQ((*drawn)["breadcrumb"], "shop / payment-retries");

  ASSERT_EQ(app().send("action toggle_sidebar").value_or(""), "ok");
  EXPECT_TRUE(wait_stored(app(), "ui:sidebar", "0"));
  ASSERT_EQ(app().send("action toggle_sidebar").value_or(""), "ok");
  EXPECT_TRUE(wait_stored(app(), "ui:sidebar", "1"));
  ASSERT_EQ(app().send("action toggle_right").value_or(""), "ok");
  EXPECT_TRUE(wait_stored(app(), "ui:right", "0"));
  ASSERT_EQ(app().send("action toggle_right").value_or(""), "ok");
  EXPECT_TRUE(wait_stored(app(), "ui:right", "1"));
  ASSERT_EQ(app().send("action right_tab git").value_or(""), "ok");

  ASSERT_EQ(app().send("action open_inbox").value_or(""), "ok");
  auto inbox = app().wait_until([](const vn::Json& s) { return s["screen"] == "inbox"; });
  EXPECT_TRUE(inbox) << inbox.error();
  ASSERT_EQ(app().send("action open_advisor").value_or(""), "ok");
  auto advisor = app().wait_until([](const vn::Json& s) { return s["screen"] == "settings_advisor"; });
  EXPECT_TRUE(advisor) << advisor.error();
}

TEST_F(WindowE2e, CtrlBUnderTheDesktopTogglesTheSidebar) {
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }));
  const auto before = stored(app(), "ui:sidebar").value_or("1");
  const std::string flipped = before == "0" ? "1" : "0";
  // Without a window manager the focus follows the pointer: it rests over the window (which
  // sits at the screen's top left) while the key is pressed.
  auto key = [&](const char* chord) {
    return vn::process::run(
        vn::process::Command({"xdotool", "mousemove", "700", "450", "key", "--clearmodifiers", chord})
            .set_env("DISPLAY", app().display()));
  };
  auto pressed = key("ctrl+b");
  ASSERT_TRUE(pressed && pressed->status.success()) << (pressed ? pressed->err : pressed.error().full());
  EXPECT_TRUE(wait_stored(app(), "ui:sidebar", flipped));
  pressed = key("ctrl+shift+b");
  ASSERT_TRUE(pressed && pressed->status.success());
  EXPECT_TRUE(wait_stored(app(), "ui:sidebar", before));
  pressed = key("ctrl+alt+b");
  ASSERT_TRUE(pressed && pressed->status.success());
  EXPECT_TRUE(wait_stored(app(), "ui:right", "0"));
  pressed = key("ctrl+alt+b");
  ASSERT_TRUE(pressed && pressed->status.success());
  EXPECT_TRUE(wait_stored(app(), "ui:right", "1"));
}

// Last: it resizes the shared window. The window cannot be made smaller than the size at which
// every page works: it tells the desktop its minimum, and a resize below it by force (no window
// manager here to refuse it) still lays the content out at the minimum.
TEST_F(WindowE2e, TheWindowRefusesToShrinkBelowItsMinimum) {
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }));
  auto x = [&](std::vector<std::string> argv) -> std::string {
    auto out = vn::process::run(vn::process::Command(std::move(argv)).set_env("DISPLAY", app().display()),
                                {.timeout = 30s});
    return out && out->status.success() ? out->out : std::string("(failed)");
  };
  std::string window = x({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tarrowind$"});
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty() || window == "(failed)");
  const int min_w = static_cast<int>(view::kMinWindowWidth), min_h = static_cast<int>(view::kMinWindowHeight);
  EXPECT_NE(x({"xprop", "-id", window, "WM_NORMAL_HINTS"})
                .find(fmt::format("program specified minimum size: {} by {}", min_w, min_h)),
            std::string::npos);
  // The content follows a resize above the minimum, and stops at the minimum below it.
  const std::pair<vn_ui::Size, std::string> steps[] = {
      {{1200, 800}, "ok 1200 800"},
      {{640, 480}, fmt::format("ok {} {}", min_w, min_h)},
      {{1440, 900}, "ok 1440 900"},
  };
  for (const auto& [size, laid_out] : steps) {
    SCOPED_TRACE(size.width);
    x({"xdotool", "windowsize", window, std::to_string(static_cast<int>(size.width)),
       std::to_string(static_cast<int>(size.height))});
    EXPECT_TRUE(wait_for([&] { return ask("action test_window_size") == laid_out; }, 10s))
        << ask("action test_window_size");
  }
}

}  // namespace
}  // namespace vendrel::test
