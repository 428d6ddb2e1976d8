// The window's heap: what the heap grows after the start is advised for huge pages, once, and
// again after a trimmed top grows back; a frame's image memory, held between frames, serves the
// next frame's image while lines are allocated in between.
#include "vn_ui/heap_pages.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace heap_pages = vn_ui::heap_pages;

// Whether the mapping that holds `p` is advised for huge pages ("hg" among its VmFlags);
// nothing when no mapping holds it.
std::optional<bool> huge_advised(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(' ') > line.find('-')) {
      inside = at >= from && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) {
        if (flag == "hg") return true;
      }
      return false;
    }
  }
  return std::nullopt;
}

// Lines of a terminal's width: small blocks, which the heap serves from its top.
std::vector<std::unique_ptr<char[]>> lines(size_t count) {
  std::vector<std::unique_ptr<char[]>> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique_for_overwrite<char[]>(4000));
  return out;
}

TEST(HeapPages, WhatTheHeapGrowsIsAdvisedOnceAndAgainAfterATrim) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "the kernel has no transparent huge pages";
  }
  heap_pages::start(8 << 20);
  (void)heap_pages::advise_grown();  // whatever the start grew

  // 64 MB of lines, more than earlier tests left free in the heap: it grows, and the last of them
  // lie in what it grew.
  auto first = lines(16000);
  EXPECT_GT(heap_pages::advise_grown(), 0u);
  EXPECT_EQ(huge_advised(first.back().get()), true);
  EXPECT_EQ(heap_pages::advise_grown(), 0u) << "nothing grew since";

  // Given back to the system and grown again: the new top is advised too.
  first.clear();
  malloc_trim(0);
  (void)heap_pages::advise_grown();
  auto again = lines(16000);
  EXPECT_GT(heap_pages::advise_grown(), 0u);
  EXPECT_EQ(huge_advised(again.back().get()), true);
}

// How many of the pages from `from` to `to` are not present.
size_t absent_pages(uintptr_t from, uintptr_t to) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  from = from / page * page;
  std::vector<unsigned char> in((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return in.size();
  return static_cast<size_t>(std::ranges::count_if(in, [](unsigned char c) { return (c & 1) == 0; }));
}

// The memory above the heap's free top (where the next allocations from the top land): present
// after `keep_ahead`, grown and trimmed alike, by a job run where it is handed.
TEST(HeapPages, TheMemoryAboveTheFreeTopIsMadePresentAheadOfUse) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // as the window's process has it: blocks come from the heap
  heap_pages::start(16 << 20);
  constexpr size_t kAhead = size_t{8} << 20;
  const auto free_top = [] {
    const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
    return std::pair{end - mallinfo2().keepcost, end};
  };
  for (const char* how : {"grown", "trimmed and grown again"}) {
    SCOPED_TRACE(how);
    // The heap given back, then grown by allocations (and the top pad after them): what lies
    // above them was never touched.
    heap_pages::give_back();
    const uintptr_t trimmed_end = free_top().second;
    std::vector<std::unique_ptr<char[]>> grown;
    while (free_top().second == trimmed_end && grown.size() < 64) {
      grown.push_back(std::make_unique_for_overwrite<char[]>(1 << 20));
    }
    (void)heap_pages::advise_grown();
    const auto [top, end] = free_top();
    ASSERT_GE(end - top, kAhead) << "the heap grew by less than its top pad";
    const size_t pages = kAhead / static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_GT(absent_pages(top, top + kAhead), pages / 2) << "already present before";

    int jobs = 0;
    const size_t handed = heap_pages::keep_ahead(kAhead, [&](std::function<void()> job) {
      ++jobs;
      job();
    });
    EXPECT_EQ(jobs, 1);
    EXPECT_GE(handed, kAhead - static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(absent_pages(top, top + kAhead), 0u);
    // Nothing used since: no other job.
    EXPECT_EQ(heap_pages::keep_ahead(kAhead, [&](std::function<void()> job) { ++jobs, job(); }), 0u);
    EXPECT_EQ(jobs, 1);
  }
}

// Frames as GDK draws them (an image allocated, drawn and freed) with a terminal's lines
// allocated between them: with the reserve held between frames each image lands where the first
// did, on memory already touched; without it the lines take that memory and the image moves.
TEST(HeapPages, AFrameReserveKeepsTheImageMemoryFromFrameToFrame) {
  constexpr size_t kImage = size_t{4} << 20;  // below the mmap threshold set here
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  for (const bool reserve : {true, false}) {
    heap_pages::FrameReserve held;
    std::vector<std::unique_ptr<char[]>> kept;
    std::vector<const void*> images;
    for (int frame = 0; frame < 6; ++frame) {
      held.release();
      void* image = std::calloc(1, kImage);
      ASSERT_NE(image, nullptr);
      static_cast<volatile char*>(image)[kImage - 1] = 1;
      images.push_back(image);
      std::free(image);
      if (reserve) held.hold(kImage);
      for (auto& line : lines(500)) kept.push_back(std::move(line));  // 2 MB of lines
    }
    const auto moved = std::ranges::count_if(images, [&](const void* p) { return p != images.front(); });
    if (reserve) {
      EXPECT_EQ(moved, 0) << "the image left the memory held for it";
    } else {
      // The heap itself keeps no image in place: the reserve is what does.
      EXPECT_GT(moved, 0);
    }
  }
}

}  // namespace
