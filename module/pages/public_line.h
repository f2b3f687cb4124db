// One public line as the message frame and the event stream draw it.
#ifndef VESK_PAGES_PUBLIC_LINE_H
#define VESK_PAGES_PUBLIC_LINE_H

#include <string>

#include "room/room_state.h"

namespace vesk {

// "<font color=C>S : T</font>": the row's colour, its speaker as text and
// its text as posted. A line without a speaker (a notice, an action, an
// emptied row) shows its " : " in the background colour, and a notice's
// text opens with the mark "# ": both are hidden from assistive technology,
// which then reads the notice's words alone.
void AppendPublicLine(std::string& out, const LineEntry& line);

}  // namespace vesk

#endif  // VESK_PAGES_PUBLIC_LINE_H
