// Command blocks: one per command line run at a prompt, built from the shell's command marks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vn_term/osc133.hpp"

namespace vn_term::blocks {

// Lines are absolute: counted from the first line the pane ever showed, so that a line keeps its
// number while output scrolls and while old lines drop out of the scrollback.
struct Block {
  uint64_t id = 0;
  int64_t prompt_line = 0;
  std::optional<int64_t> output_line;
  std::optional<int64_t> end_line;
  std::optional<std::string> command;
  std::optional<int32_t> exit;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<uint64_t> duration_ms;
  bool collapsed = false;
};

// Blocks kept at most, as many as the scrollback has lines: past it the oldest go, as their lines
// would (a program that prints marks without lines between them gets no more).
inline constexpr size_t kMaxBlocks = 10000;

// The blocks in the order their prompts came, ids rising. Only the newest block may be open (have
// no end line) or have no command yet; every operation takes constant time, amortised.
class Blocks {
 public:
  // Applies one scanner segment seen at absolute line `line`.
  void apply(const osc133::Segment& segment, int64_t line, std::chrono::steady_clock::time_point now);

  // Removes every block (the id count goes on).
  void clear();
  // Removes the oldest blocks while they are finished and all their lines lie before
  // `first_line` (their text is gone).
  void forget_before(int64_t first_line);

  std::span<const Block> list() const { return std::span(list_).subspan(first_); }
  std::span<Block> list() { return std::span(list_).subspan(first_); }
  Block* find(uint64_t id);
  // The newest block whose command has started, if any.
  const Block* last_started() const;
  uint64_t count() const { return count_; }

 private:
  void drop_oldest();

  // The blocks from first_ on; those before it are gone and are erased in batches.
  std::vector<Block> list_;
  size_t first_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vn_term::blocks

namespace vn_term::view {

// What a pane reports about its newest finished command block.
struct BlockContext {
  std::string output;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  std::optional<int32_t> exit;
  bool operator==(const BlockContext&) const = default;
};

// What a block badge does when clicked.
struct BlockAction {
  enum class Kind { Toggle, Copy, Rerun };
  Kind kind = Kind::Toggle;
  uint64_t block_id = 0;
  bool operator==(const BlockAction&) const = default;
};

}  // namespace vn_term::view
