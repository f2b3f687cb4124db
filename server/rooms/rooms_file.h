// The rooms file of vesk-server: the rooms of a site, one a line, each with
// its name (its address /NAME/), its folder (where its module finds its own
// pendaro.cfg and first-lines.txt), its limits and its title. Read whole and
// checked whole: a file with one bad line gives no rooms at all, and one
// line of error naming the file, the line and the field.
//
// A site spread over several vesk-servers lists them in the same file
// (`server NAME HOST:PORT`), and each room names its own (`server=NAME`);
// each server loads only its rooms from the file they all read.
#ifndef VESK_SERVER_ROOMS_FILE_H
#define VESK_SERVER_ROOMS_FILE_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vesk::server {

// A room's limits on stays, handed to its module at load (host/room_facts.h).
struct RoomLimits {  // the defaults are the command line's flags
  int64_t capacity, floodLines, staysPerAddress, passwordTries;
  friend bool operator==(const RoomLimits&, const RoomLimits&) = default;
};

struct ServerSettings {
  std::string name;  // as a room's name; unique in any letter case
  std::string host;  // an address or a host name; an IPv6 address without its brackets
  uint16_t port = 0;
  int line = 0;
};

struct RoomSettings {
  std::string name;              // ASCII letters, digits and '-', 1 to 32 bytes; unique in any letter case
  std::filesystem::path folder;  // absolute and lexically normal, an existing folder
  std::string title;             // CP949 bytes, at most 100; text, not markup: escape it where it is shown
  RoomLimits limits;
  std::string server;  // its server= word; empty in a file without server lines
  int line = 0;        // its line in the file, for messages
};

struct RoomsFile {
  std::filesystem::path path;
  std::vector<ServerSettings> servers;  // empty: the file is one server
  std::vector<RoomSettings> rooms;      // in the file's order; never empty
};

// Whether the kept rooms' folders are looked at: not for a machine that
// serves none of them (nginx's, whose routing vesk-server writes).
enum class RoomFolders { Checked, NotLookedAt };

// The longest name and title, in bytes.
inline constexpr size_t kRoomNameLongest = 32;
inline constexpr size_t kRoomTitleLongest = 100;

// Reads FILE and checks every line. An error is one line naming the file,
// the line and the field: "rooms.conf:7: capacity: must be between 6 and
// 60". A FIFO or a device in the file's place is refused, never waited on.
//
// With `server`, the file must have server lines and one of that name;
// `rooms` holds only its rooms, and only their folders are looked at (the
// others may be on other machines). Without it every room is kept.
Result<RoomsFile> ReadRoomsFile(const std::filesystem::path& file, const RoomLimits& defaults,
                                std::string_view server = {}, RoomFolders folders = RoomFolders::Checked);
// The same for text already read; `file` only names it in messages and
// gives the folder relative FOLDERs start from. The folders are still
// looked at unless `folders` says not: each must exist.
Result<RoomsFile> ParseRoomsFile(std::string_view text, const std::filesystem::path& file, const RoomLimits& defaults,
                                 std::string_view server = {}, RoomFolders folders = RoomFolders::Checked);

}  // namespace vesk::server

#endif  // VESK_SERVER_ROOMS_FILE_H
