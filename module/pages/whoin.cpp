// Whoin: who is in the room, for pages outside it.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::Whoin(CRequestContext&, std::string_view) {}

}  // namespace vesk
