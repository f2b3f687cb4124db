// The command line of vesk-server: what it accepts, its defaults, and the
// checks that turn a bad argument into a one-line error.
#ifndef VESK_SERVER_OPTIONS_H
#define VESK_SERVER_OPTIONS_H

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/status.h"
#include "host/room_facts.h"

namespace vesk::server {

struct ServerOptions {
  boost::asio::ip::address bind = boost::asio::ip::make_address_v4("127.0.0.1");
  uint16_t port = 8080;          // 0: any free port
  std::filesystem::path site;    // default: "site" beside the executable
  std::filesystem::path module;  // default: "vesk.so" beside the executable
  unsigned threads = 1;          // default: one per CPU it may run on
  std::vector<boost::asio::ip::address> trustedProxies;
  // Other sites (scheme://host[:port]) whose pages may enter and talk.
  std::vector<std::string> allowedOrigins;
  // Hosts besides the room's own that pictures in lines may come from.
  std::vector<std::string> imageHosts;
  uint64_t maxBody = 65536;  // bytes
  size_t maxConnections = 10000;
  size_t maxConnectionsPerAddress = 256;  // trusted proxies are exempt
  // Open responses (event streams) at most, in all and from one client
  // address; 0 in all: three quarters of the connections.
  size_t maxStreams = 0;
  size_t maxStreamsPerAddress = 32;
  std::chrono::seconds readTimeout{5};  // for a request head, and for a body
  // A pending request that writes nothing this long is ended.
  std::chrono::seconds pendingIdleLimit{60};
  bool accessLog = false;
  std::string accessLogFile;        // "-": stderr; set when accessLog
  bool statusFromAnywhere = false;  // /healthz and /metrics for every client
  // Rooms as the rooms file lists them; empty: one room at /vesk.dll.
  std::filesystem::path rooms;
  // With --rooms, the server of the file this one is; it listens on its
  // line's address unless --bind or --port says otherwise.
  std::string server;
  bool bindGiven = false, portGiven = false;
  // With --rooms: print nginx's routing for the file's servers, for a
  // front listening on this ADDR:PORT, and exit (rooms/nginx_conf.h); `site` is
  // then the site's folder on nginx's machine.
  std::string nginxListen;
  std::filesystem::path nginxInclude;  // included in nginx's server block
  // The room's limits on stays, handed to the module at load; with
  // --rooms, the defaults of every room.
  int64_t capacity = VESK_CAPACITY_DEFAULT;
  int64_t floodLines = VESK_FLOOD_LINES_DEFAULT;  // 0: no flood control
  int64_t floodSeconds = VESK_FLOOD_SECONDS_DEFAULT;
  int64_t roomLines = VESK_ROOM_LINES_DEFAULT;               // 0: no room-wide rate
  int64_t staysPerAddress = VESK_STAYS_PER_ADDRESS_DEFAULT;  // 0: no limit
  int64_t passwordTries = VESK_PASSWORD_TRIES_DEFAULT;       // 0: no limit
  int64_t passwordWindow = VESK_PASSWORD_WINDOW_DEFAULT;     // seconds
};

// What the command line asks for. Run carries the options; Help and Version
// carry the text for stdout; Error carries the one-line message for stderr.
struct CommandLine {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Error;
  ServerOptions options;
  std::string text;
};

// Parses argv; `executableDir` is the folder the defaults are taken from.
CommandLine ParseCommandLine(int argc, const char* const* argv, const std::filesystem::path& executableDir);

}  // namespace vesk::server

#endif  // VESK_SERVER_OPTIONS_H
