/*
 * Keeps the row heights and scroll position of a list whose rows differ in height. Two parallel
 * vectors must change together: a negative height has never been set, while a height whose fresh
 * flag is off is out of date but still preferred to an estimate. Scrolling moves an anchor (a row
 * and an offset into it), and pixel totals are summed from the rows on demand.
 */
#include "vn_ui/list.hpp"

#include <algorithm>
#include <numeric>

namespace vn_ui {

namespace {
// The height of a row nobody has measured, while no row has been.
constexpr float kDefaultRowHeight = 24;
}  // namespace

// Averages fresh rows only: with 20 and 40 fresh among ten rows, the answer is 30.
float ListState::State::estimate() const {
  float sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < heights.size(); ++i) {
    if (fresh[i]) {
      sum += heights[i];
      ++n;
    }
  }
  return n ? sum / static_cast<float>(n) : kDefaultRowHeight;
}

ListState::ListState(size_t count) : st_(std::make_shared<State>()) {
  reset(count);
}

void ListState::reset(size_t count) {
  State& s = *st_;
  s.heights.assign(count, -1);
  s.fresh.assign(count, false);
  s.anchor = {};
  s.pinned = false;
}

void ListState::splice(size_t from, size_t to, size_t new_count) {
  State& s = *st_;
  const size_t n = s.heights.size();
  from = std::min(from, n);
  to = std::clamp(to, from, n);
  const auto f = static_cast<std::ptrdiff_t>(from), t = static_cast<std::ptrdiff_t>(to);
  s.heights.erase(s.heights.begin() + f, s.heights.begin() + t);
  s.heights.insert(s.heights.begin() + f, new_count, -1);
  s.fresh.erase(s.fresh.begin() + f, s.fresh.begin() + t);
  s.fresh.insert(s.fresh.begin() + f, new_count, false);
  if (!s.follow) s.pinned = false;  // the end may have moved away
  Position& a = s.anchor;
  // Rows before the anchor changed in number, so its index shifts to keep the same row on top:
  // replacing [2, 5) by one row moves anchor 7 to 5.
  if (a.item >= to) {
    a.item = a.item - (to - from) + new_count;
  } else if (a.item >= from) {
    a = {from, 0};
  }
  if (s.heights.empty()) a = {};
}

void ListState::scroll_to_item(size_t i, float offset) {
  State& s = *st_;
  // The empty case is tested first because size() - 1 would wrap around on an unsigned zero.
  s.anchor = {std::min(i, s.heights.empty() ? 0 : s.heights.size() - 1), std::max(0.f, offset)};
  s.pinned = false;
}

float ListState::row_height(size_t i) const {
  const State& s = *st_;
  if (i >= s.heights.size()) return 0;
  return s.heights[i] >= 0 ? s.heights[i] : s.estimate();
}

bool ListState::State::scroll_by(float dy) {
  State& s = *this;
  if (s.heights.empty() || dy == 0) return false;
  if (dy > 0 && s.pinned) return false;  // already showing the end
  // Taken once, outside the lambda, because each estimate scans the whole list.
  const float est = s.estimate();
  auto h = [&](size_t i) { return s.heights[i] >= 0 ? s.heights[i] : est; };
  Position a = s.anchor;
  a.offset += dy;
  while (a.offset < 0 && a.item > 0) {
    --a.item;
    a.offset += h(a.item);
  }
  a.offset = std::max(0.f, a.offset);
  // With heights 20, 30, 40 and the anchor at row 0 offset 5, moving by 50 gives 55, then 35 in
  // row 1, then 5 in row 2. The last row is never left, so its offset may exceed its height here.
  while (a.item + 1 < s.heights.size() && a.offset >= h(a.item)) {
    a.offset -= h(a.item);
    ++a.item;
  }
  if (a == s.anchor) return false;
  s.anchor = a;
  // Moving up leaves the end; the next layout finds out whether moving down reached it.
  if (dy < 0) s.pinned = false;
  return true;
}

void ListState::set_follow_tail(bool on) {
  st_->follow = on;
  if (on) st_->pinned = true;
}

float ListState::content_height() const {
  const State& s = *st_;
  const float est = s.estimate();
  float total = 0;
  for (float v : s.heights) total += v >= 0 ? v : est;
  return total;
}

float ListState::scroll_offset() const {
  const State& s = *st_;
  const float est = s.estimate();
  float y = 0;
  for (size_t i = 0; i < s.anchor.item && i < s.heights.size(); ++i)
    y += s.heights[i] >= 0 ? s.heights[i] : est;
  return y + s.anchor.offset;
}

}  // namespace vn_ui
