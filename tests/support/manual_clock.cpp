#include "manual_clock.h"

namespace vesk {

void ManualClock::Set(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  seconds_ = timegm(&t);
  milliseconds_ = 0;
}

void ManualClock::AdvanceSeconds(int64_t seconds) { seconds_ += seconds; }
void ManualClock::AdvanceMilliseconds(int64_t milliseconds) {
  const int64_t total = milliseconds_ + milliseconds;
  seconds_ += total / 1000;
  milliseconds_ = total % 1000;
}

std::tm ManualClock::LocalTime() const {
  std::time_t at = static_cast<std::time_t>(seconds_);
  std::tm t{};
  gmtime_r(&at, &t);
  return t;
}

int64_t ManualClock::ElapsedMinutes() const { return seconds_ >= 0 ? seconds_ / 60 : (seconds_ - 59) / 60; }

int64_t ManualClock::ElapsedMilliseconds() const { return seconds_ * 1000 + milliseconds_; }

}  // namespace vesk
