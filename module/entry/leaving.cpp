// Leaving the room: mark the stay as left, post the exit line, redirect.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::LeaveRoom(CRequestContext&, std::string_view, uint16_t, std::string_view, std::string_view, std::string_view) {}

void CRoomServer::Leaving(CRequestContext&, std::string_view, uint16_t, std::string_view, std::string_view) {}

void CRoomServer::Gopendaro(CRequestContext&, std::string_view, uint16_t, std::string_view, std::string_view) {}

}  // namespace vesk
