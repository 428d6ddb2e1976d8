// A line of megabytes in the composer's text field: pasted, drawn and edited at its end, with the
// window drawing frames throughout and memory bounded by a few times the text.
#include <gtest/gtest.h>

#include <fstream>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::view::input {
namespace {

namespace fs = std::filesystem;

// The process's resident memory in bytes.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// One line of `bytes` bytes or a little more: words, then a character of two bytes at the end.
std::string long_line(size_t bytes) {
  std::string line;
  line.reserve(bytes + 64);
  for (size_t i = 0; line.size() < bytes; ++i) line += i % 5 == 0 ? "alpha " : "beta gamma ";
  line += "\u00e9";
  return line;
}

TEST(LongField, TenMegabytesInTheComposerKeepTheWindowDrawingAndTheEndEditable) {
  vn::TempDir tmp = *vn::TempDir::create();
  fs::create_directories(tmp.path() / "wt");
  auto view =
      std::make_shared<view::AppView>(*vn_core::store::Store::in_memory(), std::chrono::steady_clock::now());
  auto& store = view->core.store;
  auto project = store.add_project(tmp.path() / "wt", "p", "");
  auto bot = store.create_bot("Ada", "");
  view->core.selected = *store.create_session(*project, *bot, "s", "t", "", "", tmp.path() / "wt", "");
  vn_ui::TestApp app;
  vn_ui::TestWindow win(app, view, {1200, 800});
  win.draw();
  auto field = view::find_field(*view, "chat.input");
  ASSERT_TRUE(field);
  {
    vn_ui::Context cx(app.app(), &win.window(), view.get());
    cx.focus(field->focus_handle);
  }
  win.draw();

  const size_t before = resident_bytes();
  std::string line = long_line(10'000'000);
  app.clipboard().set({std::nullopt, line});
  ASSERT_TRUE(win.key("ctrl-v"));
  win.draw();
  ASSERT_EQ(field->text.size(), line.size());
  EXPECT_TRUE(field->text == line);
  app.clipboard().set({});

  // The field keeps its height limit, inside the window, and scrolls to the end of the line, where
  // the caret is: the last block painted is the line's end.
  const vn_ui::Bounds shown = win.bounds("chat.input/text");
  EXPECT_GT(shown.size.height, 10'000.f);
  EXPECT_LE(shown.size.width, 1200.f);
  const vn_ui::Bounds box = win.bounds("chat.input");
  EXPECT_LE(box.size.height, kMaxFieldHeight);
  EXPECT_LE(box.bottom(), 800.f);
  const std::string shown_end = line + "\u258f";
  const vn_ui::TextPrim* last = nullptr;
  for (const vn_ui::Primitive& p : win.scene().primitives()) {
    const auto* t = std::get_if<vn_ui::TextPrim>(&p);
    if (t && t->origin.y >= shown.top() && t->origin.y < shown.bottom() && t->origin.x == shown.left() &&
        (!last || t->origin.y > last->origin.y))
      last = t;
  }
  ASSERT_NE(last, nullptr) << "the field's text is not painted";
  const std::string_view painted = last->layout->text();
  ASSERT_LE(painted.size(), shown_end.size());
  EXPECT_TRUE(std::string_view(shown_end).ends_with(painted));
  EXPECT_LT(last->origin.y, box.bottom());
  EXPECT_GE(last->origin.y + last->layout->size().height, box.bottom() - 9 - 1);

  // Edits at the end, each followed by a frame: what follows the line less its last character.
  const std::string base = line.substr(0, line.size() - 2);
  struct Step {
    const char* key;  // typed through the input method when `typed`, else a key name
    bool typed;
    std::string after_base;
  };
  const Step steps[] = {
      {"x", true, "\u00e9x"},        {"backspace", false, "\u00e9"}, {"backspace", false, ""},
      {"shift-enter", false, "\n"},  {"next", true, "\nnext"},       {"ctrl-backspace", false, "\n"},
      {"ctrl-backspace", false, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    if (s.typed) {
      win.type(s.key);
    } else {
      EXPECT_TRUE(win.key(s.key));
    }
    win.draw();
    ASSERT_EQ(field->text.size(), base.size() + s.after_base.size());
    EXPECT_TRUE(field->text == base + s.after_base);
    EXPECT_GT(win.bounds("chat.input/text").size.height, 10'000.f);
  }

  line.clear();
  line.shrink_to_fit();
  const size_t after = resident_bytes();
  EXPECT_LT(after - std::min(after, before), size_t{100'000'000})
      << "resident memory grew past ten times the text";

  // Taken out of the field, the line leaves it empty, drawn at its own height again.
  {
    vn_ui::Context cx(app.app(), &win.window(), view.get());
    field->clear(cx);
  }
  win.draw();
  EXPECT_LT(win.bounds("chat.input/text").size.height, 100.f);
}

}  // namespace
}  // namespace vendrel::view::input
