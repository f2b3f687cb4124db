// CPageStream: the in-memory page of one response.
//
// The buffer grows in steps of 4096 bytes and always keeps one spare byte,
// so Detach can terminate the page with a zero in place. A sent page's
// buffer may serve a next page (Recycle). Nothing is sent
// before the handler has finished; the dispatcher detaches and sends it.
#ifndef VESK_HOST_PAGE_STREAM_H
#define VESK_HOST_PAGE_STREAM_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace vesk {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
using PageBuffer = std::unique_ptr<char, FreeDeleter>;

// A page handed over by Detach: zero-terminated, length without the zero.
struct DetachedPage {
  PageBuffer data;
  uint32_t length = 0;
  uint32_t capacity = 0;  // the buffer's size
};

class CPageStream {
 public:
  static constexpr uint32_t kGrowBy = 4096;

  CPageStream() = default;
  CPageStream(const CPageStream&) = delete;
  CPageStream& operator=(const CPageStream&) = delete;

  // Appends count bytes; throws std::bad_alloc when memory runs out.
  void Write(const char* bytes, uint32_t count) {
    if (count == 0) return;
    if (uint64_t{length_} + count >= capacity_) Grow(count);
    std::memcpy(buffer_.get() + length_, bytes, count);
    length_ += count;
    written_ = true;
  }
  CPageStream& operator<<(std::string_view text) {
    Write(text.data(), static_cast<uint32_t>(text.size()));
    return *this;
  }

  // Appends again the count bytes written from position from on.
  void Repeat(uint32_t from, uint32_t count) {
    if (count == 0 || uint64_t{from} + count > length_) return;
    if (uint64_t{length_} + count >= capacity_) Grow(count);
    std::memcpy(buffer_.get() + length_, buffer_.get() + from, count);
    length_ += count;
  }

  // Makes room for count more bytes in one step, so the writes that follow
  // do not grow the buffer; a page of its own is made only by writing.
  void Reserve(uint32_t count) {
    if (uint64_t{length_} + count >= capacity_) Grow(count);
  }

  // Hands the buffer over, zero-terminated; the stream is left empty.
  // Nothing ever written: returns a page with no data.
  DetachedPage Detach();
  // Keeps the buffer of a page that has been sent, if it has the common
  // size (kKeptCapacity), for a next page that grows to that size: most
  // requests then allocate none. A few are kept; any other is freed.
  static void Recycle(DetachedPage page);
  static constexpr uint32_t kKeptCapacity = 2 * kGrowBy;

  // Forgets the content, keeps the buffer.
  void Reset() { length_ = 0; }

  const char* data() const { return buffer_.get(); }
  uint32_t length() const { return length_; }
  uint32_t position() const { return length_; }  // writes always append
  uint32_t capacity() const { return capacity_; }
  uint32_t growBy() const { return kGrowBy; }
  std::string_view view() const { return {buffer_.get(), length_}; }

 private:
  // Grows in kGrowBy steps until count more bytes and the spare byte fit.
  void Grow(uint32_t count);

  PageBuffer buffer_;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  bool written_ = false;
};

}  // namespace vesk

#endif  // VESK_HOST_PAGE_STREAM_H
