// Storage for a request's head (its target and its fields) that a
// connection reuses from request to request: taken by bumping a pointer
// through a block, given back all at once before the next head is parsed.
// What does not fit comes from the heap as before.
#ifndef VESK_SERVER_HEAD_ARENA_H
#define VESK_SERVER_HEAD_ARENA_H

#include <cstddef>
#include <new>

namespace vesk::server {

class HeadArena {
 public:
  HeadArena() = default;
  HeadArena(const HeadArena&) = delete;
  HeadArena& operator=(const HeadArena&) = delete;

  void* Allocate(size_t size) {
    const size_t rounded = (size + kAlign - 1) & ~(kAlign - 1);
    if (rounded <= sizeof block_ - used_) {
      void* at = block_ + used_;
      used_ += rounded;
      return at;
    }
    return ::operator new(size);
  }
  void Deallocate(void* pointer) {
    if (!Holds(pointer)) ::operator delete(pointer);
  }
  // Only once nothing taken from the block is in use.
  void Reset() { used_ = 0; }

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  bool Holds(const void* pointer) const {
    const auto* byte = static_cast<const std::byte*>(pointer);
    return byte >= block_ && byte < block_ + sizeof block_;
  }

  // A browser's head and its fields' bookkeeping, most of the time.
  alignas(std::max_align_t) std::byte block_[2048];
  size_t used_ = 0;
};

// An allocator over a HeadArena; without one, the heap.
template <class T>
class HeadAllocator {
 public:
  using value_type = T;

  HeadAllocator() = default;
  explicit HeadAllocator(HeadArena* arena) : arena_(arena) {}
  template <class U>
  HeadAllocator(const HeadAllocator<U>& other) : arena_(other.arena()) {}

  T* allocate(size_t count) {
    const size_t size = count * sizeof(T);
    return static_cast<T*>(arena_ != nullptr ? arena_->Allocate(size) : ::operator new(size));
  }
  void deallocate(T* pointer, size_t) {
    if (arena_ != nullptr) return arena_->Deallocate(pointer);
    ::operator delete(pointer);
  }
  HeadArena* arena() const { return arena_; }

  template <class U>
  bool operator==(const HeadAllocator<U>& other) const {
    return arena_ == other.arena();
  }

 private:
  HeadArena* arena_ = nullptr;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_HEAD_ARENA_H
