// One stay's moderation through the talk path: a user ignored in the
// ignoring stay's frames and stream only, one line removed and gone from a
// live viewer at once, reports that reach the room masters and the
// supervisor alone, a few a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "talk_fixture.h"

namespace vesk::testing {
namespace {

using Strings = std::vector<std::string>;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The events of a stream's text: "name id data", comments left out.
Strings Events(const std::string& text) {
  Strings events;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.find("\n\n", at), text.size());
    std::string name, id, data;
    for (size_t line = at; line < end;) {
      const size_t stop = std::min(text.find('\n', line), end);
      const std::string field = text.substr(line, stop - line);
      if (field.starts_with("id: ")) id = field.substr(4);
      if (field.starts_with("event: ")) name = field.substr(7);
      if (field.starts_with("data: ")) data += field.substr(6);
      line = stop + 1;
    }
    if (!name.empty()) events.push_back(name + " " + id + " " + data);
    at = end + 2;
  }
  return events;
}

class ModerationTest : public TalkTest {
 protected:
  // A stay the entry page admitted, its live page's stream open.
  struct Viewer {
    Stay stay;
    std::unique_ptr<FakeHost> stream;
    size_t seen = 0;
  };
  Viewer Enter(const std::string& nick, int32_t key, const std::string& host) {
    Admit(nick, key, host);
    Viewer viewer{{nick, key, host}, Open(nick, key, host, "")};
    Read(viewer);
    return viewer;
  }
  std::unique_ptr<FakeHost> Open(const std::string& nick, int32_t key, const std::string& host,
                                 const std::string& last) {
    auto stream =
        std::make_unique<FakeHost>("GET", "OStream?nick=" + nick + "&wtorg=" + std::to_string(key) + "&last=" + last);
    stream->remoteHost(host);
    stream->RunOn(*room);
    stream->DeliverCompletions();
    return stream;
  }
  // The events that came since the last look.
  Strings Read(Viewer& viewer) {
    viewer.stream->DeliverCompletions();
    const std::string all = viewer.stream->streamed();
    Strings events = Events(all.substr(viewer.seen));
    viewer.seen = all.size();
    return events;
  }
  std::string Frame(const Stay& stay) {
    return Get("ODefault?nick=" + stay.nick + "&wtorg=" + std::to_string(stay.key), stay.host).body;
  }
  // The place in the history of the newest line that holds text.
  uint64_t NumberOf(const std::string& text) const {
    for (int32_t i = 0; i < kLineRows; ++i) {
      if (Has(room->lines.FromNewest(i).text, text)) return room->lines.FromNewest(i).seq;
    }
    return 0;
  }
  void LeaveAll(std::initializer_list<Viewer*> viewers) {
    for (Viewer* viewer : viewers) viewer->stream->Leave();
  }
};

// What bob does after alice typed "무시 bob" reaches carol as before and
// never alice: not in her frame, not on her live page; a line of his she
// was shown already is taken off her page. 무시해제 gives the frame back.
TEST_F(ModerationTest, AnIgnoredUserIsHiddenFromTheIgnoringStayOnly) {
  struct Case {
    const char* what;
    const char* typed;  // by bob
    const char* shows;  // what his line shows of it
  } cases[] = {
      {"a line", "hello all", "bob : hello all"},
      {"an action", "/ waves", "waves"},
      {"a whisper to alice", "alice psst", "psst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeRoom();
    Viewer alice = Enter("alice", 11, "10.0.0.1");
    Viewer bob = Enter("bob", 12, "10.0.0.2");
    Viewer carol = Enter("carol", 13, "10.0.0.3");
    Say(bob.stay, "before");
    const uint64_t before = NumberOf("before");
    Read(alice), Read(carol);

    Say(alice.stay, "무시 bob");
    EXPECT_EQ(Read(alice).front(), "remove  " + std::to_string(before));
    Say(bob.stay, c.typed);
    Say(carol.stay, "hi from carol");
    const bool whisper = std::string(c.what) == "a whisper to alice";

    const std::string aliceFrame = Frame(alice.stay);
    EXPECT_FALSE(Has(aliceFrame, c.shows));
    EXPECT_FALSE(Has(aliceFrame, "before"));
    EXPECT_TRUE(Has(aliceFrame, "hi from carol"));
    EXPECT_NE(Has(Frame(carol.stay), c.shows), whisper);
    std::string aliceStream, carolStream;
    for (const std::string& event : Read(alice)) aliceStream += event + "\n";
    for (const std::string& event : Read(carol)) carolStream += event + "\n";
    EXPECT_FALSE(Has(aliceStream, c.shows)) << aliceStream;
    EXPECT_TRUE(Has(aliceStream, "hi from carol")) << aliceStream;
    EXPECT_NE(Has(carolStream, c.shows), whisper) << carolStream;
    // A reconnect replays none of his either.
    auto again = Open("alice", 11, "10.0.0.1", "");
    EXPECT_FALSE(Has(again->streamed(), c.shows));
    EXPECT_FALSE(Has(again->streamed(), "before"));
    again->Leave();

    Say(alice.stay, "무시해제 bob");
    EXPECT_TRUE(Has(Frame(alice.stay), whisper ? "before" : c.shows));
    LeaveAll({&alice, &bob, &carol});
  }
}

// A user keeps a short list: the same name twice is told, one too many
// refused, and 무시목록 names them.
TEST_F(ModerationTest, TheIgnoreListIsBoundedAndListed) {
  const Stay alice = StayOf(AddUser("alice", 100, Normal, "10.0.0.1"));
  for (size_t i = 0; i <= kMostIgnored; ++i) AddUser("u" + std::to_string(i), 200 + static_cast<int32_t>(i));
  for (size_t i = 0; i < kMostIgnored; ++i) Say(alice, "무시 u" + std::to_string(i));
  const auto answer = [&](const std::string& typed) {
    const Mark mark = MarkRings();
    Say(alice, typed);
    EXPECT_EQ(LinesSince(mark), Strings{}) << typed;
    return WhispersSince(mark);
  };
  EXPECT_EQ(answer("무시 u3"), Strings{"도우미>alice|이미 u3님을 무시하고 있습니다."});
  EXPECT_EQ(answer("무시 u20"),
            Strings{"도우미>alice|무시는 20명까지 할 수 있습니다. 무시해제로 줄인 뒤에 다시 해 주십시오."});
  for (size_t i = 1; i < kMostIgnored; ++i) Say(alice, "무시해제 u" + std::to_string(i));
  EXPECT_EQ(answer("무시목록"), Strings{"도우미>alice|무시하는 사람: u0"});
}

// A room master's 줄삭제 takes one line, named by its number or as its
// writer's newest, off every live page at once and out of the frames; a
// page that reconnects after it is told again. Only the master's own stay
// removes: the same line from another address does nothing, and a room
// master leaves the supervisor's lines.
TEST_F(ModerationTest, ARemovedLineLeavesTheLivePagesAtOnce) {
  struct Case {
    const char* typed;  // "%n": the number of bob's second line
    const char* from;   // the master's address
    UserStatus writer;  // bob's status
    bool removed;
  } cases[] = {
      {"줄삭제 %n", "10.0.0.1", Normal, true},       {"줄삭제 %n번", "10.0.0.1", Trusted, true},
      {"줄삭제 bob", "10.0.0.1", Normal, true},      {"줄삭제 %n", "10.0.0.2", Normal, false},
      {"줄삭제 bob", "10.0.0.1", Supervisor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " from " + c.from);
    MakeRoom();
    Viewer alice = Enter("alice", 11, "10.0.0.1");  // alone first: room master
    Viewer bob = Enter("bob", 12, "10.0.0.2");
    Viewer carol = Enter("carol", 13, "10.0.0.3");
    room->users.SetStatus(room->users[2], c.writer);
    Say(bob.stay, "first");
    Say(bob.stay, "second");
    const std::string number = std::to_string(NumberOf("second"));
    Read(carol);

    std::string typed = c.typed;
    if (const size_t at = typed.find("%n"); at != std::string::npos) typed.replace(at, 2, number);
    Say(Stay{"alice", 11, c.from}, typed);
    const Strings events = Read(carol);
    EXPECT_EQ(!events.empty() && events.front() == "remove  " + number, c.removed);
    EXPECT_NE(Has(Frame(carol.stay), "second"), c.removed);
    EXPECT_TRUE(Has(Frame(carol.stay), "first"));
    auto again = Open("carol", 13, "10.0.0.3", number);
    EXPECT_EQ(Has(again->streamed(), "event: remove\ndata: " + number + "\n"), c.removed);
    again->Leave();
    LeaveAll({&alice, &bob, &carol});
  }
}

// 줄번호 puts each line's number before it in the stay's own frames only.
TEST_F(ModerationTest, NumberedLinesAreTheViewersChoice) {
  const Stay alice = StayOf(AddUser("alice", 100, Normal, "10.0.0.1"));
  const Stay bob = StayOf(AddUser("bob", 200, Normal, "10.0.0.2"));
  Say(bob, "hello");
  const std::string mark = "<small>[" + std::to_string(NumberOf("hello")) + "]</small> <font color=blue>bob : hello";
  const std::string plain = Frame(bob);
  Say(alice, "줄번호");
  EXPECT_TRUE(Has(Frame(alice), mark));
  EXPECT_EQ(Frame(bob), plain);
  Say(alice, "줄번호");
  EXPECT_FALSE(Has(Frame(alice), "<small>["));
}

// A report is a whisper to each room master and the supervisor, with the
// line and its writer, and an answer to the reporter; nothing to the room
// or anyone else. Three a minute at most, then a plain notice.
TEST_F(ModerationTest, ReportsReachOnlyTheMastersAndTheSupervisor) {
  const Stay alice = StayOf(AddUser("alice", 100, Normal, "10.0.0.1"));
  const Stay bob = StayOf(AddUser("bob", 200, Normal, "10.0.0.2"));
  AddUser("carol", 300, RoomMaster, "10.0.0.3");
  AddUser("dave", 400, Supervisor, "10.0.0.4");
  AddUser("erin", 500, Trusted, "10.0.0.5");
  Say(bob, "bad words");
  const std::string number = std::to_string(NumberOf("bad words"));
  const auto toModerators = [](const std::string& text) {
    return Strings{"도우미>carol|" + text, "도우미>dave|" + text, "도우미>alice|신고를 방장과 사이폴에게 전했습니다."};
  };
  const Strings tooMany{"도우미>alice|신고는 1분에 3번까지 할 수 있습니다. 잠시 뒤에 다시 해 주십시오."};
  struct Case {
    const char* typed;
    int64_t afterSeconds;  // since the case before
    Strings whispers;
  } cases[] = {
      {"신고 bob", 0,
       toModerators("[신고] alice님이 bob님을 신고했습니다. 최근 줄(" + number + "번): bob : bad words")},
      {"신고 %n", 10, toModerators("[신고] alice님이 " + number + "번 줄을 신고했습니다: bob : bad words")},
      {"신고 %n번", 10, toModerators("[신고] alice님이 " + number + "번 줄을 신고했습니다: bob : bad words")},
      {"신고 bob", 39, tooMany},
      {"신고 bob", 1,
       toModerators("[신고] alice님이 bob님을 신고했습니다. 최근 줄(" + number + "번): bob : bad words")},
      {"신고 bob", 1, tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " after " + std::to_string(c.afterSeconds) + " s");
    clock.AdvanceSeconds(c.afterSeconds);
    std::string typed = c.typed;
    if (const size_t at = typed.find("%n"); at != std::string::npos) typed.replace(at, 2, number);
    const Mark mark = MarkRings();
    Say(alice, typed);
    EXPECT_EQ(LinesSince(mark), Strings{});
    EXPECT_EQ(WhispersSince(mark), c.whispers);
  }
}

}  // namespace
}  // namespace vesk::testing
