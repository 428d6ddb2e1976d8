// The heap of the window's thread in huge pages, so that the memory a streaming terminal's lines
// and each frame's image take as the heap grows costs few page faults.
#pragma once

#include <cstddef>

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

}  // namespace vn_ui::heap_pages
