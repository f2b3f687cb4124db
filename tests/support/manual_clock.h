// A clock that tests set to any moment.
#ifndef VESK_TESTS_MANUAL_CLOCK_H
#define VESK_TESTS_MANUAL_CLOCK_H

#include <cstdint>
#include <ctime>

#include "room/clock.h"

namespace vesk {

// A clock that stands still until it is set or advanced.
class ManualClock final : public Clock {
 public:
  // month 1-12, day 1-31; the weekday is worked out.
  ManualClock(int year = 2026, int month = 12, int day = 22, int hour = 20, int minute = 0, int second = 0) {
    Set(year, month, day, hour, minute, second);
  }
  void Set(int year, int month, int day, int hour, int minute, int second);
  void AdvanceSeconds(int64_t seconds);
  void AdvanceMilliseconds(int64_t milliseconds);

  std::tm LocalTime() const override;
  int64_t ElapsedMinutes() const override;
  int64_t ElapsedMilliseconds() const override;

 private:
  int64_t seconds_ = 0;       // seconds since 1970 on this clock's own calendar
  int64_t milliseconds_ = 0;  // within the second, 0..999
};

}  // namespace vesk

#endif  // VESK_TESTS_MANUAL_CLOCK_H
