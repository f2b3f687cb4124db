// Leaving the room: mark the stay as left, post the exit line, redirect.
//
// The row leaves the table at once, so the nickname and the seat are free
// for the next entry. The exit line counts toward the stay's lines like
// any other. Leaving sends the browser to the home page, Gopendaro to the portal's chat
// directory; everything else is the same.
#include <string>

#include "markup/escape.h"
#include "room/decimal.h"
#include "room/portal.h"
#include "room/room_server.h"

namespace vesk {
namespace {

void WriteRedirect(CRequestContext& c, std::string_view target) {
  c << "<HTML><HEAD><title> </title> "
    << "<script> function Detect() { location.href = \"" << ScriptUrl{target} << "\"; } </script> "
    << "</head> <body onLoad = Detect()> </body> </HTML>";
}

}  // namespace

void CRoomServer::LeaveRoom(CRequestContext& c, std::string_view nick, std::string_view wt,
                            std::string_view color, std::string_view talk,
                            std::string_view target) {
  if (DataCheck2(c, nick, color, talk) != 0) return;

  std::string exitText = FormatTime("(퇴장:%A,%H:%M)", clock().LocalTime());
  // A stay is bound to its address as well as to its key.
  const std::string& host = c.RemoteHost();
  const int32_t key = DecimalValue(wt);
  while (UserEntry* user = users.FindStay(nick, key, host)) {
    if (TakeLines(*user)) PostLine(nick, color, exitText);
    users.Remove(*user);
  }
  WriteRedirect(c, target);
}

void CRoomServer::Leaving(CRequestContext& c, std::string_view nick, std::string_view wt,
                          std::string_view color, std::string_view talk) {
  LeaveRoom(c, nick, wt, color, talk, eurl);
}

void CRoomServer::Gopendaro(CRequestContext& c, std::string_view nick, std::string_view wt,
                            std::string_view color, std::string_view talk) {
  LeaveRoom(c, nick, wt, color, talk, PortalChatUrl);
}

}  // namespace vesk
