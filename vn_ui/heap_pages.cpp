#include "vn_ui/heap_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// The end of the memory above the heap's free top made present (or being made present) by a job;
// 0 when none. Used on the window's thread only.
uintptr_t g_present_end = 0;
constexpr std::chrono::milliseconds kLookEvery{50}, kLookAtMost{500};
// When the free top was last looked up, the heap's end and the free top's start then, and how
// long until the next look while the end stays (window thread).
std::chrono::steady_clock::time_point g_looked_at;
uintptr_t g_looked_end = 0;
uintptr_t g_looked_top = 0;
std::chrono::milliseconds g_look_every = kLookEvery;
// Set while a job runs.
std::atomic<bool> g_job_running{false};
std::atomic<bool> g_populate_refused{false};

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

size_t keep_ahead(size_t bytes, const RunElsewhere& run) {
  if (bytes == 0 || g_populate_refused.load(std::memory_order_relaxed) ||
      g_job_running.load(std::memory_order_acquire)) {
    return 0;
  }
  const uintptr_t end = heap_end();
  // Looking the free top up walks the heap's free lists (a fragmented heap has many): it is done
  // when the heap grew or shrank, and otherwise every so often.
  const auto now = std::chrono::steady_clock::now();
  if (end == g_looked_end && now - g_looked_at < g_look_every) return 0;
  const bool same_end = end == g_looked_end;
  g_looked_at = now;
  g_looked_end = end;
  // The heap's free top runs from its start to the end of the heap; the main arena is the window
  // thread's (its heap is the one sbrk grows).
  const struct mallinfo2 info = mallinfo2();
  if (info.keepcost > end) return 0;
  const uintptr_t top = end - info.keepcost;
  // Where the window's thread allocates little (a bot's text streaming in), the top barely moves
  // and each look is wasted work: while it moves less than a sixteenth of `bytes` from one look
  // to the next, the looks grow rarer, down to two a second. A top that moves fast, or an end
  // that moves, brings them back to every 50 ms.
  if (same_end && top >= g_looked_top && top - g_looked_top < bytes / 16) {
    g_look_every = std::min(g_look_every * 2, kLookAtMost);
  } else {
    g_look_every = kLookEvery;
  }
  g_looked_top = top;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Below the free top everything is in use (and was touched then); past the heap's end (after
  // a trim) nothing is present any more.
  if (g_present_end < top || g_present_end > end) g_present_end = top / page * page;
  if (g_present_end >= top + bytes / 2) return 0;
  const uintptr_t to = std::min(end, (top + bytes + page - 1) / page * page);
  if (to <= g_present_end) return 0;
  const uintptr_t from = g_present_end;
  g_present_end = to;
  g_job_running.store(true, std::memory_order_release);
  run([from, to] {
    // Fails harmlessly where the heap was trimmed meanwhile; a kernel older than 5.14 has none.
    if (!make_present(reinterpret_cast<void*>(from), to - from) && errno == EINVAL) {
      g_populate_refused.store(true, std::memory_order_relaxed);
    }
    g_job_running.store(false, std::memory_order_release);
  });
  return to - from;
}

bool make_present(void* data, size_t size) {
  if (size == 0) return true;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(data) / page * page;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size + page - 1) / page * page;
  return madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
}

void give_back() {
  malloc_trim(0);
  g_present_end = 0;
  g_looked_end = 0;
  g_looked_top = 0;
  g_look_every = kLookEvery;
}

void FrameReserve::hold(size_t bytes) {
  if (!block_ && bytes > 0) block_ = std::malloc(bytes);
}

void FrameReserve::release() {
  std::free(block_);
  block_ = nullptr;
}

}  // namespace vn_ui::heap_pages
