// The parts of the message frame and the user list that every viewer gets
// alike. They are drawn when what they show changes and reused until then;
// the viewer's own bytes (nickname, key, whispers, actions) are written
// between them. Each part keeps the inputs it was drawn from and is drawn
// anew as soon as one of them differs, so no change can be missed.
#ifndef VESK_ROOM_PAGE_PARTS_H
#define VESK_ROOM_PAGE_PARTS_H

#include <array>
#include <cstdint>
#include <string>

#include "room/room_state.h"

namespace vesk {

// The message frame up to the viewer's whispers.
struct FrameParts {
  // What they were drawn from: the settings they show and the lines ring.
  std::string ior, back, tback, ttcolor, tit;
  uint64_t linesRevision = 0;
  bool drawn = false;  // every part is whole and drawn from the inputs above

  // The head up to the nickname in the refresh address.
  std::string refresh;
  // From the end of the refresh address to the nickname of the title link.
  std::string title;
  // From the end of the title link to the first public line.
  std::string heading;
  // From the end of the title link through the public lines.
  std::string lines;
  // Each row of the lines ring as drawn, with the row's revision then.
  std::array<std::string, kLineRows> rows;
  // None drawn yet: no revision is the largest number.
  std::array<uint64_t, kLineRows> rowRevisions = [] {
    std::array<uint64_t, kLineRows> none{};
    none.fill(UINT64_MAX);
    return none;
  }();
};

// The whole user list page.
struct UserListPart {
  // What it was drawn from: the settings it shows and the table's rows
  // (UserTable::listRevision).
  std::string ub, uti, utt, utc;
  int32_t maxUsers = 0;
  uint64_t listRevision = 0;
  bool drawn = false;

  std::string page;
};

}  // namespace vesk

#endif  // VESK_ROOM_PAGE_PARTS_H
