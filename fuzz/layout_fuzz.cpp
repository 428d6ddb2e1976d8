// fuzz-libs: vn_ui
// Box trees built from bytes and laid out: layout ends (in time linear in the nodes, whatever the
// nesting) without crashing, and every box it places has a finite, non-negative size.
//
// Input: two bytes for the viewport, then one byte per step:
//   0x00-0x3f  open a box under the current one (the low bits pick its style), and enter it
//   0x40-0x7f  a wrapping text leaf of (b & 0x3f) words under the current box
//   0x80-0xff  close the current box (go up one level)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "vn_ui/layout.hpp"

namespace {

using namespace vn_ui;
using namespace vn_ui::layout;

// Words 7 px wide, lines 10 px high; breaks between words only.
class Words : public Measurer {
 public:
  std::vector<int> words;  // per node; 0 for boxes
  Size measure(NodeId id, std::optional<float> kw, std::optional<float>, AvailableSpace aw,
               AvailableSpace) override {
    const int n = id < words.size() ? words[id] : 0;
    const float full = 7.f * static_cast<float>(n);
    auto lay = [&](float width) {
      int per_line = std::max(1, static_cast<int>(width / 7.f));
      int lines = n == 0 ? 1 : (n + per_line - 1) / per_line;
      return Size{std::min(full, 7.f * static_cast<float>(per_line)), 10.f * static_cast<float>(lines)};
    };
    if (kw) return {*kw, lay(*kw).height};
    if (aw.kind == AvailableSpace::Kind::MinContent) return lay(0);
    if (aw.is_definite()) return lay(aw.value);
    return {full, 10};
  }
};

Style box_style(uint8_t b, uint8_t next) {
  Style s;
  if (b & 1) {
    s.flex_col();
  } else if (b & 2) {
    s.flex_row();
  }
  if (b & 4) s.p(static_cast<float>(next % 5));
  if (b & 8) s.flex_1();
  if (b & 16) s.flex_wrap().gap(static_cast<float>(next % 3));
  if (b & 32) {
    switch (next % 6) {
      case 0:
        s.w(static_cast<float>(next));
        break;
      case 1:
        s.h(static_cast<float>(next));
        break;
      case 2:
        s.min_w(0).overflow_hidden();
        break;
      case 3:
        s.max_w(static_cast<float>(next) * 2).flex_shrink_0();
        break;
      case 4:
        s.absolute().top(2).left(3);
        break;
      default:
        s.w_full().m(1);
        break;
    }
  }
  return s;
}

bool sane(float v) {
  return std::isfinite(v) && v >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Size viewport{static_cast<float>(data[0]) * 4, static_cast<float>(data[1]) * 4};
  std::deque<LayoutStyle> styles;
  Tree tree;
  Words words;
  auto add = [&](const Style& s, bool measured, int n) {
    styles.push_back(s.layout);
    NodeId id = tree.add(&styles.back(), measured);
    words.words.push_back(n);
    return id;
  };
  const NodeId root = add(Style().flex_col(), false, 0);
  std::vector<NodeId> open{root};
  for (size_t i = 2; i < size; ++i) {
    const uint8_t b = data[i];
    const uint8_t next = i + 1 < size ? data[i + 1] : 0;
    if (b < 0x40) {
      NodeId n = add(box_style(b, next), false, 0);
      tree.add_child(open.back(), n);
      open.push_back(n);
    } else if (b < 0x80) {
      tree.add_child(open.back(), add(Style(), true, b & 0x3f));
    } else if (open.size() > 1) {
      open.pop_back();
    }
  }
  tree.compute(root, viewport, &words);
  // Each node is sized once per distinct set of constraints: a handful, not one per path.
  if (tree.sizings() > 64 * tree.size()) __builtin_trap();
  for (NodeId n = 0; n < tree.size(); ++n) {
    const NodeLayout& l = tree.layout(n);
    if (!sane(l.size.width) || !sane(l.size.height) || !std::isfinite(l.location.x) ||
        !std::isfinite(l.location.y)) {
      __builtin_trap();
    }
  }
  const float h = tree.measure_height(root, viewport.width, &words);
  if (!sane(h)) __builtin_trap();
  return 0;
}
