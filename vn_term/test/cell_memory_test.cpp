// Memory for lines' cells: pieces in use never overlap, whatever their sizes, a freed piece
// serves the next request of its size, and a model's lines survive the reuse of freed ones.
#include "vn_term/cell_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vn_term/terminal.hpp"

namespace {

using vn_term::terminal::allocate_cells;
using vn_term::terminal::cell_memory_reserved;
using vn_term::terminal::free_cells;

struct Piece {
  unsigned char* p;
  size_t bytes;
  unsigned char fill;
};

// Random sizes (blocks' ends, sizes past the blocks' largest piece included), filled with a byte
// of their own, freed in random order and asked for again: every piece still in use keeps its
// bytes, and each is aligned for any cell.
TEST(CellMemory, PiecesInUseKeepTheirBytes) {
  std::mt19937 rng(7);
  std::vector<Piece> live;
  auto check = [&] {
    for (const Piece& x : live) {
      ASSERT_EQ(reinterpret_cast<uintptr_t>(x.p) % 16, 0u);
      ASSERT_TRUE(std::all_of(x.p, x.p + x.bytes, [&](unsigned char c) { return c == x.fill; })) << x.bytes;
    }
  };
  for (int round = 0; round < 4000; ++round) {
    if (!live.empty() && rng() % 3 == 0) {
      const size_t k = rng() % live.size();
      free_cells(live[k].p, live[k].bytes);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    const size_t bytes = rng() % 8 == 0 ? 65536 + rng() % 40000 : 1 + rng() % 21000;
    auto* p = static_cast<unsigned char*>(allocate_cells(bytes));
    const auto fill = static_cast<unsigned char>(round);
    std::memset(p, fill, bytes);
    live.push_back({p, bytes, fill});
    if (round % 500 == 0) check();
  }
  check();
  for (const Piece& x : live) free_cells(x.p, x.bytes);
}

// Freed pieces serve later lines of their size; once no piece is in use (every terminal closed),
// the blocks go back to the system.
TEST(CellMemory, FreedPiecesServeLaterLinesAndAllFreedGoesBack) {
  void* held = allocate_cells(100);  // keeps the blocks while the lines come and go
  std::vector<void*> lines;
  for (int k = 0; k < 2000; ++k) lines.push_back(allocate_cells(4000));
  const size_t reserved = cell_memory_reserved();
  EXPECT_GE(reserved, size_t{2000 * 4000});
  for (void* p : lines) free_cells(p, 4000);
  for (void*& p : lines) p = allocate_cells(3900);  // the same size of piece
  EXPECT_EQ(cell_memory_reserved(), reserved);
  for (void* p : lines) free_cells(p, 3900);
  EXPECT_EQ(cell_memory_reserved(), reserved);
  free_cells(held, 100);
  EXPECT_EQ(cell_memory_reserved(), 0u);
  // And the pool starts again from nothing.
  void* again = allocate_cells(4000);
  std::memset(again, 1, 4000);
  EXPECT_GT(cell_memory_reserved(), 0u);
  free_cells(again, 4000);
}

// A scrollback filled twice over with lines of many lengths, then scrolled through: each kept
// line reads as written.
TEST(CellMemory, ScrollbackLinesReadAsWritten) {
  vn_term::terminal::Model m(120, 10);
  std::string out;
  auto line_text = [](int k) {
    return "line " + std::to_string(k) + std::string(static_cast<size_t>(k % 110), 'x');
  };
  constexpr int kLines = 2 * static_cast<int>(vn_term::terminal::kScrollbackLines);
  for (int k = 0; k < kLines; ++k) {
    out += line_text(k) + "\r\n";
    if (out.size() > 65536) {
      m.process(out);
      out.clear();
    }
  }
  m.process(out);
  ASSERT_EQ(m.history_size(), vn_term::terminal::kScrollbackLines);
  // The screen's first line is the last one written minus its rows; the scrollback ends above it.
  for (size_t back = 1; back <= m.history_size(); back += 997) {
    const int k = kLines - 9 - static_cast<int>(back);
    const std::u32string chars = m.line_chars(-static_cast<int64_t>(back));
    std::string got;
    for (char32_t c : chars) got += c == 0 ? ' ' : static_cast<char>(c);
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, line_text(k)) << back;
  }
}

}  // namespace
