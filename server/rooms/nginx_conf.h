// nginx's routing for a site of rooms spread over several vesk-servers,
// written from the rooms file they all read (vesk-server --rooms FILE
// --nginx-conf ADDR:PORT): an upstream per server, a map from each room's
// path to its server, and a server block listening on ADDR:PORT. A room
// lives on one server only: when that server does not answer, its rooms
// get the self-reloading offline page and nothing is sent elsewhere. The
// directory at / and /rooms.json are put together by nginx from each
// server's part, with the rooms of a server that does not answer listed
// as offline: entries drawn by the directory's own code (rooms/room_directory.h)
// in its ASCII form, since the output is ASCII.
#ifndef VESK_SERVER_NGINX_CONF_H
#define VESK_SERVER_NGINX_CONF_H

#include <filesystem>
#include <string>

#include "base/status.h"
#include "rooms/rooms_file.h"

namespace vesk::server {

struct NginxConfSettings {
  std::string listen;             // ADDR:PORT of nginx's server block
  std::filesystem::path site;     // the site's folder on nginx's machine
  std::filesystem::path include;  // included in the server block (TLS); empty: none
};

// The configuration for `file` (read with every server's rooms); Invalid,
// in one line, when the file cannot be routed. The settings' values were
// checked with the command line.
Result<std::string> WriteNginxConf(const RoomsFile& file, const NginxConfSettings& settings);

// Reads `rooms` (no room's folder is looked at: they are on the servers'
// machines) and prints its configuration to stdout; the exit status, with
// the error on stderr.
int PrintNginxConf(const std::filesystem::path& rooms, const RoomLimits& defaults, const NginxConfSettings& settings);

}  // namespace vesk::server

#endif  // VESK_SERVER_NGINX_CONF_H
