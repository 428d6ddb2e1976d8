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

}  // namespace
}  // namespace vn_ui
