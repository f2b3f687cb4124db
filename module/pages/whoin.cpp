// Whoin: who is in the room, for pages outside it.
//
// A self-refreshing paragraph with the caller's label, the count and the
// nicknames with their marks. It only reads the table: no reaping, no
// lastSeen refresh.
#include "pages/escape.h"
#include "room/room_server.h"

namespace vesk {
namespace {

constexpr size_t kMaxNameText = 50;

// The mark of a listed status ("" for Normal); null when not listed.
const char* MarkOf(int32_t status) {
  switch (status) {
    case Normal: return "";
    case RoomMaster: return "@";
    case Supervisor: return "@";
    case NoWhisper: return "$";
    case Trusted: return "*";
    case Away: return "%";
    case Frozen: return "#";
    default: return nullptr;  // 6, Left, Expelled
  }
}

}  // namespace

void CRoomServer::Whoin(CRequestContext& c, std::string_view name) {
  if (name.size() > kMaxNameText) return;

  c << "<HTML><HEAD>\n"
    << "<meta http-equiv=\"REFRESH\" content=\"30; URL=vesk.dll?Whoin?name=" << QueryValue{name} << "\">\n"
    << "<title></title>"
    << "</head>\n"
    << "<body  TOPMARGIN=0 LEFTMARGIN=0 bgcolor=white text=black>\n"
    << "<h5>"
    << HtmlText{name}
    << "(" << userCount << "/" << maxUsers << ")"
    << " : \n";
  for (int32_t row = 1; row <= userCount; ++row) {
    const char* mark = MarkOf(users[row].status);
    if (mark == nullptr) continue;
    c << mark << HtmlText{users[row].nick} << " ";
  }
  c << "</h5>"
    << "</body> </html>";
}

}  // namespace vesk
