// Leaving: the stay is matched by nickname, entry key and address, marked
// Left, announced, and the browser is sent away; a live page's leave ends
// the stay a moment later, unless it is in use again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "refusal_page.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

class LeavingTest : public RoomTest {
 protected:
  LeavingTest() { room->eurl = "http://home.example.org"; }

  static std::string Redirect(std::string_view target) {
    return "<HTML><HEAD><title> </title> <script> function Detect() { location.href = \"" + std::string(target) +
           "\"; } </script> </head> <body onLoad = Detect()> </body> </HTML>";
  }
};

struct ExitCommand {
  const char* name;
  std::string target;
};
const ExitCommand kExits[] = {
    {"Leaving", "http://home.example.org"},
    {"Gopendaro", PortalChatUrl},
};

// The stay's row leaves the table at once: its nickname and seat are free.
TEST_F(LeavingTest, MatchingStayLeavesAndIsAnnounced) {
  for (const ExitCommand& exit : kExits) {
    MakeRoom();
    room->eurl = "http://home.example.org";
    AddUser("bob", 12);
    AddUser("abc", 3599);  // entered at minute 59, second 59

    Response r = Get(std::string(exit.name) + "?nick=abc&wt=3599&color=blue&talk=");
    EXPECT_EQ(r.body, Redirect(exit.target)) << exit.name;
    EXPECT_EQ(room->users.count(), 1) << exit.name;
    EXPECT_FALSE(room->users.HasNick("abc")) << exit.name;
    EXPECT_EQ(room->users[1].nick, "bob") << exit.name;
    EXPECT_EQ(room->lines.head(), 0) << exit.name;  // from 12 to 0
    EXPECT_EQ(NewestLine().speaker, "abc");
    EXPECT_EQ(NewestLine().text, "(퇴장:Thursday,09:05)");
    EXPECT_EQ(NewestLine().color, "blue");
  }
}

TEST_F(LeavingTest, EveryMatchingRowPostsItsOwnLine) {
  AddUser("abc", 307);
  AddUser("abc", 307);
  Get("Leaving?nick=abc&wt=307&color=red&talk=");
  EXPECT_EQ(room->users.count(), 0);
  EXPECT_EQ(room->lines.head(), 1);
}

// Without a match nothing changes and the browser is still sent away. The
// last case is a guessed key from another machine: the key alone (one of
// 3600 values) does not end someone else's stay.
TEST_F(LeavingTest, NoMatchChangesNothingButRedirects) {
  struct NoMatch {
    const char* query;
    const char* host;
  };
  const NoMatch cases[] = {
      {"Leaving?nick=abc&wt=308&color=red&talk=", "127.0.0.1"},
      {"Leaving?nick=ABC&wt=307&color=red&talk=", "127.0.0.1"},
      {"Leaving?nick=abc&wt=-1&color=red&talk=", "127.0.0.1"},
      {"Gopendaro?nick=abcd&wt=307&color=red&talk=", "127.0.0.1"},
      {"Leaving?nick=abc&wt=307&color=red&talk=", "10.6.6.6"},
      {"Gopendaro?nick=abc&wt=307&color=red&talk=", "10.6.6.6"},
  };
  UserEntry& abc = AddUser("abc", 307);
  for (const NoMatch& c : cases) {
    Response r = Get(c.query, c.host);
    EXPECT_EQ(r.body.rfind("<HTML><HEAD><title> </title> <script>", 0), 0u) << c.query;
    EXPECT_EQ(abc.status, Normal) << c.query << " from " << c.host;
    EXPECT_EQ(room->lines.head(), 12) << c.query << " from " << c.host;
  }
}

TEST_F(LeavingTest, RefusedExitLeavesTheRowAlone) {
  UserEntry& abc = AddUser("abc", 307);
  EXPECT_EQ(Get("Leaving?nick=abc&wt=307&color=r&talk=").body, RefusalPage(kColorMessage, "http://home.example.org"));
  EXPECT_EQ(Get("Gopendaro?nick=abc&wt=307&color=red&talk=" + std::string(221, 'x')).body,
            RefusalPage(kTalkLengthMessage, "http://home.example.org"));
  EXPECT_EQ(abc.status, Normal);
  EXPECT_EQ(room->lines.head(), 12);
}

// A live page's leave (its pagehide's beacon) ends the stay once the grace
// has passed, with the exit line; the name is free, and the stay's own key
// registers it again for a minute, as after a reaping. A request of the
// stay meanwhile, or a stream of it open then, keeps the stay.
TEST_F(LeavingTest, LivePagesLeaveEndsTheStayAfterItsGrace) {
  enum class Then { Nothing, FrameLoad, StreamOpen, ThirdTab };
  struct LeaveCase {
    const char* what;
    std::string fields;  // of the beacon, from 10.0.0.1
    int64_t wait;        // milliseconds after the beacon
    Then then;
    bool ends;
  };
  const LeaveCase cases[] = {
      {"the grace passes", "nick=abc&wtorg=307&color=blue", 751, Then::Nothing, true},
      {"within the grace", "nick=abc&wtorg=307&color=blue", 740, Then::Nothing, false},
      {"a frame load of the stay", "nick=abc&wtorg=307&color=blue", 751, Then::FrameLoad, false},
      {"a reload's stream", "nick=abc&wtorg=307&color=blue", 751, Then::StreamOpen, false},
      {"another tab's stream", "nick=abc&wtorg=307&color=blue", 751, Then::ThirdTab, false},
      {"another key", "nick=abc&wtorg=308&color=blue", 751, Then::Nothing, false},
      {"a bad colour", "nick=abc&wtorg=307&color=b%3Elue", 751, Then::Nothing, false},
  };
  for (const LeaveCase& t : cases) {
    MakeRoom();
    Admit("abc", 307, "10.0.0.1");
    auto open = [&] {
      auto stream = std::make_unique<FakeHost>("GET", "OStream?nick=abc&wtorg=307&last=");
      stream->remoteHost("10.0.0.1").RunOn(*room);
      stream->DeliverCompletions();
      return stream;
    };
    auto closing = open();
    auto other = t.then == Then::ThirdTab ? open() : nullptr;
    AddUser("bob", 5, Normal, "10.0.0.2");
    const int head = room->lines.head();

    const Response beacon = Post("OLeave", t.fields, "10.0.0.1");
    EXPECT_EQ(beacon.statusLine, "204 No Content") << t.what;
    closing->Leave();  // the closed tab's stream goes with it
    clock.AdvanceMilliseconds(t.wait / 2);
    std::unique_ptr<FakeHost> reload;
    if (t.then == Then::FrameLoad) Get("ODefault?nick=abc&wtorg=307", "10.0.0.1");
    if (t.then == Then::StreamOpen) reload = open();
    clock.AdvanceMilliseconds(t.wait - t.wait / 2);
    room->BeatStreams();

    EXPECT_EQ(room->users.HasNick("abc"), !t.ends) << t.what;
    EXPECT_EQ(room->lines.head() != head, t.ends) << t.what;
    if (t.ends) {
      EXPECT_EQ(NewestLine().speaker, "abc") << t.what;
      EXPECT_EQ(NewestLine().text, "(퇴장:Thursday,09:05)") << t.what;
      EXPECT_EQ(NewestLine().color, "blue") << t.what;
      // A reload slower than the grace gets the stay back by its key.
      EXPECT_NE(Get("ODefault?nick=abc&wtorg=307", "10.0.0.1").body.find("<meta http-equiv=\"REFRESH\""),
                std::string::npos)
          << t.what;
    }
    for (auto* stream : {other.get(), reload.get()}) {
      if (stream != nullptr) stream->Leave();
    }
  }
}

// Another browser may take the name as soon as the grace has passed,
// before any heartbeat or user list ends the stay.
TEST_F(LeavingTest, NameIsFreeForAnEntryOnceTheGraceHasPassed) {
  AddUser("abc", 307);
  Post("OLeave", "nick=abc&wtorg=307&color=red");
  EXPECT_EQ(Get("Default?nick=abc&color=red", "10.0.0.9").body,
            RefusalPage(kDuplicateMessage, "http://home.example.org"));
  clock.AdvanceMilliseconds(751);
  EXPECT_NE(Get("Default?nick=abc&color=red", "10.0.0.9").body.find("<frameset"), std::string::npos);
}

// With the streams' heartbeat running, the leave's own time ends the stay,
// with no request to the room: the beat is brought forward to it, long
// before the regular one.
TEST(LiveLeaveTest, HeartbeatEndsTheStayWhenItsLeaveComesDue) {
  RoomOptions options;
  options.configPath = "/nonexistent/pendaro.cfg";
  options.limits = StayLimits{.floodLines = 0, .staysPerAddress = 0};
  options.heartbeat = std::chrono::minutes(10);
  CRoomServer room(options);  // on the system clock
  const auto send = [&room](FakeHost host) {
    host.RunOn(room);
    return host.body();
  };
  const std::string frameset = send(FakeHost("GET", "Default?nick=abc&color=red"));
  const size_t at = frameset.find("wtorg=") + 6;
  const std::string key = frameset.substr(at, frameset.find_first_not_of("0123456789", at) - at);
  send(FakeHost("GET", "ODefault?nick=abc&wtorg=" + key));
  ASSERT_NE(send(FakeHost("GET", "Whoin?name=x")).find("abc"), std::string::npos);

  send(FakeHost("POST", "OLeave", "nick=abc&wtorg=" + key + "&color=red"));
  bool gone = false;
  for (int wait = 0; wait < 200 && !gone; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = send(FakeHost("GET", "Whoin?name=x")).find("abc") == std::string::npos;  // Whoin ends no stay
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vesk::testing
