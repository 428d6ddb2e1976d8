#include "vn_ui/heap_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vn_ui::heap_pages {

namespace {

// The end of the heap already advised; 0 before `start`. Used on the window's thread only.
uintptr_t g_advised_end = 0;
bool g_refused = false;

uintptr_t heap_end() {
  return reinterpret_cast<uintptr_t>(sbrk(0));
}

}  // namespace

void start(size_t step) {
  mallopt(M_TOP_PAD, static_cast<int>(step));
  // What the heap holds so far was touched page by page: only what it grows from here is advised.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  g_advised_end = (heap_end() + page - 1) / page * page;
}

size_t advise_grown() {
  if (g_advised_end == 0 || g_refused) return 0;
  const uintptr_t end = heap_end();
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (end <= g_advised_end) {
    // Trimmed: what grows again above `end` is new address space, advised when it comes.
    g_advised_end = end / page * page;
    return 0;
  }
  const uintptr_t from = g_advised_end;
  const uintptr_t to = (end + page - 1) / page * page;
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) != 0) {
    // A kernel without transparent huge pages: the heap stays in small pages.
    if (errno == EINVAL) g_refused = true;
    g_advised_end = to;
    return 0;
  }
  g_advised_end = to;
  return to - from;
}

void FrameReserve::hold(size_t bytes) {
  if (!block_ && bytes > 0) block_ = std::malloc(bytes);
}

void FrameReserve::release() {
  std::free(block_);
  block_ = nullptr;
}

}  // namespace vn_ui::heap_pages
