#include "room/entry_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace vesk {
namespace {

uint32_t RandomWord() {
  uint32_t word = 0;
  for (;;) {
    ssize_t got = getrandom(&word, sizeof word, 0);
    if (got == static_cast<ssize_t>(sizeof word)) return word;
    // Only a signal can cut a read this short; a random source that fails
    // outright leaves nothing safe to hand out.
    if (got < 0 && errno != EINTR) std::abort();
  }
}

}  // namespace

int32_t DrawEntryKey() {
  // The low 31 bits are uniform in 0..2^31-1; 0 is drawn again, so the
  // rest are uniform in 1..2^31-1 without a modulo's bias.
  for (;;) {
    const uint32_t key = RandomWord() & 0x7FFFFFFFu;
    if (key != 0) return static_cast<int32_t>(key);
  }
}

}  // namespace vesk
