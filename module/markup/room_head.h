// The piece that the room's frames add to their head: a viewport for a
// narrow screen, the room's style sheet, and the script behind the pop-up
// fallbacks, the tab title, the talk line's length check and the narrow
// layout. Static files of the site, so every frame stays the same bytes.
#pragma once

namespace vesk {

inline constexpr char kRoomHead[] =
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<link rel=\"stylesheet\" href=\"room.css\"><script src=\"room.js\"></script>";

}  // namespace vesk
