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
  Read(kFloodLinesVariable, 0, kMostFloodLines, limits.floodLines);
  Read(kFloodSecondsVariable, 1, kMostFloodSeconds, limits.floodSeconds);
  Read(kStaysPerAddressVariable, 0, kMostStaysPerAddress, limits.staysPerAddress);
  Read(kPasswordTriesVariable, 0, kMostPasswordTries, limits.passwordTries);
  Read(kPasswordWindowVariable, 1, kMostPasswordWindowSeconds, limits.passwordWindowSeconds);
  return limits;
}

}  // namespace vesk
