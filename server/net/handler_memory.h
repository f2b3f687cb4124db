// Room inside a connection for the operation of a wait that is pending
// nearly all the time (an idle connection's wait on its socket, and its
// timer's), given to the event loop through its own hook, the handler's
// associated allocator: an idle connection's waits then lie in its own
// block rather than each somewhere on the heap. A wait that does not fit,
// or comes while the room is taken, is allocated as usual. Used on the
// connection's thread alone.
#ifndef VESK_SERVER_HANDLER_MEMORY_H
#define VESK_SERVER_HANDLER_MEMORY_H

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <new>
#include <utility>

namespace vesk::server {

class HandlerMemory {
 public:
  HandlerMemory() { ASAN_POISON_MEMORY_REGION(storage_, sizeof storage_); }
  ~HandlerMemory() { ASAN_UNPOISON_MEMORY_REGION(storage_, sizeof storage_); }
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* Allocate(size_t size) {
    if (used_ || size > sizeof storage_) return ::operator new(size);
    used_ = true;
    ASAN_UNPOISON_MEMORY_REGION(storage_, size);
    return storage_;
  }
  void Deallocate(void* pointer) noexcept {
    if (pointer != storage_) return ::operator delete(pointer);
    // Out of bounds until taken again, as freed memory is.
    ASAN_POISON_MEMORY_REGION(storage_, sizeof storage_);
    used_ = false;
  }

 private:
  // A socket's or a timer's wait with a handler that holds the connection.
  alignas(std::max_align_t) std::byte storage_[128];
  bool used_ = false;
};

template <class T>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(HandlerMemory& memory) noexcept : memory_(&memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory()) {}
  T* allocate(size_t n) { return static_cast<T*>(memory_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { memory_->Deallocate(p); }
  HandlerMemory* memory() const noexcept { return memory_; }
  template <class U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory();
  }

 private:
  HandlerMemory* memory_;
};

// `handler`, with its operation allocated in `memory`.
template <class Handler>
class InMemory {
 public:
  using allocator_type = HandlerAllocator<Handler>;
  InMemory(HandlerMemory& memory, Handler handler) : memory_(&memory), handler_(std::move(handler)) {}
  allocator_type get_allocator() const noexcept { return allocator_type(*memory_); }
  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  HandlerMemory* memory_;
  Handler handler_;
};

template <class Handler>
InMemory<Handler> WithMemory(HandlerMemory& memory, Handler handler) {
  return InMemory<Handler>(memory, std::move(handler));
}

}  // namespace vesk::server

#endif  // VESK_SERVER_HANDLER_MEMORY_H
