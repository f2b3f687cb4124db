// The posting operations through which every line enters the rings.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::PostLine(std::string_view, std::string_view, std::string_view) {}

void CRoomServer::PostNotice(std::string_view) {}

void CRoomServer::PostWhisper(std::string_view, std::string_view, std::string_view, std::string_view) {}

void CRoomServer::PostAction(std::string_view, std::string_view) {}

void CRoomServer::TickWhispers() {}

}  // namespace vesk
