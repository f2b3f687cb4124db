// The parts of the message frame and the user list that are drawn once and
// reused: after any change to what they show, a room that has drawn its
// pages before answers exactly what a room drawing them for the first time
// answers, and the page shows the change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_host.h"
#include "manual_clock.h"
#include "room/room_server.h"

namespace vesk::testing {
namespace {

constexpr char kFrame[] = "ODefault?nick=abc&wtorg=307";
constexpr char kList[] = "OWho";

// abc (room master, key 307) and bob (key 200) in a room with a few lines.
struct Room {
  explicit Room(const ManualClock& clock) : server(RoomOptions{&clock, "/nonexistent/pendaro.cfg"}) {
    server.users.SetStatus(server.users.Add("abc", 307, "127.0.0.1", clock.ElapsedMinutes()), RoomMaster);
    server.users.Add("bob", 200, "10.0.0.2", clock.ElapsedMinutes());
    server.PostLine("bob", "blue", "hello");
    server.PostLine("abc", "red", "hi <b>bob</b>");
  }

  std::string Get(const std::string& query, const std::string& host = "127.0.0.1") {
    FakeHost request("GET", query);
    request.remoteHost(host).RunOn(server);
    return request.body();
  }
  std::string Post(const std::string& command, const std::string& body, const std::string& host = "127.0.0.1") {
    FakeHost request("POST", command, body);
    request.remoteHost(host).RunOn(server);
    return request.body();
  }

  CRoomServer server;
};

// Every byte but ASCII letters and digits as %XX, as a browser sends it.
std::string Encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : text) {
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// abc (or bob) types a line in the talk form.
void Say(Room& room, const std::string& talk) {
  room.Post("ODefault2", "nick=abc&wt=1&wtorg=307&color=red&talk=" + Encode(talk) + "&talk2=");
}
void BobSays(Room& room, const std::string& talk) {
  room.Post("ODefault2", "nick=bob&wt=1&wtorg=200&color=blue&talk=" + Encode(talk) + "&talk2=", "10.0.0.2");
}

struct Change {
  const char* what;
  const char* page;  // kFrame or kList
  std::function<void(Room&, ManualClock&)> apply;
};

const std::vector<Change>& Changes() {
  using R = Room&;
  using C = ManualClock&;
  static const std::vector<Change> changes = {
      // The frame's settings.
      {"ior", kFrame, [](R r, C) { r.server.ior = "9"; }},
      {"back", kFrame, [](R r, C) { r.server.back = "navy"; }},
      {"tback", kFrame, [](R r, C) { r.server.tback = "gray"; }},
      {"ttcolor", kFrame, [](R r, C) { r.server.ttcolor = "lime"; }},
      {"tit", kFrame, [](R r, C) { r.server.tit = "다른 방"; }},
      {"tit by the title command", kFrame, [](R r, C) { Say(r, "방제목 새 제목"); }},
      {"settings command", kFrame,
       [](R r, C) {
         r.server.pass = "secret";
         r.Get(
             "Config?tback=teal&ttcolor=blue&back=white&ior=4&tit=t&eurl=x&ub=black&uti=black"
             "&utt=red&utc=white&wmnow=10&pass=secret&pass2=");
       }},
      // The public lines.
      {"posted line", kFrame, [](R r, C) { r.server.PostLine("bob", "green", "new"); }},
      {"notice", kFrame, [](R r, C) { r.server.PostNotice("notice"); }},
      {"line typed in the form", kFrame, [](R r, C) { Say(r, "typed"); }},
      {"helper's reply", kFrame, [](R r, C) { BobSays(r, "도우미"); }},
      {"row written in place", kFrame, [](R r, C) { r.server.lines[r.server.lines.head()].text = "edited"; }},
      {"oldest row in place", kFrame,
       [](R r, C) { r.server.lines[r.server.lines.IndexFromOldest(1)].speaker = "<i>x</i>"; }},
      {"row's colour in place", kFrame, [](R r, C) { r.server.lines.used()[r.server.lines.head()].color = "teal"; }},
      {"room cleared", kFrame, [](R r, C) { Say(r, "방청소"); }},
      {"expelled user's line", kFrame,
       [](R r, C) {
         r.server.users.SetStatus(*r.server.users.FindNick("bob"), Expelled);
         r.Get("ODefault?nick=bob&wtorg=200", "10.0.0.2");
       }},
      // The user list's settings and rows.
      {"ub", kList, [](R r, C) { r.server.ub = "navy"; }},
      {"uti", kList, [](R r, C) { r.server.uti = "gray"; }},
      {"utt", kList, [](R r, C) { r.server.utt = "lime"; }},
      {"utc", kList, [](R r, C) { r.server.utc = "teal"; }},
      {"maxUsers", kList, [](R r, C) { r.server.maxUsers = 12; }},
      {"user enters", kList,
       [](R r, C c) {
         r.server.tickets.Issue("cat", 5, "10.0.0.3", "10.0.0.3", c.ElapsedMilliseconds());
         r.Get("ODefault?nick=cat&wtorg=5", "10.0.0.3");
       }},
      {"user added to the table", kList,
       [](R r, C c) { r.server.users.Add("dan", 1, "10.0.0.4", c.ElapsedMinutes()); }},
      {"status set", kList, [](R r, C) { r.server.users.SetStatus(*r.server.users.FindNick("bob"), Trusted); }},
      {"status not listed", kList, [](R r, C) { r.server.users.SetStatus(*r.server.users.FindNick("bob"), Expelled); }},
      {"away by command", kList, [](R r, C) { BobSays(r, "잠수 곧 올게요"); }},
      {"room master given", kList, [](R r, C) { Say(r, "방장 bob"); }},
      {"user banned in the same minute", kList,
       [](R r, C) {
         r.server.users.SetStatus(*r.server.users.FindNick("abc"), Supervisor);
         Say(r, "접속금지 bob");
       }},
      {"user leaves", kList, [](R r, C) { r.Get("Leaving?nick=bob&wt=200&color=blue&talk=x", "10.0.0.2"); }},
      {"idle users reaped", kList,
       [](R r, C c) {
         c.AdvanceSeconds(2 * 60);
         r.server.users.Seen(*r.server.users.FindNick("abc"), c.ElapsedMinutes());
       }},
  };
  return changes;
}

TEST(SharedParts, ADrawnPageFollowsEveryChangeOfWhatItShows) {
  for (const Change& change : Changes()) {
    SCOPED_TRACE(change.what);
    ManualClock warmClock{2026, 12, 3, 9, 5, 7};
    ManualClock coldClock{2026, 12, 3, 9, 5, 7};
    auto warm = std::make_unique<Room>(warmClock);
    auto cold = std::make_unique<Room>(coldClock);
    // The warm room draws both pages before the change, the cold one after.
    warm->Get(kFrame);
    const std::string before = warm->Get(change.page);
    warm->Get(kList);
    change.apply(*warm, warmClock);
    change.apply(*cold, coldClock);
    const std::string drawnAfter = cold->Get(change.page);
    const std::string reused = warm->Get(change.page);
    EXPECT_EQ(reused, drawnAfter);
    EXPECT_NE(reused, before) << "the change shows on the page";
  }
}

// Viewers share the parts but not their own bytes: each frame carries its
// viewer's nickname and key, whatever was drawn before.
TEST(SharedParts, EachViewerKeepsItsOwnAddressAndWhispers) {
  ManualClock clock{2026, 12, 3, 9, 5, 7};
  Room room(clock);
  room.server.PostWhisper("abc", "red", "for bob", "bob");
  const std::string abc = room.Get(kFrame);
  const std::string bob = room.Get("ODefault?nick=bob&wtorg=200", "10.0.0.2");
  EXPECT_NE(abc.find("nick=abc&wtorg=307\">\n"), std::string::npos);
  EXPECT_NE(abc.find("nick=abc&wtorg=307\"> <font"), std::string::npos);
  EXPECT_EQ(abc.find("nick=bob"), std::string::npos);
  EXPECT_NE(bob.find("nick=bob&wtorg=200\">\n"), std::string::npos);
  EXPECT_NE(bob.find("nick=bob&wtorg=200\"> <font"), std::string::npos);
  EXPECT_EQ(bob.find("nick=abc"), std::string::npos);
  EXPECT_NE(bob.find("abc(귓속말) : for bob"), std::string::npos);
  EXPECT_NE(abc.find("abc(bob) : for bob"), std::string::npos);
  EXPECT_EQ(room.Get(kFrame), abc);
}

}  // namespace
}  // namespace vesk::testing
