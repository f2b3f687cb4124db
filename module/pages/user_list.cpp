// The user list frame and the reaping of idle users.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::OWho(CRequestContext&) {}

}  // namespace vesk
