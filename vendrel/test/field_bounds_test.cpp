// Text fields and the dialogs holding them stay inside the window whatever is pasted into them: a
// field grows to its height limit and then scrolls inside, showing the end where the caret is; a
// dialog's buttons stay on screen; the composer's placeholder stays on one line.
#include <gtest/gtest.h>

#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/settings/mcp_page.hpp"
#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"
#include "support/bounds.hpp"

namespace vendrel::view::input {
namespace {

namespace fs = std::filesystem;

// `n` numbered lines.
std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("line {} of the paste\n", i);
  return out;
}

// About `bytes` bytes of prose on one line.
std::string prose(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "pasted words that wrap across the field ";
  return out;
}

using test::Inside;

class FieldBounds : public ::testing::Test {
 protected:
  void open(vn_ui::Size size) {
    fs::create_directories(tmp_.path() / "wt");
    view_ = std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(),
                                            std::chrono::steady_clock::now());
    auto& store = view_->core.store;
    project_ = *store.add_project(tmp_.path() / "wt", "p", "main");
    auto bot = store.create_bot("Ada", "");
    view_->core.selected =
        *store.create_session(project_, *bot, "s", "t", "vn/s", "main", tmp_.path() / "wt", "");
    window_ = {{0, 0}, size};
    win_.emplace(app_, view_, size);
    win_->draw();
  }
  vn_ui::Context cx() { return vn_ui::Context(app_.app(), &win_->window(), view_.get()); }
  // Pastes `text` into the emptied field as the user does: focus, then Ctrl+V.
  void paste(std::string_view id, const std::string& text) {
    auto field = view::find_field(*view_, id);
    ASSERT_TRUE(field) << id;
    {
      auto c = cx();
      field->clear(c);
      c.focus(field->focus_handle);
    }
    app_.clipboard().set({std::nullopt, text});
    win_->key("ctrl-v");
    win_->draw();
    ASSERT_EQ(field->text.size(), text.size()) << id;
  }

  vn::TempDir tmp_ = *vn::TempDir::create();
  vn_ui::TestApp app_;
  std::shared_ptr<view::AppView> view_;
  std::optional<vn_ui::TestWindow> win_;
  vn_ui::Bounds window_;
  int64_t project_ = 0;
};

TEST_F(FieldBounds, TheComposerGrowsToItsLimitThenScrollsBelowTheConversationHeader) {
  open({1200, 800});
  ASSERT_TRUE(view::find_field(*view_, "chat.input"));
  const vn_ui::Bounds header = win_->bounds("conversation-header");
  for (const std::string& text : {lines(60), prose(100'000)}) {
    SCOPED_TRACE(text.substr(0, 20));
    paste("chat.input", text);
    const vn_ui::Bounds field = win_->bounds("chat.input");
    EXPECT_LE(field.size.height, kMaxFieldHeight);
    EXPECT_PRED_FORMAT2(Inside, field, window_);
    EXPECT_PRED_FORMAT2(Inside, win_->bounds("composer"), window_);
    EXPECT_EQ(win_->bounds("conversation-header"), header);
    EXPECT_GE(win_->bounds("composer").top(), header.bottom());
    // The text is taller than the field and scrolled to its end, where the caret is.
    const vn_ui::Bounds shown = win_->bounds("chat.input/text");
    EXPECT_GT(shown.size.height, field.size.height);
    EXPECT_NEAR(shown.bottom(), field.bottom() - 9, 1.f);
    EXPECT_PRED_FORMAT2(Inside, win_->get("chat.input/text").visible_bounds, field);
  }
}

TEST_F(FieldBounds, TheTaskDialogKeepsItsButtonsOnScreen) {
  open({1000, 640});
  {
    auto c = cx();
    sessions::open_task_dialog(*view_, project_, c);
  }
  win_->draw();
  paste("task.text", lines(60));
  paste("task.base", prose(100'000));
  paste("task.branch", prose(100'000));
  EXPECT_PRED_FORMAT2(Inside, win_->bounds("task-dialog"), window_);
  for (const char* id : {"task-cancel", "task-send", "task-close"}) {
    SCOPED_TRACE(id);
    EXPECT_PRED_FORMAT2(Inside, win_->bounds(id), win_->bounds("task-dialog"));
    EXPECT_TRUE(win_->get(id).visible);
  }
  for (const char* id : {"task.text", "task.base", "task.branch"}) {
    SCOPED_TRACE(id);
    EXPECT_LE(win_->bounds(id).size.height, kMaxFieldHeight);
    EXPECT_PRED_FORMAT2(Inside, win_->get(fmt::format("{}/text", id)).visible_bounds, win_->bounds(id));
  }
  // The buttons still work.
  win_->click("task-cancel");
  EXPECT_FALSE(view_->dialogs.task_dialog);
}

TEST_F(FieldBounds, TheMcpDialogKeepsItsButtonsOnScreenInAShortWindow) {
  open({1000, 560});
  std::vector<vn_core::mcp_servers::McpServer> servers;
  for (int i = 0; i < 12; ++i)
    servers.push_back({fmt::format("server-{}", i), "http", "https://s", "", {}, {}, {}, false});
  ASSERT_TRUE(view_->core.store.set_project_mcp(project_, servers));
  {
    auto c = cx();
    settings::mcp_page::open_mcp_dialog(*view_, *view_->core.selected, c);
  }
  ASSERT_TRUE(app_.run_until_idle(std::chrono::seconds(30)));
  // Its rows and the add form make the dialog taller than the window.
  view_->switches.mcp_adding = true;
  win_->draw();
  ASSERT_GT(win_->bounds("mcp-dialog").size.height, 400.f);
  EXPECT_PRED_FORMAT2(Inside, win_->bounds("mcp-dialog"), window_);
  EXPECT_PRED_FORMAT2(Inside, win_->bounds("mcp-dlg-done"), window_);
  EXPECT_TRUE(win_->get("mcp-dlg-done").visible);
  // In a tall window the card keeps its own limit.
  win_->resize({1000, 1400});
  win_->draw();
  EXPECT_LE(win_->bounds("mcp-dialog").size.height, 780.5f);
  win_->click("mcp-dlg-done");
  EXPECT_FALSE(view_->dialogs.mcp_dialog);
}

TEST_F(FieldBounds, TheSidebarPathFieldKeepsItsTextInsideItsBorder) {
  open({1200, 800});
  {
    auto c = cx();
    view_->switches.adding_project = true;
    TextField::create(*view_, "sidebar.project", "Path to a folder or git repo, then Enter", false, c);
    c.notify();
  }
  win_->draw();
  paste("sidebar.project", prose(100'000));
  const vn_ui::Bounds field = win_->bounds("sidebar.project");
  EXPECT_LE(field.size.height, kMaxFieldHeight);
  EXPECT_PRED_FORMAT2(Inside, field, win_->bounds("sidebar"));
  EXPECT_PRED_FORMAT2(Inside, win_->get("sidebar.project/text").visible_bounds, field);
}

TEST_F(FieldBounds, TheComposerPlaceholderStaysOnOneLineBesideTheSidePanels) {
  // The sidebar and the right panel leave the composer's field some 260 px.
  open({1000, 800});
  ASSERT_TRUE(view_->switches.right_panel);
  const auto field = view::find_field(*view_, "chat.input");
  ASSERT_TRUE(field);
  const vn_ui::Bounds placeholder = win_->bounds("chat.input/text");
  EXPECT_EQ(win_->text("chat.input/text").rfind("Message Ada…", 0), 0u);
  // One line: as tall as one line of the field's text.
  {
    auto c = cx();
    field->set_text("x", c);
  }
  win_->draw();
  EXPECT_EQ(placeholder.size.height, win_->bounds("chat.input/text").size.height);
  EXPECT_PRED_FORMAT2(Inside, placeholder, win_->bounds("chat.input"));
}

}  // namespace
}  // namespace vendrel::view::input
