#include "net/page_blocks.h"

#include <sys/mman.h>

#include <array>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_PAGE_BLOCKS 0
#else
#define VESK_PAGE_BLOCKS 1
#endif

namespace vesk::server {

#if VESK_PAGE_BLOCKS
namespace {

constexpr size_t kPage = 4096;
// Enough for the churn of connections coming and going on a thread; what
// they hold stays resident.
constexpr size_t kKept = 16;

size_t Rounded(size_t bytes) { return bytes <= kPage ? kPage : (bytes + kPage - 1) & ~(kPage - 1); }

struct KeptPages {
  std::array<void*, kKept> blocks{};
  size_t count = 0;
  ~KeptPages() {
    while (count > 0) ::munmap(blocks[--count], kPage);
  }
};

thread_local KeptPages kept;

}  // namespace

void* TakePages(size_t bytes) {
  const size_t size = Rounded(bytes);
  if (size == kPage && kept.count > 0) return kept.blocks[--kept.count];
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void GivePages(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  const size_t size = Rounded(bytes);
  if (size == kPage && kept.count < kKept) {
    kept.blocks[kept.count++] = block;
    return;
  }
  ::munmap(block, size);
}
#else
// Sanitizer builds keep the heap, which they see into.
void* TakePages(size_t bytes) { return ::operator new(bytes); }
void GivePages(void* block, size_t) noexcept { ::operator delete(block); }
#endif

}  // namespace vesk::server
