// Entering the room: the frameset, the duplicate and full-room pages.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::EnterRoom(CRequestContext&, std::string_view, std::string_view, bool) {}

void CRoomServer::Default(CRequestContext& c, std::string_view nick, std::string_view color) { EnterRoom(c, nick, color, true); }

void CRoomServer::Default2(CRequestContext& c, std::string_view nick, std::string_view color) { EnterRoom(c, nick, color, false); }

}  // namespace vesk
