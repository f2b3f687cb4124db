// The rooms a server runs, as its command line asks: the rooms file read
// and checked at the start, the first table loaded (or the lone room), and
// the file read again at SIGHUP, with the rooms that went ended; and the
// site's ban list, read at both and handed to every room.
#ifndef VESK_SERVER_SITE_ROOMS_H
#define VESK_SERVER_SITE_ROOMS_H

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/options.h"
#include "base/status.h"
#include "rooms/room_directory.h"
#include "rooms/rooms.h"
#include "rooms/rooms_file.h"
#include "rooms/site_bans.h"

namespace vesk::server {

// The rooms file of --rooms, checked for this server: with server lines,
// --server must name one, and a host name in its line needs --bind. None
// without --rooms. Every error is the operator's (Invalid, or Failed for a
// file that cannot be read).
Result<std::optional<RoomsFile>> ReadSiteRooms(const ServerOptions& options);

// Puts what the module reads at every load into the environment (each
// variable once, while the server has one thread), then loads the rooms of
// `file`, or without one the lone room, and says so on stdout.
Result<std::shared_ptr<const RoomTable>> LoadFirstRooms(const ServerOptions& options,
                                                        const std::optional<RoomsFile>& file);

// Where the site's own files lie (bans.txt, operator.pass): beside the
// rooms file, or in the working folder of a lone room.
std::filesystem::path SiteFolder(const std::optional<RoomsFile>& file);

// Reads the site's bans again and hands them to every room of `table`:
// bad lines and a failed reading (the list stays) are said on stderr, the
// count on stdout. At the start, before the first request, so that a
// listed address never gets in; at SIGHUP without --rooms.
void ReadSiteBans(SiteBanList& bans, const RoomTable& table);

// What a reload asks of the rest of the server.
struct ReloadHooks {
  // Makes the connections' capacity fit `rooms` rooms loaded at once (each
  // holds a descriptor); fails when too few would be left to serve.
  std::function<Status(size_t rooms)> fitRooms;
  // Each serving thread lets the old table go, so that a removed room is
  // unloaded after its last request.
  std::function<void()> dropOldTable;
  // Ends the open responses of `module`, whose room did not end them.
  std::function<void(const ExtensionModule* module)> endStreamsOf;
  // What a removed room's open responses end on.
  std::string_view closedPage;
};

// SIGHUP with --rooms: reads the site's bans and the file again and serves
// the new table; a room that stays keeps running, users and lines and all,
// and a removed one ends its open responses. Every room, a new one before
// its first request, takes the bans as they are now. On an error in the
// rooms file the rooms stay as they were, and a line on stderr says why.
// On the signal thread, one at a time.
void ReloadRooms(const ServerOptions& options, RoomSet& rooms, DirectoryCache& directory, SiteBanList& bans,
                 const ReloadHooks& hooks);

}  // namespace vesk::server

#endif  // VESK_SERVER_SITE_ROOMS_H
