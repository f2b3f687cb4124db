// A room at a chosen moment, driven through the real dispatcher.
#ifndef VESK_TESTS_ROOM_FIXTURE_H
#define VESK_TESTS_ROOM_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "fake_host.h"
#include "manual_clock.h"
#include "room/address_key.h"
#include "room/clock.h"
#include "room/room_server.h"

namespace vesk {
// Statuses print as their numbers in test messages.
inline std::ostream& operator<<(std::ostream& out, UserStatus status) { return out << static_cast<int32_t>(status); }
}  // namespace vesk

namespace vesk::testing {

struct Response {
  std::string statusLine;  // "200 OK"
  std::string headerText;
  std::string body;  // the page, without the blank line
  DWORD result = 0;
};

class RoomTest : public ::testing::Test {
 protected:
  RoomTest() { MakeRoom(); }

  // A fresh room; configPath "" reads no settings file. The clock stands
  // still, so flood control and the per-address limit are off unless a
  // test sets limits of its own.
  void MakeRoom(std::string configPath = "") {
    room.reset();
    RoomOptions options;
    options.clock = &clock;
    options.limits = limits;
    options.heartbeat = heartbeat;
    options.configPath = configPath.empty() ? "/nonexistent/pendaro.cfg" : configPath;
    room = std::make_unique<CRoomServer>(options);
  }

  Response Get(std::string query, std::string host = "127.0.0.1") {
    return Send(FakeHost("GET", std::move(query)).remoteHost(std::move(host)));
  }
  Response Post(std::string command, std::string body, std::string host = "127.0.0.1") {
    return Send(FakeHost("POST", std::move(command), std::move(body)).remoteHost(std::move(host)));
  }
  Response Send(FakeHost& host) {
    host.RunOn(*room);
    return {host.statusLine, host.headerText, host.body(), host.result};
  }
  Response Send(FakeHost&& host) { return Send(host); }

  // Puts a user straight into the table (as the message frame would).
  UserEntry& AddUser(std::string nick, int32_t key = 100, UserStatus status = Normal, std::string host = "127.0.0.1") {
    UserEntry& row = room->users.Add(nick, key, host, clock.ElapsedMinutes());
    room->users.SetStatus(row, status);
    return row;
  }

  // The key an entry page gave for the stay, as Default would remember it:
  // the stay's first frame load then registers it.
  void Admit(const std::string& nick, int32_t key, const std::string& host = "127.0.0.1") {
    room->tickets.Issue(nick, key, host, AddressKey(host), clock.ElapsedMilliseconds());
  }

  // The public lines oldest first, as the message frame shows them.
  std::vector<LineEntry> Lines() const {
    std::vector<LineEntry> out;
    for (int i = 1; i <= kLineRows; ++i) out.push_back(room->lines.FromOldest(i));
    return out;
  }
  const LineEntry& NewestLine() const { return room->lines.FromNewest(0); }

  ManualClock clock{2026, 12, 3, 9, 5, 7};
  StayLimits limits{.floodLines = 0, .staysPerAddress = 0};
  // No heartbeat thread: a test beats the streams itself.
  std::chrono::milliseconds heartbeat{0};
  std::unique_ptr<CRoomServer> room;
};

}  // namespace vesk::testing

#endif  // VESK_TESTS_ROOM_FIXTURE_H
