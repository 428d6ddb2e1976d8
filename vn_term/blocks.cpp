/*
 * Turns shell marks into a list of command blocks: a mark works on the newest live block, and a
 * prompt also adds a new one. Entries of list_ before first_ are already dropped, so searches go
 * through list(), which hides them. Dropping moves first_ on and now and then erases the dead
 * front.
 */
#include "vn_term/blocks.hpp"

#include <algorithm>

namespace vn_term::blocks {

void Blocks::apply(const osc133::Segment& segment, int64_t line, std::chrono::steady_clock::time_point now) {
  namespace sg = osc133::segment;
  Block* last = list_.size() > first_ ? &list_.back() : nullptr;
  if (std::holds_alternative<sg::PromptStart>(segment)) {
    if (last) {
      if (!last->end_line) last->end_line = line;
      // A prompt where no command started leaves no block, but its id stays used, so ids can have
      // gaps.
      if (!last->output_line) list_.pop_back();
    }
    Block b;
    b.id = ++count_;
    b.prompt_line = line;
    list_.push_back(std::move(b));
    if (list_.size() - first_ > kMaxBlocks) drop_oldest();
  } else if (const auto* start = std::get_if<sg::CommandStart>(&segment)) {
    if (!last) return;
    last->output_line = line;
    last->command = start->command;
    last->started = now;
  } else if (const auto* done = std::get_if<sg::CommandDone>(&segment)) {
    if (!last || !last->output_line || last->end_line) return;
    last->end_line = line;
    last->exit = done->exit;
    if (last->started) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last->started).count();
      last->duration_ms = static_cast<uint64_t>(std::max<int64_t>(ms, 0));
    } else {
      last->duration_ms.reset();
    }
  }
}

void Blocks::clear() {
  list_.clear();
  first_ = 0;
}

void Blocks::drop_oldest() {
  ++first_;
  // Waiting until half the vector is dead means an erase moves no more blocks than were dropped:
  // with 64 of 128 gone, it moves 64.
  if (first_ >= 64 && first_ * 2 >= list_.size()) {
    list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

void Blocks::forget_before(int64_t first_line) {
  while (first_ < list_.size() && list_[first_].end_line && *list_[first_].end_line <= first_line)
    drop_oldest();
}

Block* Blocks::find(uint64_t id) {
  auto live = list();
  // Gaps in the ids rule out indexing by id, but their rising order allows a binary search.
  auto it =
      std::lower_bound(live.begin(), live.end(), id, [](const Block& b, uint64_t v) { return b.id < v; });
  return it != live.end() && it->id == id ? &*it : nullptr;
}

const Block* Blocks::last_started() const {
  auto live = list();
  // Only the newest block may lack a command, so the one before it has one.
  for (size_t k = 0; k < 2 && k < live.size(); ++k) {
    const Block& b = live[live.size() - 1 - k];
    if (b.output_line) return &b;
  }
  return nullptr;
}

}  // namespace vn_term::blocks
