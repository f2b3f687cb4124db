// Whoin: who is in the room, for pages outside it.
//
// A self-refreshing paragraph with the caller's label, the count and the
// nicknames with their marks. It only reads the table: no reaping, no
// lastSeen refresh. The same for the host's directory, as a typed report
// (VESK_OCCUPANTS_METHOD), after the reaping the user list does.
#include <string>
#include <vector>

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
    << "<h5>" << HtmlText{name} << "(" << users.Seated() << "/" << maxUsers << ")"
    << " : \n";
  for (const UserEntry& user : users.Listed()) {
    const char* mark = MarkOf(user.status);
    if (mark == nullptr) continue;
    c << mark << HtmlText{user.nick} << " ";
  }
  c << "</h5>"
    << "</body> </html>";
}

DWORD CRoomServer::ReportOccupants(EXTENSION_CONTROL_BLOCK& request) {
  CRequestContext context(request);
  VESK_ROOM_OCCUPANTS report{};
  report.cbSize = sizeof report;
  // Copied under the hold, handed over after it.
  std::vector<char> marks;
  std::vector<std::string> nicks;
  {
    RoomHold hold(roomLock);
    CatchUp(context);
    ReapIdle();
    report.dwCount = static_cast<DWORD>(users.Seated());
    report.dwCapacity = static_cast<DWORD>(maxUsers);
    for (const UserEntry& user : users.Listed()) {
      const char* mark = MarkOf(user.status);
      if (mark == nullptr) continue;
      marks.push_back(mark[0]);
      nicks.push_back(user.nick);
    }
    PublishChanges();
  }
  DeliverChanges();
  context.SendLogLines();

  std::vector<VESK_OCCUPANT> occupants(nicks.size());
  for (size_t i = 0; i < nicks.size(); ++i) occupants[i] = {sizeof(VESK_OCCUPANT), marks[i], nicks[i].c_str()};
  report.dwOccupants = static_cast<DWORD>(occupants.size());
  report.lpOccupants = occupants.data();
  DWORD size = sizeof report;
  if (request.ServerSupportFunction == nullptr ||
      !request.ServerSupportFunction(request.ConnID, HSE_REQ_VESK_REPORT_OCCUPANTS, &report, &size, nullptr)) {
    request.dwHttpStatusCode = 500;
    return HSE_STATUS_ERROR;
  }
  request.dwHttpStatusCode = 200;
  return HSE_STATUS_SUCCESS;
}

}  // namespace vesk
