#include "room/stay_limits.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vesk {
namespace {

void Read(const char* variable, int32_t low, int32_t high, int32_t& value) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  const char* end = text + std::strlen(text);
  int32_t number = 0;
  auto [at, error] = std::from_chars(text, end, number);
  if (error != std::errc{} || at != end || number < low || number > high) return;
  value = number;
}

}  // namespace

StayLimits StayLimits::FromEnvironment() {
  StayLimits limits;
  Read(VESK_CAPACITY_VARIABLE, VESK_CAPACITY_LEAST, VESK_CAPACITY_MOST, limits.capacity);
  Read(VESK_FLOOD_LINES_VARIABLE, VESK_FLOOD_LINES_LEAST, VESK_FLOOD_LINES_MOST, limits.floodLines);
  Read(VESK_FLOOD_SECONDS_VARIABLE, VESK_FLOOD_SECONDS_LEAST, VESK_FLOOD_SECONDS_MOST, limits.floodSeconds);
  Read(VESK_ROOM_LINES_VARIABLE, VESK_ROOM_LINES_LEAST, VESK_ROOM_LINES_MOST, limits.roomLines);
  Read(VESK_STAYS_PER_ADDRESS_VARIABLE, VESK_STAYS_PER_ADDRESS_LEAST, VESK_STAYS_PER_ADDRESS_MOST,
       limits.staysPerAddress);
  Read(VESK_PASSWORD_TRIES_VARIABLE, VESK_PASSWORD_TRIES_LEAST, VESK_PASSWORD_TRIES_MOST, limits.passwordTries);
  Read(VESK_PASSWORD_WINDOW_VARIABLE, VESK_PASSWORD_WINDOW_LEAST, VESK_PASSWORD_WINDOW_MOST,
       limits.passwordWindowSeconds);
  return limits;
}

}  // namespace vesk
