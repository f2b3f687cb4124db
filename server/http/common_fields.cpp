// The common fields, formatted once a second per thread.
#include "http/common_fields.h"

#include <algorithm>
#include <ctime>

#include "http/response.h"

namespace vesk::server {

std::string_view CommonLines() {
  static constexpr std::string_view kDate = "Date: ";
  static constexpr std::string_view kRest =
      "\r\nServer: vesk-server\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: same-origin\r\n"
      "Content-Security-Policy: frame-ancestors 'self'\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n";
  thread_local std::time_t second = -1;
  thread_local char text[kDate.size() + kHttpDateSize + kRest.size()];
  thread_local size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    char* at = std::copy(kDate.begin(), kDate.end(), text);
    at += FormatHttpDate(now, at);
    at = std::copy(kRest.begin(), kRest.end(), at);
    length = static_cast<size_t>(at - text);
    second = now;
  }
  return {text, length};
}

}  // namespace vesk::server
