// The settings file, read once at load, and the local Config command.
#include "room/room_server.h"

namespace vesk {

void CRoomServer::ReadConfigFile(const std::string&) {}

void CRoomServer::Config(CRequestContext&, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {}

}  // namespace vesk
