// The talk commands: the fixed order in which a typed line is tested.
#include "room/room_server.h"

namespace vesk {}  // namespace vesk
