#include "vn_term/blocks.hpp"

#include <algorithm>

namespace vn_term::blocks {

void Blocks::apply(const osc133::Segment& segment, int64_t line, std::chrono::steady_clock::time_point now) {
  namespace sg = osc133::segment;
  Block* last = list_.empty() ? nullptr : &list_.back();
  if (std::holds_alternative<sg::PromptStart>(segment)) {
    if (last) {
      if (!last->end_line) last->end_line = line;
      if (!last->output_line) list_.pop_back();
    }
    Block b;
    b.id = ++count_;
    b.prompt_line = line;
    list_.push_back(std::move(b));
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

void Blocks::forget_before(int64_t first_line) {
  std::erase_if(list_, [&](const Block& b) { return b.end_line && *b.end_line <= first_line; });
}

Block* Blocks::find(uint64_t id) {
  for (auto& b : list_) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

}  // namespace vn_term::blocks
