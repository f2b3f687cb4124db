// A ring of rows: posting advances the head and then hands out the row it
// names, so the head always names the newest row. Only the first Used rows
// take part; the rows above them are allocated and stay empty.
//
// Every way to a writable row counts up revision() and stamps the rows it
// reaches, so a page part drawn from the rows can tell that it is still
// current, and which rows to draw again.
#ifndef VESK_ROOM_RING_H
#define VESK_ROOM_RING_H

#include <algorithm>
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
    head_ = head_ + 1 >= Used ? 0 : head_ + 1;
    return Touch(static_cast<size_t>(head_));
  }

  int32_t head() const { return head_; }
  // Changes with every post and every writable access to the rows.
  uint64_t revision() const { return revision_; }
  // The revision at which a row taking part (0..Used-1) was last reachable
  // for writing.
  uint64_t revisionOf(size_t row) const { return std::max(rowRevisions_[row], allRevision_); }

  // The i-th row counting from the oldest, i from 1 (oldest) to Used (newest).
  const Row& FromOldest(int32_t i) const { return rows_[IndexFromOldest(i)]; }
  size_t IndexFromOldest(int32_t i) const { return static_cast<size_t>((head_ + i) % Used); }
  // The row i posts back from the newest, i from 0 (newest) to Used-1.
  const Row& FromNewest(int32_t i) const { return rows_[IndexFromNewest(i)]; }
  size_t IndexFromNewest(int32_t i) const { return static_cast<size_t>((head_ - i + Used) % Used); }

  // Calls visit(const Row&) on each row that takes part, newest first.
  template <class Visit>
  void ForEachFromNewest(Visit&& visit) const {
    int32_t row = (head_ + Used) % Used;
    for (int32_t left = Used; left > 0; --left) {
      visit(rows_[static_cast<size_t>(row)]);
      row = row == 0 ? Used - 1 : row - 1;
    }
  }

  // The rows that take part, in row order.
  std::span<Row, Used> used() {
    TouchAll();
    return std::span<Row, Used>(rows_.data(), Used);
  }
  std::span<const Row, Used> used() const { return std::span<const Row, Used>(rows_.data(), Used); }

  // Every allocated row, by row number.
  Row& operator[](size_t row) { return Touch(row); }
  const Row& operator[](size_t row) const { return rows_[row]; }
  Row* data() {
    TouchAll();
    return rows_.data();
  }
  const Row* data() const { return rows_.data(); }
  static constexpr size_t size() { return Allocated; }
  Row* begin() {
    TouchAll();
    return rows_.data();
  }
  Row* end() {
    TouchAll();
    return rows_.data() + Allocated;
  }
  const Row* begin() const { return rows_.data(); }
  const Row* end() const { return rows_.data() + Allocated; }

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  Row& Touch(size_t row) {
    ++revision_;
    if (row < static_cast<size_t>(Used)) rowRevisions_[row] = revision_;
    return rows_[row];
  }
  void TouchAll() { allRevision_ = ++revision_; }

  std::array<Row, Allocated> rows_{};
  int32_t head_;
  uint64_t revision_ = 0;
  uint64_t allRevision_ = 0;
  std::array<uint64_t, Used> rowRevisions_{};
};

}  // namespace vesk

#endif  // VESK_ROOM_RING_H
