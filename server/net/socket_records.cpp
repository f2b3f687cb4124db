// The socket records' region: address space reserved once, handed out in
// order and never reused here (the event loop reuses its records itself).
// The server's operator new and delete know it; everything else goes to
// malloc and free as before. Sanitizer builds keep their own operators.
#include "net/socket_records.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_SOCKET_RECORDS 0
#else
#define VESK_SOCKET_RECORDS 1
#endif

namespace vesk::server {
namespace {

thread_local bool inScope = false;

#if VESK_SOCKET_RECORDS
// Room for far more records than connections; pages are only taken as
// they are used.
constexpr size_t kRegionBytes = size_t{256} << 20;
constexpr size_t kAlignment = alignof(std::max_align_t);

std::once_flag reserved;
std::atomic<uintptr_t> regionStart{0};
std::atomic<size_t> used{0};

void Reserve() {
  void* region = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region != MAP_FAILED) regionStart.store(reinterpret_cast<uintptr_t>(region), std::memory_order_release);
}

// Null when the region cannot take it: malloc then does.
void* TakeRecord(size_t size) {
  std::call_once(reserved, Reserve);
  const uintptr_t start = regionStart.load(std::memory_order_acquire);
  if (start == 0) return nullptr;
  const size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
  const size_t offset = used.fetch_add(rounded, std::memory_order_relaxed);
  if (offset + rounded > kRegionBytes) return nullptr;
  return reinterpret_cast<void*>(start + offset);
}

bool IsRecord(void* pointer) {
  const uintptr_t start = regionStart.load(std::memory_order_relaxed);
  return reinterpret_cast<uintptr_t>(pointer) - start < kRegionBytes && start != 0;
}

void* Allocate(size_t size) {
  if (inScope) [[unlikely]] {
    if (void* record = TakeRecord(size)) return record;
  }
  for (;;) {
    if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Free(void* pointer) noexcept {
  if (IsRecord(pointer)) [[unlikely]] return;  // the region keeps it
  std::free(pointer);
}
#endif

}  // namespace

SocketRecordScope::SocketRecordScope() { inScope = true; }
SocketRecordScope::~SocketRecordScope() { inScope = false; }

}  // namespace vesk::server

#if VESK_SOCKET_RECORDS
void* operator new(std::size_t size) { return vesk::server::Allocate(size); }
void* operator new[](std::size_t size) { return vesk::server::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vesk::server::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vesk::server::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { vesk::server::Free(pointer); }
void operator delete[](void* pointer) noexcept { vesk::server::Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { vesk::server::Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { vesk::server::Free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { vesk::server::Free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { vesk::server::Free(pointer); }
#endif
