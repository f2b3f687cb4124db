// ASCII case-insensitive comparison for header values and paths.
//
// Boost 1.74's beast::iequals reads one byte past its inputs when they
// differ only in letter case, so the server uses this one.
#ifndef VESK_SERVER_ASCII_H
#define VESK_SERVER_ASCII_H

#include <string_view>

#include "host/ascii.h"

namespace vesk::server {

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // nearly always spelled alike: one compare
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace vesk::server

#endif  // VESK_SERVER_ASCII_H
