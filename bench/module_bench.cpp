// Work per request inside the module: the common requests of a room with 1,
// 40 and 60 users (the most a supervisor can let in) and a full ring of lines, each through HandleRequest on the
// fake host (intake, dispatch, the room lock, the page, the send calls).
// The argument of every case is the number of users in the room.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "manual_clock.h"
#include "pages/event_stream.h"
#include "room/clock.h"
#include "room/room_server.h"

namespace vesk::testing {
namespace {

// user0 to user<n-1>, each entered from 10.0.<i/250>.<i%250> as a browser
// enters (the entry page draws the key, the message frame's first load with
// it registers the stay); user0 has posted 13 lines. The clock stands
// still, so nobody is reaped as idle. Above the default of 40 the limit is
// raised first, as the supervisor's command would. Flood control is off,
// so every posted line, the cases' included, is an accepted one.
struct Room {
  ManualClock clock{2026, 12, 3, 21, 0, 0};
  CRoomServer room;
  std::string key0;  // user0's entry key

  explicit Room(int users, const std::string& configPath = "/nonexistent/pendaro.cfg")
      : room(RoomOptions{&clock, configPath, Limits()}) {
    room.maxUsers = std::max(room.maxUsers, users);
    for (int i = 0; i < users; ++i) {
      const std::string nick = "user" + std::to_string(i);
      FakeHost entry("GET", "Default?nick=" + nick + "&color=red");
      entry.remoteHost(Address(i)).RunOn(room);
      const std::string key = FramesetKey(entry.body());
      if (i == 0) key0 = key;
      FakeHost("GET", "ODefault?nick=" + nick + "&wtorg=" + key).remoteHost(Address(i)).RunOn(room);
    }
    for (int i = 0; i < 13; ++i) {
      FakeHost("POST", "ODefault2",
               "nick=user0&wt=1&wtorg=" + key0 + "&color=blue&talk=%BE%C8%B3%E7%C7%CF%BC%BC%BF%E4+" +
                   std::to_string(i) + "&talk2=")
          .remoteHost(Address(0))
          .RunOn(room);
    }
  }

  static StayLimits Limits() {
    StayLimits limits;
    limits.floodLines = 0;
    return limits;
  }
  static std::string Address(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250); }
  // The key a frameset names in its frames' addresses ("wtorg=KEY").
  static std::string FramesetKey(const std::string& page) {
    const size_t at = page.find("wtorg=");
    if (at == std::string::npos) return "";
    const size_t end = page.find_first_not_of("0123456789", at + 6);
    return page.substr(at + 6, end - at - 6);
  }
};

// Printed in the run's context, so that the figures say what room they are of.
const bool kContext = [] {
  benchmark::AddCustomContext("vesk_room",
                              "users enter through Default, each from its own address; flood limit off (floodLines 0): "
                              "every posted line is accepted, checked by the room's counters");
  return true;
}();

// A settings folder whose words.txt holds `count` words no case's line
// holds: nine in ten of two or three Hangul syllables spread over all of
// Hangul, the rest Latin; its pendaro.cfg path.
std::string WordsFolder(int count) {
  const std::string folder = "/tmp/vesk_bench_words_" + std::to_string(getpid());
  mkdir(folder.c_str(), 0700);
  std::ofstream words(folder + "/words.txt", std::ios::binary);
  for (int i = 0; i < count; ++i) {
    std::string word;
    if (i % 10 == 9) {
      for (int n = i; n > 0; n /= 20) word += static_cast<char>('a' + n % 20);
      word += "zz";
    } else {
      for (int s = 0; s < 2 + i % 2; ++s) {
        const char32_t c = 0xAC00 + static_cast<char32_t>((i * 7919 + s * 104729) % 11172);
        word += static_cast<char>(0xE0 | (c >> 12));
        word += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        word += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    words << word << "\n";
  }
  return folder + "/pendaro.cfg";
}

// One room per user count, number of bans and of listed words, built once
// and shared by the cases. The bans are of other addresses than the
// users', half of them IPv6 /64s, each until a day from now.
Room& RoomOf(int users, int bans = 0, int words = 0) {
  static std::mutex mutex;  // the contended cases' threads come at once
  const std::lock_guard<std::mutex> held(mutex);
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Room>> rooms;
  auto& room = rooms[{users, bans, words}];
  if (!room) {
    if (words == 0) {
      room = std::make_unique<Room>(users);
    } else {
      const std::string configPath = WordsFolder(words);
      room = std::make_unique<Room>(users, configPath);
      const std::string folder = configPath.substr(0, configPath.rfind('/'));
      std::remove((folder + "/words.txt").c_str());
      rmdir(folder.c_str());
    }
    RoomHold hold(room->room.roomLock);
    const int64_t until = room->clock.ElapsedMilliseconds() + 24 * 3600 * 1000;
    for (int i = 0; i < bans; ++i) {
      const std::string host = i % 2 == 0 ? "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250)
                                          : "2001:db8:" + std::to_string(i) + ":1::1";
      room->room.bans.Add("banned" + std::to_string(i), host, "sypol", until);
    }
  }
  return *room;
}

// Runs the request `make` builds with user0's entry key. A posting case
// fails unless the room accepted every line it posted: none dropped by
// flood control, one posted (or more, with the helper's replies) each time.
template <class Make>
void Run(benchmark::State& state, Make make, bool posts = false, int bans = 0, int words = 0) {
  Room& built = RoomOf(static_cast<int>(state.range(0)), bans, words);
  CRoomServer& room = built.room;
  if (room.users.count() != state.range(0)) {
    state.SkipWithError("the room did not take every user");
    return;
  }
  if (room.words.size() != static_cast<size_t>(words)) {
    state.SkipWithError("the room did not read every word");
    return;
  }
  const uint64_t postedBefore = room.counters.linesPosted.load();
  const uint64_t droppedBefore = room.counters.floodDrops.load();
  FakeHost host = make(built.key0);
  host.RunOn(room);
  if (!host.headerSent && host.written.empty()) {
    state.SkipWithError("the module answered nothing");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    host.RunOn(room);
    bytes += host.written.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
  state.counters["page_bytes"] = static_cast<double>(host.written.size());
  if (!posts) return;
  const uint64_t requests = static_cast<uint64_t>(state.iterations()) + 1;
  const uint64_t posted = room.counters.linesPosted.load() - postedBefore;
  state.counters["lines_posted_per_request"] = static_cast<double>(posted) / static_cast<double>(requests);
  if (room.counters.floodDrops.load() != droppedBefore || posted < requests || room.counters.wordRefusals.load() != 0)
    state.SkipWithError("a posted line was not accepted");
}

// user0's own frame: the room's lines and title, its whispers and actions.
void MessageFrame(benchmark::State& state) {
  Run(state, [](const std::string& key) {
    return std::move(FakeHost("GET", "ODefault?nick=user0&wtorg=" + key).remoteHost(Room::Address(0)));
  });
}
void UserList(benchmark::State& state) {
  Run(state, [](const std::string&) { return FakeHost("GET", "OWho"); });
}
void Whoin(benchmark::State& state) {
  Run(state, [](const std::string&) { return FakeHost("GET", "Whoin?name=lobby"); });
}
// A typed line, answered with the poster's frame; the ring stays full.
void TalkLine(benchmark::State& state) {
  Run(
      state,
      [](const std::string& key) {
        return std::move(FakeHost("POST", "ODefault2",
                                  "nick=user0&wt=1&wtorg=" + key + "&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4&talk2=")
                             .remoteHost(Room::Address(0)));
      },
      true);
}

// The same in a room whose ban list holds a thousand timed bans: each
// request looks for an ended ban and checks its address against them all.
void TalkLineWithBans(benchmark::State& state) {
  Run(
      state,
      [](const std::string& key) {
        return std::move(FakeHost("POST", "ODefault2",
                                  "nick=user0&wt=1&wtorg=" + key + "&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4&talk2=")
                             .remoteHost(Room::Address(0)));
      },
      true, 1000);
}

// The same with every moderation feature on: a thousand listed words and
// a thousand timed bans; the line holds none of the words.
void TalkLineWithWordsAndBans(benchmark::State& state) {
  Run(
      state,
      [](const std::string& key) {
        return std::move(FakeHost("POST", "ODefault2",
                                  "nick=user0&wt=1&wtorg=" + key + "&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4&talk2=")
                             .remoteHost(Room::Address(0)));
      },
      true, 1000, 1000);
}

// The same line from the live page: the same checks and posting, answered
// with a short status in place of the frame.
void LivePost(benchmark::State& state) {
  Run(
      state,
      [](const std::string& key) {
        return std::move(
            FakeHost("POST", "OPost", "nick=user0&wtorg=" + key + "&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4")
                .remoteHost(Room::Address(0)));
      },
      true);
}

// A typed line of 150 bytes, Hangul and blanks, for the helper's phrase
// search and the copies a line goes through.
void LongTalkLine(benchmark::State& state) {
  std::string talk;
  for (int i = 0; i < 15; ++i) talk += "%BE%C8%B3%E7%C7%CF%BC%BC%BF%E4+";
  Run(
      state,
      [&talk](const std::string& key) {
        return std::move(
            FakeHost("POST", "ODefault2", "nick=user0&wt=1&wtorg=" + key + "&color=red&talk=" + talk + "&talk2=")
                .remoteHost(Room::Address(0)));
      },
      true);
}
// The long line with a thousand listed words and a thousand bans.
void LongTalkLineWithWordsAndBans(benchmark::State& state) {
  std::string talk;
  for (int i = 0; i < 15; ++i) talk += "%BE%C8%B3%E7%C7%CF%BC%BC%BF%E4+";
  Run(
      state,
      [&talk](const std::string& key) {
        return std::move(
            FakeHost("POST", "ODefault2", "nick=user0&wt=1&wtorg=" + key + "&color=red&talk=" + talk + "&talk2=")
                .remoteHost(Room::Address(0)));
      },
      true, 1000, 1000);
}
// A request the dispatcher refuses before any handler runs.
void BadRequest(benchmark::State& state) {
  Run(state, [](const std::string&) { return FakeHost("GET", "Default?nick=abc"); });
}

// A typed line with every user's event stream open instead of frames: the
// line drawn once, queued to each stream and written to each, the host's
// completions delivered as the host would. Posted by command with the
// fields of body after the stay's key.
void StreamedPost(benchmark::State& state, const char* command, const std::string& fields) {
  const int users = static_cast<int>(state.range(0));
  ManualClock clock{2026, 12, 3, 21, 0, 0};
  RoomOptions options{&clock, "/nonexistent/pendaro.cfg", Room::Limits()};
  options.heartbeat = std::chrono::milliseconds(0);
  CRoomServer room(options);
  room.maxUsers = std::max(room.maxUsers, users);
  std::vector<std::unique_ptr<FakeHost>> streams;
  std::string key0;
  for (int i = 0; i < users; ++i) {
    const std::string nick = "user" + std::to_string(i);
    FakeHost entry("GET", "Default?nick=" + nick + "&color=red");
    entry.remoteHost(Room::Address(i)).RunOn(room);
    const std::string key = Room::FramesetKey(entry.body());
    if (i == 0) key0 = key;
    auto stream = std::make_unique<FakeHost>("GET", "OStream?nick=" + nick + "&wtorg=" + key + "&last=");
    stream->remoteHost(Room::Address(i)).RunOn(room);
    stream->DeliverCompletions();
    streams.push_back(std::move(stream));
  }
  if (room.streams().Open().size() != static_cast<size_t>(users)) {
    state.SkipWithError("not every stream opened");
    return;
  }
  const std::string body = "nick=user0&wtorg=" + key0 + fields;
  size_t bytes = 0;
  for (auto _ : state) {
    FakeHost post("POST", command, body);
    post.remoteHost(Room::Address(0)).RunOn(room);
    for (auto& stream : streams) {
      stream->DeliverCompletions();
      bytes += stream->streamed().size();
      stream->ForgetWrites();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  for (auto& stream : streams) stream->Leave();
}
// Through the talk form's post, as the live page posted before it had its own.
void TalkLineStreamed(benchmark::State& state) {
  StreamedPost(state, "ODefault2", "&wt=1&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4&talk2=");
}
// Through the live page's own post.
void LivePostStreamed(benchmark::State& state) {
  StreamedPost(state, "OPost", "&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4");
}

BENCHMARK(MessageFrame)->Arg(1)->Arg(40)->Arg(60);
BENCHMARK(UserList)->Arg(1)->Arg(40)->Arg(60);
BENCHMARK(Whoin)->Arg(1)->Arg(40)->Arg(60);
BENCHMARK(TalkLine)->Arg(1)->Arg(40)->Arg(60);
BENCHMARK(TalkLineWithBans)->Arg(40);
BENCHMARK(TalkLineWithWordsAndBans)->Arg(40);
BENCHMARK(LivePost)->Arg(1)->Arg(40)->Arg(60);
BENCHMARK(LongTalkLine)->Arg(40);
BENCHMARK(LongTalkLineWithWordsAndBans)->Arg(40);
BENCHMARK(BadRequest)->Arg(40);
BENCHMARK(TalkLineStreamed)->Arg(1)->Arg(40)->Arg(60);
BENCHMARK(LivePostStreamed)->Arg(1)->Arg(40)->Arg(60);
// The same requests from several threads at once on one room, as the
// server's threads send them: the room lock is contended. The time is each
// thread's per request, so the room serves threads / time requests a
// second.
BENCHMARK(MessageFrame)->Arg(40)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(UserList)->Arg(40)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(TalkLine)->Arg(40)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace vesk::testing
