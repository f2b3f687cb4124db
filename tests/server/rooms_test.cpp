// A server of several rooms (--rooms): each room is an instance of the
// module of its own, and nothing done in one reaches another; the chat
// directory counts what each room's own user list shows; SIGHUP changes
// the rooms without touching the ones that stay.
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out.append(1, '%').append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
    }
  }
  return out;
}

std::string Utf8(std::string_view cp949) {
  iconv_t convert = iconv_open("UTF-8", "CP949");
  std::string out(cp949.size() * 2, '\0');
  char* in = const_cast<char*>(cp949.data());
  size_t inLeft = cp949.size();
  char* to = out.data();
  size_t outLeft = out.size();
  const size_t done = iconv(convert, &in, &inLeft, &to, &outLeft);
  iconv_close(convert);
  EXPECT_NE(done, static_cast<size_t>(-1));
  out.resize(out.size() - outLeft);
  return out;
}

// One user in one room: the address a browser would come from, and the
// stay's key.
struct Stay {
  std::string room;  // "/red"
  std::string nick;
  std::string from;
  std::string key;

  std::string Binding() const { return "nick=" + FormEncode(nick) + "&wtorg=" + key; }
};

// A site of rooms on a server whose rooms all read one clock the test moves.
class Site : public ::testing::Test {
 protected:
  void Start(std::string_view roomsFile, const std::vector<std::pair<std::string, std::string>>& files = {},
             const fs::path& module = kSetClockModule) {
    WriteRooms(roomsFile);
    for (const auto& [name, contents] : files) work.Write(name, contents);
    work.Write("clock", "0");
    setenv("VESK_TEST_CLOCK_FILE", (work.path() / "clock").c_str(), 1);
    server =
        std::make_unique<ServerProcess>(std::vector<std::string>{"--rooms", "rooms.conf", "--module", module.string(),
                                                                 "--site", kBuiltSite.string(), "--threads", "2"},
                                        work.path());
    ASSERT_TRUE(server->started()) << server->err();
  }
  ~Site() override { unsetenv("VESK_TEST_CLOCK_FILE"); }

  void MoveClock(int minutes) { work.Write("clock", std::to_string(minutes)); }

  // Sends SIGHUP and waits until the server says `said` once more than
  // before: the reload is applied.
  bool Hangup(std::string_view said) {
    auto times = [&] {
      const std::string out = server->out();
      size_t n = 0;
      for (size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) ++n;
      return n;
    };
    const size_t before = times();
    server->Signal(SIGHUP);
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (times() > before) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The rooms file, and a folder for each room it names. The test's texts
  // are CP949 like the room's; an operator's file is UTF-8.
  void WriteRooms(std::string_view text) {
    work.Write("rooms.conf", Utf8(text));
    static const std::regex kRoomLine("(^|\n)room +[^ ]+ +([^ \n]+)");
    const std::string lines(text);
    for (auto room = std::sregex_iterator(lines.begin(), lines.end(), kRoomLine); room != std::sregex_iterator();
         ++room) {
      fs::create_directories(work.path() / (*room)[2].str());
    }
  }

  std::optional<HttpResponse> Get(const std::string& target, const std::string& from = "127.0.0.1") {
    return Fetch(server->port(), GetRequest(target), from);
  }

  // Enters as the login page does and loads the message frame once, which
  // seats the stay.
  Stay Enter(const std::string& room, const std::string& nick, const std::string& from) {
    Stay stay{room, nick, from, EnterRoom(server->port(), nick, "red", from, room)};
    EXPECT_FALSE(stay.key.empty()) << nick << " entering " << room;
    Frame(stay);
    return stay;
  }

  // The stay's message frame, as its reload gets it.
  std::string Frame(const Stay& stay) {
    auto frame = Get(stay.room + "/vesk.dll?ODefault?" + stay.Binding(), stay.from);
    return frame ? frame->body : "";
  }

  void Say(const Stay& stay, std::string_view talk) {
    const std::string body =
        "nick=" + FormEncode(stay.nick) + "&wt=1&wtorg=" + stay.key + "&color=red&talk=" + FormEncode(talk) + "&talk2=";
    ASSERT_TRUE(Fetch(server->port(), PostRequest(stay.room + "/vesk.dll?ODefault2", body), stay.from));
  }

  void Leave(const Stay& stay) {
    ASSERT_TRUE(
        Get(stay.room + "/vesk.dll?Leaving?nick=" + FormEncode(stay.nick) + "&wt=" + stay.key + "&color=red&talk=",
            stay.from));
  }

  // The room's own user list: its count and the nicknames it shows.
  struct List {
    int count = -1;
    std::multiset<std::string> nicks;
  };
  List UserList(const std::string& room) {
    List list;
    auto page = Get(room + "/vesk.dll?OWho");
    if (!page) return list;
    std::smatch match;
    if (std::regex_search(page->body, match, std::regex("\\((\\d+)/\\d+\\)"))) list.count = std::stoi(match[1]);
    static const std::regex kRow(">&nbsp;[@$*%#]?([^<]*)</font>");
    for (auto row = std::sregex_iterator(page->body.begin(), page->body.end(), kRow); row != std::sregex_iterator();
         ++row) {
      list.nicks.insert((*row)[1]);
    }
    return list;
  }

  TempDir work;
  std::unique_ptr<ServerProcess> server;
};

bool Has(std::string_view page, std::string_view text) { return page.find(text) != std::string_view::npos; }

constexpr char kRooms[] =
    "# two rooms, each with its own supervisor password\n"
    "room red red 빨간 방\n"
    "room blue blue capacity=6 파란 방\n";

const std::vector<std::pair<std::string, std::string>> kFolders = {
    {"red/pendaro.cfg", "pw-red-1\n"},
    {"blue/pendaro.cfg", "pw-blue-2\n"},
};

TEST_F(Site, NothingOfOneRoomReachesTheOther) {
  Start(kRooms, kFolders);
  // The first to arrive is each room's master; erin is in both.
  const Stay alice = Enter("/red", "alice", "127.0.0.11");
  const Stay bob = Enter("/red", "bob", "127.0.0.12");
  const Stay redErin = Enter("/red", "erin", "127.0.0.13");
  const Stay carol = Enter("/blue", "carol", "127.0.0.21");
  const Stay dave = Enter("/blue", "dave", "127.0.0.22");
  const Stay blueErin = Enter("/blue", "erin", "127.0.0.23");

  struct Case {
    const char* what;
    std::vector<std::pair<const Stay*, std::string>> said;  // in order
    const Stay* sees;                                       // in the room where it was said
    const Stay* misses;                                     // in the other room
    std::string text;                                       // what the one sees and the other does not
  };
  const Case cases[] = {
      {"a line", {{&alice, "red-only-line"}}, &bob, &dave, "red-only-line"},
      {"a whisper to a nickname in both rooms", {{&alice, "erin psst-red"}}, &redErin, &blueErin, "psst-red"},
      {"a title change", {{&alice, "방제목 red-title"}}, &bob, &dave, "red-title"},
      {"a page",
       {{&redErin, "잠수 coffee"}, {&alice, "호출 erin"}},
       &redErin,
       &blueErin,
       "alice님이 erin님을 호출하였습니다"},
      {"an attack", {{&alice, "공격 bob"}}, &bob, &dave, "님을 공격했습니다"},
  };
  for (const Case& c : cases) {
    for (const auto& [who, talk] : c.said) Say(*who, talk);
    EXPECT_TRUE(Has(Frame(*c.sees), c.text)) << c.what;
    EXPECT_FALSE(Has(Frame(*c.misses), c.text)) << c.what;
    EXPECT_FALSE(Has(Frame(carol), c.text)) << c.what;
  }
}

TEST_F(Site, EachRoomHasItsOwnSupervisorBansAndCapacity) {
  Start(kRooms, kFolders);
  const Stay alice = Enter("/red", "alice", "127.0.0.11");
  const Stay bob = Enter("/red", "bob", "127.0.0.12");
  const Stay carol = Enter("/blue", "carol", "127.0.0.21");

  // Red's password makes no supervisor in blue.
  Say(carol, "사이폴 pw-red-1");
  EXPECT_FALSE(Has(Frame(carol), "사이폴님 환영합니다"));
  Say(alice, "사이폴 pw-red-1");
  EXPECT_TRUE(Has(Frame(alice), "사이폴님 환영합니다"));

  // The settings command takes each room's own password only.
  const auto config = [&](const std::string& room, const std::string& password) {
    auto answer =
        Get(room + "/vesk.dll?Config?tback=white&ttcolor=orange&back=white&ior=4&tit=configured-" + room.substr(1) +
            "&eurl=http://e.example&ub=black&uti=black&utt=red&utc=white&wmnow=10&pass=" + password + "&pass2=");
    return answer ? answer->body : "";
  };
  EXPECT_TRUE(Has(config("/blue", "pw-red-1"), "환경설정에 실패했습니다."));
  EXPECT_TRUE(Has(config("/red", "pw-red-1"), "환경설정이 끝났습니다."));
  EXPECT_TRUE(Has(Frame(bob), "configured-red"));
  EXPECT_FALSE(Has(Frame(carol), "configured-red"));

  // Bob's address is banned from red, not from blue.
  Say(alice, "접속금지 bob");
  EXPECT_TRUE(EnterRoom(server->port(), "bob2", "red", "127.0.0.12", "/red").empty());
  Enter("/blue", "bob2", "127.0.0.12");

  // Blue admits six (carol, bob2 and four more); red still has room.
  for (int i = 0; i < 4; ++i) Enter("/blue", "blue" + std::to_string(i), "127.0.1." + std::to_string(i + 1));
  EXPECT_EQ(UserList("/blue").count, 6);
  EXPECT_TRUE(EnterRoom(server->port(), "late", "red", "127.0.2.1", "/blue").empty());
  EXPECT_FALSE(EnterRoom(server->port(), "late", "red", "127.0.2.1", "/red").empty());
}

// Each room is loaded inside its folder: a module path given relative to
// where the server started must still name the module there.
TEST_F(Site, AModulePathRelativeToTheStartIsFoundFromEveryRoomsFolder) {
  Start(kRooms, kFolders, fs::relative(kSetClockModule, work.path()));
  Enter("/red", "alice", "127.0.0.11");
  Enter("/blue", "carol", "127.0.0.21");
  EXPECT_EQ(UserList("/red").count, 1);
  EXPECT_EQ(UserList("/blue").count, 1);
  // A room added later is loaded from the same module.
  WriteRooms(std::string(kRooms) + "room green green 초록 방\n");
  server->Signal(SIGHUP);
  for (int attempt = 0; attempt < 50 && UserList("/green").count != 0; ++attempt) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(UserList("/green").count, 0) << server->err();
  EXPECT_EQ(UserList("/red").count, 1);
}

TEST_F(Site, IdleStaysAreReapedInTheirOwnRoomOnly) {
  Start(kRooms, kFolders);
  const Stay alice = Enter("/red", "alice", "127.0.0.11");
  Enter("/red", "bob", "127.0.0.12");
  Enter("/blue", "carol", "127.0.0.21");
  MoveClock(3);
  Frame(alice);  // alice is still there; bob and carol went quiet
  EXPECT_EQ(UserList("/red").nicks, std::multiset<std::string>{"alice"});
  // Blue's list was not loaded: its pages outside the room still count carol.
  auto whoin = Get("/blue/vesk.dll?Whoin?name=blue");
  ASSERT_TRUE(whoin);
  EXPECT_TRUE(Has(whoin->body, "(1/")) << whoin->body;
}

// The directory's room as /rooms.json gives it: the count and the names.
struct Listed {
  int users = -1;
  std::multiset<std::string> nicks;
};
std::map<std::string, Listed> ReadDirectory(const std::string& json) {
  std::map<std::string, Listed> rooms;
  static const std::regex kRoom("\"name\":\"([^\"]*)\"[^{]*?\"users\":(\\d+)");
  for (auto room = std::sregex_iterator(json.begin(), json.end(), kRoom); room != std::sregex_iterator(); ++room) {
    Listed& listed = rooms[(*room)[1]];
    listed.users = std::stoi((*room)[2]);
    // The occupants follow, up to the next room.
    const size_t from = static_cast<size_t>(room->position(0) + room->length(0));
    const size_t to = std::min(json.find("\"name\":", from), json.size());
    const std::string rest = json.substr(from, to - from);
    static const std::regex kNick("\"nick\":\"([^\"]*)\"");
    for (auto nick = std::sregex_iterator(rest.begin(), rest.end(), kNick); nick != std::sregex_iterator(); ++nick) {
      listed.nicks.insert((*nick)[1]);
    }
  }
  return rooms;
}

TEST_F(Site, TheDirectoryCountsWhatEachRoomsListShows) {
  Start("room one one 첫째 방\nroom two two 둘째 방\nroom three three 셋째 방\n");
  const std::string names[] = {"one", "two", "three"};
  std::vector<Stay> stays;
  int address = 1;
  for (const std::string& room : names) {
    for (int i = 0; i < 4; ++i) {
      stays.push_back(Enter("/" + room, room + "-u" + std::to_string(i), "127.0.3." + std::to_string(address++)));
    }
  }
  // Churn: two leave, a master puts one out, and two fall idle.
  Leave(stays[1]);
  Leave(stays[6]);
  Say(stays[8], "퇴장 three-u1");  // three-u0 is three's master
  MoveClock(3);
  for (size_t i : {0, 3, 4, 5, 7, 8, 10}) Frame(stays[i]);  // one-u2 and three-u3 went quiet
  // The directory reads each room through its own list, at most a second
  // old: the two must agree once it has caught up.
  std::map<std::string, Listed> listed;
  bool agree = false;
  for (int attempt = 0; attempt < 30 && !agree; ++attempt) {
    std::this_thread::sleep_for(200ms);
    auto json = Get("/rooms.json");
    ASSERT_TRUE(json);
    listed = ReadDirectory(json->body);
    agree = listed.size() == 3;
    for (const std::string& room : names) {
      agree = agree && listed[room].users == UserList("/" + room).count;
    }
  }
  ASSERT_TRUE(agree);
  for (const std::string& room : names) {
    const List list = UserList("/" + room);
    EXPECT_EQ(listed[room].users, list.count) << room;
    EXPECT_EQ(listed[room].nicks, list.nicks) << room;
  }
  EXPECT_EQ(listed["one"].users, 2);    // u1 left, u2 idle
  EXPECT_EQ(listed["two"].users, 3);    // u2 left
  EXPECT_EQ(listed["three"].users, 2);  // u1 put out, u3 idle
}

// The rooms' own copies of the module, not the image of code they share.
size_t PrivateCopies(pid_t pid) {
  size_t copies = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("/memfd:") && !target.starts_with("/memfd:vesk.so (shared)")) ++copies;
  }
  return copies;
}

TEST_F(Site, SighupAddsRemovesAndKeepsRooms) {
  Start("room keep keep 그대로\nroom gone gone 없어질 방\nroom also also 이것도\n");
  const Stay stayer = Enter("/keep", "stayer", "127.0.0.31");
  Say(stayer, "said-before-the-reload");
  const Stay leaver = Enter("/gone", "leaver", "127.0.0.32");
  EXPECT_EQ(PrivateCopies(server->pid()), 3u);

  WriteRooms("room keep keep capacity=20 새 제목\nroom new new 새 방\n");
  // Its first lines a FIFO: the reload takes no notice of it.
  ASSERT_EQ(mkfifo((work.path() / "new" / "first-lines.txt").c_str(), 0600), 0);
  ASSERT_TRUE(Hangup("2 rooms from")) << server->out() << server->err();
  EXPECT_TRUE(Has(server->out(), "room keep: its new folder or limits take effect when it is removed and added again"));

  // The kept room kept its user and its lines.
  EXPECT_TRUE(Has(Frame(stayer), "said-before-the-reload"));
  EXPECT_EQ(UserList("/keep").count, 1);
  // The removed room's frames get the closed page, which leads to the
  // directory; the new room is there, empty.
  auto closed = Get("/gone/vesk.dll?ODefault?" + leaver.Binding(), leaver.from);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 404);
  EXPECT_TRUE(Has(closed->body, "href=\"/\"")) << closed->body;
  EXPECT_TRUE(Has(closed->body, "이 대화방은 닫혔습니다")) << closed->body;
  EXPECT_EQ(UserList("/new").count, 0);
  EXPECT_EQ(Get("/also/vesk.dll?OWho")->status, 404);
  // The directory shows the new title at once.
  auto directory = Get("/");
  ASSERT_TRUE(directory);
  EXPECT_TRUE(Has(directory->body, "새 제목"));
  EXPECT_FALSE(Has(directory->body, "없어질 방"));
  // Both removed rooms are unloaded once nothing holds them.
  size_t copies = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    copies = PrivateCopies(server->pid());
    if (copies == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(copies, 2u);

  // A rooms file with an error changes nothing.
  work.Write("rooms.conf", "room keep keep 그대로\nroom broken no-such-folder 고장\n");
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForErr("the rooms stay as they were"));
  EXPECT_EQ(UserList("/new").count, 0);
  EXPECT_EQ(UserList("/keep").count, 1);
}

TEST_F(Site, ANameRespeltInAnotherLetterCaseIsTheSameRoom) {
  Start("room Lobby lobby 대기실\n");
  const Stay stay = Enter("/lobby", "stayer", "127.0.0.31");
  Say(stay, "said-before-the-reload");
  WriteRooms("room lobby lobby 대기실\n");
  ASSERT_TRUE(Hangup("1 room from")) << server->out() << server->err();
  EXPECT_TRUE(Has(server->out(), "room lobby: the same room as Lobby")) << server->out();
  EXPECT_EQ(UserList("/lobby").count, 1);
  EXPECT_TRUE(Has(Frame(stay), "said-before-the-reload"));
}

TEST_F(Site, ARoomWithoutFirstLinesOfItsOwnStartsWithTheSites) {
  Start("room own own O\n", {{"first-lines.txt", "site-welcome\n"}, {"own/first-lines.txt", "own-welcome\n"}});
  WriteRooms("room own own O\nroom added added A\n");
  ASSERT_TRUE(Hangup("2 rooms from")) << server->out() << server->err();
  const std::string added = Frame(Enter("/added", "newcomer", "127.0.0.31"));
  EXPECT_TRUE(Has(added, "site-welcome")) << added;
  EXPECT_FALSE(Has(added, "설치가 완료되었습니다")) << added;
  const std::string own = Frame(Enter("/own", "regular", "127.0.0.32"));
  EXPECT_TRUE(Has(own, "own-welcome")) << own;
  EXPECT_FALSE(Has(own, "site-welcome")) << own;
}

// The module sends SIGHUP while it loads, before the server serves.
TEST_F(Site, ASighupWhileStartingIsActedOnOnceServing) {
  Start("room only only O\n", {}, kModuleHangupWhileLoading);
  size_t reads = 0;
  for (int attempt = 0; attempt < 30 && reads < 2; ++attempt) {
    const std::string out = server->out();
    reads = 0;
    for (size_t at = out.find("1 room from"); at != std::string::npos; at = out.find("1 room from", at + 1)) ++reads;
    if (reads < 2) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reads, 2u) << server->out();
}

TEST_F(Site, SighupEndsTheOpenResponsesOfARemovedRoom) {
  Start("room keep keep K\nroom gone gone G\n", {}, kProbeModule);
  Connection open(server->port());
  ASSERT_TRUE(open.Send(GetRequest("/gone/vesk.dll?await-error")));
  ASSERT_TRUE(open.ReceiveThrough("\r\n\r\n"));
  WriteRooms("room keep keep K\n");
  server->Signal(SIGHUP);
  // The module is told, ends the response, and the room is unloaded.
  EXPECT_EQ(open.ReceiveToEnd(), "0\r\n\r\n");
  size_t copies = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    copies = PrivateCopies(server->pid());
    if (copies == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(copies, 1u);
}

TEST_F(Site, ARemovedRoomsEventStreamsEndOnItsClosedPage) {
  Start("room keep keep K\nroom gone gone G\n");
  const Stay viewer = Enter("/gone", "viewer", "127.0.0.33");
  Connection stream(server->port(), viewer.from);
  ASSERT_TRUE(stream.Send(GetRequest("/gone/vesk.dll?OStream?" + viewer.Binding() + "&last=")));
  ASSERT_TRUE(stream.ReceiveThrough("event: users"));
  WriteRooms("room keep keep K\n");
  server->Signal(SIGHUP);
  // The live page shows the end event's page in place of the room.
  const auto rest = stream.ReceiveToEnd();
  ASSERT_TRUE(rest);
  const size_t end = rest->find("event: end\ndata: ");
  ASSERT_NE(end, std::string::npos) << *rest;
  EXPECT_NE(rest->find(Utf8("이 대화방은 닫혔습니다"), end), std::string::npos) << *rest;
  EXPECT_NE(rest->find("href=\"/\"", end), std::string::npos) << *rest;
  EXPECT_TRUE(rest->ends_with("0\r\n\r\n")) << *rest;
}

// A room whose module stops answering holds only its share of the
// threads (one of two here): the other room is served, the hung one is
// answered 503 and named by the health check, and the directory and the
// metrics still answer.
TEST_F(Site, AHungRoomHoldsOnlyItsShareOfTheThreads) {
  Start("room stuck stuck S\nroom fine fine F\n", {}, kProbeModule);
  struct Release {
    const TempDir& work;
    ~Release() { work.Write("probe-release", ""); }
  } release{work};
  EXPECT_EQ(Get("/healthz")->status, 200);
  Connection hang(server->port());
  ASSERT_TRUE(hang.Send(GetRequest("/stuck/vesk.dll?hang")));
  std::this_thread::sleep_for(200ms);

  const auto visitor = Get("/stuck/vesk.dll?echo");
  ASSERT_TRUE(visitor) << "the hung room took every thread";
  EXPECT_EQ(visitor->status, 503);
  for (int i = 0; i < 20; ++i) {
    const auto other = Get("/fine/vesk.dll?echo");
    ASSERT_TRUE(other) << i;
    EXPECT_EQ(other->status, 200) << i;
  }
  const auto health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "the module does not answer in room stuck\n");
  const auto directory = Get("/");
  ASSERT_TRUE(directory);
  EXPECT_TRUE(Has(directory->body, "<li class=\"room down\" data-room=\"stuck\">")) << directory->body;
  const auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(MetricValue(metrics->body, "vesk_module_up{room=\"stuck\"}"), 0u) << metrics->body;
  EXPECT_EQ(MetricValue(metrics->body, "vesk_module_up{room=\"fine\"}"), 1u);
  // The probe reports the status's first size: no series it lacks.
  EXPECT_FALSE(Has(metrics->body, "vesk_room_moderation_acts_total")) << metrics->body;
  EXPECT_TRUE(Has(server->err(), "room stuck: no call into it has finished for 2 s")) << server->err();

  // Given back, the room answers again.
  work.Write("probe-release", "");
  const auto released = hang.Receive();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
  EXPECT_TRUE(server->WaitForErr("room stuck: answers again"));
  EXPECT_EQ(Get("/healthz")->status, 200);
  EXPECT_EQ(Get("/stuck/vesk.dll?echo")->status, 200);
}

// Kept-alive connections whose requests find their room busy now and then
// (its one thread of two taken by a row of short calls), each after a
// moment idle: once left idle, every one is closed at the idle limit.
TEST_F(Site, ABusyRoomsRetryKeepsTheIdleLimit) {
  Start("room busy busy B\n", {}, kProbeModule);
  std::atomic<bool> hammering{true};
  std::vector<std::thread> hammers;
  for (int i = 0; i < 4; ++i) {
    hammers.emplace_back([&] {
      Connection row(server->port());
      std::string batch;
      for (int n = 0; n < 16; ++n) batch += GetRequest("/busy/vesk.dll?echo");
      while (hammering) {
        if (!row.Send(batch)) return;
        for (int n = 0; n < 16; ++n) {
          if (!row.Receive()) return;
        }
      }
    });
  }
  std::vector<std::unique_ptr<Connection>> kept;
  for (int i = 0; i < 8; ++i) kept.push_back(std::make_unique<Connection>(server->port()));
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& connection : kept) {
      ASSERT_TRUE(connection->Send(GetRequest("/busy/vesk.dll?echo")));
      const auto answer = connection->Receive();
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->status, 200);
    }
    std::this_thread::sleep_for(5ms);
  }
  hammering = false;
  for (auto& hammer : hammers) hammer.join();
  // The idle limit is 15 s.
  const auto closedBy = std::chrono::steady_clock::now() + 20s;
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(closedBy - std::chrono::steady_clock::now());
    EXPECT_TRUE(kept[i]->ClosedByServer(std::max(left, 1ms))) << "connection " << i << " was never closed";
  }
}

// A room taken away while it does not answer: the reload goes on without
// asking it, and the next one is applied too.
TEST_F(Site, ASighupRemovesAHungRoomWithoutWaitingForIt) {
  Start("room stuck stuck S\nroom fine fine F\n", {}, kProbeModule);
  struct Release {
    const TempDir& work;
    ~Release() { work.Write("probe-release", ""); }
  } release{work};
  Connection hang(server->port());
  ASSERT_TRUE(hang.Send(GetRequest("/stuck/vesk.dll?hang")));
  ASSERT_TRUE(server->WaitForErr("room stuck: no call into it has finished for 2 s")) << server->err();
  WriteRooms("room fine fine F\n");
  ASSERT_TRUE(Hangup("1 room from")) << server->out() << server->err();
  WriteRooms("room fine fine F\nroom later later L\n");
  EXPECT_TRUE(Hangup("2 rooms from")) << server->out() << server->err();
  EXPECT_EQ(Get("/later/vesk.dll?echo")->status, 200);
}

TEST_F(Site, RoomsAreLabelledInTheMetricsAndTheHealthCheck) {
  Start(kRooms, kFolders);
  Enter("/red", "alice", "127.0.0.11");
  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(MetricValue(metrics->body, "vesk_room_users{room=\"red\"}"), 1u) << metrics->body;
  EXPECT_EQ(MetricValue(metrics->body, "vesk_room_users{room=\"blue\"}"), 0u);
  EXPECT_EQ(MetricValue(metrics->body, "vesk_module_up{room=\"blue\"}"), 1u);
  EXPECT_EQ(Get("/healthz")->status, 200);
  // Each room's site is its own folder: its pages stay in the room.
  EXPECT_EQ(Get("/red/chat.htm")->status, 200);
  auto bare = Get("/red");
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->Header("Location"), "/red/");
  EXPECT_EQ(Get("/vesk.dll?OWho")->status, 404);
  EXPECT_EQ(Get("/chat.htm")->Header("Location"), "/");
}

}  // namespace
}  // namespace vesk::server_test
