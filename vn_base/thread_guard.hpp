// The window's thread never waits: a guard for the calls that do (a child process run and waited
// for, a secret looked up, an HTTP request). The UI layer marks the thread that runs the window;
// each such call checks the mark first. In debug and test builds (VN_WINDOW_THREAD_GUARD) a call
// on the marked thread fails loudly: it names itself on standard error and aborts, the way an
// assertion does, so that the test suite finds the next such call by itself. In a release build
// the check does nothing.
#pragma once

#include <string_view>

namespace vn {

// Marks (or unmarks) the calling thread as the window's thread.
void mark_window_thread(bool marked = true);
// Whether the calling thread is marked.
bool on_window_thread();

// Marks the calling thread for its lifetime, and restores the previous mark after.
class WindowThreadScope {
 public:
  WindowThreadScope() : previous_(on_window_thread()) { mark_window_thread(true); }
  ~WindowThreadScope() { mark_window_thread(previous_); }
  WindowThreadScope(const WindowThreadScope&) = delete;
  WindowThreadScope& operator=(const WindowThreadScope&) = delete;

 private:
  bool previous_;
};

// Whether the guard is built in (debug and test builds).
bool window_thread_guard_enabled();

// Called before a call that blocks; `what` names it ("run git status", "secret lookup"). On the
// window's thread, with the guard built in, it calls the guard's handler (which by default
// prints "blocking call on the window's thread: {what}" and aborts).
void expect_off_window_thread(std::string_view what);

// Replaces the handler (tests observe the guard with it instead of aborting); returns the one
// it replaces. nullptr restores the default. The handler is process-wide.
using WindowThreadGuardHandler = void (*)(std::string_view what);
WindowThreadGuardHandler set_window_thread_guard_handler(WindowThreadGuardHandler handler);

}  // namespace vn
