// The real window at its smallest size: the pages and panels whose controls used to run out of
// it are opened one after another, the controls are looked for on the screen, and a picture of
// each is kept for a person to look at.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/app_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/test_env.hpp"
#include "vendrel/view/widgets.hpp"

namespace vendrel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLongBranch =
    "vn/tidy-the-price-list-and-the-shipping-table-before-the-spring-sale-of-two";

// What the tests of the real window share: xdotool on its display, the boxes of its elements
// (through the control socket's test hooks), resizes and pictures.
template <class Self>
class WindowE2e : public AppTest<Self> {
 protected:
  static App& the_app() { return AppTest<Self>::app(); }
  static std::string asks(std::string_view line) { return AppTest<Self>::ask(line); }
  std::string x(std::vector<std::string> argv) {
    auto out = vn::process::run(vn::process::Command(std::move(argv)).set_env("DISPLAY", the_app().display()),
                                {.timeout = 30s});
    return out && out->status.success() ? out->out : std::string("(failed)");
  }
  std::string window_id() {
    std::string id = x({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tarrowind$"});
    return id.substr(0, id.find('\n'));
  }
  // The element's box in the window's frame, waited for (the state can run ahead of the drawn
  // frame); the reply's words after the box in `rest`.
  vn_ui::Bounds rect(std::string_view id, std::string* rest = nullptr) {
    std::string reply;
    const bool drawn = wait_for(
        [&] { return (reply = asks(fmt::format("action test_bounds {}", id))).starts_with("ok "); }, 30s);
    EXPECT_TRUE(drawn) << id << ": " << reply;
    float l = 0, t = 0, r = 0, b = 0;
    EXPECT_EQ(std::sscanf(reply.c_str(), "ok %f %f %f %f", &l, &t, &r, &b), 4) << reply;
    if (rest) *rest = reply;
    return {{l, t}, {r - l, b - t}};
  }
  // The element is drawn whole (nothing of it clipped away) inside a window of `size`.
  void on_screen(std::string_view id, vn_ui::Size size) {
    SCOPED_TRACE(std::string(id));
    std::string reply;
    const vn_ui::Bounds b = rect(id, &reply);
    EXPECT_EQ(reply.find("clipped"), std::string::npos) << reply;
    EXPECT_GE(b.left(), 0) << reply;
    EXPECT_GE(b.top(), 0) << reply;
    EXPECT_LE(b.right(), size.width) << reply;
    EXPECT_LE(b.bottom(), size.height) << reply;
  }
  // The conversation header's items lie side by side inside its column, left of `limit`.
  void conversation_header_within(float limit) {
    const vn_ui::Bounds column = rect("conversation-header");
    EXPECT_LE(column.right(), limit + 0.5f);
    float right = column.left();
    for (const char* id :
         {"conversation-name", "conversation-branch", "conversation-status", "conversation-engine"}) {
      SCOPED_TRACE(id);
      const vn_ui::Bounds b = rect(id);
      EXPECT_GE(b.left(), right - 0.5f);
      EXPECT_LE(b.right(), column.right() + 0.5f);
      EXPECT_GE(b.size.width, 40.f);
      right = b.right();
    }
  }
  void resize_window(const std::string& window, int w, int h) {
    x({"xdotool", "windowsize", window, std::to_string(w), std::to_string(h)});
    ASSERT_TRUE(
        wait_for([&] { return asks("action test_window_size") == fmt::format("ok {} {}", w, h); }, 30s))
        << asks("action test_window_size");
  }
  void picture(std::string_view name) {
    const fs::path shot = the_app().artifact_dir() / fmt::format("vendrel_min_{}.png", name);
    EXPECT_NE(x({"import", "-window", window_id(), shot.string()}), "(failed)");
    std::printf("screenshot: %s\n", shot.c_str());
  }
};

class MinWindowE2e : public WindowE2e<MinWindowE2e> {
 public:
  static const fs::path& repo() {
    static vn::TempDir dir = std::move(*vn::TempDir::create("vn-min-window-e2e"));
    static const fs::path path = dir.path() / "a-project-folder-with-a-long-name";
    return path;
  }
  static AppOptions app_options() {
    init_repo(repo());
    git_in(repo(), {"checkout", "-q", "-b", kLongBranch});
    put(repo() / "notes.txt", "what the editor shows\n");
    return {.seed =
                [](vn_core::store::Store& store) {
                  auto project = store.add_project(repo(), "a-project-folder-with-a-long-name", "main");
                  auto bots = store.bots();
                  ASSERT_TRUE(project && bots && !bots->empty());
                  // A branch of 75 characters: its name is cut in the conversation's header.
                  auto session = store.create_session(*project, bots->front().id, "tidy the price list", "t",
                                                      kLongBranch, "main", repo(), "Claude Code");
                  ASSERT_TRUE(session) << session.error();
                  ASSERT_TRUE(store.set_kv("selected_session", std::to_string(*session)));
                },
            .env = {{"VN_AGENT_BROWSER", "1"}}};
  }
};

TEST_F(MinWindowE2e, EveryControlOfThePagesAndPanelsIsOnScreen) {
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }));
  const std::string window = window_id();
  ASSERT_FALSE(window.empty() || window == "(failed)");
  const int w = static_cast<int>(view::kMinWindowWidth), h = static_cast<int>(view::kMinWindowHeight);
  x({"xdotool", "windowsize", window, std::to_string(w), std::to_string(h)});
  ASSERT_TRUE(wait_for([&] { return ask("action test_window_size") == fmt::format("ok {} {}", w, h); }, 30s))
      << ask("action test_window_size");

  struct Scene {
    std::string name;
    std::vector<std::string> actions;
    std::vector<const char*> controls;
  };
  const std::string notes = "notes.txt";
  const Scene scenes[] = {
      {"workspace", {}, {"send-chat", "attach-files", "rtab-files", "rtab-git", "rtab-activity"}},
      // The control the scene brings is looked for first: the others are then checked on its frame.
      {"editor", {"action open_file " + notes}, {"editor-close", "send-chat", "attach-files"}},
      {"browser",
       {"action close_editor", "action view_browser"},
       {"browser-primary", "send-chat", "vp-desktop", "vp-mobile"}},
      {"mcp", {"action view_term", "action open_mcp"}, {"mcp-add", "mcp-scope-project", "mcp-scope-global"}},
      {"inbox", {"action open_inbox"}, {"inbox-back", "inbox-1"}},
  };
  for (const auto& s : scenes) {
    SCOPED_TRACE(s.name);
    for (const auto& a : s.actions) ASSERT_EQ(ask(a), "ok") << a;
    for (const char* id : s.controls) on_screen(id, {view::kMinWindowWidth, view::kMinWindowHeight});
    // The long branch is cut: nothing of the conversation's header runs over the browser panel.
    if (s.name == "workspace") conversation_header_within(rect("right-panel").left());
    if (s.name == "browser") conversation_header_within(rect("browser-toolbar").left());
    picture(s.name);
  }

  // Wider, the editor pane sits between the conversation and the right panel, as it always has.
  const vn_ui::Size wide{1280, 800};
  ASSERT_EQ(ask("action close_settings"), "ok");
  ASSERT_EQ(ask("action open_file " + notes), "ok");
  resize_window(window, 1280, 800);
  for (const char* id : {"send-chat", "editor-close", "right-panel", "rtab-files"}) on_screen(id, wide);
  picture("editor_1280");

  // One resize across the width where the sidebar, the conversation, the editor and the right
  // panel fit (1260 px), either way: the right panel goes and comes back with it.
  resize_window(window, 1200, 800);
  EXPECT_TRUE(wait_for([&] { return ask("action test_bounds right-panel").starts_with("error"); }, 30s))
      << "the right panel stays in a window 1200 px wide";
  on_screen("editor-close", {1200, 800});
  picture("editor_1200");
  resize_window(window, 1259, 800);
  resize_window(window, 1260, 800);
  on_screen("right-panel", {1260, 800});
  on_screen("editor-close", {1260, 800});
}

// A store of 500 sessions (20 projects of 25), the last one's folder holding the file the editor
// opens: with the editor open, every resize across the width where the sidebar, the conversation,
// the editor and the right panel fit (1260 px) shows or hides the right panel, either way.
class ManySessionsE2e : public WindowE2e<ManySessionsE2e> {
 public:
  static const fs::path& root() {
    static vn::TempDir dir = std::move(*vn::TempDir::create("vn-many-sessions-e2e"));
    return dir.path();
  }
  static AppOptions app_options() {
    for (int p = 0; p < 20; ++p) fs::create_directories(root() / fmt::format("project-{}", p));
    init_repo(root() / "project-19");
    put(root() / "project-19" / "notes.txt", "what the editor shows\n");
    return {.seed = [](vn_core::store::Store& store) {
      auto bots = store.bots();
      ASSERT_TRUE(bots && !bots->empty());
      int64_t last = 0;
      for (int p = 0; p < 20; ++p) {
        const fs::path folder = root() / fmt::format("project-{}", p);
        auto project = store.add_project(folder, fmt::format("project-{}", p), "main");
        ASSERT_TRUE(project) << project.error();
        for (int s = 0; s < 25; ++s) {
          auto id = store.create_session(*project, bots->front().id, fmt::format("session-{}-{}", p, s), "t",
                                         "main", "main", folder, "Claude Code");
          ASSERT_TRUE(id) << id.error();
          last = *id;
        }
      }
      ASSERT_TRUE(store.set_kv("selected_session", std::to_string(last)));
    }};
  }
};

TEST_F(ManySessionsE2e, TheRightPanelFollowsEveryResizeWithTheEditorOpen) {
  ASSERT_TRUE(app().wait_until([](const vn::Json& s) { return s["first_frame_ms"].is_number(); }));
  const std::string window = window_id();
  ASSERT_FALSE(window.empty() || window == "(failed)");
  ASSERT_EQ(ask("action open_file notes.txt"), "ok");
  auto right_panel_shown = [&](bool shown) {
    return wait_for([&] { return ask("action test_bounds right-panel").starts_with("ok") == shown; }, 30s);
  };
  struct Resize {
    int from, to;
  };
  for (const Resize r : {Resize{1300, 1200}, Resize{1300, 1250}, Resize{1261, 1259}, Resize{1259, 1260}}) {
    SCOPED_TRACE(fmt::format("{} to {}", r.from, r.to));
    resize_window(window, r.from, 800);
    EXPECT_TRUE(right_panel_shown(r.from >= 1260));
    resize_window(window, r.to, 800);
    EXPECT_TRUE(right_panel_shown(r.to >= 1260));
    const vn_ui::Size size{static_cast<float>(r.to), 800};
    for (const char* id : {"editor-close", "send-chat"}) on_screen(id, size);
    if (r.to >= 1260) on_screen("rtab-activity", size);
  }
  picture("many_sessions_1260");
}

}  // namespace
}  // namespace vendrel::test
