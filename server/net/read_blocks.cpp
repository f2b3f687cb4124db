#include "net/read_blocks.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <new>

namespace vesk::server {
namespace {

// Enough for the connections of a thread that wake at about the same time;
// more would stay resident for nobody.
constexpr size_t kKept = 16;

struct KeptBlocks {
  std::array<void*, kKept> blocks{};
  size_t count = 0;
  ~KeptBlocks() {
    while (count > 0) ::operator delete(blocks[--count]);
  }
};

thread_local KeptBlocks kept;

}  // namespace

void* TakeReadBlock(size_t bytes) {
  if (bytes == kReadBlock && kept.count > 0) {
    void* block = kept.blocks[--kept.count];
    ASAN_UNPOISON_MEMORY_REGION(block, kReadBlock);
    return block;
  }
  return ::operator new(bytes);
}

void GiveReadBlock(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes == kReadBlock && kept.count < kKept) {
    // A kept block is out of bounds until taken again, as a freed one is.
    ASAN_POISON_MEMORY_REGION(block, kReadBlock);
    kept.blocks[kept.count++] = block;
    return;
  }
  ::operator delete(block);
}

}  // namespace vesk::server
