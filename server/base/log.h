// Lines on stderr: errors, always, and the access log when it is on (on
// stderr or in a file of its own). Each
// line goes out in one write, so lines from different threads never mix.
// Nothing here is ever given a query string, a body or a header value.
#ifndef VESK_SERVER_LOG_H
#define VESK_SERVER_LOG_H

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vesk::server {

// "vesk-server: <what>: <reason>".
void LogFailure(boost::system::error_code ec, std::string_view what);
void LogError(std::string_view message);
// A line the module hands over: "vesk-server: room: <line>", with bytes
// outside printable ASCII written as \xNN and the length bounded.
// `room` names the room of a server with --rooms ("room NAME: <line>").
void LogModuleLine(std::string_view line, std::string_view room = {});

struct AccessRecord {
  std::string_view client;  // the address the module sees as REMOTE_HOST
  std::string_view method;  // "-" when the request never parsed
  std::string_view path;    // without the query string
  unsigned status;
  uint64_t bytes;  // body bytes sent
  std::chrono::microseconds elapsed;
};
void LogAccess(const AccessRecord& record);

// Sends the access log to `path` ("-": stderr), appending. Fails when the
// file cannot be opened.
Status OpenAccessLog(const std::string& path);
// Opens the access log's file again, for log rotation; lines being written
// meanwhile go to the old file or the new one, whole. When it fails the
// log stays on the old file.
Status ReopenAccessLog();

}  // namespace vesk::server

#endif  // VESK_SERVER_LOG_H
