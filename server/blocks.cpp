// Blocks of one size class come from 64 kB regions aligned to their size,
// so that a block finds its region by masking its address. A region's
// pages are touched only as its blocks are first handed out; an empty
// region is unmapped, but for one kept per size class for the next burst.
#include "blocks.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <new>
#include <utility>

#include "host/mutex.h"

namespace vesk::server {
namespace {

constexpr size_t kGrain = 64;
// AddressSanitizer sees into the heap's blocks only: under it, all are the
// heap's.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kLargest = 0;
#else
constexpr size_t kLargest = 4096;
#endif
constexpr size_t kRegionSize = 64 * 1024;

struct Region {
  struct Pool* pool;
  Region* prev = nullptr;  // in the pool's list of regions with room
  Region* next = nullptr;
  void* free = nullptr;    // blocks given back, each holding the next
  size_t untouched;        // offset of the first block never handed out
  size_t used = 0;
};

struct Pool {
  size_t blockSize = 0;
  Region* withRoom = nullptr;
  Region* spare = nullptr;  // empty, kept for the next burst
};

// The first blocks of a region hold its header.
size_t FirstOffset(size_t blockSize) { return (sizeof(Region) + blockSize - 1) / blockSize * blockSize; }

Region* MapRegion(Pool& pool) {
  // Twice the size, then the ends trimmed off: aligned to its size.
  void* mapped = ::mmap(nullptr, 2 * kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kRegionSize - 1) & ~(kRegionSize - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + 2 * kRegionSize;
  if (end > aligned + kRegionSize) ::munmap(reinterpret_cast<void*>(aligned + kRegionSize), end - aligned - kRegionSize);
  return new (reinterpret_cast<void*>(aligned)) Region{.pool = &pool, .untouched = FirstOffset(pool.blockSize)};
}

void Link(Pool& pool, Region* region) {
  region->prev = nullptr;
  region->next = pool.withRoom;
  if (pool.withRoom) pool.withRoom->prev = region;
  pool.withRoom = region;
}

void Unlink(Pool& pool, Region* region) {
  if (region->prev) region->prev->next = region->next;
  else pool.withRoom = region->next;
  if (region->next) region->next->prev = region->prev;
  region->prev = region->next = nullptr;
}

bool IsFull(const Region* region) {
  return region->free == nullptr && region->untouched + region->pool->blockSize > kRegionSize;
}

Mutex mutex;
std::array<Pool, kLargest / kGrain> pools VESK_GUARDED_BY(mutex);

}  // namespace

void* AllocateBlock(size_t size) {
  if (size == 0 || size > kLargest) return ::operator new(size);
  const size_t index = (size - 1) / kGrain;
  Hold hold(mutex);
  Pool& pool = pools[index];
  pool.blockSize = (index + 1) * kGrain;
  if (!pool.withRoom) Link(pool, pool.spare ? std::exchange(pool.spare, nullptr) : MapRegion(pool));
  Region* region = pool.withRoom;
  void* block;
  if (region->free) {
    block = region->free;
    region->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(region) + region->untouched;
    region->untouched += pool.blockSize;
  }
  ++region->used;
  if (IsFull(region)) Unlink(pool, region);
  return block;
}

void FreeBlock(void* block, size_t size) noexcept {
  if (size == 0 || size > kLargest) return ::operator delete(block, size);
  auto* region = reinterpret_cast<Region*>(reinterpret_cast<uintptr_t>(block) & ~(kRegionSize - 1));
  Hold hold(mutex);
  Pool& pool = *region->pool;
  const bool wasFull = IsFull(region);
  *static_cast<void**>(block) = region->free;
  region->free = block;
  if (wasFull) Link(pool, region);
  if (--region->used > 0) return;
  Unlink(pool, region);
  if (!pool.spare) {
    pool.spare = region;
    return;
  }
  ::munmap(region, kRegionSize);
}

}  // namespace vesk::server
