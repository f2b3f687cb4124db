// Lines on stderr: errors, always, and the access log when it is on. Each
// line goes out in one write, so lines from different threads never mix.
// Nothing here is ever given a query string, a body or a header value.
#ifndef VESK_SERVER_LOG_H
#define VESK_SERVER_LOG_H

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace vesk::server {

// "vesk-server: <what>: <reason>".
void LogFailure(boost::system::error_code ec, std::string_view what);
void LogError(std::string_view message);
// A line the module hands over: "vesk-server: room: <line>", with bytes
// outside printable ASCII written as \xNN and the length bounded.
void LogModuleLine(std::string_view line);

struct AccessRecord {
  std::string_view client;  // the address the module sees as REMOTE_HOST
  std::string_view method;  // "-" when the request never parsed
  std::string_view path;    // without the query string
  unsigned status;
  uint64_t bytes;           // body bytes sent
  std::chrono::microseconds elapsed;
};
void LogAccess(const AccessRecord& record);

}  // namespace vesk::server

#endif  // VESK_SERVER_LOG_H
