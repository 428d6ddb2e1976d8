// The window's heap in huge pages: what the heap grows after the start is advised for huge pages,
// once, and again after a trimmed top grows back.
#include "vn_ui/heap_pages.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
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

}  // namespace
