// The growable page buffer.
#include "host/page_stream.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace vesk {
namespace {

// Buffers of kKeptCapacity bytes from pages that have been sent. Taken and
// given back by any thread without a lock; freed with the module.
class KeptBuffers {
 public:
  KeptBuffers() = default;
  KeptBuffers(const KeptBuffers&) = delete;
  KeptBuffers& operator=(const KeptBuffers&) = delete;
  ~KeptBuffers() {
    for (Slot& slot : slots_) std::free(slot.buffer.exchange(nullptr));
  }

  // A kept buffer, or null when none is.
  char* Take() {
    for (Slot& slot : slots_) {
      if (slot.buffer.load(std::memory_order_relaxed) == nullptr) continue;
      if (char* buffer = slot.buffer.exchange(nullptr, std::memory_order_acquire)) return buffer;
    }
    return nullptr;
  }
  // Keeps buffer in a free slot; false, keeping nothing, when there is none.
  bool Keep(char* buffer) {
    for (Slot& slot : slots_) {
      char* empty = nullptr;
      if (slot.buffer.compare_exchange_strong(empty, buffer, std::memory_order_release, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

 private:
  struct alignas(64) Slot {  // a cache line each: the threads do not share one
    std::atomic<char*> buffer{nullptr};
  };
  std::array<Slot, 4> slots_{};
};

constinit KeptBuffers kept;

}  // namespace

void CPageStream::Recycle(DetachedPage page) {
  if (page.data && page.capacity == kKeptCapacity && kept.Keep(page.data.get())) (void)page.data.release();
}

// The content must always leave the spare byte for Detach.
void CPageStream::Grow(uint32_t count) {
  uint64_t needed = uint64_t{length_} + count;
  uint64_t grown = capacity_;
  while (grown <= needed) grown += kGrowBy;
  if (grown > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  if (!buffer_ && grown == kKeptCapacity) {
    if (char* buffer = kept.Take()) {
      buffer_.reset(buffer);
      capacity_ = kKeptCapacity;
      return;
    }
  }
  char* resized = static_cast<char*>(std::realloc(buffer_.get(), grown));
  if (resized == nullptr) throw std::bad_alloc();
  (void)buffer_.release();
  buffer_.reset(resized);
  capacity_ = static_cast<uint32_t>(grown);
}

DetachedPage CPageStream::Detach() {
  if (!buffer_ || !written_) return {};
  buffer_.get()[length_] = '\0';
  DetachedPage page{std::move(buffer_), length_, capacity_};
  length_ = capacity_ = 0;
  written_ = false;
  return page;
}

}  // namespace vesk
