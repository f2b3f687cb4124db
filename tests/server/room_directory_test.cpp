// The chat directory against the real room: its count and names are the
// room's own user list through entries, talk and leaving; titles and
// nicknames come out escaped in the page and as UTF-8 in the JSON; a room
// that does not answer is listed as such; the cache serves one rendering
// while another is built.
#include "rooms/room_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace vesk::server {
namespace {

// UTF-8 bytes for the JSON; the literals of this file are CP949.
constexpr char kKimUtf8[] = "\xea\xb9\x80\xec\xb2\xa0\xec\x88\x98";         // 김철수
constexpr char kCheolsuUtf8[] = "\xec\xb2\xa0\xec\x88\x98";                 // 철수
constexpr char kSarangbangUtf8[] = "\xec\x82\xac\xeb\x9e\x91\xeb\xb0\xa9";  // 사랑방

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The room's own list: "접속자(N/M)" and each "&nbsp;MARKnick</font>".
struct UserList {
  unsigned count = 0, capacity = 0;
  std::vector<std::string> names;  // mark and nickname
};

UserList ParseUserList(std::string_view page) {
  UserList list;
  const std::string_view head = "접속자(";
  size_t at = page.find(head);
  EXPECT_NE(at, std::string_view::npos) << page;
  if (at == std::string_view::npos) return list;
  list.count = static_cast<unsigned>(std::stoul(std::string(page.substr(at + head.size()))));
  list.capacity = static_cast<unsigned>(std::stoul(std::string(page.substr(page.find('/', at) + 1))));
  for (at = page.find("&nbsp;", at); at != std::string_view::npos; at = page.find("&nbsp;", at)) {
    at += 6;
    list.names.emplace_back(page.substr(at, page.find("</font>", at) - at));
  }
  return list;
}

RoomListing Room(std::string name, std::string title, bool answered = false, unsigned count = 0,
                 unsigned capacity = 0) {
  RoomListing room;
  room.name = std::move(name);
  room.title = std::move(title);
  room.answered = answered;
  room.count = count;
  room.capacity = capacity;
  return room;
}

std::vector<std::string> Names(const RoomListing& listing) {
  std::vector<std::string> names;
  for (const Occupant& occupant : listing.occupants) names.push_back(occupant.mark + occupant.nick);
  return names;
}

// One process, one room: the room's module loaded once, in a folder of its
// own without a settings file, with a clock the test can put minutes ahead.
class Directory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/vesk-directory-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_EQ(chdir(folder), 0);
    ASSERT_EQ(setenv("VESK_TEST_CLOCK_FILE", (folder_ + "/clock").c_str(), 1), 0);
    auto loaded = ExtensionModule::Load(SET_CLOCK_MODULE_PATH);
    module_ = loaded ? loaded.Take().release() : nullptr;
    ASSERT_NE(module_, nullptr) << loaded.status().message();
  }
  static void PutClockAhead(int minutes) { std::ofstream(folder_ + "/clock") << minutes << "\n"; }
  static void TearDownTestSuite() {
    delete module_;
    module_ = nullptr;
    std::filesystem::remove_all(folder_);
  }

  ModuleCall::Answer Run(std::string_view method, std::string_view query, std::string_view body = {},
                         std::string_view from = "127.0.0.1") {
    return call_.Run(*module_, {.method = method, .query = query, .body = body, .remoteHost = from});
  }

  // Enters as a browser does: the login form's post, then the message frame
  // with the key the frameset names. The stay's key, or "" when refused.
  std::string Enter(const std::string& nick, const std::string& encodedNick, const std::string& from) {
    const std::string page(Run("POST", "Default", "nick=" + encodedNick + "&color=red", from).body);
    const size_t frame = page.find("ODefault?nick=");
    const size_t at = page.find("&wtorg=", frame);
    if (frame == std::string::npos || at == std::string::npos) return "";
    const std::string key = page.substr(at + 7, page.find_first_not_of("0123456789", at + 7) - at - 7);
    const std::string target = page.substr(frame, at + 7 - frame) + key;
    EXPECT_TRUE(Contains(Run("GET", target, {}, from).body, key)) << nick;
    return key;
  }

  static inline ExtensionModule* module_ = nullptr;
  static inline std::string folder_;
  ModuleCall call_{[] { return false; }};
};

TEST_F(Directory, ListingIsTheRoomsOwnListThroughChurn) {
  std::map<std::string, std::string> keys;
  const auto enter = [&](const std::string& nick, const std::string& encoded, const std::string& from) {
    keys[nick] = Enter(nick, encoded, from);
    return !keys[nick].empty();
  };
  struct Step {
    const char* what;
    std::function<bool()> act;
    std::vector<std::string> names;  // as the room lists them after the step
  };
  const Step steps[] = {
      {"an empty room", [] { return true; }, {}},
      // The first to enter an empty room is its master.
      {"alice enters", [&] { return enter("alice", "alice", "10.0.0.1"); }, {"@alice"}},
      {"bob enters", [&] { return enter("bob", "bob", "10.0.0.2"); }, {"@alice", "bob"}},
      {"a Korean nickname enters",
       [&] { return enter("김철수", "%B1%E8%C3%B6%BC%F6", "10.0.0.3"); },
       {"@alice", "bob", "김철수"}},
      {"alice talks",
       [&] { return Run("GET", "Chat?nick=alice&wt=1&wtorg=" + keys["alice"] + "&color=red&talk=hello").succeeded; },
       {"@alice", "bob", "김철수"}},
      {"bob leaves",
       [&] {
         return Run("GET", "Leaving?nick=bob&wt=" + keys["bob"] + "&color=red&talk=bye", {}, "10.0.0.2").succeeded;
       },
       {"@alice", "김철수"}},
      {"carol enters", [&] { return enter("carol", "carol", "10.0.0.4"); }, {"@alice", "김철수", "carol"}},
      // Everyone but carol closes the browser: only her frame reloads.
      {"two minutes pass",
       [&] {
         PutClockAhead(3);
         return Contains(Run("GET", "ODefault?nick=carol&wtorg=" + keys["carol"], {}, "10.0.0.4").body, keys["carol"]);
       },
       {"carol"}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.act()) << step.what;
    RoomListing listing = Room("lobby", "t");
    ASSERT_TRUE(ReadListing(*module_, listing)) << step.what;
    EXPECT_TRUE(listing.answered);
    EXPECT_EQ(listing.name, "lobby");
    EXPECT_EQ(Names(listing), step.names) << step.what;
    EXPECT_EQ(listing.count, step.names.size()) << step.what;
    const UserList own = ParseUserList(Run("GET", "OWho").body);
    EXPECT_EQ(listing.count, own.count) << step.what;
    EXPECT_EQ(listing.capacity, own.capacity) << step.what;
    EXPECT_EQ(Names(listing), own.names) << step.what;
    if (step.names.size() == 3) {
      std::string json;
      RenderRoomsJson({&listing, 1}, json);
      EXPECT_TRUE(Contains(json, "\"users\":3,")) << json;
      EXPECT_TRUE(Contains(json, "{\"mark\":\"\",\"nick\":\"" + std::string(kKimUtf8) + "\"}")) << json;
    }
  }
}

TEST_F(Directory, TitlesAndNicknamesKeepTheirBytesAndNeverBecomeMarkup) {
  // Someone else is first in, and the room's master.
  ASSERT_FALSE(Enter("opener", "opener", "10.0.1.0").empty());
  ASSERT_FALSE(Enter("x'y\\z/", "x%27y%5Cz%2F", "10.0.1.1").empty());
  ASSERT_FALSE(Enter("철수", "%C3%B6%BC%F6", "10.0.1.2").empty());
  std::vector<RoomListing> rooms(1);
  rooms[0].name = "lobby";
  rooms[0].title = "<b>\"사랑방\"</b> & 'you'";
  ASSERT_TRUE(ReadListing(*module_, rooms[0]));

  std::string page;
  RenderDirectoryPage(rooms, page);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page;
  EXPECT_TRUE(Contains(page, "<meta charset=\"EUC-KR\">"));
  EXPECT_TRUE(Contains(page, "<title>대화방 목록</title>"));
  EXPECT_TRUE(Contains(page, "&lt;b&gt;&quot;사랑방&quot;&lt;/b&gt; &amp; &#39;you&#39;")) << page;
  EXPECT_FALSE(Contains(page, "<b>"));
  EXPECT_TRUE(Contains(page, "<li>x&#39;y\\z/</li>")) << page;
  EXPECT_TRUE(Contains(page, "<li>철수</li>")) << page;
  EXPECT_TRUE(Contains(page, "data-room=\"lobby\"><a class=\"title\" href=\"/lobby/chat.htm\">")) << page;

  std::string json;
  RenderRoomsJson(rooms, json);
  EXPECT_TRUE(json.starts_with("{\"rooms\":[{\"name\":\"lobby\",\"title\":\"\\u003cb\\u003e\\\"" +
                               std::string(kSarangbangUtf8) +
                               "\\\"\\u003c/b\\u003e \\u0026 'you'\",\"url\":\"/lobby/chat.htm\",\"users\":"))
      << json;
  EXPECT_TRUE(Contains(json, "{\"mark\":\"\",\"nick\":\"x'y\\\\z/\"}")) << json;
  EXPECT_TRUE(Contains(json, "\"nick\":\"" + std::string(kCheolsuUtf8) + "\"}")) << json;
}

TEST_F(Directory, ARoomThatDoesNotAnswerIsListedAsSuch) {
  const auto failing =
      ExtensionModule::Linked([](EXTENSION_CONTROL_BLOCK*) -> DWORD { return HSE_STATUS_ERROR; }, "failing");
  std::vector<RoomListing> rooms(2);
  rooms[0] = Room("quiet", "조용한 방", true, 4, 9);
  rooms[0].occupants = {{"", "stale"}};
  rooms[1].name = "lobby";
  rooms[1].title = "로비";
  EXPECT_FALSE(ReadListing(*failing, rooms[0]));
  EXPECT_FALSE(rooms[0].answered);
  EXPECT_TRUE(rooms[0].occupants.empty());
  ASSERT_TRUE(ReadListing(*module_, rooms[1]));

  std::string page;
  RenderDirectoryPage(rooms, page);
  const std::string quiet = page.substr(page.find("data-room=\"quiet\""),
                                        page.find("data-room=\"lobby\"") - page.find("data-room=\"quiet\""));
  EXPECT_TRUE(Contains(quiet, "응답 없음")) << quiet;
  EXPECT_FALSE(Contains(quiet, "class=\"count\"")) << quiet;
  EXPECT_TRUE(Contains(page.substr(page.find("data-room=\"lobby\"")), "class=\"count\"")) << page;

  std::string json;
  RenderRoomsJson(rooms, json);
  EXPECT_TRUE(Contains(json, "\"name\":\"quiet\"")) << json;
  EXPECT_TRUE(Contains(json, "\"users\":0,\"capacity\":0,\"full\":false,\"up\":false,\"occupants\":[]}")) << json;
}

TEST(DirectoryPage, FullMarkAtCapacity) {
  struct Case {
    unsigned count, capacity;
    bool full;
  };
  const Case cases[] = {{0, 40, false}, {39, 40, false}, {40, 40, true}, {41, 40, true}, {0, 0, true}};
  for (const Case& c : cases) {
    const RoomListing room = Room("r", "t", true, c.count, c.capacity);
    std::string page;
    std::string json;
    RenderDirectoryPage({&room, 1}, page);
    RenderRoomsJson({&room, 1}, json);
    const std::string count = std::to_string(c.count) + "/" + std::to_string(c.capacity);
    EXPECT_TRUE(Contains(page, "<span class=\"count\">" + count + "</span>")) << count;
    EXPECT_EQ(Contains(page, "만원"), c.full) << count;
    EXPECT_EQ(Contains(json, c.full ? "\"full\":true" : "\"full\":false"), true) << count;
  }
}

// Bytes CP949 cannot take, control characters and the line separators.
TEST(DirectoryJson, UnconvertibleAndUnsafeCharacters) {
  struct Case {
    std::string title;
    std::string json;  // the title as it must come out
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"cut\xB0", "\"cut\xEF\xBF\xBD\""},
      {"tab\tline\n\x01", "\"tab\\u0009line\\u000a\\u0001\""},
      {"\\/", "\"\\\\/\""},
  };
  for (const Case& c : cases) {
    const RoomListing room = Room("r", c.title);
    std::string json;
    RenderRoomsJson({&room, 1}, json);
    EXPECT_TRUE(Contains(json, "\"title\":" + c.json + ",")) << c.title << "\n" << json;
  }
}

// The module's report is taken as the room has it, and only whole: a
// report no room would give leaves the listing as it was.
TEST(Occupants, TakesOnlyAReportTheRoomCouldGive) {
  const auto occupant = [](char mark, const char* nick) { return VESK_OCCUPANT{sizeof(VESK_OCCUPANT), mark, nick}; };
  const VESK_OCCUPANT good[] = {occupant('@', "boss"), occupant(0, "a&b"), occupant('%', "away#cold"),
                                occupant(0, "철수")};
  const auto report = [](std::span<const VESK_OCCUPANT> occupants, DWORD count = 3) {
    return VESK_ROOM_OCCUPANTS{sizeof(VESK_ROOM_OCCUPANTS), count, 40, static_cast<DWORD>(occupants.size()),
                               occupants.data()};
  };
  RoomListing listing;
  ASSERT_TRUE(TakeOccupants(report(good), listing));
  EXPECT_EQ(listing.count, 3u);
  EXPECT_EQ(listing.capacity, 40u);
  const std::vector<std::string> names = {"@boss", "a&b", "%away#cold", "철수"};
  EXPECT_EQ(Names(listing), names);
  ASSERT_EQ(listing.occupants.size(), 4u);
  EXPECT_EQ(listing.occupants[2].mark, "%");
  EXPECT_TRUE(TakeOccupants(report({}, 0), listing));
  EXPECT_TRUE(listing.occupants.empty());

  struct Case {
    const char* what;
    std::vector<VESK_OCCUPANT> occupants;
  };
  VESK_OCCUPANT oldSize = occupant(0, "alice");
  oldSize.cbSize = sizeof(VESK_OCCUPANT) - 1;
  const Case bad[] = {
      {"no nickname", {occupant(0, nullptr)}},
      {"an empty nickname", {occupant('@', "")}},
      {"a mark the room has not", {occupant('!', "alice")}},
      {"a control byte", {occupant(0, "a\tb")}},
      {"a line break", {occupant(0, "a\nb")}},
      {"an occupant of another size", {oldSize}},
  };
  for (const Case& c : bad) {
    RoomListing untouched = Room("r", "t", false, 7);
    EXPECT_FALSE(TakeOccupants(report(c.occupants), untouched)) << c.what;
    EXPECT_EQ(untouched.count, 7u) << c.what;
  }
  RoomListing untouched = Room("r", "t", false, 7);
  EXPECT_FALSE(TakeOccupants(VESK_ROOM_OCCUPANTS{sizeof(VESK_ROOM_OCCUPANTS), 1, 40, 1, nullptr}, untouched))
      << "a count without its list";
  EXPECT_FALSE(TakeOccupants(VESK_ROOM_OCCUPANTS{sizeof(VESK_ROOM_OCCUPANTS), 1, 40, 100000, good}, untouched))
      << "more than any room holds";
  EXPECT_EQ(untouched.count, 7u);
}

TEST(DirectoryCache, OneRebuildAtATimeAndNoWaitForIt) {
  DirectoryCache cache(std::chrono::hours(1));
  std::atomic<int> collected{0};
  const auto collect = [&](std::vector<RoomListing>& rooms) {
    rooms.push_back(Room("r" + std::to_string(++collected), "t"));
    return true;
  };
  const auto first = cache.Get(collect);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Contains(first->html, "data-room=\"r1\""));
  EXPECT_TRUE(Contains(first->json, "\"name\":\"r1\""));
  EXPECT_EQ(cache.Get(collect), first);  // fresh: no collecting
  EXPECT_EQ(collected, 1);

  // After a change of rooms one caller rebuilds; while it collects, the
  // others get the previous rendering at once.
  cache.Invalidate();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread rebuilder([&] {
    const auto second = cache.Get([&](std::vector<RoomListing>& rooms) {
      entered.set_value();
      released.wait();
      return collect(rooms);
    });
    EXPECT_TRUE(Contains(second->html, "data-room=\"r2\""));
  });
  entered.get_future().wait();
  EXPECT_EQ(cache.Get(collect), first);
  EXPECT_EQ(collected, 1);
  release.set_value();
  rebuilder.join();
  EXPECT_TRUE(Contains(cache.Get(collect)->json, "\"name\":\"r2\""));
  EXPECT_EQ(collected, 2);

  DirectoryCache young(std::chrono::seconds(0));
  young.Get(collect);
  young.Get(collect);
  EXPECT_EQ(collected, 4);  // an age of zero rebuilds every time
}

}  // namespace
}  // namespace vesk::server
