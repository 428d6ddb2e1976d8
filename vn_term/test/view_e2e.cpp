// A pane running a real zsh with the shell integration, in a real GTK window on a private X
// server: a coloured `ls` runs as a command block, and a screenshot of the screen shows the grid,
// the block's bar and badge and the cursor where the pane's layout puts them.
//
// The picture stays in the build folder as vn_term_screenshot.png.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_term/pty.hpp"
#include "vn_term/view.hpp"
#include "vn_ui/gtk_app.hpp"
#include "vn_ui/screen.hpp"

namespace fs = std::filesystem;
using namespace vn_term;
using namespace vn_term::view;

namespace {

// The look of the application's panes.
TerminalConfig theme() {
  TerminalConfig c;
  c.font_family = "JetBrainsMono Nerd Font Mono";
  c.font_size = 13;
  c.line_height = 1.2f;
  c.cols = 100;
  c.rows = 30;
  c.padding = {12, 12, 12, 12};
  const uint32_t base[16] = {0x45475a, 0xf2797b, 0x5bd08f, 0xf0b04a, 0x7aa2ff, 0xc79bff, 0x94e2d5, 0xc9cdd3,
                             0x585b70, 0xf38ba8, 0x8fe3b4, 0xf9e2af, 0x9db8ff, 0xf5c2e7, 0x94e2d5, 0xe6e8eb};
  for (size_t k = 0; k < 16; ++k) {
    c.palette.indexed[k] = colors::hex_to_hsla(base[k]);
    c.palette.ansi[k] = colors::hex_to_hsla(base[k]);
  }
  c.palette.foreground = colors::hex_to_hsla(0xe6e8eb);
  c.palette.background = colors::hex_to_hsla(0x0b0c0e);
  c.palette.cursor = colors::hex_to_hsla(0xe6e8eb);
  return c;
}
// Colours on the screen may differ from ours by rounding.
constexpr float kExact = 1.5f / 255;
constexpr uint32_t kBackground = 0x0b0c0e, kCursor = 0xe6e8eb, kBlue = 0x7aa2ff, kGreen = 0x5bd08f;

bool near(vn_ui::Rgba c, uint32_t hex, float tolerance) {
  vn_ui::Rgba want(hex);
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

TEST(TerminalViewOnScreen, ZshRunsAColouredLsAsAFinishedBlock) {
  auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
  ASSERT_TRUE(zsh) << "zsh is not installed";
  auto tmp = vn::TempDir::create("vn-term-shot");
  ASSERT_TRUE(tmp);
  const fs::path home = tmp->path() / "home", work = tmp->path() / "work";
  fs::create_directories(home);
  fs::create_directories(work / "src");
  ASSERT_TRUE(vn::write_file_atomic(work / "notes.txt", "n\n"));
  ASSERT_TRUE(vn::write_file_atomic(work / "run.sh", "#!/bin/sh\n"));
  fs::permissions(work / "run.sh", fs::perms::owner_all);
  ASSERT_TRUE(vn::write_file_atomic(home / ".zshrc", "PS1='$ '\nunset LS_COLORS\n"));

  auto xvfb = vn_ui::start_private_screen(1024, 640);
  ASSERT_TRUE(xvfb) << fmt::format("{:#}", xvfb.error());
  // Read by GTK and the shell when they start, on this (still single) thread.
  vn::ignore_sigpipe();
  setenv("DISPLAY", xvfb->display.c_str(), 1);
  setenv("GSK_RENDERER", "cairo", 1);
  setenv("GTK_A11Y", "none", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("HOME", home.c_str(), 1);
  setenv("VN_CACHE_DIR", (tmp->path() / "cache").c_str(), 1);
  setenv("SHELL", zsh->c_str(), 1);
  unsetenv("ZDOTDIR");

  const char* build = getenv("VN_BUILD_DIR");
  const fs::path shot =
      build ? fs::path(build) / "vn_term_screenshot.png" : tmp->path() / "vn_term_screenshot.png";
  fs::remove(shot);

  std::optional<std::string> failure;
  std::optional<Geometry> geometry;
  std::optional<BlockContext> block;
  terminal::Cursor cursor;
  std::optional<pty::PtySession> session;
  int rc = vn_ui::run_gtk_app([&](vn_ui::App& app) {
    auto spawned = pty::PtySession::spawn({.cwd = work, .shell_integration = true}, 100, 30);
    if (!spawned) {
      failure = fmt::format("{:#}", spawned.error());
      app.quit();
      return;
    }
    session.emplace(std::move(*spawned));
    auto reader = session->take_reader();
    auto writer = session->take_writer();
    if (!reader || !writer) {
      failure = "pty reader or writer taken";
      app.quit();
      return;
    }
    TerminalConfig config = theme();
    config.ask_nonce = session->ask_nonce();
    auto shared = std::make_shared<SharedWriter>(std::make_unique<pty::PtyWriter>(std::move(*writer)));
    vn_ui::Context cx(app, nullptr);
    auto view = TerminalView::create(shared, std::move(*reader), config, cx);
    view->set_resize_callback(
        [resizer = session->resizer()](uint16_t c, uint16_t r) { (void)resizer.resize(c, r); });
    vn_ui::Window& win = app.open_window(view, {.title = "vendrel terminal", .size = {900, 460}});
    win.focus(view->focus_handle());

    auto started = std::chrono::steady_clock::now();
    auto step = std::make_shared<std::function<void()>>();
    int stage = 0;
    uint64_t presented_at_finish = 0;
    std::weak_ptr<TerminalView> weak = view;
    *step = [&, weak, step, started, stage, presented_at_finish]() mutable {
      auto view = weak.lock();
      if (!view) return;
      auto again = [&app, step] { app.after(std::chrono::milliseconds(20), [step] { (*step)(); }); };
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
        failure = fmt::format("stuck at stage {}; screen: {}", stage, fmt::join(view->tail_lines(30), " | "));
        app.quit();
        return;
      }
      if (stage == 0) {
        // The first prompt is up (its B mark came with it): run the command.
        if (view->cwd() && !view->tail_lines(1).empty() && view->tail_lines(1)[0].ends_with("$")) {
          write_to_pty(*view->core().model(), *view->core().writer(), "ls --color=auto\r");
          stage = 1;
        }
        return again();
      }
      if (stage == 1) {
        auto ctx = view->last_block_context();
        bool prompt_back = !view->tail_lines(1).empty() && view->tail_lines(1)[0].ends_with("$");
        if (ctx && prompt_back) {
          block = ctx;
          presented_at_finish = win.frames_presented();
          stage = 2;
        }
        return again();
      }
      // Two frames drawn after the block finished: the screen shows it.
      if (win.frames_presented() < presented_at_finish + 2) {
        win.refresh();
        return again();
      }
      geometry = *view->core().geometry()->lock();
      cursor = view->core().model()->lock()->cursor();
      vn_ui::screenshot_then_quit(app, xvfb->display, shot, failure);
    };
    app.after(std::chrono::milliseconds(20), [step] { (*step)(); });
  });
  if (session) (void)session->kill();
  ASSERT_EQ(rc, 0) << "GTK could not open the display " << xvfb->display;
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(block && geometry);
  EXPECT_EQ(block->command, "ls --color=auto");
  EXPECT_EQ(block->exit, 0);
  EXPECT_EQ(block->output, "notes.txt  run.sh  src");

  std::string error;
  auto img = vn_ui::decode_image(vn_ui::ImageSource::file(shot), std::nullopt, std::nullopt, &error);
  ASSERT_TRUE(img) << error;
  // The window is where the pane's background is; the root window around it is black.
  int ox = img->width(), oy = img->height();
  for (int y = 0; y < img->height(); ++y) {
    for (int x = 0; x < img->width(); ++x) {
      if (vn_ui::to_rgb_hex(img->pixel(x, y)) == kBackground) {
        ox = std::min(ox, x);
        oy = std::min(oy, y);
      }
    }
  }
  ASSERT_LT(ox, img->width()) << "no pane on the screen: " << shot;
  auto at = [&](float x, float y) {
    return img->pixel(ox + static_cast<int>(std::floor(x)), oy + static_cast<int>(std::floor(y)));
  };
  const Geometry& g = *geometry;
  auto row_mid = [&](size_t row) { return g.origin_y + (static_cast<float>(row) + 0.5f) * g.line_height; };
  ASSERT_GE(g.row_lines.size(), 3u);
  // Rows: 0 the prompt with the command, 1 the listing, 2 the next prompt with the cursor.
  EXPECT_EQ(g.row_lines[0], 0);
  // The finished block's bar, in the success colour, on the command's rows; none below.
  const uint32_t success = vn_ui::to_rgb_hex(to_rgba(block_colors::kSuccess));
  EXPECT_TRUE(near(at(3.5f, row_mid(0)), success, kExact));
  EXPECT_TRUE(near(at(3.5f, row_mid(1)), success, kExact));
  EXPECT_TRUE(near(at(3.5f, row_mid(2)), kBackground, kExact));
  // The badge on the prompt row, and its three actions recorded where they are painted.
  ASSERT_EQ(g.badges.size(), 3u);
  const Rect& toggle = g.badges[0].rect;
  EXPECT_TRUE(near(at(toggle.x - g.cell_width, toggle.y + 3),
                   vn_ui::to_rgb_hex(to_rgba(block_colors::kBadge)), kExact));
  // The listing in its colours: the folder in blue, the script in green, on the listing's row.
  auto count_near = [&](uint32_t hex, float x0, float x1, size_t row) {
    int n = 0;
    for (float y = g.origin_y + static_cast<float>(row) * g.line_height;
         y < g.origin_y + (row + 1) * g.line_height; y += 1) {
      for (float x = x0; x < x1; x += 1) n += near(at(x, y), hex, 0.12f);
    }
    return n;
  };
  const float cw = g.cell_width;
  EXPECT_GT(count_near(kGreen, g.origin_x + 11 * cw, g.origin_x + 17 * cw, 1), 10) << shot;
  EXPECT_GT(count_near(kBlue, g.origin_x + 19 * cw, g.origin_x + 22 * cw, 1), 10) << shot;
  EXPECT_EQ(count_near(kGreen, g.origin_x, g.origin_x + 9 * cw, 1), 0) << shot;  // "notes.txt" is plain
  // The cursor: a solid block after the next prompt, on the row that shows its line.
  auto row = std::find(g.row_lines.begin(), g.row_lines.end(), cursor.line);
  ASSERT_NE(row, g.row_lines.end());
  const float cx = g.origin_x + (static_cast<float>(cursor.col) + 0.5f) * cw;
  EXPECT_TRUE(near(at(cx, row_mid(static_cast<size_t>(row - g.row_lines.begin()))), kCursor, kExact)) << shot;
  // Text was drawn: light pixels on the command's row, none on an empty row further down.
  EXPECT_GT(count_near(0xe6e8eb, g.origin_x, g.origin_x + 30 * cw, 0), 20) << shot;
  EXPECT_EQ(count_near(0xe6e8eb, g.origin_x, g.origin_x + 80 * cw, 8), 0) << shot;
}

}  // namespace
