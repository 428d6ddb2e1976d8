/*
 * Holds a mark for each thread and, in builds with VN_WINDOW_THREAD_GUARD, reports guarded calls
 * made on a marked thread. The mark is thread-local, while the handler is one atomic pointer
 * shared by the process. A null handler stands for the one that aborts.
 */
#include "vn_base/thread_guard.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vn {
namespace {

thread_local bool marked_thread = false;

void abort_handler(std::string_view what) {
  // The length is passed because a string_view need not end in a NUL.
  std::fprintf(stderr, "blocking call on the window's thread: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

std::atomic<WindowThreadGuardHandler> handler{nullptr};

}  // namespace

void mark_window_thread(bool marked) {
  marked_thread = marked;
}

bool on_window_thread() {
  return marked_thread;
}

bool window_thread_guard_enabled() {
#ifdef VN_WINDOW_THREAD_GUARD
  return true;
#else
  return false;
#endif
}

void expect_off_window_thread(std::string_view what) {
  if (!window_thread_guard_enabled() || !marked_thread) return;
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // it.
  WindowThreadGuardHandler h = handler.load();
  (h ? h : abort_handler)(what);
}

WindowThreadGuardHandler set_window_thread_guard_handler(WindowThreadGuardHandler h) {
  return handler.exchange(h);
}

}  // namespace vn
