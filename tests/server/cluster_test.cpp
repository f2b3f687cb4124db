// A site of rooms over three vesk-servers behind a real nginx, all from one
// rooms file and the routing tools/nginx-conf makes of it: users in rooms
// on each server; one server stopped, its rooms offline at once and in the
// directory while every other room goes on answering; started again, its
// rooms back, empty, and counted; a room moved to another server; a
// server that hangs listed offline.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;

const fs::path kNginxConf = VESK_TOOLS_DIR "/nginx-conf";

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What a command writes to stdout, and its exit status.
std::pair<std::string, int> Output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  char chunk[4096];
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The entry of `room` in a directory page, or "".
std::string Entry(const std::string& page, const std::string& room) {
  const size_t at = page.find("data-room=\"" + room + "\"");
  if (at == std::string::npos) return "";
  const size_t start = page.rfind("<li", at);
  return page.substr(start, page.find("</li>", at) + 5 - start);
}

// Waits until every thread of process `pid` is stopped: a signal is
// delivered when the process next runs, not when kill returns.
bool WaitUntilStopped(pid_t pid) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Offline(const std::string& entry) { return entry.starts_with("<li class=\"room down offline\""); }

std::string DirectoryWhen(uint16_t port, const std::function<bool(const std::string&)>& wanted) {
  std::string page;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto answer = Fetch(port, GetRequest("/"));
    if (answer && answer->status == 200) page = answer->body;
    if (wanted(page)) break;
    std::this_thread::sleep_for(50ms);
  }
  return page;
}

bool AnswersWith(uint16_t port, const std::string& target, int status) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto answer = Fetch(port, GetRequest(target));
    if (answer && answer->status == status) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Server {
  std::string name;
  uint16_t port;
  std::vector<std::string> rooms;
};

TEST(SiteOfServers, ARoomStaysOnItsServerAndTheDirectorySpansThemAll) {
  if (!fs::exists(kNginx)) GTEST_SKIP() << "no nginx (tools/install-deps --test)";
  const std::vector<Server> servers = {
      {"one", FreePort(), {"alpha", "beta"}}, {"two", FreePort(), {"gamma", "delta"}}, {"three", FreePort(), {"eps"}}};
  TempDir work;
  std::string file;
  for (const Server& server : servers) {
    file += "server " + server.name + " 127.0.0.1:" + std::to_string(server.port) + "\n";
  }
  for (const Server& server : servers) {
    for (const std::string& room : server.rooms) {
      work.Write("rooms/" + room + "/pendaro.cfg", "secret\n");
      // Upper case: names and server words are the same in any case.
      const std::string named = room == "beta" ? "ONE" : server.name;
      file += "room " + room + " rooms/" + room + " server=" + named + " Room " + room + "\n";
    }
  }
  work.Write("rooms.conf", file);

  const uint16_t nginxPort = FreePort();
  const fs::path prefix = fs::path(VESK_TEST_BINARY_DIR) / ("nginx-site-" + std::to_string(getpid()));
  const std::string command = "VESK_SERVER=" + kServerPath.string() + " " + kNginxConf.string() + " " +
                              (work.path() / "rooms.conf").string() +
                              " --listen 127.0.0.1:" + std::to_string(nginxPort) + " --site " + kBuiltSite.string();
  auto Localised = [&prefix](std::string conf) {
    for (size_t at = 0; (at = conf.find("/var/log/nginx/", at)) != std::string::npos;) {
      conf.replace(at, 15, (prefix / "logs").string() + "/");
    }
    return conf;
  };
  auto [generated, status] = Output(command);
  ASSERT_EQ(status, 0) << generated;
  const std::string conf = Localised(generated);
  ASSERT_EQ(Nginx::Test(prefix, conf), 0) << conf;

  auto start = [&](const Server& server) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"--rooms", (work.path() / "rooms.conf").string(), "--server", server.name, "--module",
                                 kRoomModule.string(), "--site", kBuiltSite.string(), "--trusted-proxy", "127.0.0.1"},
        work.path(), false);
  };
  std::vector<std::unique_ptr<ServerProcess>> processes;
  for (const Server& server : servers) {
    processes.push_back(start(server));
    ASSERT_TRUE(processes.back()->started()) << processes.back()->err();
    EXPECT_EQ(processes.back()->port(), server.port);
  }
  auto nginx = std::make_unique<Nginx>(prefix, conf);
  ASSERT_TRUE(AnswersWith(nginxPort, "/alpha/chat.htm", 200));

  // One user in a room of each server, each from an address of its own:
  // nginx hands it on to the room.
  int user = 0;
  for (const std::string room : {"beta", "gamma", "eps"}) {
    ++user;
    const std::string nick = "user" + std::to_string(user);
    const std::string from = "127.0.0." + std::to_string(10 + user);
    const std::string key = EnterRoom(nginxPort, nick, "red", from, "/" + room);
    EXPECT_NE(key, "") << room;
    // Its message frame, loaded once, seats the stay.
    const auto frame =
        Fetch(nginxPort, GetRequest("/" + room + "/vesk.dll?ODefault?nick=" + nick + "&wtorg=" + key), from);
    EXPECT_TRUE(frame && frame->status == 200) << room;
  }
  // Every room is served by its own server only: the others do not have it.
  EXPECT_EQ(Fetch(servers[0].port, GetRequest("/gamma/chat.htm"))->status, 302);
  std::string page = DirectoryWhen(nginxPort, [](const std::string& page) {
    return Entry(page, "beta").find(">1/") != std::string::npos &&
           Entry(page, "gamma").find(">1/") != std::string::npos && Entry(page, "eps").find(">1/") != std::string::npos;
  });
  for (const Server& server : servers) {
    for (const std::string& room : server.rooms) {
      const std::string entry = Entry(page, room);
      EXPECT_TRUE(entry.starts_with("<li class=\"room\"")) << room << "\n" << page;
      EXPECT_NE(entry.find(room == "beta" || room == "gamma" || room == "eps" ? ">1/" : ">0/"), std::string::npos)
          << entry;
    }
  }

  // The rooms of the servers that stay answer every request throughout.
  std::atomic<bool> done = false;
  std::atomic<int> asked = 0;
  std::atomic<int> failed = 0;
  std::thread steady([&] {
    while (!done) {
      for (const char* target : {"/alpha/chat.htm", "/eps/vesk.dll?Whoin?name=", "/beta/vesk.css"}) {
        const auto answer = Fetch(nginxPort, GetRequest(target));
        ++asked;
        if (!answer || answer->status != 200) ++failed;
      }
    }
  });

  processes[1]->Signal(SIGTERM);
  EXPECT_EQ(processes[1]->WaitForExit(), 0) << processes[1]->err();
  processes[1].reset();
  // At once, not after a retry: the room's own address gets the offline
  // page, which loads it again by itself.
  const std::string offline = ReadAll(kBuiltSite / "offline.htm");
  for (const char* target : {"/gamma/chat.htm", "/delta/vesk.dll?OWho", "/gamma/vesk.dll?OStream?wtorg=1"}) {
    const auto answer = Fetch(nginxPort, GetRequest(target));
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, 503) << target;
    EXPECT_EQ(answer->Header("Content-Type"), "text/html; charset=euc-kr") << target;
    EXPECT_EQ(answer->Header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(answer->body, offline) << target;
  }
  EXPECT_NE(offline.find("<meta http-equiv=\"refresh\" content=\"3\">"), std::string::npos);

  page = DirectoryWhen(nginxPort, [](const std::string& page) { return Offline(Entry(page, "gamma")); });
  for (const Server& server : servers) {
    for (const std::string& room : server.rooms) {
      EXPECT_EQ(Offline(Entry(page, room)), server.name == "two") << room << "\n" << page;
    }
  }
  EXPECT_NE(Entry(page, "eps").find(">1/"), std::string::npos) << page;
  // The site's JSON: one object per server, the stopped one's rooms down.
  const auto json = Fetch(nginxPort, GetRequest("/rooms.json"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_TRUE(json->body.starts_with("{\"servers\":[{\"rooms\":[{\"name\":\"alpha\"")) << json->body;
  EXPECT_NE(json->body.find("{\"name\":\"gamma\",\"title\":\"Room gamma\",\"url\":\"/gamma/chat.htm\",\"users\":0,"
                            "\"capacity\":0,\"full\":false,\"up\":false,\"offline\":true"),
            std::string::npos)
      << json->body;
  EXPECT_NE(json->body.find("\"name\":\"eps\",\"title\":\"Room eps\",\"url\":\"/eps/chat.htm\",\"users\":1,"),
            std::string::npos)
      << json->body;
  EXPECT_TRUE(json->body.ends_with("]}]}")) << json->body;

  // Back: its rooms are there again, empty, and counted.
  processes[1] = start(servers[1]);
  ASSERT_TRUE(processes[1]->started()) << processes[1]->err();
  EXPECT_TRUE(AnswersWith(nginxPort, "/gamma/chat.htm", 200));
  page = DirectoryWhen(nginxPort, [](const std::string& page) {
    return Entry(page, "gamma").starts_with("<li class=\"room\"") &&
           Entry(page, "delta").starts_with("<li class=\"room\"");
  });
  EXPECT_NE(Entry(page, "gamma").find(">0/"), std::string::npos) << page;
  EXPECT_NE(Entry(page, "delta").find(">0/"), std::string::npos) << page;
  EXPECT_NE(Entry(page, "beta").find(">1/"), std::string::npos) << page;

  done = true;
  steady.join();
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(failed.load(), 0) << "of " << asked.load();

  // Moving a room: its server= word changed, both servers reloaded, nginx's
  // routing made again (nginx started again here: a test's nginx has no
  // master process to reload). Its old server closes it, the new one opens it.
  std::string moved = ReadAll(work.path() / "rooms.conf");
  const size_t delta = moved.find("server=two Room delta");
  ASSERT_NE(delta, std::string::npos) << moved;
  moved.replace(delta, 10, "server=three");
  work.Write("rooms.conf", moved);
  processes[1]->Signal(SIGHUP);
  processes[2]->Signal(SIGHUP);
  EXPECT_TRUE(AnswersWith(servers[1].port, "/delta/chat.htm", 404));
  EXPECT_TRUE(AnswersWith(servers[2].port, "/delta/chat.htm", 200));
  auto [next, nextStatus] = Output(command);
  ASSERT_EQ(nextStatus, 0) << next;
  nginx.reset();
  nginx = std::make_unique<Nginx>(prefix, Localised(next));
  EXPECT_TRUE(AnswersWith(nginxPort, "/delta/vesk.dll?Whoin?name=", 200));
  processes[1]->Signal(SIGTERM);
  EXPECT_EQ(processes[1]->WaitForExit(), 0) << processes[1]->err();
  processes[1].reset();
  EXPECT_EQ(Fetch(nginxPort, GetRequest("/delta/chat.htm"))->status, 200);
  EXPECT_EQ(Fetch(nginxPort, GetRequest("/gamma/chat.htm"))->status, 503);

  // A server that hangs: its part is given up after two seconds, and its
  // rooms are listed offline while the others are counted.
  processes[2]->Signal(SIGSTOP);
  ASSERT_TRUE(WaitUntilStopped(processes[2]->pid()));
  const auto hung = Fetch(nginxPort, GetRequest("/"));
  processes[2]->Signal(SIGCONT);
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->status, 200);
  EXPECT_TRUE(Offline(Entry(hung->body, "eps"))) << hung->body;
  EXPECT_TRUE(Offline(Entry(hung->body, "delta"))) << hung->body;
  EXPECT_NE(Entry(hung->body, "beta").find(">1/"), std::string::npos) << hung->body;

  // The server's own pages stay closed to the outside.
  for (const char* target : {"/metrics", "/healthz", "/rooms.part", "/.vesk-part/one/rooms.part"}) {
    const auto closed = Fetch(nginxPort, GetRequest(target));
    ASSERT_TRUE(closed) << target;
    EXPECT_EQ(closed->status, 404) << target;
  }
}

// nginx's routing is written by vesk-server from the file as the servers
// read it: what a server refuses, it refuses; a title keeps its bytes, and
// the offline entry is the directory's own. No room folder is looked at
// (they are on the servers' machines).
TEST(NginxConf, ReadsTheRoomsFileAsTheServersDo) {
  TempDir work;
  const std::string servers = "server one 127.0.0.1:9001\nserver two [::1]:9002\n";
  struct Case {
    const char* what;
    std::string rooms;
    int status;
    std::string wanted;  // in the output (stdout and stderr)
  };
  const Case cases[] = {
      {"a capacity no room takes", servers + "room lobby nowhere server=one capacity=99 Lobby\n", 2,
       "capacity: must be between"},
      {"a double blank in a title", servers + "room lobby nowhere server=one Room  two\n", 0,
       "return 200 '<li class=\"room down offline\" data-room=\"lobby\"><a class=\"title\" "
       "href=\"/lobby/chat.htm\">Room  two</a> <span class=\"state\"><span class=\"down-mark\">"
       "&#xAEBC;&#xC9D0;</span></span></li>\n';"},
      {"a title's markup, quotes, '$' and '\\' as references",
       servers + "room lobby nowhere server=one <b>\"a\"</b> & 'b' $c \\d\n", 0,
       "&#x3C;b&#x3E;&#x22;a&#x22;&#x3C;/b&#x3E; &#x26; &#x27;b&#x27; &#x24;c &#x5C;d</a>"},
      {"the offline room in the site's JSON", servers + "room lobby nowhere server=two Lobby\n", 0,
       "return 200 '{\"name\":\"lobby\",\"title\":\"Lobby\",\"url\":\"/lobby/chat.htm\",\"users\":0,"
       "\"capacity\":0,\"full\":false,\"up\":false,\"offline\":true,\"occupants\":[]}';"},
      {"a room of no server of the file", servers + "room lobby nowhere server=three Lobby\n", 2,
       "`three` is not a server of the file"},
      {"one server needs no routing", "room lobby nowhere Lobby\n", 2, "no server lines"},
  };
  for (const Case& c : cases) {
    work.Write("rooms.conf", c.rooms);
    const auto [out, status] = Output("VESK_SERVER=" + kServerPath.string() + " " + kNginxConf.string() + " " +
                                      (work.path() / "rooms.conf").string() + " --listen 127.0.0.1:8000 2>&1");
    EXPECT_EQ(status, c.status) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.wanted), std::string::npos) << c.what << "\n" << out;
  }
}

}  // namespace
}  // namespace vesk::server_test
