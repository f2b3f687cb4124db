#include "net/connection_pool.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <vector>

#include "host/mutex.h"

namespace vesk::server {
namespace {

constexpr size_t kBlocksPerSlab = 32;
// Empty slabs a pool keeps for the next connections; the others go back.
constexpr size_t kSpareSlabs = 1;
// Before each block, its slab's address; blocks stay aligned.
constexpr size_t kHeader = alignof(std::max_align_t);

constexpr size_t RoundUp(size_t bytes) { return (bytes + kHeader - 1) & ~(kHeader - 1); }

class Pool;

struct Slab {
  explicit Slab(Pool* owner) : pool(owner) {}
  Pool* const pool;
  Slab* prev = nullptr;  // among the pool's slabs with a free block
  Slab* next = nullptr;
  size_t freeCount = 0;
  uint8_t freeStack[kBlocksPerSlab];  // indexes of the free blocks

  std::byte* Blocks() { return reinterpret_cast<std::byte*>(this) + RoundUp(sizeof(Slab)); }
};

class Pool {
 public:
  explicit Pool(size_t size) : size_(size), stride_(kHeader + RoundUp(size)) {}
  ~Pool() {
    while (partial_ != nullptr) {
      Slab* slab = partial_;
      Unlink(slab);
      Delete(slab);
    }
  }

  size_t size() const { return size_; }

  void* Take() {
    Hold hold(mutex_);
    if (partial_ == nullptr) Link(New());
    Slab* slab = partial_;
    if (slab->freeCount == kBlocksPerSlab) --emptySlabs_;
    const size_t index = slab->freeStack[--slab->freeCount];
    if (slab->freeCount == 0) Unlink(slab);
    ++live_;
    void* block = slab->Blocks() + index * stride_ + kHeader;
    ASAN_UNPOISON_MEMORY_REGION(block, size_);
    return block;
  }

  void Give(Slab* slab, void* block) {
    bool last = false;
    {
      Hold hold(mutex_);
      // Out of bounds until taken again, as freed memory is.
      ASAN_POISON_MEMORY_REGION(block, size_);
      const auto index = static_cast<size_t>(static_cast<std::byte*>(block) - kHeader - slab->Blocks()) / stride_;
      if (slab->freeCount == 0) Link(slab);
      slab->freeStack[slab->freeCount++] = static_cast<uint8_t>(index);
      --live_;
      if (slab->freeCount == kBlocksPerSlab && ++emptySlabs_ > kSpareSlabs) {
        --emptySlabs_;
        Unlink(slab);
        Delete(slab);
      }
      last = orphaned_ && live_ == 0;
    }
    if (last) delete this;
  }

  // Its thread has ended: the last block given back takes the pool along.
  void Orphan() {
    bool last = false;
    {
      Hold hold(mutex_);
      orphaned_ = true;
      last = live_ == 0;
    }
    if (last) delete this;
  }

 private:
  Slab* New() VESK_REQUIRES(mutex_) {
    void* raw = ::operator new(RoundUp(sizeof(Slab)) + stride_ * kBlocksPerSlab);
    auto* slab = new (raw) Slab(this);
    for (size_t i = 0; i < kBlocksPerSlab; ++i) {
      std::byte* at = slab->Blocks() + i * stride_;
      *reinterpret_cast<Slab**>(at) = slab;
      ASAN_POISON_MEMORY_REGION(at + kHeader, size_);
      slab->freeStack[slab->freeCount++] = static_cast<uint8_t>(kBlocksPerSlab - 1 - i);
    }
    ++emptySlabs_;
    return slab;
  }
  void Delete(Slab* slab) {
    ASAN_UNPOISON_MEMORY_REGION(slab->Blocks(), stride_ * kBlocksPerSlab);
    slab->~Slab();
    ::operator delete(slab);
  }
  void Link(Slab* slab) VESK_REQUIRES(mutex_) {
    slab->prev = nullptr;
    slab->next = partial_;
    if (partial_ != nullptr) partial_->prev = slab;
    partial_ = slab;
  }
  void Unlink(Slab* slab) VESK_REQUIRES(mutex_) {
    if (slab->prev != nullptr) slab->prev->next = slab->next;
    else partial_ = slab->next;
    if (slab->next != nullptr) slab->next->prev = slab->prev;
    slab->prev = slab->next = nullptr;
  }

  const size_t size_;
  const size_t stride_;
  Mutex mutex_;
  Slab* partial_ VESK_GUARDED_BY(mutex_) = nullptr;
  size_t emptySlabs_ VESK_GUARDED_BY(mutex_) = 0;
  size_t live_ VESK_GUARDED_BY(mutex_) = 0;
  bool orphaned_ VESK_GUARDED_BY(mutex_) = false;
};

// The thread's pools, one a size.
struct ThreadPools {
  std::vector<Pool*> pools;
  ~ThreadPools() {
    for (Pool* pool : pools) pool->Orphan();
  }
  Pool& For(size_t size) {
    for (Pool* pool : pools) {
      if (pool->size() == size) return *pool;
    }
    return *pools.emplace_back(new Pool(size));
  }
};

thread_local ThreadPools threadPools;

}  // namespace

void* TakeConnectionBlock(size_t size) { return threadPools.For(size).Take(); }

void GiveConnectionBlock(void* block) noexcept {
  if (block == nullptr) return;
  Slab* slab = *reinterpret_cast<Slab**>(static_cast<std::byte*>(block) - kHeader);
  slab->pool->Give(slab, block);
}

}  // namespace vesk::server
