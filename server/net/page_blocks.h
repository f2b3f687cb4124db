// Pages for what a connection holds only while requests come (its read
// buffer and its exchange). Taken from the heap, they would lie between
// the sessions that stay, and once given back the holes, each smaller than
// a page, could neither be trimmed nor wholly reused: an idle connection
// would keep its share of them. Kept apart, they go back to the system.
#ifndef VESK_SERVER_PAGE_BLOCKS_H
#define VESK_SERVER_PAGE_BLOCKS_H

#include <cstddef>

namespace vesk::server {

// A block of at least `bytes`, page-aligned; the same size to give it back.
// A few blocks of one page are kept by each thread for the next connection.
void* TakePages(size_t bytes);
void GivePages(void* block, size_t bytes) noexcept;

// For containers whose storage comes and goes with the requests.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(TakePages(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { GivePages(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vesk::server

#endif  // VESK_SERVER_PAGE_BLOCKS_H
