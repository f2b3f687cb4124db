// Reading ASCII bytes: letter case, hex digits and the leading decimal
// number. Header-only, for the module and for vesk-server alike; other
// bytes (CP949 included) pass through untouched.
#ifndef VESK_HOST_ASCII_H
#define VESK_HOST_ASCII_H

#include <array>
#include <cstdint>
#include <string_view>

namespace vesk {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of each hex digit; -1 for every other byte.
inline constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = static_cast<int8_t>(10 + i);
  return values;
}();

constexpr int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// The decimal number at the start of a text as atoi reads it: optional
// white space, an optional sign, then the digits up to the first other
// byte (none: no digits). Each caller bounds the value its own way.
struct LeadingNumber {
  bool negative = false;
  std::string_view digits;
};

constexpr LeadingNumber ReadLeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  LeadingNumber number;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.negative = text[i++] == '-';
  const size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  number.digits = text.substr(first, i - first);
  return number;
}

}  // namespace vesk

#endif  // VESK_HOST_ASCII_H
