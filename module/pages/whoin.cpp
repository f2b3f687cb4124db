// Whoin: who is in the room, for pages outside it.
//
// A self-refreshing paragraph with the caller's label, the count and the
// nicknames with their marks. It only reads the table: no reaping, no
// lastSeen refresh.
#include "markup/escape.h"
#include "room/room_server.h"

namespace vesk {
namespace {

constexpr size_t kMaxNameText = 50;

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
    << "(" << users.Seated() << "/" << maxUsers << ")"
    << " : \n";
  for (const UserEntry& user : users.Listed()) {
    const char* mark = MarkOf(user.status);
    if (mark == nullptr) continue;
    c << mark << HtmlText{user.nick} << " ";
  }
  c << "</h5>"
    << "</body> </html>";
}

}  // namespace vesk
