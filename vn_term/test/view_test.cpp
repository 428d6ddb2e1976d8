// The pane view in a headless window: what a frame paints for recorded output, and what keys,
// clicks, drags, the wheel and the input method send to the program.
#include "vn_term/view.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/json.hpp"
#include "vn_term/width.hpp"
#include "vn_ui/gtk_scene.hpp"
#include "vn_ui/harness.hpp"

using namespace vn_term::view;
using vn_term::test_support::CaptureWriter;
namespace ev = vn_term::view::terminal_event;

namespace {

// A command mark as the shell integration prints it, with the nonce theme() gives the pane.
std::string view_mark(std::string_view body) {
  return "\x1b]133;" + std::string(body) + ";nonce=n0nce\a";
}
std::string view_prompt() {
  return view_mark("A") + "$ " + view_mark("B");
}
// One command at a prompt as the shell integration prints it: the echoed line, the C mark with
// the command, the output and the D mark.
std::string view_run(std::string_view cmd, std::string_view output, std::optional<int> status) {
  std::string s =
      view_prompt() + std::string(cmd) + "\r\n" + view_mark("C;cmdline_url=" + std::string(cmd)) + std::string(output);
  return s + (status ? view_mark("D;" + std::to_string(*status)) : view_mark("D"));
}

uint32_t hex(const vn_term::colors::Hsla& c) {
  return vn_ui::to_rgb_hex(to_rgba(c));
}

TerminalConfig theme() {
  TerminalConfig c;
  c.font_family = "JetBrainsMono Nerd Font Mono";
  c.font_size = 13;
  c.line_height = 1.2f;
  c.cols = 100;
  c.rows = 30;
  c.padding = {12, 12, 12, 12};
  c.ask_nonce = "n0nce";
  return c;
}

// Collects what a pane emits.
class Listener : public vn_ui::View {
 public:
  vn_ui::Element render(vn_ui::Context&) override { return vn_ui::div(); }
  std::vector<TerminalEvent> events;
};

struct Pane {
  vn_ui::TestApp app;
  std::shared_ptr<CaptureWriter::Sink> sink = std::make_shared<CaptureWriter::Sink>();
  std::shared_ptr<TerminalView> view;
  std::unique_ptr<vn_ui::TestWindow> win;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  vn_ui::Subscription sub;

  explicit Pane(vn_ui::Size size = {800, 400}, TerminalConfig config = theme()) {
    auto writer = std::make_shared<SharedWriter>(std::make_unique<CaptureWriter>(sink));
    view = std::make_shared<TerminalView>(writer, std::move(config));
    win = std::make_unique<vn_ui::TestWindow>(app, view, size);
    win->window().focus(view->focus_handle());
    vn_ui::Context cx(app.app(), &win->window());
    sub = cx.subscribe(listener.get(), view,
                       [](Listener& l, const TerminalEvent& e, vn_ui::Context&) { l.events.push_back(e); });
    win->draw();
  }

  void feed(std::string_view bytes) {
    vn_ui::Context cx(app.app(), &win->window(), view.get());
    view->ingest(bytes, cx);
    app.app().flush_effects();
    app.app().notify(view.get());
    win->draw();
  }
  Geometry geometry() {
    win->draw();
    return *view->core().geometry()->lock();
  }
  // The centre of a painted cell.
  vn_ui::Point cell(size_t row, size_t col) {
    Geometry g = geometry();
    return {g.origin_x + (static_cast<float>(col) + 0.5f) * g.cell_width,
            g.origin_y + (static_cast<float>(row) + 0.5f) * g.line_height};
  }
  // The texts painted over a cell, bottom first: of a text that draws a run of cells, the
  // character over the cell and its combining marks.
  std::vector<std::pair<std::string, uint32_t>> texts_at(size_t row, size_t col) {
    std::vector<std::pair<std::string, uint32_t>> out;
    const vn_ui::Point at = cell(row, col);
    for (const auto* t : win->scene().texts_at(at)) {
      out.emplace_back(cell_text(*t, at), vn_ui::to_rgb_hex(t->color));
    }
    return out;
  }
  static std::string cell_text(const vn_ui::TextPrim& t, vn_ui::Point at) {
    const std::string& s = t.layout->text();
    const auto index = t.layout->index_at({at.x - t.origin.x, at.y - t.origin.y});
    if (!index) return s;
    const char* p = s.c_str() + *index;
    if (*p == ' ') return "";  // a blank inside a run draws nothing
    const char* end = g_utf8_next_char(p);
    while (*end && vn_term::width::cell_width(g_utf8_get_char(end)) == 0) end = g_utf8_next_char(end);
    return std::string(p, end);
  }
  // The whole text painted topmost over a cell.
  std::string text_over(size_t row, size_t col) {
    auto t = win->scene().texts_at(cell(row, col));
    return t.empty() ? std::string() : t.back()->layout->text();
  }
  std::string char_at(size_t row, size_t col) {
    auto t = texts_at(row, col);
    return t.empty() ? std::string() : t.front().first;
  }
  uint32_t color_at(vn_ui::Point p) { return vn_ui::to_rgb_hex(win->scene().color_at(p)); }
  uint32_t bg_at(size_t row, size_t col) { return color_at(cell(row, col)); }
  std::vector<int64_t> rows() { return geometry().row_lines; }
  const vn_term::colors::ColorPalette& palette() { return view->core().config().palette; }
  std::optional<Badge> badge(uint64_t block, BlockAction::Kind kind) {
    for (const auto& b : geometry().badges) {
      if (b.action == BlockAction{kind, block}) return b;
    }
    return std::nullopt;
  }
  void click_badge(uint64_t block, BlockAction::Kind kind) {
    auto b = badge(block, kind);
    ASSERT_TRUE(b);
    win->click_at({b->rect.x + b->rect.w / 2, b->rect.y + b->rect.h / 2});
  }
  std::optional<std::string> selection() { return view->core().model()->lock()->selection_text(); }
  size_t display_offset() { return view->core().model()->lock()->display_offset(); }
};

std::string numbered(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

TEST(TerminalView, RendersRecordedOutputWithBlockBarsAndBadges) {
  Pane p;
  p.feed(view_run("ls", "alpha  beta\r\n", 0) + view_run("false", "", 1) + view_run("nope", "", std::nullopt) + view_prompt() +
         "sleep 9\r\n" + view_mark("C;cmdline_url=sleep%209"));
  Geometry g = p.geometry();
  // The grid fills the pane inside the padding, and the model took that size.
  ASSERT_GT(g.cell_width, 0);
  EXPECT_FLOAT_EQ(g.origin_x, 12);
  EXPECT_FLOAT_EQ(g.origin_y, 12);
  size_t screen;
  {
    auto m = p.view->core().model()->lock();
    EXPECT_EQ(m->cols(), static_cast<uint16_t>((800 - 24) / g.cell_width));
    EXPECT_EQ(m->screen_lines(), static_cast<uint16_t>((400 - 24) / g.line_height));
    screen = m->screen_lines();
  }
  std::vector<int64_t> all(screen);
  for (size_t k = 0; k < screen; ++k) all[k] = static_cast<int64_t>(k);
  EXPECT_EQ(g.row_lines, all);

  // Rows: "$ ls", "alpha  beta", "$ false", "$ nope", "$ sleep 9".
  EXPECT_EQ(p.char_at(0, 0), "$");
  EXPECT_EQ(p.char_at(0, 2), "l");
  EXPECT_EQ(p.char_at(1, 0), "a");
  EXPECT_EQ(p.char_at(1, 7), "b");
  EXPECT_EQ(p.char_at(1, 5), "");  // blanks paint nothing
  EXPECT_EQ(p.char_at(2, 2), "f");

  // Bars left of the grid in each block's colour: success, failure, no status, running.
  auto bar = [&](size_t row) { return p.color_at({2 + 1.5f, p.cell(row, 0).y}); };
  EXPECT_EQ(bar(0), hex(block_colors::kSuccess));
  EXPECT_EQ(bar(1), hex(block_colors::kSuccess));
  EXPECT_EQ(bar(2), hex(block_colors::kFailure));
  EXPECT_EQ(bar(3), hex(block_colors::kFailure));
  EXPECT_EQ(bar(4), hex(block_colors::kRunning));
  EXPECT_EQ(bar(6), hex(p.palette().background));  // below the cursor's line

  // Badges on the prompt rows, right-aligned: status, then the three actions.
  auto labels = [&](size_t row) {
    std::vector<std::string> out;
    float y = p.cell(row, 0).y;
    for (float x = 400; x < 800; x += 1) {
      for (const auto* t : p.win->scene().texts_at({x, y})) {
        if (out.empty() || out.back() != t->layout->text()) out.push_back(t->layout->text());
      }
    }
    return out;
  };
  auto first = labels(0);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(first[0].starts_with("✓ ")) << first[0];
  EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()),
            (std::vector<std::string>{"▾ hide", "copy", "rerun"}));
  EXPECT_TRUE(labels(2)[0].starts_with("✗ 1 · ")) << labels(2)[0];
  EXPECT_EQ(labels(3)[0], "·");
  EXPECT_EQ(labels(4)[0], "running");
  // The badge's background sits at the right edge, 12 px in.
  auto copy = p.badge(1, BlockAction::Kind::Copy);
  ASSERT_TRUE(copy);
  auto rerun = p.badge(1, BlockAction::Kind::Rerun);
  EXPECT_NEAR(rerun->rect.x + rerun->rect.w + g.cell_width, 800 - 12, 0.01);
  EXPECT_EQ(p.color_at({rerun->rect.x + rerun->rect.w + g.cell_width / 2, p.cell(0, 0).y}),
            hex(block_colors::kBadge));
  EXPECT_EQ(g.badges.size(), 4u * 3u);
  // A separator between blocks along the top of the later prompt's row, none above the first.
  EXPECT_EQ(p.color_at({300, g.origin_y + 2 * g.line_height + 0.5f}), hex(block_colors::kSeparator));
  EXPECT_NE(p.color_at({300, g.origin_y + 0.5f}), hex(block_colors::kSeparator));
}

TEST(TerminalView, BlockStatusTexts) {
  using vn_term::blocks::Block;
  auto finished = [](std::optional<int32_t> exit, std::optional<uint64_t> ms) {
    Block b;
    b.output_line = 1;
    b.end_line = 2;
    b.exit = exit;
    b.duration_ms = ms;
    return b;
  };
  Block running;
  running.output_line = 1;
  struct Case {
    Block block;
    std::string want;
  } cases[] = {
      {running, "running"},
      {finished(std::nullopt, 40), "·"},
      {finished(0, 999), "✓ 999ms"},
      {finished(0, 1000), "✓ 1.0s"},
      {finished(0, 1500), "✓ 1.5s"},
      {finished(0, std::nullopt), "✓ 0ms"},
      {finished(130, 5), "✗ 130 · 5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_status_text(c.block), c.want);
}

TEST(TerminalView, CollapsingABlockHidesItsOutputAndTheToggleBringsItBack) {
  Pane p;
  p.feed(view_run("seq", "1\r\n2\r\n3\r\n", 0) + view_prompt());
  // Cursor on the new prompt at line 4; the input method's window follows it.
  auto ime_row = [&] {
    vn_ui::Context cx(p.app.app(), &p.win->window(), p.view.get());
    Geometry g = p.geometry();
    auto b = p.view->bounds_for_range({}, {}, cx);
    return static_cast<int>(std::lround((b->origin.y - g.origin_y) / g.line_height));
  };
  EXPECT_EQ(ime_row(), 4);
  p.click_badge(1, BlockAction::Kind::Toggle);
  auto rows = p.rows();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ((std::vector<int64_t>(rows.begin(), rows.begin() + 3)), (std::vector<int64_t>{0, 4, 5}));
  EXPECT_EQ(p.char_at(1, 0), "$");  // the next prompt moved up under the command line
  EXPECT_EQ(ime_row(), 1);
  // The bars stay on the visible lines of the block, the badge says "show".
  EXPECT_EQ(p.color_at({3.5f, p.cell(0, 0).y}), hex(block_colors::kSuccess));
  EXPECT_TRUE(p.badge(1, BlockAction::Kind::Toggle));
  EXPECT_EQ(vn::parse_json(p.view->debug_state())->at("blocks")[0]["collapsed"], true);
  p.click_badge(1, BlockAction::Kind::Toggle);
  EXPECT_EQ(p.rows().front(), 0);
  EXPECT_EQ(p.rows()[1], 1);
  EXPECT_EQ(p.char_at(1, 0), "1");
}

TEST(TerminalView, AFullScreenProgramShowsNoBlocks) {
  Pane p;
  p.feed(view_run("ls", "a\r\nb\r\n", 0) + view_prompt());
  p.click_badge(1, BlockAction::Kind::Toggle);
  ASSERT_EQ(p.rows()[1], 3);
  // The alternate screen is the program's own: no bars, no badges, no hidden lines.
  p.feed("vim\r\n" + view_mark("C;cmdline_url=vim") + "\x1b[?1049h\x1b[Hediting");
  EXPECT_TRUE(p.geometry().badges.empty());
  EXPECT_EQ(p.rows()[1], 1);
  EXPECT_EQ(p.color_at({3.5f, p.cell(0, 0).y}), hex(p.palette().background));
  EXPECT_EQ(p.char_at(0, 0), "e");
  // Back on the main screen the blocks are where they were.
  p.feed("\x1b[?1049l" + view_mark("D;0") + view_prompt());
  EXPECT_EQ(p.rows()[1], 3);
  EXPECT_EQ(p.geometry().badges.size(), 2u * 3u);
}

TEST(TerminalView, BadgeActionsCopyAndRerunTheirBlock) {
  Pane p;
  p.feed(view_run("ls", "alpha\r\nbeta  \r\n", 0) + view_run("true", "", 0) + view_prompt() + "sleep 1\r\n" +
         view_mark("C;cmdline_url=sleep%201") + "tick\r\n");
  p.click_badge(1, BlockAction::Kind::Copy);
  EXPECT_EQ(p.app.clipboard().text(), "$ ls\nalpha\nbeta");
  // A running block copies through the cursor's line.
  p.click_badge(3, BlockAction::Kind::Copy);
  EXPECT_EQ(p.app.clipboard().text(), "$ sleep 1\ntick");

  // Rerun writes the command and a carriage return, and jumps to the bottom.
  p.feed(numbered(60));
  ASSERT_FALSE(p.badge(1, BlockAction::Kind::Rerun));  // its prompt scrolled away: no badge
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 200));
  ASSERT_GT(p.display_offset(), 0u);
  p.click_badge(1, BlockAction::Kind::Rerun);
  EXPECT_EQ(p.sink->take(), "ls\r");
  EXPECT_EQ(p.display_offset(), 0u);
}

TEST(TerminalView, ClicksSelectCharactersWordsAndLines) {
  Pane p;
  p.feed("echo foo(bar)baz qux:zed,end\r\nsecond line");
  struct Case {
    const char* what;
    int clicks;
    size_t col;
    std::optional<std::string> want;
  } cases[] = {
      {"a click without a drag selects nothing", 1, 10, std::nullopt},
      {"double click on a word inside brackets", 2, 10, "bar"},
      {"double click stops at a colon", 2, 18, "qux"},
      {"double click on a word after a comma", 2, 26, "end"},
      {"triple click takes the line", 3, 3, "echo foo(bar)baz qux:zed,end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.win->click_at(p.cell(0, c.col), {}, c.clicks);
    EXPECT_EQ(p.selection(), c.want);
  }
  // A drag selects from the press to the pointer, across lines, and is painted.
  // Points in the left half of a cell lie before its character.
  auto left = [&](size_t row, size_t col) {
    return vn_ui::Point{p.cell(row, col).x - 2, p.cell(row, col).y};
  };
  p.win->mouse_down(left(0, 25));
  p.win->move_to(left(1, 2), vn_ui::MouseButton::Left);
  // Moving inside the same half cell changes nothing: the pane is not drawn again for it.
  p.win->draw();
  const uint64_t frames = p.win->window().frames_rendered();
  p.win->move_to({left(1, 2).x - 1, left(1, 2).y}, vn_ui::MouseButton::Left);
  p.win->draw();
  EXPECT_EQ(p.win->window().frames_rendered(), frames);
  p.win->mouse_up(left(1, 2));
  EXPECT_EQ(p.selection(), "end\nse");
  EXPECT_NE(p.bg_at(1, 1), hex(p.palette().background));
  EXPECT_EQ(p.bg_at(1, 5), hex(p.palette().background));
  // Copy with Ctrl+Shift+C; the selection stays.
  EXPECT_TRUE(p.win->key("ctrl-shift-c"));
  EXPECT_EQ(p.app.clipboard().text(), "end\nse");
  EXPECT_EQ(p.selection(), "end\nse");
  // Typing clears it.
  p.win->key("x");
  EXPECT_EQ(p.selection(), std::nullopt);
  // Without a selection, copying leaves the clipboard alone and still takes the key.
  int writes = p.app.clipboard().writes();
  EXPECT_TRUE(p.win->key("ctrl-shift-c"));
  EXPECT_EQ(p.app.clipboard().writes(), writes);
}

// Typed text and keys go to the program; the pane is drawn again only when typing changed what
// it shows (a selection cleared, the view back at the bottom, a composition ended).
TEST(TerminalView, TypingDrawsAFrameOnlyWhenItChangesThePane) {
  const struct {
    const char* what;
    std::function<void(Pane&)> before;
    bool drawn;
  } cases[] = {
      {"nothing to clear", [](Pane&) {}, false},
      {"a selection",
       [](Pane& p) {
         {
           auto m = p.view->core().model()->lock();
           m->start_selection(vn_term::terminal::SelectionKind::Simple, {1, 0},
                              vn_term::terminal::Side::Left);
           m->update_selection({1, 3}, vn_term::terminal::Side::Right);
         }
         p.app.app().notify(p.view.get());
       },
       true},
      {"scrolled back", [](Pane& p) { p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 2)); },
       true},
      {"a composition", [](Pane& p) { p.win->preedit("k"); }, true},
  };
  for (const auto& c : cases) {
    for (const bool typed : {true, false}) {
      if (!typed && std::string_view(c.what) == "a composition") continue;  // its keys are the input method's
      SCOPED_TRACE(std::string(c.what) + (typed ? ", typed" : ", enter"));
      Pane p;
      p.feed(numbered(40));
      c.before(p);
      p.win->draw();
      (void)p.sink->take();
      const uint64_t frames = p.win->window().frames_rendered();
      if (typed) {
        p.win->type("ab");
      } else {
        EXPECT_TRUE(p.win->key("enter"));
      }
      p.win->draw();
      EXPECT_EQ(p.sink->take(), typed ? "ab" : "\r");
      EXPECT_EQ(p.win->window().frames_rendered() > frames, c.drawn);
      EXPECT_EQ(p.selection(), std::nullopt);
      EXPECT_EQ(p.display_offset(), 0u);
    }
  }
}

TEST(TerminalView, CtrlClickOnALinkOpensItInsteadOfSelecting) {
  Pane p;
  p.feed("see https://example.com/a?b=1 and 漢字 ./src/main.rs now");
  p.win->click_at(p.cell(0, 12), {.control = true});
  ASSERT_EQ(p.listener->events.size(), 1u);
  EXPECT_EQ(p.listener->events[0],
            TerminalEvent(ev::OpenLink{vn_term::links::Url{"https://example.com/a?b=1"}}));
  EXPECT_EQ(p.view->core().model()->lock()->selection_kind(), std::nullopt);
  // After a wide character the cell column is not the character index.
  p.win->click_at(p.cell(0, 41), {.control = true});
  ASSERT_EQ(p.listener->events.size(), 2u);
  EXPECT_EQ(p.listener->events[1], TerminalEvent(ev::OpenLink{vn_term::links::Path{"./src/main.rs"}}));
  // No link there: the click selects as usual; without Ctrl a link is plain text.
  p.win->click_at(p.cell(0, 1), {.control = true}, 2);
  EXPECT_EQ(p.selection(), "see");
  p.win->click_at(p.cell(0, 12), {}, 2);
  EXPECT_EQ(p.listener->events.size(), 2u);
  EXPECT_TRUE(p.selection());
}

TEST(TerminalView, WheelScrollsTheScrollbackOrSendsArrowsToFullScreenPrograms) {
  Pane p;
  p.feed(numbered(100));
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 3));
  EXPECT_EQ(p.display_offset(), 3u);
  EXPECT_EQ(p.rows().front(), -3);
  // Row 0 shows the line three above the screen's top: the screen ends with "line 99" and a
  // blank line.
  const auto screen = static_cast<int>(p.view->core().model()->lock()->screen_lines());
  const std::string top = std::to_string(99 - (screen - 2) - 3);
  EXPECT_EQ(p.char_at(0, 5), top.substr(0, 1));
  EXPECT_EQ(p.char_at(0, 6), top.substr(1, 1));
  // A third of a line per event scrolls a line every third event.
  const float lh = p.geometry().line_height;
  std::vector<size_t> offsets;
  for (int i = 0; i < 6; ++i) {
    p.win->scroll("terminal-pane", vn_ui::ScrollDelta::pixels(0, lh / 3));
    offsets.push_back(p.display_offset());
  }
  EXPECT_EQ(offsets, (std::vector<size_t>{3, 3, 4, 4, 4, 5}));
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, -100));
  EXPECT_EQ(p.display_offset(), 0u);
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 1e6f));
  const size_t history = p.view->core().model()->lock()->history_size();
  EXPECT_EQ(p.display_offset(), history);
  EXPECT_EQ(p.sink->take(), "");
  // Past the top nothing moves, and the pane is not drawn again for it.
  p.win->draw();
  const uint64_t frames = p.win->window().frames_rendered();
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 3));
  p.win->draw();
  EXPECT_EQ(p.win->window().frames_rendered(), frames);
  EXPECT_EQ(p.display_offset(), history);

  // A full-screen program with alternate scroll gets arrow keys; nothing else moves.
  p.feed("\x1b[?1049h\x1b[?1007h");
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 2));
  EXPECT_EQ(p.sink->take(), "\x1b[A\x1b[A");
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, -1));
  EXPECT_EQ(p.sink->take(), "\x1b[B");
  p.feed("\x1b[?1h");
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 1));
  EXPECT_EQ(p.sink->take(), "\x1bOA");
  EXPECT_EQ(p.display_offset(), 0u);
  // Without alternate scroll the alternate screen has no scrollback to move through.
  p.feed("\x1b[?1007l");
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 5));
  EXPECT_EQ(p.sink->take(), "");
  EXPECT_EQ(p.display_offset(), 0u);
}

TEST(TerminalView, KeysReachTheProgram) {
  struct Case {
    const char* key;
    std::string want;
    bool handled;
  } cases[] = {
      {"ctrl-c", "\x03", true},
      {"ctrl-v", "\x16", true},
      {"enter", "\r", true},
      {"tab", "\t", true},
      {"escape", "\x1b", true},
      {"backspace", "\x7f", true},
      {"up", "\x1b[A", true},
      {"alt-b",
       "\x1b"
       "b",
       true},
      {"a", "a", false},
      {"shift-a", "A", false},
      {"f13", "", false},
  };
  Pane p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(p.win->key(c.key), c.handled);
    EXPECT_EQ(p.sink->take(), c.want);
  }
  p.feed("\x1b[?1h");
  p.win->key("up");
  EXPECT_EQ(p.sink->take(), "\x1bOA");
}

// A key offered as it arrives (Window::send_key_ahead, before the window dispatches it) is
// written then only when the pane is sure of its bytes; the same key dispatched afterwards, marked
// as sent, writes nothing more. Either way the program gets each key's bytes once.
TEST(TerminalView, KeysSentAheadAreWrittenOnceAndOnlyWhenSure) {
  enum class Setup { kNone, kComposing, kInterceptor, kWindowBinding, kSelection };
  struct Case {
    const char* key;
    std::optional<std::string> ime_text;  // what the input method would commit, when known
    Setup setup;
    bool ahead;
    std::string want;  // all the program gets for the key
  } cases[] = {
      {"a", "a", Setup::kNone, true, "a"},
      {"shift-a", "A", Setup::kNone, true, "A"},
      {"space", " ", Setup::kNone, true, " "},
      {"enter", std::nullopt, Setup::kNone, true, "\r"},
      {"backspace", std::nullopt, Setup::kNone, true, "\x7f"},
      {"tab", std::nullopt, Setup::kNone, true, "\t"},
      {"left", std::nullopt, Setup::kNone, true, "\x1b[D"},
      {"a", "a", Setup::kSelection, true, "a"},
      // Typed text whose commit is not known goes the ordinary way.
      {"a", std::nullopt, Setup::kNone, false, "a"},
      // During a composition the keys are the input method's.
      {"a", "a", Setup::kComposing, false, ""},
      {"enter", std::nullopt, Setup::kComposing, false, ""},
      {"a", "a", Setup::kInterceptor, false, "a"},
      {"enter", std::nullopt, Setup::kWindowBinding, false, ""},
      // Copy and paste are the pane's own.
      {"ctrl-shift-c", std::nullopt, Setup::kNone, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.key, static_cast<int>(c.setup)));
    Pane p;
    vn_ui::Window& w = p.win->window();
    vn_ui::Subscription binding;
    int bound = 0;
    switch (c.setup) {
      case Setup::kComposing:
        p.win->preedit("\xc2\xb4");
        break;
      case Setup::kInterceptor:
        p.view->set_key_interceptor([](const vn_ui::KeyDownEvent&, vn_ui::Context&) { return true; });
        break;
      case Setup::kWindowBinding:
        binding = w.bind_key(c.key, "", [&bound](const vn_ui::KeyDownEvent&, vn_ui::Context&) { ++bound; });
        break;
      case Setup::kSelection:
        p.feed("hello");
        p.win->mouse_down(p.cell(0, 0));
        p.win->move_to(p.cell(0, 3), vn_ui::MouseButton::Left);
        p.win->mouse_up(p.cell(0, 3));
        ASSERT_TRUE(p.view->core().model()->lock()->selection_range());
        break;
      case Setup::kNone:
        break;
    }
    const vn_ui::Keystroke k = vn_ui::Keystroke::parse(c.key);
    const std::optional<std::string_view> ime =
        c.ime_text ? std::optional<std::string_view>(*c.ime_text) : std::nullopt;
    const bool ahead = w.send_key_ahead(k, ime);
    EXPECT_EQ(ahead, c.ahead);
    const std::string sent_ahead = p.sink->take();
    EXPECT_EQ(sent_ahead, c.ahead ? c.want : "");
    // Then the window dispatches the key, and the input method commits its text.
    const bool handled = w.key_down({k, false, ahead});
    if (!handled && k.key_char && !k.modifiers.control && !k.modifiers.alt && c.setup != Setup::kComposing) {
      if (ahead) {
        w.ime_commit_sent_ahead(*k.key_char);
      } else {
        w.ime_commit(*k.key_char);
      }
    }
    p.app.app().flush_effects();
    EXPECT_EQ(sent_ahead + p.sink->take(), c.want);
    EXPECT_EQ(bound, c.setup == Setup::kWindowBinding ? 1 : 0);
    // What follows input happened for the key sent ahead too.
    if (c.setup == Setup::kSelection) {
      EXPECT_FALSE(p.view->core().model()->lock()->selection_range());
    }
  }
}

TEST(TerminalView, InterceptorSeesKeysFirst) {
  Pane p;
  std::vector<std::string> seen;
  p.view->set_key_interceptor([&](const vn_ui::KeyDownEvent& e, vn_ui::Context&) {
    seen.push_back(e.keystroke.key);
    return e.keystroke.key == "b";
  });
  p.win->key("ctrl-b");
  p.win->key("ctrl-a");
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(p.sink->take(), "\x01");
}

TEST(TerminalView, WindowShortcutsTakeShiftWhileThePaneHasTheFocus) {
  Pane p;
  std::vector<std::string> toggled;
  auto act = [&](std::string name) {
    return [&toggled, name](const vn_ui::KeyDownEvent&, vn_ui::Context&) { toggled.push_back(name); };
  };
  vn_ui::Window& w = p.win->window();
  std::vector<vn_ui::Subscription> subs;
  subs.push_back(w.bind_key("ctrl-b", "!Terminal", act("sidebar")));
  subs.push_back(w.bind_key("ctrl-shift-b", "Terminal", act("sidebar")));
  subs.push_back(w.bind_key("ctrl-alt-b", "!Terminal", act("panel")));
  subs.push_back(w.bind_key("ctrl-shift-alt-b", "Terminal", act("panel")));
  EXPECT_EQ(w.key_contexts(), std::vector<std::string>{"Terminal"});
  // Readline's back-char reaches the shell; the shifted chords reach the window.
  EXPECT_TRUE(p.win->key("ctrl-b"));
  EXPECT_EQ(p.sink->take(), "\x02");
  EXPECT_TRUE(p.win->key("ctrl-shift-b"));
  EXPECT_TRUE(p.win->key("ctrl-shift-alt-b"));
  EXPECT_EQ(p.sink->take(), "");
  EXPECT_EQ(toggled, (std::vector<std::string>{"sidebar", "panel"}));
  // Copy and paste keep their own Ctrl+Shift chords.
  p.app.clipboard().set({.text = "pasted"});
  EXPECT_TRUE(p.win->key("ctrl-shift-v"));
  p.app.run_until_idle();
  EXPECT_EQ(p.sink->take(), "pasted");
  EXPECT_EQ(toggled.size(), 2u);
}

TEST(TerminalView, PasteFollowsBracketedPasteMode) {
  struct Case {
    const char* what;
    std::string modes;
    vn_ui::ClipboardContent clip;
    std::string want;
  } cases[] = {
      {"line endings become carriage returns", "", {.text = "a\r\nb\nc\rd"}, "a\rb\rc\rd"},
      {"bracketed: wrapped, line endings kept, end marks removed",
       "\x1b[?2004h",
       {.text = "a\r\nb\x1b[201~c\n"},
       "\x1b[200~a\r\nbc\n\x1b[201~"},
      {"a full reset turns it off again", "\x1b[?2004h\x1b" "c", {.text = "x\ny"}, "x\ry"},
      {"a soft reset leaves it on", "\x1b[?2004h\x1b[!p", {.text = "x"}, "\x1b[200~x\x1b[201~"},
      {"an image is not text", "", {.image = vn_ui::ClipboardImage{"\x89PNG", "image/png"}}, ""},
      {"an empty clipboard", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pane p;
    p.feed(c.modes);
    p.app.clipboard().set(c.clip);
    EXPECT_TRUE(p.win->key("ctrl-shift-v"));
    p.app.run_until_idle();
    EXPECT_EQ(p.sink->take(), c.want);
  }
}

TEST(TerminalView, InputMethodCompositionAndCommit) {
  Pane p;
  p.feed("$ ");
  p.win->preedit("にほ", 2);
  vn_ui::Context cx(p.app.app(), &p.win->window(), p.view.get());
  EXPECT_EQ(p.view->marked_text_range(cx), (vn_ui::Utf16Range{0, 2}));
  EXPECT_EQ(p.view->selected_text_range(cx), (vn_ui::Utf16Selection{{2, 2}, false}));
  // The composition is painted at the cursor, underlined, over the pane's background.
  EXPECT_EQ(p.text_over(0, 2), "にほ");
  // Keys of the program do nothing while composing; the input method handles them.
  for (const char* k : {"enter", "tab", "escape", "backspace", "ctrl-c"}) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(p.win->key(k));
  }
  EXPECT_EQ(p.sink->take(), "");
  p.win->type("日本");
  EXPECT_EQ(p.sink->take(), "日本");
  EXPECT_EQ(p.view->marked_text_range(cx), std::nullopt);
  EXPECT_EQ(p.view->selected_text_range(cx), (vn_ui::Utf16Selection{{0, 0}, false}));
  // Ranges count UTF-16 units of the marked text; a split surrogate pair reads as U+FFFD.
  p.win->preedit("a😀b");
  vn_ui::Utf16Range adjusted;
  EXPECT_EQ(p.view->text_for_range({1, 3}, &adjusted, cx), "😀");
  EXPECT_EQ(p.view->text_for_range({2, 99}, &adjusted, cx),
            "\xef\xbf\xbd"
            "b");
  EXPECT_EQ(adjusted, (vn_ui::Utf16Range{2, 4}));
  EXPECT_EQ(p.view->text_for_range({9, 3}, &adjusted, cx), "");
  EXPECT_EQ(adjusted, (vn_ui::Utf16Range{4, 4}));
  // Dropping the composition sends nothing.
  p.view->unmark_text(cx);
  EXPECT_EQ(p.sink->take(), "");
  EXPECT_FALSE(p.view->accepts_press_and_hold());
  EXPECT_EQ(p.view->character_index_for_point({10, 10}, cx), std::nullopt);
}

TEST(TerminalView, DrawsWhatTheProgramAskedFor) {
  Pane p;
  const auto& pal = p.palette();
  p.feed("a\x1b[7mR\x1b[27m\x1b[8mH\x1b[28m\x1b[41m \x1b[0m漢\x1b[42mx");
  // Reverse video swaps the colours; hidden text takes its cell but is not drawn.
  EXPECT_EQ(p.bg_at(0, 1), hex(pal.foreground));
  ASSERT_EQ(p.texts_at(0, 1).size(), 1u);
  EXPECT_EQ(p.texts_at(0, 1)[0].second, hex(pal.background));
  EXPECT_TRUE(p.texts_at(0, 2).empty());
  EXPECT_EQ(p.bg_at(0, 3), hex(pal.ansi[1]));
  // A wide character spans two cells, and so does its background.
  EXPECT_EQ(p.char_at(0, 4), "漢");
  EXPECT_EQ(p.bg_at(0, 6), hex(pal.ansi[2]));
  p.feed("\r\n\x1b[44m漢\x1b[0mz");
  EXPECT_EQ(p.bg_at(1, 0), hex(pal.ansi[4]));
  EXPECT_EQ(p.bg_at(1, 1), hex(pal.ansi[4]));
  EXPECT_EQ(p.bg_at(1, 2), hex(pal.background));
  p.feed("\x1b[1;1H");

  // The cursor: a solid block with the character under it in the background colour...
  p.feed("\x1b[1;7H");  // onto the "x"
  EXPECT_EQ(p.bg_at(0, 6), hex(pal.cursor));
  auto under = p.texts_at(0, 6);
  ASSERT_EQ(under.size(), 2u);
  EXPECT_EQ(under.back(), (std::pair<std::string, uint32_t>{"x", hex(pal.ansi[2])}));
  // ...an outline while the pane is not focused...
  p.win->window().blur();
  p.app.app().notify(p.view.get());
  Geometry g = p.geometry();
  vn_ui::Point c = p.cell(0, 6);
  EXPECT_EQ(p.color_at(c), hex(pal.ansi[2]));
  EXPECT_EQ(p.color_at({g.origin_x + 6 * g.cell_width + 0.5f, c.y}), hex(pal.cursor));
  // ...and nothing when the program hides it.
  p.win->window().focus(p.view->focus_handle());
  p.feed("\x1b[?25l");
  EXPECT_EQ(p.bg_at(0, 6), hex(pal.ansi[2]));
  p.feed("\x1b[?25h");
  EXPECT_EQ(p.bg_at(0, 6), hex(pal.cursor));
  // A program's colours override the palette's.
  p.feed("\x1b]11;#102030\a\x1b]12;#ff8000\a");
  EXPECT_EQ(p.color_at({g.origin_x + 50 * g.cell_width, c.y + 5 * g.line_height}), 0x102030u);
  EXPECT_EQ(p.bg_at(0, 6), 0xff8000u);
}

// A frame draws a text per colour and font on a line, not one per cell or per run; every mark of
// a cell is drawn with it.
TEST(TerminalView, CellsOfOneColourOnALineAreOneText) {
  Pane p;
  const auto& pal = p.palette();
  p.feed("plain text \x1b[31mred\x1b[0m Vie\xcc\xa3\xcc\x82t \xe6\xbc\xa2x\x1b[4;1H");
  // The text of a colour holds its blanks, not the cells of other colours.
  EXPECT_EQ(p.text_over(0, 3), "plain text  Vie\xcc\xa3\xcc\x82t \xe6\xbc\xa2x");
  EXPECT_EQ(p.text_over(0, 12), "red");
  EXPECT_EQ(p.texts_at(0, 12).size(), 1u);
  EXPECT_EQ(p.texts_at(0, 12)[0].second, hex(pal.ansi[1]));
  EXPECT_EQ(p.char_at(0, 17), "e\xcc\xa3\xcc\x82");
  EXPECT_EQ(p.char_at(0, 20), "\xe6\xbc\xa2");
  EXPECT_EQ(p.char_at(0, 22), "x");
  auto texts = [&] {
    size_t n = 0;
    for (const auto& prim : p.win->scene().primitives()) n += std::holds_alternative<vn_ui::TextPrim>(prim);
    return n;
  };
  EXPECT_LE(texts(), 5u);
  // A full screen of digits: one text a line.
  std::string digits;
  const size_t rows = p.rows().size();
  for (size_t r = 0; r < rows; ++r) digits += (r ? "\r\n" : "") + std::string(70, static_cast<char>('0' + r % 10));
  p.feed("\x1b[?25l\x1b[2J\x1b[H" + digits);
  EXPECT_EQ(texts(), rows);
  EXPECT_EQ(p.char_at(rows - 1, 69), std::string(1, static_cast<char>('0' + (rows - 1) % 10)));
  // Colours that change at every cell, bold among them: a text per colour and font, each cell
  // drawn in its own colour; an underlined run is in its colour's text.
  std::string mixed = "\x1b[2J\x1b[H";
  for (int k = 0; k < 30; ++k)
    mixed += k % 3 == 0 ? "\x1b[31ma" : k % 3 == 1 ? "\x1b[32mb" : "\x1b[1;31mc\x1b[22m";
  mixed += "\x1b[4;34mline\x1b[0m";
  p.feed(mixed);
  EXPECT_EQ(texts(), 4u);
  for (size_t col : {0, 1, 2, 27, 28, 29}) {
    SCOPED_TRACE(col);
    const auto at = p.texts_at(0, col);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0].first, std::string(1, static_cast<char>('a' + col % 3)));
    // Bold red is drawn bright red.
    EXPECT_EQ(at[0].second, hex(col % 3 == 0 ? pal.ansi[1] : col % 3 == 1 ? pal.ansi[2] : pal.ansi[9]));
  }
  EXPECT_EQ(p.text_over(0, 31), "line");
}

// Everything the pane draws lies inside one clip of its bounds: output streaming through the pane
// changes only what is inside, and GTK, which counts changes between frames per clip, sends the X
// server the pane rather than the whole window.
TEST(TerminalView, EverythingThePaneDrawsIsInsideOneClipOfItsBounds) {
  Pane p;
  p.feed(numbered(60) + "\x1b[31;44mred on blue\x1b[0m \x1b[4munderlined\x1b[0m");
  std::vector<const vn_ui::Primitive*> prims;
  for (const auto& prim : p.win->scene().primitives()) prims.push_back(&prim);
  // Before the clip only the pane element's own background.
  size_t open = 0;
  while (open < prims.size() && !std::holds_alternative<vn_ui::ClipPush>(*prims[open])) {
    EXPECT_TRUE(std::holds_alternative<vn_ui::QuadPrim>(*prims[open])) << "drawn before the clip: " << open;
    ++open;
  }
  ASSERT_LT(open, prims.size());
  EXPECT_LE(open, 1u);
  EXPECT_EQ(std::get<vn_ui::ClipPush>(*prims[open]).bounds, vn_ui::bounds(0, 0, 800, 400));
  int depth = 0;
  size_t closed_at = prims.size();
  for (size_t k = open; k < prims.size() && closed_at == prims.size(); ++k) {
    if (std::holds_alternative<vn_ui::ClipPush>(*prims[k])) ++depth;
    if (std::holds_alternative<vn_ui::ClipPop>(*prims[k]) && --depth == 0) closed_at = k;
  }
  EXPECT_EQ(closed_at, prims.size() - 1) << "the pane's clip is closed before the pane has drawn all";
  EXPECT_EQ(p.char_at(0, 0), "l");
}

// Characters whose first drawing is left for later frames (the text system's budget for first
// uses spent) are drawn as their turn comes: the pane paints again after each such frame, lines
// it kept are painted afresh, and the last frame has every character.
TEST(TerminalView, CharactersLeftForLaterFramesAreDrawnOnceTheirTurnComes) {
  Pane p;
  p.app.app().text().set_first_use_budget(std::chrono::microseconds(0));
  const uint64_t frames = p.win->window().frames_painted();
  // Five characters never drawn before, and the cursor moved off them.
  p.feed(
      "\xe4\xb8\xad\xf0\x9f\x98\x80"
      "e\xcc\x82\xce\xb1q\r\n");
  EXPECT_GE(p.win->window().frames_painted() - frames, 4u);
  size_t glyphs = 0;
  for (const auto& prim : p.win->scene().primitives()) {
    const auto* t = std::get_if<vn_ui::TextPrim>(&prim);
    if (!t || t->layout->pango()) continue;
    EXPECT_FALSE(t->layout->incomplete());
    for (const vn_ui::GlyphRun& r : t->layout->glyph_runs())
      glyphs += static_cast<size_t>(r.glyphs->num_glyphs);
  }
  EXPECT_GE(glyphs, 5u);
  EXPECT_EQ(p.char_at(0, 2), "\xf0\x9f\x98\x80");
}

// An underline goes under the underlined cells of a colour, blanks between them included, and
// under no other cell of that colour's text; the cells are drawn with the colour's other cells.
TEST(TerminalView, UnderlinesGoUnderTheUnderlinedCellsOnly) {
  Pane p;
  const auto& pal = p.palette();
  p.feed("\x1b[31mab\x1b[4mcd\x1b[24mef \x1b[4mg h\x1b[1mij\x1b[0m \x1b[4;32m\xe6\xbc\xa2\x1b[0mk\x1b[3;1H");
  EXPECT_EQ(p.text_over(0, 0), "abcdef g h");
  EXPECT_EQ(p.char_at(0, 2), "c");
  EXPECT_EQ(p.text_over(0, 10), "ij");
  const Geometry g = p.geometry();
  // The colour of a fill somewhere in the cell's column on its row (glyphs are not counted).
  auto underline_at = [&](size_t col) -> uint32_t {
    const vn_ui::Point c = p.cell(0, col);
    for (float y = g.origin_y + 0.5f; y < g.origin_y + g.line_height; y += 0.5f) {
      const uint32_t at = p.color_at({c.x, y});
      if (at != hex(pal.background)) return at;
    }
    return hex(pal.background);
  };
  const struct {
    size_t col;
    uint32_t color;
  } cases[] = {{0, hex(pal.background)},  {1, hex(pal.background)}, {2, hex(pal.ansi[1])},
               {3, hex(pal.ansi[1])},     {4, hex(pal.background)}, {5, hex(pal.background)},
               {6, hex(pal.background)},  {7, hex(pal.ansi[1])},    {8, hex(pal.ansi[1])},
               {9, hex(pal.ansi[1])},     {10, hex(pal.ansi[9])},   {11, hex(pal.ansi[9])},
               {12, hex(pal.background)}, {13, hex(pal.ansi[2])},   {14, hex(pal.ansi[2])},
               {15, hex(pal.background)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.col);
    EXPECT_EQ(underline_at(c.col), c.color);
  }
}

// Bold text in colours 0 to 7 (set by SGR 30-37 or 38;5;0-7) is drawn in colours 8 to 15, in
// reverse video too; other colours, and text that is not bold, keep theirs.
TEST(TerminalView, BoldTextInTheFirstEightColoursIsDrawnBright) {
  Pane p;
  const auto& pal = p.palette();
  p.feed("\x1b[1;30mA\x1b[0;1;34mB\x1b[22mC\x1b[1;38;5;2mD\x1b[38;5;9mE\x1b[91mF\x1b[39mG"
         "\x1b[0;1;7;31mH\x1b[0;1;38;5;100mI\x1b[0;1;7m J\x1b[0m\x1b[3;1H");
  const struct {
    size_t col;
    uint32_t ink;
  } inks[] = {{0, hex(pal.ansi[8])}, {1, hex(pal.ansi[12])}, {2, hex(pal.ansi[4])},
              {3, hex(pal.indexed[10])}, {4, hex(pal.ansi[9])}, {5, hex(pal.ansi[9])},
              {6, hex(pal.foreground)}, {7, hex(pal.background)}, {8, hex(pal.indexed[100])}};
  for (const auto& c : inks) {
    SCOPED_TRACE(c.col);
    const auto at = p.texts_at(0, c.col);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0].second, c.ink);
  }
  // In reverse video the bright colour is the cell's background.
  EXPECT_EQ(p.bg_at(0, 7), hex(pal.ansi[9]));
  EXPECT_EQ(p.bg_at(0, 9), hex(pal.foreground));
}

// Every primitive of a frame as text: kind, place, colour and the text drawn.
std::vector<std::string> painted(const vn_ui::Scene& scene) {
  std::vector<std::string> out;
  for (const auto& prim : scene.primitives()) {
    if (const auto* q = std::get_if<vn_ui::QuadPrim>(&prim)) {
      out.push_back(fmt::format("quad {:.2f},{:.2f} {:.2f}x{:.2f} {:06x}", q->bounds.origin.x, q->bounds.origin.y,
                                q->bounds.size.width, q->bounds.size.height,
                                vn_ui::to_rgb_hex(q->background)));
    } else if (const auto* t = std::get_if<vn_ui::TextPrim>(&prim)) {
      out.push_back(fmt::format("text {:.2f},{:.2f} {:06x} {}", t->origin.x, t->origin.y,
                                vn_ui::to_rgb_hex(t->color), t->layout->text()));
    } else {
      out.push_back(fmt::format("other {}", prim.index()));
    }
  }
  return out;
}

// The frame drawn as the window's cairo renderer draws it, as ARGB pixels; without the layers,
// every line is drawn straight from its primitives.
std::vector<uint32_t> drawn_pixels(const vn_ui::Scene& scene, vn_ui::Size size, bool layers) {
  vn_ui::Scene copy;
  for (const auto& prim : scene.primitives()) {
    if (layers || !(std::holds_alternative<vn_ui::LayerPush>(prim) || std::holds_alternative<vn_ui::LayerPop>(prim))) {
      copy.push(prim);
    }
  }
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  if (GskRenderNode* node = vn_ui::scene_node(copy)) {
    gsk_render_node_draw(node, cr);
    gsk_render_node_unref(node);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<uint32_t> out;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface));
    out.insert(out.end(), row, row + w);
  }
  cairo_surface_destroy(surface);
  return out;
}

// Pixels whose channels differ by more than rounding.
size_t pixels_apart(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t n = 0;
  for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
    for (int shift = 0; shift < 32; shift += 8) {
      if (std::abs(static_cast<int>((a[k] >> shift) & 0xff) - static_cast<int>((b[k] >> shift) & 0xff)) > 1) {
        ++n;
        break;
      }
    }
  }
  return n + std::max(a.size(), b.size()) - std::min(a.size(), b.size());
}

// Lines drawn from the images the backend keeps of earlier frames (once a line has stayed in
// place) give the pixels of the same lines drawn straight: coloured runs and backgrounds, wide
// and accented characters, a selection, and after output scrolled the pane.
TEST(TerminalView, LinesFromTheirImagesLookAsDrawnStraight) {
  g_type_ensure(gsk_color_node_get_type());
  Pane p;
  const vn_ui::Size size = p.win->window().viewport_size();
  p.feed("plain \x1b[31mred\x1b[0m \x1b[42;30mgreen\x1b[0m\r\n\x1b[1;4mbold\x1b[0m \xe6\xbc\xa2\xe5\xad\x97 "
         "Vie\xcc\xa3\xcc\x82t \x1b[3mitalic\x1b[0m\r\n\x1b[7mreverse\x1b[0m\r\n$ ");
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    for (int k = 0; k < 4; ++k) {  // straight, straight, into the image, from the image
      SCOPED_TRACE(k);
      const vn_ui::Scene& scene = p.win->scene();
      EXPECT_EQ(pixels_apart(drawn_pixels(scene, size, true), drawn_pixels(scene, size, false)), 0u);
    }
  };
  check("written");
  {
    auto m = p.view->core().model()->lock();
    m->start_selection(vn_term::terminal::SelectionKind::Simple, {0, 2}, vn_term::terminal::Side::Left);
    m->update_selection({1, 4}, vn_term::terminal::Side::Right);
  }
  p.app.app().notify(p.view.get());
  check("selected");
  p.feed(numbered(30) + "\x1b[32mlast\x1b[0m");
  check("scrolled");
}

// A pane repaints from its last frame the rows that show the same as then: after each change
// its frame must be the one a new pane paints for the same output and selection.
TEST(TerminalView, RowsKeptFromTheLastFrameMatchAFreshPaint) {
  struct Step {
    const char* what;
    std::string output;
    std::optional<std::pair<vn_term::terminal::Point, vn_term::terminal::Point>> selection;
  } steps[] = {
      {"coloured lines", "plain\r\n\x1b[31mred\x1b[0m \x1b[42mgreen\x1b[0m\r\n\x1b[1;4mbold\x1b[0m 漢字\r\n$ ", {}},
      {"one line rewritten in place", "\x1b[2;1H\x1b[34mblue\x1b[0m\x1b[4;3H", {}},
      {"the same cells on another row", "\x1b[5;1Hplain\x1b[4;3H", {}},
      {"a colour the program sets", "\x1b]4;2;#102030\a", {}},
      {"the background the program sets", "\x1b]11;#203040\a", {}},
      {"a selection over two rows", "", std::pair{vn_term::terminal::Point{1, 2}, vn_term::terminal::Point{2, 3}}},
      {"the selection moved", "", std::pair{vn_term::terminal::Point{0, 0}, vn_term::terminal::Point{0, 3}}},
      {"two lines scrolled up", "\x1b[30;1H\r\nscrolled\r\n", {}},
      {"output that scrolls", numbered(40) + "\x1b[31mend\x1b[0m", {}},
      {"a reverse and a hidden cell", "\x1b[3;1H\x1b[7mR\x1b[27m\x1b[8mH\x1b[28m", {}},
  };
  Pane kept;
  std::string all;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    all += step.output;
    kept.feed(step.output);
    Pane fresh;
    fresh.feed(all);
    for (Pane* p : {&kept, &fresh}) {
      auto m = p->view->core().model()->lock();
      m->clear_selection();
      if (step.selection) {
        m->start_selection(vn_term::terminal::SelectionKind::Simple, step.selection->first,
                           vn_term::terminal::Side::Left);
        m->update_selection(step.selection->second, vn_term::terminal::Side::Right);
      }
    }
    for (Pane* p : {&kept, &fresh}) {
      p->app.app().notify(p->view.get());
      p->win->draw();
    }
    EXPECT_EQ(painted(kept.win->scene()), painted(fresh.win->scene()));
  }
}

TEST(TerminalView, ScrolledBackTheCursorIsPaintedOnlyOnItsRow) {
  Pane p;
  p.feed(numbered(40) + "\x1b[5;3H");
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 2));
  const int64_t cursor = p.view->core().model()->lock()->cursor().line;
  auto rows = p.rows();
  auto at = std::find(rows.begin(), rows.end(), cursor);
  ASSERT_NE(at, rows.end());
  const auto row = static_cast<size_t>(at - rows.begin());
  EXPECT_EQ(row, static_cast<size_t>(cursor + 2));
  EXPECT_EQ(p.bg_at(row, 2), hex(p.palette().cursor));
  vn_ui::Context cx(p.app.app(), &p.win->window(), p.view.get());
  Geometry g = p.geometry();
  auto b = p.view->bounds_for_range({}, {}, cx);
  EXPECT_FLOAT_EQ(b->origin.y, g.origin_y + static_cast<float>(row) * g.line_height);
  EXPECT_FLOAT_EQ(b->origin.x, g.origin_x + 2 * g.cell_width);
  // Scrolled so far that the cursor's line is not painted: no cursor, composition on row 0.
  p.win->scroll("terminal-pane", vn_ui::ScrollDelta::lines(0, 30));
  rows = p.rows();
  ASSERT_EQ(std::find(rows.begin(), rows.end(), cursor), rows.end());
  for (size_t r = 0; r < rows.size(); ++r) EXPECT_NE(p.bg_at(r, 2), hex(p.palette().cursor)) << r;
  p.win->preedit("é");
  ASSERT_FALSE(p.texts_at(0, 2).empty());
  EXPECT_EQ(p.texts_at(0, 2).back().first, "é");
}

TEST(TerminalView, PaneSizeFollowsTheCanvas) {
  Pane p({800, 400});
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
  p.view->set_resize_callback([&](uint16_t c, uint16_t r) { sizes.emplace_back(c, r); });
  Geometry g = p.geometry();
  const auto cols = static_cast<uint16_t>((800 - 24) / g.cell_width);
  // Wider, but not by enough for another cell: nothing changes.
  const float slack = static_cast<float>(cols + 1) * g.cell_width - (800 - 24);
  ASSERT_GE(slack, 2);
  p.win->resize({800 + std::floor(slack / 2), 400});
  p.win->draw();
  EXPECT_TRUE(sizes.empty());
  p.win->resize({800 + g.cell_width * 3, 400});
  p.win->draw();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].first, cols + 3);
  EXPECT_EQ(p.view->core().model()->lock()->cols(), cols + 3);
  // Smaller than one cell plus the padding: one by one.
  p.win->resize({20, 20});
  p.win->draw();
  EXPECT_EQ(sizes.back(), (std::pair<uint16_t, uint16_t>{1, 1}));
}

TEST(TerminalView, ProgramOutputIsPumpedAndItsEndRunsTheExitCallbackOnce) {
  vn_ui::TestApp app;
  auto pipe = vn::make_pipe();
  ASSERT_TRUE(pipe);
  auto sink = std::make_shared<CaptureWriter::Sink>();
  auto writer = std::make_shared<SharedWriter>(std::make_unique<CaptureWriter>(sink));
  vn_ui::Context cx(app.app(), nullptr);
  auto view = TerminalView::create(writer, vn_term::pty::PtyReader(std::move(pipe->first)), theme(), cx);
  vn_ui::TestWindow win(app, view, {800, 400});
  int exits = 0;
  view->set_exit_callback([&] { ++exits; });
  auto listener = std::make_shared<Listener>();
  auto sub = cx.subscribe(listener.get(), view, [](Listener& l, const TerminalEvent& e, vn_ui::Context&) {
    l.events.push_back(e);
  });
  ASSERT_TRUE(vn::write_all(pipe->second.get(), view_run("make", "done\r\n", 2) + "\x1b[6n"));
  ASSERT_TRUE(app.run_until([&] { return listener->events.size() == 2; }));
  EXPECT_EQ(listener->events[1], TerminalEvent(ev::CommandFinished{2, "make"}));
  ASSERT_TRUE(app.run_until([&] { return !sink->bytes.empty(); }));
  EXPECT_EQ(sink->take(), "\x1b[3;1R");  // the cursor report went back to the program
  EXPECT_EQ(exits, 0);
  ASSERT_TRUE(vn::write_all(pipe->second.get(), "last words"));
  pipe->second.reset();
  ASSERT_TRUE(app.run_until([&] {
    win.draw();
    return exits > 0;
  }));
  EXPECT_EQ(view->tail_lines(1), (std::vector<std::string>{"last words"}));
  app.run_until_idle();
  win.draw();
  EXPECT_EQ(exits, 1);
}

}  // namespace
