// The room's clock: local time for what users read, and a minute count for
// measuring idleness. Tests use ManualClock to put the room at any moment.
#ifndef VESK_ROOM_CLOCK_H
#define VESK_ROOM_CLOCK_H

#include <cstdint>
#include <ctime>
#include <string>

namespace vesk {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current local time, as localtime would give it.
  virtual std::tm LocalTime() const = 0;
  // Whole minutes on a count that only moves forward: no wrap at a change of
  // month, no jump at a daylight-saving change.
  virtual int64_t ElapsedMinutes() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::tm LocalTime() const override;
  int64_t ElapsedMinutes() const override;
};

// A clock that stands still until it is set or advanced.
class ManualClock final : public Clock {
 public:
  // month 1-12, day 1-31; the weekday is worked out.
  ManualClock(int year = 2026, int month = 12, int day = 22, int hour = 20, int minute = 0,
              int second = 0) {
    Set(year, month, day, hour, minute, second);
  }
  void Set(int year, int month, int day, int hour, int minute, int second);
  void AdvanceSeconds(int64_t seconds);

  std::tm LocalTime() const override;
  int64_t ElapsedMinutes() const override;

 private:
  int64_t seconds_ = 0;  // seconds since 1970 on this clock's own calendar
};

// tm_min + 60 * tm_hour + 1440 * tm_mday: the room's minute of the month.
inline int32_t MinuteStamp(const std::tm& t) { return t.tm_min + 60 * t.tm_hour + 1440 * t.tm_mday; }

// strftime into a string; the weekday name follows the C library's locale.
std::string FormatTime(const char* format, const std::tm& t);

}  // namespace vesk

#endif  // VESK_ROOM_CLOCK_H
