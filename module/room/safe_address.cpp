#include "room/safe_address.h"

#include <string>

namespace vesk {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSafeAddress(std::string_view address) {
  size_t at = 0;
  while (at < address.size() && static_cast<unsigned char>(address[at]) <= 0x20) ++at;
  std::string scheme;
  for (; at < address.size(); ++at) {
    const char c = address[at];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    if (!IsSchemeChar(c) || (scheme.empty() && !IsLetter(c))) return true;  // no scheme: a path
    scheme.push_back(Lower(c));
  }
  if (at == address.size()) return true;
  return scheme == "http" || scheme == "https";
}

}  // namespace vesk
