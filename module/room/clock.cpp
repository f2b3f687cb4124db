// The system clock and the manual clock of the tests.
#include "room/clock.h"

#include <chrono>

namespace vesk {

std::tm SystemClock::LocalTime() const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

int64_t SystemClock::ElapsedMinutes() const {
  // steady_clock: real elapsed time, whatever the wall clock does.
  using namespace std::chrono;
  return duration_cast<minutes>(steady_clock::now().time_since_epoch()).count();
}

void ManualClock::Set(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  seconds_ = timegm(&t);
}

void ManualClock::AdvanceSeconds(int64_t seconds) { seconds_ += seconds; }

std::tm ManualClock::LocalTime() const {
  std::time_t at = static_cast<std::time_t>(seconds_);
  std::tm t{};
  gmtime_r(&at, &t);
  return t;
}

int64_t ManualClock::ElapsedMinutes() const {
  return seconds_ >= 0 ? seconds_ / 60 : (seconds_ - 59) / 60;
}

std::string FormatTime(const char* format, const std::tm& t) {
  char buffer[256];
  size_t n = std::strftime(buffer, sizeof buffer, format, &t);
  return std::string(buffer, n);
}

}  // namespace vesk
