// The frame pipeline on big pages: nesting past the layout's depth bound, what is painted of a
// long page, lists of rows of any height, and views that draw again on their own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "vn_ui/harness.hpp"
#include "vn_ui/layout.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vn_ui {
namespace {

// A view whose render is a function set by the test; it counts its renders.
class Fn : public View {
 public:
  std::function<Element(Fn&, Context&)> body;
  int renders = 0;
  Element render(Context& cx) override {
    ++renders;
    return body(*this, cx);
  }
};

std::shared_ptr<Fn> view_of(std::function<Element(Fn&, Context&)> body) {
  auto v = std::make_shared<Fn>();
  v->body = std::move(body);
  return v;
}

TEST(Frame, NestingPastTheDepthBoundIsLeftOutAndTheRestIsDrawn) {
  TestApp app;
  auto view = view_of([](Fn&, Context&) {
    Element inner = text("bottom").id("bottom");
    for (int d = 30000; d > 0; --d) {
      Element box = div().flex_col().p(1);
      if (d == 100) box.id("level-100");
      inner = std::move(box).child(std::move(inner));
    }
    return div().size_full().child(div().id("top").h(20).child("top")).child(std::move(inner));
  });
  TestWindow win(app, view, {800, 600});
  EXPECT_EQ(win.text("top"), "top");
  ASSERT_TRUE(win.exists("level-100"));
  EXPECT_EQ(win.bounds("level-100").origin, (Point{99, 20 + 99}));
  EXPECT_FALSE(win.exists("bottom"));
}

struct PrimitiveCount {
  size_t quads = 0, texts = 0;
};
PrimitiveCount count_primitives(const Scene& scene) {
  PrimitiveCount n;
  for (const Primitive& p : scene.primitives()) {
    n.quads += std::holds_alternative<QuadPrim>(p);
    n.texts += std::holds_alternative<TextPrim>(p);
  }
  return n;
}

TEST(Frame, ALongPagePaintsOnlyTheRowsInsideItsClip) {
  TestApp app;
  ScrollHandle scroll;
  auto view = view_of([&](Fn&, Context&) {
    // A box of no height whose child spills 20 px below it, then 2,000 rows of 20 px.
    Element page =
        div().id("page").flex_1().min_h(0).flex_col().overflow_y_scroll().track_scroll(scroll).child(
            div().h(0).flex_none().child(div().id("spill").h(20).bg(0xff0000)));
    for (int i = 0; i < 2000; ++i) {
      page.child(div().h(20).flex_none().bg(0x202020).child(text(fmt::format("row {}", i))));
    }
    return div().size_full().flex_col().bg(0x000000).child(std::move(page));
  });
  TestWindow win(app, view, {400, 300});
  struct Case {
    const char* what;
    float offset;
    size_t quads, texts;
  };
  for (Case c : {Case{"at the top, with the spilled child", 0, 1 + 1 + 15, 15},
                 Case{"in the middle", 20000, 1 + 15, 15}, Case{"between rows", 20010, 1 + 16, 16}}) {
    SCOPED_TRACE(c.what);
    scroll.set_offset({0, c.offset});
    win.window().refresh();
    PrimitiveCount n = count_primitives(win.scene());
    EXPECT_EQ(n.quads, c.quads);
    EXPECT_EQ(n.texts, c.texts);
  }
  // The one extra quad at the top is the spilled child's.
  scroll.set_offset({0, 0});
  win.window().refresh();
  size_t red = 0;
  for (const Primitive& p : win.scene().primitives()) {
    if (auto* q = std::get_if<QuadPrim>(&p)) red += q->background == Rgba(0xff0000);
  }
  EXPECT_EQ(red, 1u);
}

}  // namespace
}  // namespace vn_ui
