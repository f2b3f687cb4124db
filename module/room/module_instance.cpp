// The room itself: constructed while the shared library is loaded,
// destroyed while it is unloaded. Only vesk.so holds it; the tests make
// rooms of their own.
#include "room/room_server.h"

namespace {
vesk::CRoomServer theRoom;
}  // namespace
