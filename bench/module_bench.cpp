// Work per request inside the module: the common requests of a busy room,
// each through HandleRequest on the fake host (intake, dispatch, the room
// lock, the page, the send calls).
#include <benchmark/benchmark.h>

#include <string>

#include "fake_host.h"
#include "manual_clock.h"
#include "room/clock.h"
#include "room/room_server.h"

namespace vesk::testing {
namespace {

// A room with 40 users talking; the clock stands still.
struct BusyRoom {
  ManualClock clock{2026, 12, 3, 21, 0, 0};
  CRoomServer room{RoomOptions{&clock, "/nonexistent/pendaro.cfg"}};

  BusyRoom() {
    for (int i = 0; i < 40; ++i) {
      FakeHost("GET", "ODefault?nick=user" + std::to_string(i) + "&wtorg=" + std::to_string(i))
          .remoteHost("10.0.0." + std::to_string(i))
          .RunOn(room);
    }
    for (int i = 0; i < 13; ++i) {
      FakeHost("POST", "ODefault2",
               "nick=user1&wt=1&wtorg=1&color=blue&talk=%BE%C8%B3%E7%C7%CF%BC%BC%BF%E4+" +
                   std::to_string(i) + "&talk2=")
          .remoteHost("10.0.0.1")
          .RunOn(room);
    }
  }
};

void Run(benchmark::State& state, FakeHost host) {
  static BusyRoom busy;
  size_t bytes = 0;
  for (auto _ : state) {
    host.RunOn(busy.room);
    bytes += host.written.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void MessageFrame(benchmark::State& state) {
  Run(state, std::move(FakeHost("GET", "ODefault?nick=user5&wtorg=5").remoteHost("10.0.0.5")));
}
void UserList(benchmark::State& state) { Run(state, FakeHost("GET", "OWho")); }
void TalkLine(benchmark::State& state) {
  Run(state, std::move(FakeHost("POST", "ODefault2",
                                "nick=user7&wt=1&wtorg=7&color=red&talk=%B9%DD%B0%A1%BF%F6%BF%E4&talk2=")
                           .remoteHost("10.0.0.7")));
}
void BadRequest(benchmark::State& state) { Run(state, FakeHost("GET", "Default?nick=abc")); }

BENCHMARK(MessageFrame);
BENCHMARK(UserList);
BENCHMARK(TalkLine);
BENCHMARK(BadRequest);

}  // namespace
}  // namespace vesk::testing
