// The event stream, driven as a browser's EventSource drives it: opened
// for a stay, read through the host's completions, reconnected with the
// last id it saw, left.
#include "pages/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

struct Event {
  std::string id;
  std::string name;
  std::string data;
};

// The stream's text as the browser reads it: comments dropped, data
// fields joined by line feeds.
std::vector<Event> Events(const std::string& text) {
  std::vector<Event> events;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    Event event;
    bool any = false;
    size_t line = at;
    while (line < end) {
      size_t stop = text.find('\n', line);
      if (stop == std::string::npos || stop > end) stop = end;
      const std::string field = text.substr(line, stop - line);
      line = stop + 1;
      if (field.rfind("id: ", 0) == 0) event.id = field.substr(4);
      if (field.rfind("event: ", 0) == 0) event.name = field.substr(7), any = true;
      if (field.rfind("data: ", 0) == 0) event.data += (event.data.empty() ? "" : "\n") + field.substr(6);
    }
    if (any) events.push_back(event);
    at = end + 2;
  }
  return events;
}

std::vector<Event> Named(const std::vector<Event>& events, const std::string& name) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// "안녕" and "(귓속말)" as the browser reads them.
constexpr char kHelloUtf8[] = "\xEC\x95\x88\xEB\x85\x95";
constexpr char kWhisperMarkUtf8[] = "(\xEA\xB7\x93\xEC\x86\x8D\xEB\xA7\x90)";

class StreamTest : public RoomTest {
 protected:
  // A stay the entry page admitted, its stream open and read.
  std::unique_ptr<FakeHost> Open(const std::string& nick, const std::string& key, const std::string& host = "127.0.0.1",
                                 const std::string& last = "") {
    auto stream = std::make_unique<FakeHost>("GET", "OStream?nick=" + nick + "&wtorg=" + key + "&last=" + last);
    stream->remoteHost(host);
    stream->RunOn(*room);
    stream->DeliverCompletions();
    return stream;
  }
  std::unique_ptr<FakeHost> Enter(const std::string& nick, int32_t key, const std::string& host = "127.0.0.1") {
    Admit(nick, key, host);
    return Open(nick, std::to_string(key), host);
  }
  void Say(const std::string& nick, int32_t key, const std::string& talk, const std::string& host = "127.0.0.1") {
    Post("ODefault2",
         "nick=" + nick + "&wt=4865&wtorg=" + std::to_string(key) + "&color=red&talk=" + talk + "&talk2=", host);
  }
  // What arrived since the last look.
  std::vector<Event> Read(FakeHost& stream, size_t& seen) {
    stream.DeliverCompletions();
    const std::string all = stream.streamed();
    std::vector<Event> events = Events(all.substr(seen));
    seen = all.size();
    return events;
  }
};

struct Caller {
  const char* who;
  std::string key;
  std::string host;
};

// The stream is bound as the message frame is: only nickname, key and
// address together open it; everyone else gets the ended page, once.
TEST_F(StreamTest, OnlyTheStayItselfOpensItsStream) {
  const Caller self{"the stay itself", "1234567", "10.0.0.1"};
  const Caller callers[] = {
      self,
      {"same address, another key", "1234568", "10.0.0.1"},
      {"another address, the key", "1234567", "10.6.6.6"},
      {"a stranger", "99", "10.7.7.7"},
  };
  for (const Caller& c : callers) {
    const bool isSelf = c.key == self.key && c.host == self.host;
    MakeRoom();
    Admit("alice", 1234567, self.host);
    auto first = Open("alice", self.key, self.host);
    ASSERT_EQ(first->result, static_cast<DWORD>(HSE_STATUS_PENDING));
    EXPECT_EQ(first->statusLine, "200 OK");
    EXPECT_TRUE(Has(first->headerText, "Content-Type: text/event-stream; charset=utf-8\r\n"));
    room->users.Seen(room->users[1], -5);

    auto other = Open("alice", c.key, c.host);
    EXPECT_EQ(other->result, static_cast<DWORD>(isSelf ? HSE_STATUS_PENDING : HSE_STATUS_SUCCESS)) << c.who;
    EXPECT_EQ(room->users[1].lastSeen != -5, isSelf) << c.who << ": refresh";
    if (!isSelf) {
      const std::vector<Event> events = Events(other->body());
      ASSERT_EQ(events.size(), 1u) << c.who;
      EXPECT_EQ(events[0].name, "end");
      EXPECT_TRUE(Has(other->headerText, "text/event-stream")) << c.who;
      EXPECT_TRUE(Has(events[0].data, "chat.htm")) << c.who;
    }
    EXPECT_EQ(room->users.count(), 1) << c.who;
    first->Leave();
    other->Leave();
  }
}

// A stay's streams are few: one more ends the oldest, which its page (if
// any) would reopen.
TEST_F(StreamTest, FourthStreamOfAStayEndsTheOldest) {
  auto first = Enter("alice", 11);
  auto second = Open("alice", "11");
  auto third = Open("alice", "11");
  EXPECT_FALSE(first->done());
  auto fourth = Open("alice", "11");
  first->DeliverCompletions();
  EXPECT_TRUE(first->done());
  EXPECT_TRUE(Named(Events(first->streamed()), "end").empty());
  for (auto* open : {second.get(), third.get(), fourth.get()}) {
    EXPECT_FALSE(open->done());
    open->Leave();
  }
}

// An address that keeps naming no stay, as a guesser of keys does, is
// soon answered 204, on which the browser stops reconnecting.
TEST_F(StreamTest, GuesserGetsNoContent) {
  std::string status;
  for (int key = 1; key <= 60 && status != "204 No Content"; ++key) {
    auto guess = Open("alice", std::to_string(key), "10.9.9.9");
    EXPECT_EQ(guess->result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
    status = guess->statusLine;
    if (status != "204 No Content") {
      EXPECT_EQ(Named(Events(guess->body()), "end").size(), 1u);
    }
  }
  EXPECT_EQ(status, "204 No Content");
}

// Each line once, with its place in the history, to every viewer; a
// whisper only to the two stays it is between; frames and streams alike.
TEST_F(StreamTest, LinesToEveryoneWhispersOnlyToTheirStays) {
  auto alice = Enter("alice", 11);
  auto bob = Enter("bob", 12);
  auto carol = Enter("carol", 13);
  size_t a = 0, b = 0, c = 0;
  Read(*alice, a), Read(*bob, b), Read(*carol, c);

  Say("alice", 11, "hello+all");
  Say("bob", 12, "alice+psst");      // a whisper to alice
  Say("carol", 13, "%BE%C8%B3%E7");  // "안녕" in CP949

  const std::vector<Event> seenA = Named(Read(*alice, a), "line");
  const std::vector<Event> seenB = Named(Read(*bob, b), "line");
  const std::vector<Event> seenC = Named(Read(*carol, c), "line");
  ASSERT_EQ(seenA.size(), 3u);
  ASSERT_EQ(seenB.size(), 3u);
  ASSERT_EQ(seenC.size(), 2u);
  EXPECT_TRUE(Has(seenA[0].data, "alice : hello all"));
  EXPECT_TRUE(Has(seenA[1].data, std::string("bob") + kWhisperMarkUtf8 + " : psst"));
  EXPECT_TRUE(Has(seenB[1].data, "bob(alice) : psst"));
  EXPECT_TRUE(Has(seenC[1].data, kHelloUtf8));
  for (const auto* seen : {&seenA, &seenB, &seenC}) {
    for (const Event& e : *seen) EXPECT_FALSE(e.id.empty()) << e.data;
  }
  EXPECT_EQ(seenA[0].id, seenC[0].id);
  EXPECT_EQ(seenA[2].id, seenC[1].id);
  EXPECT_LT(std::stoull(seenA[1].id), std::stoull(seenA[2].id));
  // A frame user in the same room reads the streamed lines too.
  EXPECT_TRUE(Has(Get("ODefault?nick=alice&wtorg=11").body, "hello all"));
  for (auto* s : {alice.get(), bob.get(), carol.get()}) s->Leave();
}

// A whisper handed to its reader's stream is shown: from then on it ages,
// and twenty public lines end it, as in the frame.
TEST_F(StreamTest, AWhisperTheStreamDeliveredAges) {
  auto alice = Enter("alice", 11);
  Admit("bob", 12);
  Get("ODefault?nick=bob&wtorg=12");
  size_t a = 0;
  Read(*alice, a);
  Say("bob", 12, "alice+psst");
  ASSERT_EQ(Named(Read(*alice, a), "line").size(), 1u);
  for (int i = 0; i < 20; ++i) Say("bob", 12, "line" + std::to_string(i));
  EXPECT_FALSE(Has(Get("ODefault?nick=alice&wtorg=11").body, "psst"));
  alice->Leave();
}

// The room master's title and emptying of the lines reach every stream:
// the title once it changes, the emptying before the notice that says so.
TEST_F(StreamTest, TitleAndClearingReachTheStreams) {
  auto alice = Enter("alice", 11);  // alone: room master
  auto bob = Enter("bob", 12);
  size_t a = 0, b = 0;
  Read(*alice, a), Read(*bob, b);
  Say("alice", 11, "%B9%E6%C1%A6%B8%F1+NewTitle");  // "방제목 NewTitle"
  const std::vector<Event> titles = Named(Read(*bob, b), "title");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_TRUE(Has(titles[0].data, "<B>NewTitle</B>"));
  Say("alice", 11, "hello");
  EXPECT_TRUE(Named(Read(*bob, b), "title").empty());

  Say("alice", 11, "%B9%E6%C3%BB%BC%D2");  // "방청소"
  const std::vector<Event> events = Read(*bob, b);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "clear");
  EXPECT_EQ(events[1].name, "line");
  // The notice's " : " and "# " are not read out.
  EXPECT_TRUE(Has(events[1].data,
                  "<font color=white><span aria-hidden=true> : </span><font color=green>"
                  "<span aria-hidden=true># </span>alice"))
      << events[1].data;
  alice->Leave();
  bob->Leave();
}

// A page action reaches the stay's stream once, also the action of a line
// the stay posted itself (whose answer is a frame the live page ignores).
TEST_F(StreamTest, ActionsGoToTheStaysStream) {
  auto alice = Enter("alice", 11);
  size_t a = 0;
  Read(*alice, a);
  const std::string answer =
      Post("ODefault2", "nick=alice&wt=4865&wtorg=11&color=red&talk=%C8%AF%B0%E6%BC%B3%C1%A4&talk2=").body;
  EXPECT_FALSE(Has(answer, "window.open('config.htm')"));
  const std::vector<Event> actions = Named(Read(*alice, a), "action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(Has(actions[0].data, "window.open('config.htm') || veskBlocked('config.htm')"));
  Say("alice", 11, "again");
  EXPECT_TRUE(Named(Read(*alice, a), "action").empty());

  // An attack is the room's whisper of a script: its target's stream runs
  // it as an action, and draws no line of it.
  auto bob = Enter("bob", 12);
  size_t b = 0;
  Read(*bob, b);
  Say("alice", 11, "%B0%F8%B0%DD+bob");  // "공격 bob"; alice is room master
  const std::vector<Event> attacked = Read(*bob, b);
  ASSERT_EQ(Named(attacked, "action").size(), 1u);
  EXPECT_TRUE(Has(Named(attacked, "action")[0].data, "window.open('attack.htm') || veskAttacked();"));
  for (const Event& e : Named(attacked, "line")) EXPECT_FALSE(Has(e.data, "SCRIPT")) << e.data;
  EXPECT_TRUE(Named(Read(*alice, a), "action").empty());
  alice->Leave();
  bob->Leave();
}

// A reconnect names the last id it saw and gets what the rings still hold
// after it, nothing twice; an id older than the ring replays it whole once
// after a gap mark. The browser's own Last-Event-ID wins over the address's.
TEST_F(StreamTest, ReconnectReplaysAfterTheLastId) {
  auto alice = Enter("alice", 11);
  size_t a = 0;
  Read(*alice, a);
  std::vector<std::string> ids;
  for (const char* talk : {"one", "two", "three"}) {
    Say("alice", 11, talk);
    ids.push_back(Named(Read(*alice, a), "line").at(0).id);
  }
  alice->Leave();

  struct Case {
    const char* what;
    std::string last;    // in the address
    std::string header;  // Last-Event-ID; empty: the host hands none
    std::vector<std::string> lines;
    bool gap;
  };
  const Case cases[] = {
      {"after the first", ids[0], "", {"two", "three"}, false},
      {"after the newest", ids[2], "", {}, false},
      {"the header wins", ids[0], ids[1], {"three"}, false},
      {"no id: the ring", "", "", {"one", "two", "three"}, false},
      {"not a number", "x1", "", {"one", "two", "three"}, false},
  };
  for (const Case& c : cases) {
    FakeHost again("GET", "OStream?nick=alice&wtorg=11&last=" + c.last);
    if (!c.header.empty()) again.variable("HTTP_LAST_EVENT_ID", c.header);
    again.RunOn(*room);
    again.DeliverCompletions();
    const std::vector<Event> events = Events(again.streamed());
    std::vector<std::string> said;
    for (const Event& e : Named(events, "line")) {
      for (const char* talk : {"one", "two", "three"}) {
        if (Has(e.data, std::string("alice : ") + talk + "<")) said.push_back(talk);
      }
    }
    EXPECT_EQ(said, c.lines) << c.what;
    EXPECT_EQ(Named(events, "gap").size(), c.gap ? 1u : 0u) << c.what;
    EXPECT_EQ(Named(events, "users").size(), 1u) << c.what;
    again.Leave();
  }

  // The ring has turned over since the first id.
  for (int i = 0; i < kLineRows + 2; ++i) Say("alice", 11, "more" + std::to_string(i));
  auto late = Open("alice", "11", "127.0.0.1", ids[0]);
  const std::vector<Event> events = Events(late->streamed());
  EXPECT_EQ(Named(events, "gap").size(), 1u);
  EXPECT_EQ(Named(events, "line").size(), static_cast<size_t>(kLineRows));
  late->Leave();
}

// Expelled while streaming: the expelled page as the last event, the
// request ended, the line posted once; a reconnect gets the page at once.
TEST_F(StreamTest, ExpelledStayGetsItsPageAndTheStreamEnds) {
  auto alice = Enter("alice", 11);  // alone: room master
  auto bob = Enter("bob", 12);
  size_t a = 0, b = 0;
  Read(*alice, a), Read(*bob, b);

  Say("alice", 11, "%C5%F0%C0%E5+bob");  // "퇴장 bob"
  const std::vector<Event> toBob = Read(*bob, b);
  ASSERT_FALSE(toBob.empty());
  EXPECT_EQ(toBob.back().name, "end");
  EXPECT_TRUE(bob->done());
  EXPECT_EQ(bob->doneStatus(), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_FALSE(bob->writeOutstanding());

  const std::vector<Event> toAlice = Named(Read(*alice, a), "line");
  int expulsions = 0;
  for (const Event& e : toAlice) expulsions += Has(e.data, "bob : (");
  EXPECT_EQ(expulsions, 1);

  auto again = Open("bob", "12");
  EXPECT_EQ(again->result, static_cast<DWORD>(HSE_STATUS_SUCCESS));
  const std::vector<Event> events = Events(again->body());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "end");
  EXPECT_EQ(toBob.back().data, events[0].data);
  alice->Leave();
}

// An open stream keeps its stay as frame loads do; once the client has
// gone, the stay is reaped like any other.
TEST_F(StreamTest, OpenStreamKeepsItsStayFromReaping) {
  auto alice = Enter("alice", 11);
  Admit("bob", 12);
  Get("ODefault?nick=bob&wtorg=12");  // a frames user who then stops
  size_t seen = 0;
  std::vector<Event> lists;
  for (int beat = 0; beat < 20; ++beat) {
    clock.AdvanceSeconds(15);
    room->BeatStreams();
    for (const Event& e : Named(Read(*alice, seen), "users")) lists.push_back(e);
  }
  // Nobody loaded the user list: the heartbeat reaped bob, and said so.
  ASSERT_FALSE(lists.empty());
  EXPECT_TRUE(Has(lists.back().data, "alice"));
  EXPECT_FALSE(Has(lists.back().data, "bob"));
  EXPECT_TRUE(Has(Get("OWho").body, "alice"));
  EXPECT_TRUE(Has(alice->streamed(), ": \n\n"));

  alice->Leave();
  EXPECT_EQ(alice->doneCalls(), 1);
  clock.AdvanceSeconds(150);
  room->BeatStreams();
  EXPECT_FALSE(Has(Get("OWho").body, "alice"));
}

// The heartbeat's comment keeps an idle stream open; a stream written to
// since the beat before needs none, and gets the next one's.
TEST_F(StreamTest, TheHeartbeatCommentsOnlyOnStreamsGivenNothingSinceTheBeatBefore) {
  auto alice = Enter("alice", 11);
  auto bob = Enter("bob", 12);
  auto carol = Enter("carol", 13);
  FakeHost* const streams[] = {alice.get(), bob.get(), carol.get()};
  std::vector<size_t> seen(3, 0);
  // The comments each stream was given since the last look.
  auto comments = [&] {
    std::vector<int> counts;
    for (size_t i = 0; i < 3; ++i) {
      streams[i]->DeliverCompletions();
      const std::string all = streams[i]->streamed();
      int count = 0;
      for (size_t at = all.find(": \n\n", seen[i]); at != std::string::npos; at = all.find(": \n\n", at + 1)) ++count;
      seen[i] = all.size();
      counts.push_back(count);
    }
    return counts;
  };
  comments();  // every write taken
  clock.AdvanceSeconds(15);
  room->BeatStreams();
  EXPECT_EQ(comments(), (std::vector<int>{0, 0, 0})) << "streams written to as they opened";
  clock.AdvanceSeconds(15);
  room->BeatStreams();
  EXPECT_EQ(comments(), (std::vector<int>{1, 1, 1})) << "an idle beat";
  Say("bob", 12, "alice+psst");  // to alice's and bob's streams only
  EXPECT_EQ(comments(), (std::vector<int>{0, 0, 0}));
  clock.AdvanceSeconds(15);
  room->BeatStreams();
  EXPECT_EQ(comments(), (std::vector<int>{0, 0, 1})) << "after a whisper between alice and bob";
  clock.AdvanceSeconds(15);
  room->BeatStreams();
  EXPECT_EQ(comments(), (std::vector<int>{1, 1, 1})) << "a beat with nothing since";
  for (FakeHost* s : streams) s->Leave();
}

// A whisper is drawn once for its reader's streams; every whisper, the
// ring's rows reused, reaches each of them as it was written.
TEST_F(StreamTest, EveryWhisperReachesEachOfItsReadersTabs) {
  auto alice = Enter("alice", 11);
  auto tab = Open("alice", "11");
  auto bob = Enter("bob", 12);
  size_t a = 0, t = 0;
  Read(*alice, a), Read(*tab, t);
  for (int i = 0; i < 25; ++i) Say("bob", 12, "alice+psst" + std::to_string(i));
  for (auto [stream, seen] : {std::pair{alice.get(), &a}, std::pair{tab.get(), &t}}) {
    const std::vector<Event> lines = Named(Read(*stream, *seen), "line");
    ASSERT_EQ(lines.size(), 25u);
    for (int i = 0; i < 25; ++i) {
      EXPECT_TRUE(
          Has(lines[static_cast<size_t>(i)].data, std::string(kWhisperMarkUtf8) + " : psst" + std::to_string(i) + "<"))
          << lines[static_cast<size_t>(i)].data;
    }
  }
  for (auto* s : {alice.get(), tab.get(), bob.get()}) s->Leave();
}

// A stream keeps its stay only while its reader takes what is written: a
// socket that takes nothing is nobody's sign of life.
TEST_F(StreamTest, AStreamKeepsItsStayWhileItsReaderTakesTheWrites) {
  struct Case {
    const char* what;
    bool reads;
  };
  for (const Case c : {Case{"a reader that takes every write", true}, Case{"a socket that takes nothing", false}}) {
    MakeRoom();
    auto alice = Enter("alice", 11);
    for (int beat = 0; beat < 20; ++beat) {
      clock.AdvanceSeconds(15);
      room->BeatStreams();
      if (c.reads) alice->DeliverCompletions();
    }
    EXPECT_EQ(room->users.FindStay("alice", 11, "127.0.0.1") != nullptr, c.reads) << c.what;
    alice->Leave();
  }
}

// A full room that turns someone away asks the readers of stays seen only
// through their streams for five minutes whether anyone is there: each
// such stream ends with a check event, and a stay whose page does not come
// back is reaped, freeing its seat. A frame load (the shown live page's,
// once a minute) or a line is someone there.
TEST_F(StreamTest, AFullRoomAsksStaysSeenOnlyThroughTheirStreams) {
  struct Case {
    const char* what;
    int minutes;  // before the newcomer knocks
    bool frames;  // the stay loads its frame each minute
    bool posts;   // the stay says a line each minute
    int seats;
    bool asked;
  };
  const Case cases[] = {
      {"the stream alone, four minutes", 4, false, false, 2, false},
      {"the stream alone, six minutes", 6, false, false, 2, true},
      {"the stream and a frame load a minute", 30, true, false, 2, false},
      {"the stream and a line a minute", 30, false, true, 2, false},
      {"the stream alone, six minutes, a seat free", 6, false, false, 3, false},
  };
  for (const Case& c : cases) {
    MakeRoom();
    room->maxUsers = c.seats;
    auto alice = Enter("alice", 11);
    Admit("bob", 12);
    ASSERT_TRUE(Has(Get("ODefault?nick=bob&wtorg=12").body, "REFRESH"));
    // Minute by minute: bob's frames reload, alice's page does what it does.
    auto pass = [&](int minutes, bool shown) {
      for (int beat = 0; beat < 4 * minutes; ++beat) {
        clock.AdvanceSeconds(15);
        room->BeatStreams();
        alice->DeliverCompletions();
        Get("ODefault?nick=bob&wtorg=12");
        if (shown && beat % 4 == 3 && c.frames) Get("ODefault?nick=alice&wtorg=11");
        if (shown && beat % 4 == 3 && c.posts) Say("alice", 11, "here");
      }
    };
    pass(c.minutes, true);
    const std::string knock = Post("Default", "nick=carol&color=red").body;
    EXPECT_EQ(Has(knock, "ODefault?nick=carol"), c.seats == 3) << c.what;
    alice->DeliverCompletions();
    EXPECT_EQ(Named(Events(alice->streamed()), "check").size(), c.asked ? 1u : 0u) << c.what;
    EXPECT_EQ(alice->done(), c.asked) << c.what;
    if (!c.asked) {
      alice->Leave();
      continue;
    }
    // Its page does not come back: within three minutes the seat is free.
    pass(3, false);
    const std::string again = Post("Default", "nick=carol&color=red").body;
    ASSERT_TRUE(Has(again, "ODefault?nick=carol")) << c.what;
    const size_t at = again.find("ODefault?nick=carol&wtorg=") + 26;
    EXPECT_TRUE(Has(Get("ODefault?nick=carol&wtorg=" + again.substr(at, again.find('"', at) - at)).body, "REFRESH"))
        << c.what;
  }
}

// A full room of forty live pages through an evening, with a newcomer
// knocking every minute: thirty shown tabs, ten hidden for four minutes of
// every five. Nobody loses the seat, no stream is asked or ended.
TEST_F(StreamTest, AFullRoomOfLivePagesKeepsEverySeatThroughAnEvening) {
  room->maxUsers = 40;
  std::vector<std::unique_ptr<FakeHost>> pages;
  for (int i = 0; i < 40; ++i) pages.push_back(Enter("user" + std::to_string(i), 100 + i));
  for (int minute = 1; minute <= 4 * 60; ++minute) {
    for (int beat = 0; beat < 4; ++beat) {
      clock.AdvanceSeconds(15);
      room->BeatStreams();
      for (auto& page : pages) page->DeliverCompletions();
    }
    for (int i = 0; i < 40; ++i) {
      const bool shown = i < 30 || minute % 5 == i % 5;
      if (shown) Get("ODefault?nick=user" + std::to_string(i) + "&wtorg=" + std::to_string(100 + i));
    }
    ASSERT_FALSE(Has(Post("Default", "nick=newcomer&color=red").body, "ODefault?nick=newcomer")) << minute;
  }
  EXPECT_EQ(room->users.Seated(), 40);
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_FALSE(pages[i]->done()) << i;
    EXPECT_TRUE(Named(Events(pages[i]->streamed()), "check").empty()) << i;
    pages[i]->Leave();
  }
}

// However the request ends, it ends once, and nothing is written after.
TEST_F(StreamTest, LeavingEndsTheRequestOnce) {
  for (DWORD error :
       {DWORD{HSE_ERROR_CONNECTION_RESET}, DWORD{HSE_ERROR_OPERATION_ABORTED}, DWORD{HSE_ERROR_TIMEOUT}}) {
    MakeRoom();
    auto alice = Enter("alice", 11);
    Say("alice", 11, "pending");  // a write outstanding when the error comes
    ASSERT_TRUE(alice->writeOutstanding());
    alice->Leave(error);
    EXPECT_EQ(alice->doneCalls(), 1) << error;
    const size_t writes = alice->asyncWrites().size();
    Say("alice", 11, "after");
    room->BeatStreams();
    EXPECT_EQ(alice->asyncWrites().size(), writes) << error;
    EXPECT_TRUE(room->streams().empty()) << error;
  }
}

// A viewer that reads nothing is ended once its outbox is full, not
// buffered without bound; it gets no end event, so its page reconnects.
TEST_F(StreamTest, ViewerThatFallsBehindIsEnded) {
  auto alice = Enter("alice", 11);
  auto slow = Enter("bob", 12);
  const size_t before = slow->streamed().size();
  const std::string talk(200, 'x');
  for (int i = 0; i < 400; ++i) {
    Say("alice", 11, talk);
    alice->DeliverCompletions();
  }
  EXPECT_FALSE(slow->done());  // its one write is still out
  slow->DeliverCompletions();
  EXPECT_TRUE(slow->done());
  const std::string late = slow->streamed().substr(before);
  EXPECT_LT(late.size(), EventStream::kOutboxLimit);
  EXPECT_TRUE(Named(Events(late), "end").empty());
  EXPECT_FALSE(alice->done());
  alice->Leave();
}

TEST(EventFormat, RoomTextReachesTheBrowserAsUtf8) {
  struct Case {
    std::string cp949;
    std::string utf8;
  };
  const Case cases[] = {
      {"\xBE\xC8\xB3\xE7", kHelloUtf8},  // Hangul
      // Syllables only CP949 has (the first), beside common ones.
      {"\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF", "\xEB\x98\xA0\xEB\xB0\xA9\xEA\xB0\x81\xED\x95\x98"},  // 똠방각하
      {"&#9731; &#x1F600;", "&#9731; &#x1F600;"},  // characters the form sent as references
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                     // no character
      {"\xBE", "\xEF\xBF\xBD"},  // cut off
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8FromCp949(c.cp949), c.utf8);
  // A line break in the data starts a data field; nothing ends the event early.
  EXPECT_EQ(FormatEvent("line", "a\r\nb\nc\rd", 7), "id: 7\nevent: line\ndata: a\ndata: b\ndata: c\ndata: d\n\n");
}

// The heartbeat thread and posting threads write to the streams while the
// host completes on its own thread; the room stops cleanly.
class StreamThreadsTest : public StreamTest {
 protected:
  StreamThreadsTest() {
    heartbeat = std::chrono::milliseconds(1);
    MakeRoom();
  }
};

TEST_F(StreamThreadsTest, HeartbeatPostersAndCompletionsTogether) {
  std::vector<std::unique_ptr<FakeHost>> viewers;
  for (int i = 0; i < 4; ++i) viewers.push_back(Enter("user" + std::to_string(i), 100 + i));
  std::atomic<bool> posting{true};
  std::thread host([&] {
    while (posting) {
      for (auto& v : viewers) v->DeliverCompletions();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i) {
    posters.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) Say("user" + std::to_string(i), 100 + i, "line" + std::to_string(n));
    });
  }
  for (std::thread& t : posters) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  posting = false;
  host.join();
  for (auto& v : viewers) {
    v->DeliverCompletions();
    EXPECT_TRUE(Has(v->streamed(), "line49"));
    v->Leave();
    // A heartbeat's write may be in flight: its thread ends the request then.
    for (int wait = 0; wait < 2000 && v->doneCalls() == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(v->doneCalls(), 1);
  }
  room.reset();
}

}  // namespace
}  // namespace vesk::testing
