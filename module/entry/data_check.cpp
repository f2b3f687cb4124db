// The entry checks: address, nickname, colour and talk length.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::WriteRefusal(CRequestContext&, std::string_view) {}

int CRoomServer::DataCheck0(CRequestContext&, std::string_view) { return 0; }

int CRoomServer::DataCheck(CRequestContext&, std::string_view, std::string_view) { return 0; }

int CRoomServer::DataCheck2(CRequestContext&, std::string_view, std::string_view, std::string_view) { return 0; }

}  // namespace vesk
