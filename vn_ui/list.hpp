// Lists whose rows have any height, of which only the rows in view (and a margin) are built,
// laid out and painted each frame.
//
//   class Log : public View {
//     ListState rows_{0};
//     Element render(Context& cx) override {
//       return list(rows_, [this](size_t i, Context& cx) { return entry(i); }).id("log").flex_1();
//     }
//     void add(Context& cx) { rows_.splice(rows_.item_count(), rows_.item_count(), 1); cx.notify(); }
//   };
//
// The view keeps the ListState across frames and tells it when items change (`splice`); the
// list remembers the height of each row measured when it was laid out and estimates the others.
// The scroll position is an item and an offset into it, so rows that change height above or
// below the first visible row do not move what is shown. Wheel scrolling rebuilds only the list.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "vn_ui/geometry.hpp"

namespace vn_ui {

class ListState {
 public:
  // A position in the list: the item at the top of the view and how far it is scrolled into it.
  struct Position {
    size_t item = 0;
    float offset = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };

  explicit ListState(size_t count = 0);

  size_t item_count() const { return st_->heights.size(); }
  // Items [from, to) were replaced by `new_count` items (an insertion when from == to, a
  // removal when new_count is 0). Their heights are measured when they are next laid out; what
  // is shown stays in place unless it was among the replaced items.
  void splice(size_t from, size_t to, size_t new_count);
  // Forgets every item and height.
  void reset(size_t count);

  // Shows item `i` at the top of the list, scrolled `offset` pixels into it (clamped to the end
  // of the list at the next layout). Pauses follow-the-tail until the end shows again.
  void scroll_to_item(size_t i, float offset = 0);
  // Moves the view down by `dy` pixels (up when negative). False when it could not move.
  bool scroll_by(float dy) { return st_->scroll_by(dy); }
  Position position() const { return st_->anchor; }

  // Follow-the-tail: while on, every layout keeps the last row's bottom at the bottom of the
  // view as the list grows or its rows grow. Scrolling up pauses it; scrolling back to the end
  // resumes it. `following()` says whether it is in force now.
  void set_follow_tail(bool on);
  bool follow_tail() const { return st_->follow; }
  bool following() const { return st_->follow && st_->pinned; }

  // The height remembered for item `i` (measured at the last width it was laid out at), or its
  // estimate when it has not been measured at the current width.
  float row_height(size_t i) const;
  bool measured(size_t i) const { return i < item_count() && st_->fresh[i]; }
  // Total height of the rows (measured and estimated), from the last layout.
  float content_height() const;
  // The pixel offset of the top of the view from the top of the first row.
  float scroll_offset() const;
  // The height of the view at the last layout (0 before the first).
  float viewport_height() const { return st_->viewport; }

  friend bool operator==(const ListState& a, const ListState& b) { return a.st_ == b.st_; }

  // For the window: the state it lays out, shared with the frame that shows it.
  struct State {
    std::vector<float> heights;  // measured, or the estimate at the time (see fresh)
    std::vector<bool> fresh;     // measured at `width`
    float width = -1;
    float viewport = 0;
    Position anchor;
    bool follow = false;
    bool pinned = false;  // the last layout showed the end of the list (bottom aligned)
    float estimate() const;
    bool scroll_by(float dy);
  };
  const std::shared_ptr<State>& shared_state() const { return st_; }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vn_ui
