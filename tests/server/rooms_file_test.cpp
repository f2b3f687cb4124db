// The rooms file: what a good file gives each room, and every error an
// operator can meet, as vesk-server says it when it will not start.
#include "rooms/rooms_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "host/room_facts.h"
#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;
using server::ParseRoomsFile;
using server::RoomLimits;

// Titles as the operator writes them, in UTF-8 (the test's own literals
// are built as CP949).
const std::string kWaitingRoomUtf8 = "\xEB\x8C\x80\xEA\xB8\xB0\xEC\x8B\xA4";  // 대기실
const std::string kChatterUtf8 = "\xEC\x88\x98\xEB\x8B\xA4\xEB\xB0\xA9";      // 수다방
const std::string kGaUtf8 = "\xEA\xB0\x80";                                   // 가, two bytes in CP949

const RoomLimits kDefaults{VESK_CAPACITY_DEFAULT, VESK_FLOOD_LINES_DEFAULT, VESK_STAYS_PER_ADDRESS_DEFAULT,
                           VESK_PASSWORD_TRIES_DEFAULT};

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A site's folder: rooms/lobby and rooms/talk, a file where a folder
// belongs, and a second name for the lobby's folder.
struct Site {
  Site() {
    work.Write("rooms/lobby/pendaro.cfg", "secret\n");
    work.Write("rooms/talk/pendaro.cfg", "other\n");
    work.Write("rooms/plain", "not a folder\n");
    fs::create_directory_symlink("lobby", work.path() / "rooms/alias");
  }
  TempDir work;
};

TEST(RoomsFile, GivesEachRoomItsFolderLimitsAndTitle) {
  const Site site;
  const fs::path file = site.work.path() / "rooms.conf";
  const std::string text =
      "\xEF\xBB\xBF# The site's rooms.\r\n"
      "\r\n"
      "room lobby rooms/lobby/ " +
      kWaitingRoomUtf8 +
      "   # the first room\r\n"
      "\troom  Talk-2\t" +
      (site.work.path() / "rooms/talk").string() +
      " capacity=30 flood-lines=0 stays-per-address=70 password-tries=1000 " + kChatterUtf8 +
      " C#1 \n"
      "room long rooms/../rooms/plain/.. " +
      Repeat(kGaUtf8, 50);
  const auto rooms = ParseRoomsFile(text, file, kDefaults);
  ASSERT_TRUE(rooms) << rooms.status().message();
  EXPECT_EQ(rooms->path, file);
  ASSERT_EQ(rooms->rooms.size(), 3u);

  const auto& lobby = rooms->rooms[0];
  EXPECT_EQ(lobby.name, "lobby");
  EXPECT_EQ(lobby.folder, site.work.path() / "rooms/lobby");
  EXPECT_EQ(lobby.title, "대기실");
  EXPECT_EQ(lobby.limits, kDefaults);
  EXPECT_EQ(lobby.line, 3);

  const auto& talk = rooms->rooms[1];
  EXPECT_EQ(talk.name, "Talk-2");
  EXPECT_EQ(talk.folder, site.work.path() / "rooms/talk");
  EXPECT_EQ(talk.title, "수다방 C#1");
  EXPECT_EQ(talk.limits, (RoomLimits{30, 0, 70, 1000}));
  EXPECT_EQ(talk.line, 4);

  // A folder is named by its normal form; a title of 100 CP949 bytes fits.
  EXPECT_EQ(rooms->rooms[2].folder, site.work.path() / "rooms");
  EXPECT_EQ(rooms->rooms[2].title.size(), 100u);
}

// The packaged example, in a site with its two folders.
TEST(RoomsFile, TheExampleIsAGoodFile) {
  const Site site;
  std::ifstream example(VESK_ROOMS_EXAMPLE, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(example), std::istreambuf_iterator<char>()};
  const auto rooms = ParseRoomsFile(text, site.work.path() / "rooms.conf", kDefaults);
  ASSERT_TRUE(rooms) << rooms.status().message();
  ASSERT_EQ(rooms->rooms.size(), 2u);
  EXPECT_EQ(rooms->rooms[0].name, "lobby");
  EXPECT_EQ(rooms->rooms[0].title, "대기실");
  EXPECT_EQ(rooms->rooms[0].limits, kDefaults);
  EXPECT_EQ(rooms->rooms[1].folder, site.work.path() / "rooms/talk");
  EXPECT_EQ(rooms->rooms[1].title, "수다방");
  EXPECT_EQ(rooms->rooms[1].limits.capacity, 30);
}

// A good file lets the server start.
TEST(RoomsFile, AGoodFileStartsTheServer) {
  TestServer server({"--rooms", "rooms.conf"},
                    {{"rooms/lobby/pendaro.cfg", "secret\n"},
                     {"rooms/talk/pendaro.cfg", "other\n"},
                     {"rooms.conf", "room lobby rooms/lobby " + kWaitingRoomUtf8 +
                                        "\nroom talk rooms/talk capacity=30 " + kChatterUtf8 + "\n"}});
  EXPECT_TRUE(server.process->started()) << server.process->err();
}

// Each bad file as the operator meets it: no start, status 2, one line
// naming the file, the line and the field.
TEST(RoomsFile, EveryErrorStopsTheStartNamingLineAndField) {
  const Site site;
  const std::string rooms = (site.work.path() / "rooms").string();
  const std::string good = " rooms/lobby " + kWaitingRoomUtf8 + "\n";
  const struct {
    std::string text;
    std::string message;  // after "FILE:"
  } cases[] = {
      {"", " no rooms"},
      {"# nothing but a comment\n\n  \t\n", " no rooms"},
      {"room lobby rooms/lobby \xB4\xEB\xB1\xE2\xBD\xC7\n", "1: not UTF-8 (byte 24 of the line)"},
      {"room lobby rooms/lobby \xC0\xAF\n", "1: not UTF-8"},  // an overlong '/'
      {"room\n", "1: name: missing"},
      {"room lobby\n", "1: folder: missing"},
      {"room lobby rooms/lobby\n", "1: title: missing"},
      {"room lobby rooms/lobby capacity=30   \n", "1: title: missing"},
      {"room lobby rooms/lobby #" + kWaitingRoomUtf8 + "\n", "1: title: missing"},
      {"room lob.by" + good, "1: name: `lob.by` may hold only ASCII letters, digits and '-'"},
      {"room lob#by" + good, "1: name: `lob#by` may hold only"},
      {"room " + kWaitingRoomUtf8 + good, "1: name: `" + kWaitingRoomUtf8 + "` may hold only"},
      {"room " + std::string(33, 'a') + good, "1: name: `" + std::string(33, 'a') + "` is longer than 32 bytes"},
      {"# two\n\nroom Lobby" + good + "room lobby rooms/talk x\n", "4: name: `lobby` is already a room, on line 3"},
      {"room lobby rooms/lobby capacity=5 x\n", "1: capacity: must be between 6 and 60"},
      {"room lobby rooms/lobby capacity=61 x\n", "1: capacity: must be between 6 and 60"},
      {"room lobby rooms/lobby capacity=-1 x\n", "1: capacity: must be between 6 and 60"},
      {"room lobby rooms/lobby capacity=99999999999999999999999 x\n", "1: capacity: must be between 6 and 60"},
      {"room lobby rooms/lobby capacity=thirty x\n", "1: capacity: `thirty` is not a number"},
      {"room lobby rooms/lobby capacity= x\n", "1: capacity: `` is not a number"},
      {"room lobby rooms/lobby flood-lines=1001 x\n", "1: flood-lines: must be between 0 and 1000"},
      {"room lobby rooms/lobby stays-per-address=71 x\n", "1: stays-per-address: must be between 0 and 70"},
      {"room lobby rooms/lobby password-tries=+3 x\n", "1: password-tries: `+3` is not a number"},
      {"room lobby rooms/lobby capacity=30 capacity=40 x\n", "1: capacity: given twice"},
      {"room lobby rooms/lobby capacty=30 x\n", "1: capacty: unknown option"},
      {"room lobby rooms/lobby flood-seconds=5 x\n", "1: flood-seconds: unknown option"},
      {"room lobby rooms/nowhere x\n", "1: folder: " + rooms + "/nowhere: No such file or directory"},
      {"room lobby rooms/plain x\n", "1: folder: " + rooms + "/plain: not a folder"},
      {"room a rooms/lobby x\nroom b rooms/./lobby/ y\n",
       "2: folder: " + rooms + "/lobby is already the folder of `a`, on line 1"},
      {"room a rooms/lobby x\nroom b rooms/alias y\n", "2: folder: " + rooms + "/alias is already the folder of `a`"},
      {"room lobby rooms/lobby \xF0\x9F\x98\x80\n", "1: title: U+1F600 is not a character of CP949"},
      {"room lobby rooms/lobby " + kWaitingRoomUtf8 + "\t" + kChatterUtf8 + "\n",
       "1: title: holds a control character (\\x09)"},
      {"room lobby rooms/lobby a\x01z\n", "1: title: holds a control character (\\x01)"},
      {"room lobby rooms/lobby " + Repeat(kGaUtf8, 51) + "\n", "1: title: longer than 100 bytes in CP949 (102)"},
      {"Room lobby" + good, "1: unknown line kind `Room`"},
  };
  const fs::path file = site.work.path() / "rooms.conf";
  for (const auto& c : cases) {
    site.work.Write("rooms.conf", c.text);
    const Finished run = RunToExit({"--rooms", file.string()}, site.work.path());
    EXPECT_EQ(run.status, 2) << c.text;
    EXPECT_TRUE(run.err.starts_with("vesk-server: " + file.string() + ":")) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.text << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "") << c.text;
  }
}

// Server lines: each server keeps its own rooms and looks only at their
// folders (the others' may be on other machines).
TEST(RoomsFile, EachServerKeepsItsOwnRooms) {
  const Site site;
  const std::string text =
      "server one 10.0.0.1:8081\n"
      "server Two [fd00::2]:8082\n"
      "server three chat-3.internal:8080\n"
      "room lobby rooms/lobby server=two " +
      kWaitingRoomUtf8 +
      "\n"
      "room far rooms/nowhere server=one far away\n"
      "room talk rooms/talk capacity=30 server=TWO " +
      kChatterUtf8 +
      "\n"
      "room other rooms/nowhere-either server=three x\n";
  const auto two = ParseRoomsFile(text, site.work.path() / "rooms.conf", kDefaults, "two");
  ASSERT_TRUE(two) << two.status().message();
  ASSERT_EQ(two->servers.size(), 3u);
  EXPECT_EQ(two->servers[1].name, "Two");
  EXPECT_EQ(two->servers[1].host, "fd00::2");
  EXPECT_EQ(two->servers[1].port, 8082);
  EXPECT_EQ(two->servers[2].host, "chat-3.internal");
  ASSERT_EQ(two->rooms.size(), 2u);
  EXPECT_EQ(two->rooms[0].name, "lobby");
  EXPECT_EQ(two->rooms[1].name, "talk");
  EXPECT_EQ(two->rooms[1].limits.capacity, 30);
  EXPECT_EQ(two->rooms[1].title, "수다방");
  // The whole file looks at every folder.
  const auto whole = ParseRoomsFile(text, site.work.path() / "rooms.conf", kDefaults);
  const std::string& error = whole.status().message();
  EXPECT_FALSE(whole);
  EXPECT_NE(error.find("5: folder: "), std::string::npos) << error;
}

// Each error of server lines and of --server: no start, status 2, one
// line naming the file (and the line and field where there is one).
TEST(RoomsFile, EveryServerErrorStopsTheStart) {
  const Site site;
  const std::string lobby = "room lobby rooms/lobby server=a x\n";
  const std::string a = "server a 127.0.0.1:8081\n";
  const struct {
    std::string text;
    std::string server;   // --server, or none
    std::string message;  // after "FILE:"
  } cases[] = {
      {"server\n", "", "1: name: missing"},
      {"server a\n", "", "1: address: missing"},
      {"server a.b 127.0.0.1:8081\n", "", "1: name: `a.b` may hold only ASCII letters, digits and '-'"},
      {"server a 127.0.0.1:8081 more\n", "", "1: address: one word only"},
      {"server a 127.0.0.1\n", "", "1: address: `127.0.0.1` has no port"},
      {"server a 127.0.0.1:0\n", "", "1: address: `127.0.0.1:0`: the port must be between 1 and 65535"},
      {"server a 127.0.0.1:65536\n", "", "1: address: `127.0.0.1:65536`: the port must be"},
      {"server a 127.0.0.1:80x\n", "", "1: address: `127.0.0.1:80x`: the port must be"},
      {"server a host_name:80\n", "", "1: address: `host_name:80`: the host is an address or a host name"},
      {"server a :80\n", "", "1: address: `:80`: the host is"},
      {a + "server A 127.0.0.1:8082\n", "", "2: name: `A` is already a server, on line 1"},
      {a + "server b 127.0.0.1:8081\n", "",
       "2: address: `127.0.0.1:8081` is already the address of the server on line 1"},
      {a + "room lobby rooms/lobby x\n", "a", "2: server: missing"},
      {lobby, "", "1: server: the file has no server lines"},
      {a + "room lobby rooms/lobby server=b x\n", "a", "2: server: `b` is not a server of the file"},
      {a + "room lobby rooms/lobby server=a.b x\n", "a", "2: server: `a.b` may hold only"},
      {a + "room lobby rooms/lobby server=a server=a x\n", "a", "2: server: given twice"},
      {a + lobby, "", " the file has server lines: say which server this is (--server NAME; the servers are a)"},
      {a + lobby, "b", " no server `b` (the servers are a)"},
      {"room lobby rooms/lobby x\n", "a", " no server lines, so no server `a`"},
      {a + "server b 127.0.0.1:8082\n" + lobby, "b", " no rooms for server `b`"},
      {"server a chat.internal:8081\n" + lobby, "a", " server a: chat.internal is a host name: give the address"},
  };
  const fs::path file = site.work.path() / "rooms.conf";
  for (const auto& c : cases) {
    site.work.Write("rooms.conf", c.text);
    std::vector<std::string> args = {"--rooms", file.string()};
    if (!c.server.empty()) args.insert(args.end(), {"--server", c.server});
    const Finished run = RunToExit(args, site.work.path());
    EXPECT_EQ(run.status, 2) << c.text;
    EXPECT_TRUE(run.err.starts_with("vesk-server: " + file.string() + ":")) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.text << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// The file itself: missing, or something that is not a plain file (a FIFO
// is never waited on; RunToExit gives up on a start that hangs).
TEST(RoomsFile, AFileThatCannotBeReadStopsTheStart) {
  const Site site;
  const fs::path fifo = site.work.path() / "rooms.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path file;
    std::string message;
  } cases[] = {
      {site.work.path() / "missing.conf", ": No such file or directory"},
      {fifo, ": not a plain file"},
      {site.work.path() / "rooms", ": not a plain file"},
  };
  for (const auto& c : cases) {
    const Finished run = RunToExit({"--rooms", c.file.string()}, site.work.path());
    EXPECT_EQ(run.status, 2) << c.file;
    EXPECT_EQ(run.err, "vesk-server: " + c.file.string() + c.message + "\n");
  }
}

}  // namespace
}  // namespace vesk::server_test
