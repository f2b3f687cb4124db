// A ring of rows: posting advances the head and then hands out the row it
// names, so the head always names the newest row. Only the first Used rows
// take part; the rows above them are allocated and stay empty.
//
// Every way to a writable row counts up revision(), so a page part drawn
// from the rows can tell that it is still current.
#ifndef VESK_ROOM_RING_H
#define VESK_ROOM_RING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

template <class Row, size_t Allocated, int32_t Used>
class Ring {
  static_assert(Used > 0 && static_cast<size_t>(Used) <= Allocated);

 public:
  static constexpr int32_t kRows = Used;

  // head: the row taken as newest before the first post; -1 for none.
  explicit Ring(int32_t head = -1) : head_(head) {}

  // Advances the head and returns the row it now names, for overwriting.
  Row& Post() {
    ++revision_;
    head_ = head_ + 1 >= Used ? 0 : head_ + 1;
    return rows_[static_cast<size_t>(head_)];
  }

  int32_t head() const { return head_; }
  // Changes with every post and every writable access to the rows.
  uint64_t revision() const { return revision_; }

  // The i-th row counting from the oldest, i from 1 (oldest) to Used (newest).
  const Row& FromOldest(int32_t i) const { return rows_[static_cast<size_t>((head_ + i) % Used)]; }
  // The row i posts back from the newest, i from 0 (newest) to Used-1.
  const Row& FromNewest(int32_t i) const {
    return rows_[static_cast<size_t>((head_ - i + Used) % Used)];
  }

  // The rows that take part, in row order.
  std::span<Row, Used> used() {
    ++revision_;
    return std::span<Row, Used>(rows_.data(), Used);
  }
  std::span<const Row, Used> used() const { return std::span<const Row, Used>(rows_.data(), Used); }

  // Every allocated row, by row number.
  Row& operator[](size_t row) {
    ++revision_;
    return rows_[row];
  }
  const Row& operator[](size_t row) const { return rows_[row]; }
  Row* data() {
    ++revision_;
    return rows_.data();
  }
  const Row* data() const { return rows_.data(); }
  static constexpr size_t size() { return Allocated; }
  Row* begin() {
    ++revision_;
    return rows_.data();
  }
  Row* end() {
    ++revision_;
    return rows_.data() + Allocated;
  }
  const Row* begin() const { return rows_.data(); }
  const Row* end() const { return rows_.data() + Allocated; }

 private:
  std::array<Row, Allocated> rows_{};
  int32_t head_;
  uint64_t revision_ = 0;
};

}  // namespace vesk

#endif  // VESK_ROOM_RING_H
