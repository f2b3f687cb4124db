// The helper's keyword and phrase tables.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::InstallRules() {}

}  // namespace vesk
