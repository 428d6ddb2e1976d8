#include "vn_term/blocks.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vn_term::blocks;
namespace sg = vn_term::osc133::segment;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point t0{};

TEST(Blocks, PromptCommandDoneMakesOneFinishedBlock) {
  Blocks b;
  b.apply(sg::PromptStart{}, 0, t0);
  b.apply(sg::InputStart{}, 0, t0 + 1ms);
  b.apply(sg::CommandStart{"ls -l"}, 1, t0 + 10ms);
  b.apply(sg::CommandDone{2}, 5, t0 + 1510ms + 700us);
  b.apply(sg::PromptStart{}, 5, t0 + 2s);
  ASSERT_EQ(b.list().size(), 2u);
  const Block& done = b.list()[0];
  EXPECT_EQ(done.id, 1u);
  EXPECT_EQ(done.prompt_line, 0);
  EXPECT_EQ(done.output_line, 1);
  EXPECT_EQ(done.end_line, 5);
  EXPECT_EQ(done.command, "ls -l");
  EXPECT_EQ(done.exit, 2);
  EXPECT_EQ(done.duration_ms, 1500u);  // sub-millisecond parts dropped
  const Block& open = b.list()[1];
  EXPECT_EQ(open.id, 2u);
  EXPECT_EQ(open.prompt_line, 5);
  EXPECT_FALSE(open.output_line);
  EXPECT_FALSE(open.end_line);
}

TEST(Blocks, PromptWithoutCommandIsReplacedByTheNext) {
  Blocks b;
  b.apply(sg::PromptStart{}, 0, t0);
  b.apply(sg::PromptStart{}, 1, t0);
  ASSERT_EQ(b.list().size(), 1u);
  EXPECT_EQ(b.list()[0].id, 2u);
  EXPECT_EQ(b.list()[0].prompt_line, 1);
  EXPECT_EQ(b.count(), 2u);
}

TEST(Blocks, NextPromptEndsACommandWithoutDoneMark) {
  Blocks b;
  b.apply(sg::PromptStart{}, 0, t0);
  b.apply(sg::CommandStart{}, 1, t0);
  b.apply(sg::PromptStart{}, 3, t0 + 5ms);
  ASSERT_EQ(b.list().size(), 2u);
  EXPECT_EQ(b.list()[0].end_line, 3);
  EXPECT_FALSE(b.list()[0].exit);
  EXPECT_FALSE(b.list()[0].duration_ms);
  EXPECT_FALSE(b.list()[0].command);
  // A late D mark for the new prompt block (no command ran there) changes nothing.
  b.apply(sg::CommandDone{0}, 4, t0);
  EXPECT_FALSE(b.list()[1].end_line);
}

TEST(Blocks, MarksWithoutTheirBlockChangeNothing) {
  Blocks b;
  b.apply(sg::CommandStart{"x"}, 1, t0);
  b.apply(sg::CommandDone{1}, 2, t0);
  b.apply(sg::Cwd{"/"}, 2, t0);
  b.apply(sg::Ask{"q"}, 2, t0);
  b.apply(sg::Output{"o"}, 2, t0);
  EXPECT_TRUE(b.list().empty());
  // A second D keeps the first one's values.
  b.apply(sg::PromptStart{}, 0, t0);
  b.apply(sg::CommandStart{"x"}, 1, t0);
  b.apply(sg::CommandDone{1}, 2, t0 + 3ms);
  b.apply(sg::CommandDone{9}, 7, t0 + 9ms);
  EXPECT_EQ(b.list()[0].end_line, 2);
  EXPECT_EQ(b.list()[0].exit, 1);
  EXPECT_EQ(b.list()[0].duration_ms, 3u);
  // A second C replaces the command line (and an absent one clears it).
  b.apply(sg::PromptStart{}, 3, t0);
  b.apply(sg::CommandStart{"first"}, 4, t0);
  b.apply(sg::CommandStart{}, 5, t0);
  EXPECT_EQ(b.list()[1].output_line, 5);
  EXPECT_FALSE(b.list()[1].command);
}

TEST(Blocks, ForgetsOnlyBlocksWhoseLinesAreAllGone) {
  Blocks b;
  auto run = [&](int64_t prompt, int64_t end) {
    b.apply(sg::PromptStart{}, prompt, t0);
    b.apply(sg::CommandStart{"c"}, prompt + 1, t0);
    b.apply(sg::CommandDone{0}, end, t0);
  };
  run(0, 10);
  run(10, 20);
  run(20, 30);
  b.apply(sg::PromptStart{}, 30, t0);
  b.apply(sg::CommandStart{"running"}, 31, t0);
  b.forget_before(20);
  ASSERT_EQ(b.list().size(), 2u);
  EXPECT_EQ(b.list()[0].id, 3u);  // its lines 20..29 are still there
  b.forget_before(1000);
  ASSERT_EQ(b.list().size(), 1u);  // a running block is kept
  EXPECT_EQ(b.list()[0].command, "running");
  b.clear();
  b.apply(sg::PromptStart{}, 0, t0);
  EXPECT_EQ(b.list()[0].id, 5u);  // ids go on after removals
}

// A program may print marks with no line between them: the blocks kept stay bounded, the oldest go
// first, and a block is still found by its id.
TEST(Blocks, KeepsAtMostTheBoundOldestGoingFirst) {
  Blocks b;
  const uint64_t total = 3 * kMaxBlocks + 7;
  for (uint64_t k = 0; k < total; ++k) {
    b.apply(sg::PromptStart{}, 1, t0);
    b.apply(sg::CommandStart{std::to_string(k)}, 1, t0);
    b.apply(sg::CommandDone{0}, 1, t0);
  }
  ASSERT_EQ(b.list().size(), kMaxBlocks);
  EXPECT_EQ(b.list().front().id, total - kMaxBlocks + 1);
  EXPECT_EQ(b.list().back().id, total);
  EXPECT_EQ(b.count(), total);
  for (uint64_t id : {uint64_t{1}, total - kMaxBlocks, total + 1}) EXPECT_EQ(b.find(id), nullptr) << id;
  for (uint64_t id : {total - kMaxBlocks + 1, total - 100, total}) {
    ASSERT_NE(b.find(id), nullptr) << id;
    EXPECT_EQ(b.find(id)->command, std::to_string(id - 1));
  }
  // The newest started block, also behind a prompt that has no command yet.
  ASSERT_NE(b.last_started(), nullptr);
  EXPECT_EQ(b.last_started()->id, total);
  b.apply(sg::PromptStart{}, 2, t0);
  EXPECT_EQ(b.list().size(), kMaxBlocks);
  EXPECT_EQ(b.last_started()->id, total);
  EXPECT_EQ(b.list().back().id, total + 1);
  // Lines scrolling out still take blocks away from the oldest end.
  b.forget_before(2);
  ASSERT_EQ(b.list().size(), 1u);
  EXPECT_EQ(b.list()[0].id, total + 1);
  EXPECT_EQ(b.last_started(), nullptr);
}

}  // namespace
