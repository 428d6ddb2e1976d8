// Memory for the cells of a terminal's lines, kept apart from the process heap.
//
// A terminal that streams output fills its scrollback with new lines, tens of megabytes of cells
// the first time. Taken from the heap, those lines took the memory that each frame's image had
// just given back, so every frame's image needed new pages, and every new page costs a fault on
// first touch (tens of microseconds each on a virtual machine): the first frames after a command
// took the faults of a whole image each. Cells come from blocks of their own instead: the frame's
// memory stays for the next frame, and the new pages the scrollback needs are touched while output
// is read (a bounded step of each frame), not while a frame is drawn.
#pragma once

#include <cstddef>

namespace vn_term::terminal {

// `bytes` of memory aligned to 16 bytes, from the cell blocks (large requests from the heap).
void* allocate_cells(size_t bytes);
// Gives back memory from allocate_cells of the same size, for later lines to reuse.
void free_cells(void* p, size_t bytes) noexcept;
// The bytes held by the cell blocks (in use or free for reuse). Once no piece is in use, the
// blocks are given back to the system.
size_t cell_memory_reserved();

// The allocator of lines' cells (stateless: any two are equal).
template <class T>
struct CellAllocator {
  using value_type = T;
  CellAllocator() = default;
  template <class U>
  CellAllocator(const CellAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(allocate_cells(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_cells(p, n * sizeof(T)); }
  friend bool operator==(const CellAllocator&, const CellAllocator&) { return true; }
};

}  // namespace vn_term::terminal
