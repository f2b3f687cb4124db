// The growable page buffer.
#include "host/page_stream.h"

#include <cstring>
#include <limits>
#include <new>

namespace vesk {

// The content must always leave the spare byte for Detach.
void CPageStream::Grow(uint32_t count) {
  uint64_t needed = uint64_t{length_} + count;
  uint64_t grown = capacity_;
  while (grown <= needed) grown += kGrowBy;
  if (grown > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  char* resized = static_cast<char*>(std::realloc(buffer_.get(), grown));
  if (resized == nullptr) throw std::bad_alloc();
  (void)buffer_.release();
  buffer_.reset(resized);
  capacity_ = static_cast<uint32_t>(grown);
}

DetachedPage CPageStream::Detach() {
  if (!buffer_ || !written_) return {};
  buffer_.get()[length_] = '\0';
  DetachedPage page{std::move(buffer_), length_};
  length_ = capacity_ = 0;
  written_ = false;
  return page;
}

}  // namespace vesk
