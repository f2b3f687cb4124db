// The site operator's requests through the module's entry: the site's ban
// list ending the stays from a listed address (its /64 for IPv6) and
// refusing it, the users reported with their marks and addresses, and the
// operator's acts under the supervisor's rules.
// (module_entry.cpp sends each method to its handler, as it does the others.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

// The host's side of one of these requests: the log lines and the users.
struct HostSide {
  std::vector<std::string> log;
  std::vector<VESK_ROOM_USER> users;
};

BOOL Support(HCONN conn, DWORD request, void* buffer, DWORD* size, void*) {
  HostSide& side = *static_cast<HostSide*>(conn);
  if (request == HSE_REQ_APPEND_LOG) {
    side.log.emplace_back(static_cast<const char*>(buffer), *size);
    return TRUE;
  }
  if (request != HSE_REQ_VESK_REPORT_USERS) return FALSE;
  side.users.resize(*size / sizeof(VESK_ROOM_USER));
  std::memcpy(side.users.data(), buffer, *size);
  return TRUE;
}

class SiteRequestsTest : public RoomTest {
 protected:
  // Hands the room the host's request `method` with `body`; its
  // dwHttpStatusCode.
  DWORD Call(const char* method, const void* body = nullptr, size_t size = 0) {
    EXTENSION_CONTROL_BLOCK block{};
    block.cbSize = sizeof block;
    block.ConnID = &side;
    block.lpszMethod = method;
    block.lpszQueryString = "";
    block.cbTotalBytes = block.cbAvailable = static_cast<DWORD>(size);
    block.lpbData = static_cast<const unsigned char*>(body);
    block.ServerSupportFunction = Support;
    const std::string_view name(method);
    ecbResult = name == VESK_SITE_BANS_METHOD ? room->TakeSiteBans(block)
                : name == VESK_USERS_METHOD   ? room->ReportUsers(block)
                                              : room->OperatorAct(block);
    return block.dwHttpStatusCode;
  }
  DWORD HandBans(std::vector<VESK_SITE_BAN> bans) {
    return Call(VESK_SITE_BANS_METHOD, bans.data(), bans.size() * sizeof(VESK_SITE_BAN));
  }
  DWORD Act(DWORD act, const UserEntry& user, DWORD minutes = 0, std::string nick = "") {
    VESK_OPERATOR_ACT request{};
    request.cbSize = sizeof request;
    request.dwAct = act;
    request.dwMinutes = minutes;
    request.ullStay = user.stay;
    const std::string name = nick.empty() ? std::string(std::string_view(user.nick)) : nick;
    std::strncpy(request.szNick, name.c_str(), sizeof request.szNick - 1);
    return Call(VESK_OPERATOR_METHOD, &request, sizeof request);
  }
  static VESK_SITE_BAN Ban(const char* address) {
    VESK_SITE_BAN ban{};
    ban.cbSize = sizeof ban;
    std::strncpy(ban.szAddress, address, sizeof ban.szAddress - 1);
    return ban;
  }

  HostSide side;
  DWORD ecbResult = 0;
};

TEST_F(SiteRequestsTest, ASiteBanEndsTheStaysFromItsAddressAndRefusesIt) {
  UserEntry& troll = AddUser("troll", 101, Normal, "2001:db8:1:2::5");
  UserEntry& master = AddUser("master", 102, RoomMaster, "2001:db8:1:2:a::9");
  UserEntry& super = AddUser("super", 103, Supervisor, "2001:db8:1:2::7");
  UserEntry& other = AddUser("other", 104, Normal, "2001:db8:1:3::5");
  EXPECT_EQ(HandBans({Ban("2001:db8:1:2::/64"), Ban("203.0.113.7")}), 200u);
  EXPECT_EQ(ecbResult, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  for (UserEntry* gone : {&troll, &master, &super}) EXPECT_EQ(gone->status, Expelled) << std::string_view(gone->nick);
  EXPECT_EQ(other.status, Normal);
  EXPECT_EQ(side.log.size(), 3u);
  bool said = false;
  for (const LineEntry& line : Lines())
    said |= line.text.find("troll님이 사이트에서 접속금지되어 퇴장되었습니다.") != std::string::npos;
  EXPECT_TRUE(said);
  for (const char* host : {"2001:db8:1:2:ffff::1", "203.0.113.7"}) {
    EXPECT_NE(Post("Default", "nick=newcomer&color=red", host).body.find("접속이 금지된"), std::string::npos) << host;
  }
  EXPECT_EQ(Post("Default", "nick=newcomer&color=red", "203.0.113.8").body.find("접속이 금지된"), std::string::npos);
  // An empty list lets them in again; bytes that are no list are refused.
  EXPECT_EQ(HandBans({}), 200u);
  EXPECT_EQ(Post("Default", "nick=newcomer2&color=red", "203.0.113.7").body.find("접속이 금지된"), std::string::npos);
  EXPECT_EQ(Call(VESK_SITE_BANS_METHOD, "abc", 3), 400u);
}

TEST_F(SiteRequestsTest, UsersAreReportedWithMarksAndTheirSlash64) {
  AddUser("plain", 101, Normal, "2001:db8:1:2:3:4:5:6");
  AddUser("cold", 102, Frozen, "10.0.0.2");
  AddUser("gone", 103, Left, "10.0.0.3");
  EXPECT_EQ(Call(VESK_USERS_METHOD), 200u);
  ASSERT_EQ(side.users.size(), 2u);
  EXPECT_STREQ(side.users[0].szNick, "plain");
  EXPECT_STREQ(side.users[0].szAddress, "2001:db8:1:2::/64");
  EXPECT_STREQ(side.users[0].szMark, "");
  EXPECT_STREQ(side.users[1].szMark, "#");
  EXPECT_EQ(side.users[1].dwStatus, static_cast<DWORD>(VESK_USER_FROZEN));
}

TEST_F(SiteRequestsTest, ActsFollowTheSupervisorsRules) {
  struct Case {
    const char* what;
    DWORD act;
    DWORD minutes;
    UserStatus before;
    DWORD status;
    UserStatus after;
  } const cases[] = {
      {"expel", VESK_OPERATOR_EXPEL, 0, Normal, 200, Expelled},
      {"freeze", VESK_OPERATOR_FREEZE, 0, Away, 200, Frozen},
      {"timed freeze", VESK_OPERATOR_FREEZE, 10, RoomMaster, 200, Frozen},
      {"ban", VESK_OPERATOR_BAN, 60, Trusted, 200, Left},
      {"the supervisor", VESK_OPERATOR_EXPEL, 0, Supervisor, 403, Supervisor},
      {"no such act", 9, 0, Normal, 400, Normal},
      {"past 28 days", VESK_OPERATOR_FREEZE, 28 * 24 * 60 + 1, Normal, 400, Normal},
      {"an expulsion for a while", VESK_OPERATOR_EXPEL, 10, Normal, 400, Normal},
  };
  int key = 100;
  for (const Case& c : cases) {
    ++key;
    UserEntry& user = AddUser("u" + std::to_string(key), key, c.before, "10.0.0." + std::to_string(key));
    EXPECT_EQ(Act(c.act, user, c.minutes), c.status) << c.what;
    EXPECT_EQ(user.status, c.after) << c.what;
  }
  // The stay named, not its nickname's next holder.
  UserEntry& user = AddUser("named", 200);
  EXPECT_EQ(Act(VESK_OPERATOR_EXPEL, user, 0, "other"), 404u);
  EXPECT_EQ(user.status, Normal);
  // A timed freeze ends by itself, a timed ban too.
  EXPECT_TRUE(room->bans.HasHost("10.0.0.104"));
  clock.AdvanceSeconds(60 * 60);
  Get("OWho");
  EXPECT_FALSE(room->bans.HasHost("10.0.0.104"));
  for (const UserEntry& listed : room->users.Listed()) {
    if (listed.nick == "u103") {
      EXPECT_EQ(listed.status, Normal);
    } else if (listed.nick == "u102") {
      EXPECT_EQ(listed.status, Frozen);  // no end
    }
  }
  std::string said;
  for (const LineEntry& line : Lines()) said += line.text;
  for (const char* text :
       {"운영자님이 u101님을 강제로 퇴장시켰습니다.", "운영자님이 u103님을 10분 동안 냉동시켰습니다.",
        "운영자가 u104을 1시간 동안 접속금지했습니다.", "u103님의 냉동 시간이 끝나"}) {
    EXPECT_NE(said.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vesk::testing
