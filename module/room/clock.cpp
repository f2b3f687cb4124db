// The system clock and the time formatting.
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

int64_t SystemClock::ElapsedMilliseconds() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string FormatTime(const char* format, const std::tm& t) {
  char buffer[256];
  size_t n = std::strftime(buffer, sizeof buffer, format, &t);
  return std::string(buffer, n);
}

}  // namespace vesk
