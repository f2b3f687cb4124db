// Storage for a connection's read buffer, which it holds only while
// requests come and gives back once quiet for a moment (an idle kept-alive
// connection waits without one). Blocks of the common size are kept by
// each thread for the next of its connections that wakes; the rest come
// from and go to the heap.
#ifndef VESK_SERVER_READ_BLOCKS_H
#define VESK_SERVER_READ_BLOCKS_H

#include <cstddef>

namespace vesk::server {

// The common size: what one read takes.
inline constexpr size_t kReadBlock = 4096;

// A block of `bytes`; the same size to give it back, on any thread.
void* TakeReadBlock(size_t bytes);
void GiveReadBlock(void* block, size_t bytes) noexcept;

// For the read buffer.
template <class T>
struct ReadBlockAllocator {
  using value_type = T;
  ReadBlockAllocator() = default;
  template <class U>
  ReadBlockAllocator(const ReadBlockAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(TakeReadBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { GiveReadBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ReadBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vesk::server

#endif  // VESK_SERVER_READ_BLOCKS_H
