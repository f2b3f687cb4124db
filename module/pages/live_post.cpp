// The live page's post: one typed line through the checks and the talk
// stages of ODefault2, answered with a short status and no frame.
//
// The answer is text/plain in the room's CP949, a status word on its first
// line and, for a refusal, the room's reason on the second:
//   taken                 the line was posted or run as a talk command (a
//                         frozen stay's too: dropped unseen, as in the frames)
//   refused\n<reason>     a check refused it (length, nickname, colour, ban,
//                         a new stay that finds the room full, or a word of
//                         the room's word list; the helper whispers that too)
//   flood                 flood control dropped it; the helper whispers why
//   slow                  slow mode held it; the helper whispers the seconds left
//   ended                 the stay is over (left, expelled or another's name)
// An address that keeps naming no stay, as a guesser of keys does, gets 204
// No Content, as the frame and the stream give it nothing.
#include <string>

#include "room/address_key.h"
#include "room/decimal.h"
#include "room/room_server.h"
#include "talk/talk_line.h"

namespace vesk {
namespace {

constexpr size_t kMaxKeyText = 50;
constexpr char kStatusType[] = "Content-Type: text/plain; charset=EUC-KR\r\n";

}  // namespace

void CRoomServer::OPost(CRequestContext& c, std::string_view nick, std::string_view wtorg, std::string_view color,
                        std::string_view talk) {
  c.WriteHeader(kStatusType);
  if (const std::string refusal = RefuseLine(c, nick, color, talk); !refusal.empty()) {
    c << "refused\n" << refusal;
    return;
  }
  // The stay is registered before its line, as ODefault2 does; a key
  // longer than any page writes only finds it, as Chat does.
  const int32_t key = DecimalValue(wtorg);
  StayLookup stay{StayLookup::Ended};
  if (wtorg.size() <= kMaxKeyText) {
    stay = RegisterStay(nick, key, c.RemoteHost());
  } else if (UserEntry* user = users.FindStay(nick, key, c.RemoteHost())) {
    stay = {StayLookup::Stay, user};
  }
  switch (stay.kind) {
    case StayLookup::Full:
      counters.Refused(RefusalReason::RoomFull);
      c << "refused\n방안에 있는 사람의 수가 " << users.Seated() << "명으로 방의 인원 제한수 " << maxUsers
        << "명을 넘어 입장하실 수 없습니다.";
      return;
    case StayLookup::Ended:
      if (!wrongKeyBudget.Take(AddressKey(c.RemoteHost()), clock().ElapsedMilliseconds())) {
        c.status = 204;
        return;
      }
      c << "ended";
      return;
    case StayLookup::Expelled:
    case StayLookup::Stay:
      break;
  }
  if (stay.kind == StayLookup::Expelled || stay.user->status == Expelled) {
    PostExpulsion(*stay.user);
    c << "ended";
    return;
  }
  if (stay.user->status == Left) {
    c << "ended";
    return;
  }
  switch (TypeLine(c, nick, color, talk, stay.user)) {
    case TypedLine::Flooded:
      c << "flood";
      break;
    case TypedLine::Held:
      c << "slow";
      break;
    case TypedLine::Refused:
      c << "refused\n" << ListedWordNotice();
      break;
    default:
      c << "taken";
      break;
  }
}

}  // namespace vesk
