// Memory for what every connection holds (its session, its request's
// state, its read buffer), carved from regions of its own rather than the
// heap. A burst of connections then leaves no heap behind that cannot be
// given back: a region goes back to the system once its last block is
// free.
#ifndef VESK_SERVER_BLOCKS_H
#define VESK_SERVER_BLOCKS_H

#include <cstddef>

namespace vesk::server {

// From any thread. Above the largest block size (and under
// AddressSanitizer, always), plain operator new.
void* AllocateBlock(size_t size);
// `size` as it was allocated.
void FreeBlock(void* block, size_t size) noexcept;

template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateBlock(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { FreeBlock(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vesk::server

#endif  // VESK_SERVER_BLOCKS_H
