// The heap of the window's thread in huge pages, so that the memory a streaming terminal's lines
// and each frame's image take as the heap grows costs few page faults.
#pragma once

#include <cstddef>
#include <functional>

namespace vn_ui::heap_pages {

// Once at start, before the window's thread allocates much: the heap grows in steps of
// `step` bytes (address space, no memory until touched), so that most of each step is still
// untouched when `advise_grown` asks for huge pages on it.
void start(size_t step);

// Asks the kernel for huge pages on the heap's part grown since the last call (a freed top given
// back and grown again counts as grown). Returns the bytes newly advised: 0 when nothing grew or
// the kernel has no huge pages. Cheap when nothing grew: the window calls it before each frame
// and after each drain of its queue.
size_t advise_grown();

// A page the window's thread touches first costs it a page fault, and the kernel (here, the
// machine's host too) zeroes the page then: 2 MiB at a time in huge pages, milliseconds each on
// some virtual machines. A frame's image, and a streaming terminal's lines, land on the heap's
// free top, never touched after the heap grew or was trimmed. `keep_ahead` runs on the window's
// thread, after `advise_grown`: after each drain of its queue, and when a frame's reserve is
// taken anew from the top (not in every frame: the look-up below walks the heap's free lists, up
// to a millisecond on a fragmented heap). When less than `bytes` / 2 of what lies above the start
// of the heap's free top is known present (looked up when the heap's end moved, else at most
// every 50 ms, or every 500 ms while the top hardly moves between looks), it
// hands `run` (another thread) the job of making present the memory up to `bytes` above that
// start, so that the faults are taken there, not inside a frame. One job at a time. Making pages
// present changes no data: the job may run while the window's thread allocates and writes there.
// Returns the bytes handed to a job (0 when none was started).
using RunElsewhere = std::function<void(std::function<void()>)>;
size_t keep_ahead(size_t bytes, const RunElsewhere& run);

// Makes the pages of [data, data + size) present and written-to in one call (the pages it touches
// in part included), where the kernel can (5.14 and later): false with errno set where it cannot.
bool make_present(void* data, size_t size);

// Gives the heap's free memory back to the system (a window once idle); what `keep_ahead` made
// present goes with it, and the next call looks the free top up again.
void give_back();

// GDK allocates each frame's image (a window's pixels) on the heap and frees it at the end of the
// frame. A terminal streaming output allocates its new lines between frames, and the heap hands
// them the memory the image just gave back: the next image then went to the heap's top, into
// memory never touched, and took a page fault on each of its pages, frame after frame while the
// scrollback fills. Held from the end of one frame until just before the next image is
// allocated, the image's memory is not given to the lines (they take fresh memory, between
// frames, in time-bounded drains) and serves the next image again.
class FrameReserve {
 public:
  FrameReserve() = default;
  FrameReserve(const FrameReserve&) = delete;
  FrameReserve& operator=(const FrameReserve&) = delete;
  ~FrameReserve() { release(); }

  // After a frame whose image took `bytes`: holds that much of the heap (not touched), unless
  // already holding.
  void hold(size_t bytes);
  // Before the next frame's image is allocated. Held while the window is idle, it is the first
  // image's after the pause.
  void release();
  bool held() const { return block_ != nullptr; }

 private:
  void* block_ = nullptr;
};

}  // namespace vn_ui::heap_pages
