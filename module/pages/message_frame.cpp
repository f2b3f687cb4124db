// The message frame: registration, the public lines, whispers and page actions.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::ODefault(CRequestContext&, std::string_view, std::string_view) {}

void CRoomServer::ODefault2(CRequestContext&, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {}

}  // namespace vesk
