// Storage for what a connection keeps for its whole life (its session and
// the count of its references): blocks of one size carved from slabs, one
// pool a thread. Connections that stay lie side by side, apart from what
// each request takes and gives back, and a slab whose connections have all
// closed goes back to the heap whole, where the trim after a burst can
// hand its pages back to the system.
#ifndef VESK_SERVER_CONNECTION_POOL_H
#define VESK_SERVER_CONNECTION_POOL_H

#include <cstddef>
#include <new>

namespace vesk::server {

// A block of `size` bytes from the calling thread's pool of that size; it
// may be given back on any thread.
void* TakeConnectionBlock(size_t size);
void GiveConnectionBlock(void* block) noexcept;

// For std::allocate_shared: one object at a time.
template <class T>
struct ConnectionAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  using value_type = T;
  ConnectionAllocator() = default;
  template <class U>
  ConnectionAllocator(const ConnectionAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(TakeConnectionBlock(sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return ::operator delete(p);
    GiveConnectionBlock(p);
  }
  template <class U>
  bool operator==(const ConnectionAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vesk::server

#endif  // VESK_SERVER_CONNECTION_POOL_H
