#include "vn_term/cell_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <mutex>
#include <new>
#include <vector>

namespace vn_term::terminal {

namespace {

// Sizes in steps of 256 bytes up to 64 KiB (a line of 1,024 cells is 20 KiB); a freed piece waits
// in the list of its size for the next request of that size.
constexpr size_t kStep = 256;
constexpr size_t kLargest = size_t{64} << 10;
constexpr size_t kBlock = size_t{1} << 20;

struct FreePiece {
  FreePiece* next;
};

struct Pool {
  std::mutex mutex;
  std::array<FreePiece*, kLargest / kStep + 1> free{};
  char* next = nullptr;  // the unused rest of the newest block
  size_t left = 0;
  size_t reserved = 0;
  size_t in_use = 0;          // bytes of the pieces handed out and not given back
  std::vector<void*> blocks;  // every block, to give back once no piece is in use
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: lines of static models may outlive it otherwise
  return *p;
}

}  // namespace

void* allocate_cells(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) return ::operator new (bytes, std::align_val_t{16});
  const size_t cls = (bytes + kStep - 1) / kStep;
  const size_t size = cls * kStep;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.in_use += size;
  if (FreePiece* f = p.free[cls]) {
    p.free[cls] = f->next;
    return f;
  }
  if (p.left < size) {
    // The rest of the block (less than a piece of this size) serves smaller sizes.
    while (p.left >= kStep) {
      const size_t c = p.left / kStep;
      auto* f = reinterpret_cast<FreePiece*>(p.next);
      f->next = p.free[c];
      p.free[c] = f;
      p.next += c * kStep;
      p.left -= c * kStep;
    }
    void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      p.in_use -= size;
      throw std::bad_alloc();
    }
    p.blocks.push_back(block);
    p.next = static_cast<char*>(block);
    p.left = kBlock;
    p.reserved += kBlock;
  }
  void* out = p.next;
  p.next += size;
  p.left -= size;
  return out;
}

void free_cells(void* ptr, size_t bytes) noexcept {
  if (!ptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) {
    ::operator delete (ptr, std::align_val_t{16});
    return;
  }
  const size_t cls = (bytes + kStep - 1) / kStep;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto* f = static_cast<FreePiece*>(ptr);
  f->next = p.free[cls];
  p.free[cls] = f;
  p.in_use -= cls * kStep;
  if (p.in_use == 0) {
    // No line holds cells any more (every terminal closed): the blocks go back to the system.
    for (void* block : p.blocks) ::munmap(block, kBlock);
    p.blocks.clear();
    p.free.fill(nullptr);
    p.next = nullptr;
    p.left = 0;
    p.reserved = 0;
  }
}

size_t cell_memory_reserved() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.reserved;
}

}  // namespace vn_term::terminal
