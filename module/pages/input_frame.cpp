// The input frame: the talk form and the exit links.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::Chat2(CRequestContext&, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {}

}  // namespace vesk
