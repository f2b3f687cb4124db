// Chat: one typed line, from the speaker lookup to the replies.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::Chat(CRequestContext&, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {}

}  // namespace vesk
