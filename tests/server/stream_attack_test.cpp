// Attacks that hold a room's seats or the server's connections with the
// live page's event streams, driven over HTTP from a few loopback
// addresses; each row says what a victim then sees.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;

// One stay: the room it is in ("" for the lone room), its nickname, the
// address it comes from, and the key its entry gave ("" when the entry
// page was no frameset).
struct Stay {
  std::string room;
  std::string nick;
  std::string from;
  std::string key;

  std::string Binding() const { return "nick=" + nick + "&wtorg=" + key; }
};

// A vesk-server of the real room: the lone room, or the rooms of
// `roomsFile` in folders of their own. With `clock`, every room reads a
// clock the test moves by whole minutes, and beats its streams every 50 ms.
class Site {
 public:
  explicit Site(std::vector<std::string> args, std::string_view roomsFile = "", bool clock = false) {
    fs::path module = kRoomModule;
    if (clock) {
      module = kSetClockModule;
      MoveClock(0);
      setenv("VESK_TEST_CLOCK_FILE", (work_.path() / "clock").c_str(), 1);
      setenv("VESK_TEST_HEARTBEAT_MS", "50", 1);
    }
    if (!roomsFile.empty()) {
      work_.Write("rooms.conf", roomsFile);
      static const std::regex kRoomLine("(^|\n)room +[^ ]+ +([^ \n]+)");
      const std::string lines(roomsFile);
      for (auto room = std::sregex_iterator(lines.begin(), lines.end(), kRoomLine); room != std::sregex_iterator();
           ++room) {
        fs::create_directories(work_.path() / (*room)[2].str());
      }
      args.insert(args.end(), {"--rooms", "rooms.conf"});
    }
    args.insert(args.end(), {"--module", module.string(), "--site", kBuiltSite.string(), "--threads", "2"});
    process_ = std::make_unique<ServerProcess>(std::move(args), work_.path());
    unsetenv("VESK_TEST_CLOCK_FILE");
    unsetenv("VESK_TEST_HEARTBEAT_MS");
  }

  bool started() const { return process_->started(); }
  // A new rooms file, read at once.
  void Reload(std::string_view roomsFile) {
    work_.Write("rooms.conf", roomsFile);
    process_->Signal(SIGHUP);
  }
  std::string err() const { return process_->err(); }
  uint16_t port() const { return process_->port(); }
  void MoveClock(int minutes) { work_.Write("clock", std::to_string(minutes)); }

  int Status(const std::string& target, const std::string& from) {
    const auto answer = Fetch(port(), GetRequest(target), from);
    return answer ? answer->status : 0;
  }
  // The login page's entry.
  Stay Enter(const std::string& room, const std::string& nick, const std::string& from) {
    return {room, nick, from, EnterRoom(port(), nick, "red", from, room)};
  }
  // The stay's message frame loads (which seats a new stay); false for any
  // other page, the full room's among them.
  bool Frame(const Stay& stay) {
    if (stay.key.empty()) return false;
    const auto frame = Fetch(port(), GetRequest(stay.room + "/vesk.dll?ODefault?" + stay.Binding()), stay.from);
    return frame && frame->body.find("http-equiv=\"REFRESH\"") != std::string::npos &&
           frame->body.find("ODefault?" + stay.Binding()) != std::string::npos;
  }
  // The stay's event stream, open with its head read; null when the answer
  // is no open stream (an end event, or no connection).
  std::unique_ptr<Connection> Stream(const Stay& stay) {
    if (stay.key.empty()) return nullptr;
    auto stream = std::make_unique<Connection>(port(), stay.from);
    if (!stream->ok() || !stream->Send(GetRequest(stay.room + "/vesk.dll?OStream?" + stay.Binding() + "&last="))) {
      return nullptr;
    }
    const auto head = stream->ReceiveThrough("\r\n\r\n");
    if (!head || !head->starts_with("HTTP/1.1 200") || head->find("chunked") == std::string::npos) return nullptr;
    return stream;
  }
  bool Listed(const std::string& room, const std::string& nick) {
    const auto list = Fetch(port(), GetRequest(room + "/vesk.dll?OWho"));
    return list && std::regex_search(list->body, std::regex("&nbsp;[@$*%#]?" + nick + "</font>"));
  }

 private:
  TempDir work_;
  std::unique_ptr<ServerProcess> process_;
};

// How many of `streams` opened.
size_t Opened(const std::vector<std::unique_ptr<Connection>>& streams) {
  return static_cast<size_t>(std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s != nullptr; }));
}

// Open, as a reader that has read nothing yet would find it.
bool StillOpen(Connection& stream) { return !stream.ClosedByServer(300ms); }

std::string Seated(bool seated) { return seated ? "seated" : "refused"; }

struct Attack {
  const char* id;  // the test's name
  const char* name;
  // What the victim sees once the attack is under way.
  std::string victimSees;
  std::function<std::string()> run;
};

const Attack kAttacks[] = {
    {"SeatsHeldByStreamsAlone",
     "seats held by streams alone: 5 addresses enter 8 stays each, open a stream for each and send nothing",
     "a newcomer is seated once the silent streams were asked; the live user keeps the seat, its stream open",
     [] {
       // The live user leaves the attackers a full room's worth of seats.
       Site site({"--capacity", "41"}, "", true);
       if (!site.started()) return "no server: " + site.err();
       const Stay live = site.Enter("", "live", "127.0.0.50");
       auto liveStream = site.Stream(live);
       if (!liveStream) return std::string("the live user has no stream");
       std::vector<std::unique_ptr<Connection>> held;
       for (int address = 1; address <= 5; ++address) {
         for (int stay = 1; stay <= 8; ++stay) {
           const std::string from = "127.0.1." + std::to_string(address);
           held.push_back(
               site.Stream(site.Enter("", "h" + std::to_string(address) + "s" + std::to_string(stay), from)));
         }
       }
       if (Opened(held) != 40) return "the attack opened " + std::to_string(Opened(held)) + " streams";
       // Once a minute the live page loads its frame, as a shown tab does,
       // and a newcomer tries to enter.
       int seatedAt = -1;
       for (int minute = 0; minute <= 10 && seatedAt < 0; ++minute) {
         site.MoveClock(minute);
         std::this_thread::sleep_for(400ms);  // beats at the new minute
         site.Frame(live);
         if (site.Frame(site.Enter("", "newcomer", "127.0.0.60"))) seatedAt = minute;
       }
       std::string seen = seatedAt < 0   ? "the newcomer is refused for ten minutes"
                          : seatedAt < 5 ? "a newcomer is seated before any stream was asked"
                                         : "a newcomer is seated once the silent streams were asked";
       seen += site.Listed("", "live") ? "; the live user keeps the seat" : "; the live user lost the seat";
       // Its stream is neither asked nor ended.
       const auto rest = liveStream->ReceiveToEnd(300ms);
       seen += rest ? ", its stream ended" : ", its stream open";
       return seen;
     }},
    {"StaysFromAFewAddressesInEveryRoom",
     "a few addresses fill every room of a site: 3 addresses, 2 stays each in each of 3 rooms",
     "a newcomer is seated in the third room; an address whose stay left sits in another room",
     [] {
       Site site({"--stays-per-address", "2"}, "room a a capacity=6 A\nroom b b capacity=6 B\nroom c c capacity=6 C\n");
       if (!site.started()) return "no server: " + site.err();
       std::vector<Stay> stays;
       std::vector<std::unique_ptr<Connection>> held;
       for (const char* room : {"/a", "/b", "/c"}) {
         for (int address = 1; address <= 3; ++address) {
           for (int stay = 1; stay <= 2; ++stay) {
             const std::string nick = std::string("x") + (room + 1) + std::to_string(address) + std::to_string(stay);
             stays.push_back(site.Enter(room, nick, "127.0.2." + std::to_string(address)));
             held.push_back(site.Stream(stays.back()));
           }
         }
       }
       if (Opened(held) < 6) return "the attack opened " + std::to_string(Opened(held)) + " streams";
       std::string seen =
           "a newcomer is " + Seated(site.Frame(site.Enter("/c", "victim", "127.0.0.70"))) + " in the third room";
       // The first stay of the first address, in the first room, leaves.
       Fetch(site.port(),
             GetRequest("/a/vesk.dll?Leaving?nick=" + stays[0].nick + "&wt=" + stays[0].key + "&color=red&talk="),
             stays[0].from);
       seen += "; an address whose stay left " +
               std::string(site.Frame(site.Enter("/b", "back", "127.0.2.1")) ? "sits" : "is refused") +
               " in another room";
       return seen;
     }},
    {"StreamsTakeEveryConnectionOfARoom",
     "streams take every connection: one room, --max-connections 120, 40 stays with 3 streams each",
     "the login page 200, a newcomer seated, the victim's own stream open",
     [] {
       Site site({"--max-connections", "120", "--capacity", "60"});
       if (!site.started()) return "no server: " + site.err();
       const Stay victim = site.Enter("", "victim", "127.0.0.80");
       auto own = site.Stream(victim);
       std::vector<std::unique_ptr<Connection>> held;
       for (int address = 1; address <= 5; ++address) {
         for (int stay = 1; stay <= 8; ++stay) {
           const Stay attacker = site.Enter("", "c" + std::to_string(address) + "s" + std::to_string(stay),
                                            "127.0.3." + std::to_string(address));
           for (int tab = 0; tab < 3; ++tab) held.push_back(site.Stream(attacker));
         }
       }
       if (Opened(held) < 100) return "the attack opened " + std::to_string(Opened(held)) + " streams";
       return "the login page " + std::to_string(site.Status("/chat.htm", "127.0.0.81")) + ", a newcomer " +
              Seated(site.Frame(site.Enter("", "newcomer", "127.0.0.82"))) + ", the victim's own stream " +
              (own && StillOpen(*own) ? "open" : "gone");
     }},
    {"StreamsTakeEveryConnectionOfASite",
     "streams take every connection: 4 rooms, --max-connections 160, 7 addresses with 3 streams for each of 8 stays",
     "the directory 200, a room's login page 200, a newcomer seated",
     [] {
       Site site({"--max-connections", "160"}, "room a a A\nroom b b B\nroom c c C\nroom d d D\n");
       if (!site.started()) return "no server: " + site.err();
       std::vector<std::unique_ptr<Connection>> held;
       for (int address = 1; address <= 7; ++address) {
         for (int stay = 1; stay <= 8; ++stay) {
           const std::string room = std::string("/") + static_cast<char>('a' + (stay - 1) % 4);
           const Stay attacker = site.Enter(room, "d" + std::to_string(address) + "s" + std::to_string(stay),
                                            "127.0.5." + std::to_string(address));
           for (int tab = 0; tab < 3; ++tab) held.push_back(site.Stream(attacker));
         }
       }
       if (Opened(held) < 150) return "the attack opened " + std::to_string(Opened(held)) + " streams";
       return "the directory " + std::to_string(site.Status("/", "127.0.0.83")) + ", a room's login page " +
              std::to_string(site.Status("/b/chat.htm", "127.0.0.84")) + ", a newcomer " +
              Seated(site.Frame(site.Enter("/c", "newcomer", "127.0.0.85")));
     }},
    {"OneAddressOpensManyStreams", "one address opens 6 streams under --max-streams-per-address 4",
     "ended 12, each with the last chunk and no end event; open 3456; the victim's open",
     [] {
       Site site({"--max-streams-per-address", "4"});
       if (!site.started()) return "no server: " + site.err();
       auto own = site.Stream(site.Enter("", "victim", "127.0.0.90"));
       const Stay first = site.Enter("", "many1", "127.0.4.1");
       const Stay second = site.Enter("", "many2", "127.0.4.1");
       std::vector<std::unique_ptr<Connection>> streams;
       for (const Stay* stay : {&first, &first, &first, &second, &second, &second}) {
         streams.push_back(site.Stream(*stay));
         if (!streams.back()) return "stream " + std::to_string(streams.size()) + " did not open";
       }
       std::string ended, open;
       bool plainEnds = true;  // as a reconnecting page needs them
       for (size_t i = 0; i < streams.size(); ++i) {
         const auto rest = streams[i]->ReceiveToEnd(300ms);
         (rest ? ended : open) += std::to_string(i + 1);
         if (rest)
           plainEnds = plainEnds && rest->ends_with("0\r\n\r\n") && rest->find("event: end") == std::string::npos;
       }
       return "ended " + (ended.empty() ? std::string("none") : ended) +
              (plainEnds ? ", each with the last chunk and no end event" : ", not all plainly") + "; open " + open +
              "; the victim's " + (own && StillOpen(*own) ? "open" : "gone");
     }},
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.id; }

class StreamAttacks : public ::testing::TestWithParam<Attack> {};

TEST_P(StreamAttacks, VictimSees) {
  const Attack& attack = GetParam();
  SCOPED_TRACE(attack.name);
  EXPECT_EQ(attack.run(), attack.victimSees);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamAttacks, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& row) { return std::string(row.param.id); });

// A room taken off the site gives back the seats its stays held in the
// count of every room.
TEST(SeatsAcrossRooms, ARemovedRoomGivesItsSeatsBack) {
  Site site({"--stays-per-address", "2"}, "room a a A\nroom b b B\n");
  ASSERT_TRUE(site.started()) << site.err();
  for (const char* nick : {"one", "two"}) ASSERT_TRUE(site.Frame(site.Enter("/a", nick, "127.0.6.1"))) << nick;
  ASSERT_FALSE(site.Frame(site.Enter("/b", "three", "127.0.6.1")));
  site.Reload("room b b B\n");
  bool seated = false;
  for (int attempt = 0; attempt < 50 && !seated; ++attempt) {
    std::this_thread::sleep_for(100ms);
    seated = site.Frame(site.Enter("/b", "three", "127.0.6.1"));
  }
  EXPECT_TRUE(seated);
}

}  // namespace
}  // namespace vesk::server_test
