// The room's clock: local time for what users read, and a minute count for
// measuring idleness. Tests put the room at any moment with a clock of their own.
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
  // The same count in milliseconds, for limits measured in seconds.
  virtual int64_t ElapsedMilliseconds() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::tm LocalTime() const override;
  int64_t ElapsedMinutes() const override;
  int64_t ElapsedMilliseconds() const override;
};

// tm_min + 60 * tm_hour + 1440 * tm_mday: the room's minute of the month.
inline int32_t MinuteStamp(const std::tm& t) { return t.tm_min + 60 * t.tm_hour + 1440 * t.tm_mday; }

// strftime into a string; the weekday name follows the C library's locale.
std::string FormatTime(const char* format, const std::tm& t);

}  // namespace vesk

#endif  // VESK_ROOM_CLOCK_H
