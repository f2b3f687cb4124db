// The growable page buffer.
#include "host/page_stream.h"

#include <cstring>
#include <limits>
#include <new>

namespace vesk {

void CPageStream::Write(const char* bytes, uint32_t count) {
  if (count == 0) return;
  // Grow when the content would no longer leave the spare byte for Detach.
  uint64_t needed = uint64_t{length_} + count;
  if (needed >= capacity_) {
    uint64_t grown = capacity_;
    while (grown <= needed) grown += kGrowBy;
    if (grown > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    char* resized = static_cast<char*>(std::realloc(buffer_.get(), grown));
    if (resized == nullptr) throw std::bad_alloc();
    (void)buffer_.release();
    buffer_.reset(resized);
    capacity_ = static_cast<uint32_t>(grown);
  }
  std::memcpy(buffer_.get() + length_, bytes, count);
  length_ += count;
}

DetachedPage CPageStream::Detach() {
  if (!buffer_) return {};
  buffer_.get()[length_] = '\0';
  DetachedPage page{std::move(buffer_), length_};
  length_ = capacity_ = 0;
  return page;
}

}  // namespace vesk
