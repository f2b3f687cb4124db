// Upgrades of a running site: SIGUSR2 hands the listening sockets and every
// room over to a new process of the program file now on disk, while users
// enter, talk, whisper, keep their connections alive and watch the room's
// event stream. Nobody may notice but a pause: no connection refused or
// reset before its answer, no error answer, every stay still valid, every
// line shown once to every stream, every whisper delivered. A new program
// that fails leaves the old process serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRooms = 3;
constexpr int kUsers = 10;     // a room
constexpr int kWatched = 7;    // users of a room with a live stream open (20 in all, 21 here)
constexpr int kLateUsers = 3;  // of each room's users, entering once the upgrades have begun
constexpr int kUpgrades = 6;

// A kept-alive HTTP/1.1 client that says exactly how an exchange failed.
// Like a browser, it opens a new connection in place of one the server
// has closed, and sends a request again, on a new connection, when the
// server closed a kept-alive one just as it was sent, before a byte of the
// answer (the server read nothing of it); any other failure is a fault.
class Client {
 public:
  explicit Client(std::string from) : from_(std::move(from)) {}
  ~Client() { Close(); }

  struct Answer {
    int status = 0;
    std::string body;
    bool closes = false;
  };
  // The answer to `request`, or nullopt with `fault` set.
  std::optional<Answer> Exchange(uint16_t port, const std::string& request, std::string& fault, int& resent) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // As a browser does, a connection the server has closed meanwhile
      // is not used again.
      pollfd idle{fd_, POLLIN | POLLRDHUP, 0};
      if (fd_ >= 0 && ::poll(&idle, 1, 0) != 0) Close();
      const bool reused = fd_ >= 0;
      if (!reused && !Connect(port, fault)) return std::nullopt;
      bool anyByte = false;
      std::optional<Answer> answer = Send(request, anyByte, fault);
      if (answer) {
        if (answer->closes) Close();
        return answer;
      }
      Close();
      if (!reused || anyByte) return std::nullopt;
      ++resent;
    }
    return std::nullopt;
  }

 private:
  bool Connect(uint16_t port, std::string& fault) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from_.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      fault = std::string("connect: ") + std::strerror(errno);
      Close();
      return false;
    }
    return true;
  }

  std::optional<Answer> Send(const std::string& request, bool& anyByte, std::string& fault) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      fault = std::string("send: ") + std::strerror(errno);
      return std::nullopt;
    }
    std::string in;
    size_t headEnd = std::string::npos;
    size_t length = 0;
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        static const std::regex kLength("\r\ncontent-length: *([0-9]+)", std::regex::icase);
        std::smatch match;
        const std::string head = in.substr(0, headEnd);
        if (!std::regex_search(head, match, kLength)) {
          fault = "an answer without Content-Length: " + head;
          return std::nullopt;
        }
        length = std::stoul(match[1]);
      }
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length) {
        Answer answer;
        answer.status = std::atoi(in.c_str() + 9);
        answer.body = in.substr(headEnd + 4, length);
        static const std::regex kClose("\r\nconnection: *close", std::regex::icase);
        answer.closes = std::regex_search(in.substr(0, headEnd), kClose);
        return answer;
      }
      pollfd wait{fd_, POLLIN, 0};
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || ::poll(&wait, 1, left) <= 0) {
        fault = "no answer within 20 s";
        return std::nullopt;
      }
      char chunk[16384];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        fault = got == 0 ? "closed before the answer" : std::string("reset before the answer: ") + std::strerror(errno);
        return std::nullopt;
      }
      anyByte = true;
      in.append(chunk, static_cast<size_t>(got));
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string from_;
  int fd_ = -1;
};

// A live page's event stream, read event by event; when the server ends
// it, it is opened again from the last id seen, as a browser does.
struct Watch {
  std::string room;
  std::string nick;
  std::string key;
  std::string from;
  // What it was shown: each line's id, and the tokens of the lines.
  std::vector<uint64_t> ids;
  std::map<std::string, int> tokens;
  int ends = 0;
  int hints = 0;
  std::string fault;
};

std::string Token(char kind, int room, int user, int seq, int to = 0) {
  return std::string(1, kind) + std::to_string(room) + "x" + std::to_string(user) + "x" + std::to_string(seq) +
         (kind == 'w' ? "t" + std::to_string(to) + "e" : "e");
}

// Reads `watch`'s stream until `stop`, reopening it whenever it ends.
void Follow(uint16_t port, Watch& watch, std::mutex& mutex, const std::atomic<bool>& stop) {
  uint64_t last = 0;
  static const std::regex kToken("([tw][0-9]+x[0-9]+x[0-9]+(t[0-9]+)?e)");
  while (!stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, watch.from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      std::scoped_lock hold(mutex);
      watch.fault = std::string("stream connect: ") + std::strerror(errno);
      ::close(fd);
      return;
    }
    const std::string request = GetRequest(
        watch.room + "/vesk.dll?OStream?nick=" + watch.nick + "&wtorg=" + watch.key + "&last=" + std::to_string(last),
        last == 0 ? "" : "Last-Event-ID: " + std::to_string(last) + "\r\n");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string wire;
    std::string events;
    bool headDone = false;
    bool ended = false;
    while (!stop && !ended) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 100) == 0) continue;
      char chunk[16384];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        std::scoped_lock hold(mutex);
        watch.fault = "the stream was cut without its end: " + std::string(got == 0 ? "closed" : std::strerror(errno));
        ::close(fd);
        return;
      }
      wire.append(chunk, static_cast<size_t>(got));
      if (!headDone) {
        const size_t end = wire.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (!wire.starts_with("HTTP/1.1 200")) {
          std::scoped_lock hold(mutex);
          watch.fault = "the stream answered " + wire.substr(0, wire.find("\r\n"));
          ::close(fd);
          return;
        }
        headDone = true;
        wire.erase(0, end + 4);
      }
      // The chunks as they come whole; the last one ends the stream.
      for (;;) {
        const size_t line = wire.find("\r\n");
        if (line == std::string::npos) break;
        const size_t size = std::stoul(wire.substr(0, line), nullptr, 16);
        if (size == 0) {
          ended = true;
          break;
        }
        if (wire.size() < line + 2 + size + 2) break;
        events.append(wire, line + 2, size);
        wire.erase(0, line + 2 + size + 2);
      }
      for (size_t end; (end = events.find("\n\n")) != std::string::npos; events.erase(0, end + 2)) {
        const std::string event = events.substr(0, end + 1);
        std::scoped_lock hold(mutex);
        if (event.find("retry: ") != std::string::npos) ++watch.hints;
        if (event.find("event: line\n") == std::string::npos) continue;
        const size_t id = event.find("id: ");
        if (id != std::string::npos) {
          last = std::stoull(event.substr(id + 4));
          watch.ids.push_back(last);
        }
        for (auto t = std::sregex_iterator(event.begin(), event.end(), kToken); t != std::sregex_iterator(); ++t) {
          ++watch.tokens[(*t)[1]];
        }
      }
    }
    ::close(fd);
    if (ended) {
      std::scoped_lock hold(mutex);
      ++watch.ends;
    }
  }
}

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new processes become this one's children when the old ones exit.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(work.path() / "bin");
    // Build A and build B: two files of the server and of the module.
    fs::copy_file(kServerPath, work.path() / "bin/vesk-server-a");
    fs::copy_file(kServerPath, work.path() / "bin/vesk-server-b");
    fs::copy_file(kRoomModule, work.path() / "bin/vesk-a.so");
    fs::copy_file(kRoomModule, work.path() / "bin/vesk-b.so");
    Install('a');
  }

  // Puts build `build` in place as an upgrade does: each file renamed
  // over the one the server runs.
  void Install(char build) {
    for (const auto& [from, to] : {std::pair{std::string("bin/vesk-server-"), std::string("bin/vesk-server")},
                                   std::pair{std::string("bin/vesk-"), std::string("bin/vesk.so")}}) {
      const std::string suffix = from.ends_with("server-") ? std::string(1, build) : std::string(1, build) + ".so";
      fs::copy_file(work.path() / (from + suffix), work.path() / (to + ".new"), fs::copy_options::overwrite_existing);
      fs::permissions(work.path() / (to + ".new"), fs::perms::owner_all);
      fs::rename(work.path() / (to + ".new"), work.path() / to);
    }
  }

  void StartSite(const std::string& threads = "2") {
    std::string rooms;
    for (int r = 0; r < kRooms; ++r) {
      rooms += "room r" + std::to_string(r) + " r" + std::to_string(r) + " room" + std::to_string(r) + "\n";
      fs::create_directories(work.path() / ("r" + std::to_string(r)));
    }
    work.Write("rooms.conf", rooms);
    std::vector<std::string> args{"--rooms",       "rooms.conf",
                                  "--module",      (work.path() / "bin/vesk.so").string(),
                                  "--site",        kBuiltSite.string(),
                                  "--threads",     threads,
                                  "--flood-lines", "0"};
    server = std::make_unique<ServerProcess>(args, work.path(), true, 0, work.path() / "bin/vesk-server");
    ASSERT_TRUE(server->started()) << server->err();
  }

  TempDir work;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Handover, UpgradesInARowDropNoOne) {
  StartSite();
  const uint16_t port = server->port();

  struct User {
    int room = 0;
    int index = 0;
    std::string nick;
    std::string from;
    std::string key;
  };
  std::vector<User> users;
  for (int r = 0; r < kRooms; ++r) {
    for (int u = 0; u < kUsers; ++u) {
      users.push_back(
          {r, u, "user" + std::to_string(u), "127.0." + std::to_string(10 + r) + "." + std::to_string(u + 1), ""});
    }
  }
  auto roomOf = [](int r) { return "/r" + std::to_string(r); };
  auto enter = [&](User& user) {
    user.key = EnterRoom(port, user.nick, "red", user.from, roomOf(user.room));
    if (user.key.empty()) return false;
    const auto frame = Fetch(
        port, GetRequest(roomOf(user.room) + "/vesk.dll?ODefault?nick=" + user.nick + "&wtorg=" + user.key), user.from);
    return frame && frame->status == 200;
  };
  for (User& user : users) {
    if (user.index >= kUsers - kLateUsers) continue;
    ASSERT_TRUE(enter(user)) << user.nick << " in room " << user.room;
  }

  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::vector<Watch> watches;
  for (const User& user : users) {
    if (user.index >= kWatched) continue;
    Watch& watch = watches.emplace_back();
    watch.room = roomOf(user.room);
    watch.nick = user.nick;
    watch.key = user.key;
    watch.from = user.from;
  }
  std::vector<std::thread> threads;
  for (Watch& watch : watches) threads.emplace_back([&, w = &watch] { Follow(port, *w, mutex, stop); });
  std::this_thread::sleep_for(300ms);  // every stream open before the first line

  // Each user talks, whispers now and then to a watched user of the room,
  // and reloads the message frame, all on one kept-alive connection.
  struct Said {
    std::vector<std::string> lines;     // tokens, by room
    std::vector<std::string> whispers;  // tokens
    std::vector<std::string> faults;
    int resent = 0;
    int exchanges = 0;
  } said;
  std::atomic<int> upgradesDone{0};
  std::atomic<bool> talking{true};
  std::vector<std::thread> talkers;
  for (User& user : users) {
    talkers.emplace_back([&, u = &user] {
      if (u->key.empty()) {
        while (upgradesDone == 0 && talking) std::this_thread::sleep_for(5ms);
        if (!enter(*u)) {
          std::scoped_lock hold(mutex);
          said.faults.push_back(u->nick + " of room " + std::to_string(u->room) + " could not enter");
          return;
        }
      }
      Client client(u->from);
      int resent = 0;
      int exchanges = 0;
      for (int seq = 1; talking; ++seq) {
        const bool whisper = seq % 5 == 0;
        const int to = (u->index + seq) % kWatched;
        const std::string token =
            whisper && to != u->index ? Token('w', u->room, u->index, seq, to) : Token('t', u->room, u->index, seq);
        const std::string talk = token[0] == 'w' ? "user" + std::to_string(to) + "+" + token : token;
        const std::string body = "nick=" + u->nick + "&wt=1&wtorg=" + u->key + "&color=red&talk=" + talk + "&talk2=";
        std::string fault;
        auto answer = client.Exchange(port, PostRequest(roomOf(u->room) + "/vesk.dll?ODefault2", body), fault, resent);
        ++exchanges;
        if (!answer || answer->status != 200 || answer->body.find(token) == std::string::npos) {
          std::scoped_lock hold(mutex);
          said.faults.push_back(
              u->nick + " of room " + std::to_string(u->room) + " posting " + token + ": " +
              (answer ? "answered " + std::to_string(answer->status) + ": " + answer->body.substr(0, 300) : fault));
          return;
        }
        {
          std::scoped_lock hold(mutex);
          (token[0] == 'w' ? said.whispers : said.lines).push_back(token);
        }
        auto frame = client.Exchange(
            port, GetRequest(roomOf(u->room) + "/vesk.dll?ODefault?nick=" + u->nick + "&wtorg=" + u->key), fault,
            resent);
        ++exchanges;
        if (!frame || frame->status != 200) {
          std::scoped_lock hold(mutex);
          said.faults.push_back(u->nick + " of room " + std::to_string(u->room) +
                                " reloading: " + (frame ? "answered " + std::to_string(frame->status) : fault));
          return;
        }
        std::this_thread::sleep_for(40ms);
      }
      std::scoped_lock hold(mutex);
      said.resent += resent;
      said.exchanges += exchanges;
    });
  }

  // And a client that opens a new connection for each request, all along:
  // one accepted just as the old process stops accepting is answered too.
  int probes = 0;
  talkers.emplace_back([&] {
    int resent = 0;
    for (; talking; ++probes) {
      Client client("127.0.9.1");
      std::string fault;
      const auto answer = client.Exchange(port, GetRequest("/healthz"), fault, resent);
      if (!answer || answer->status != 200) {
        std::scoped_lock hold(mutex);
        said.faults.push_back("a new connection: " + (answer ? "answered " + std::to_string(answer->status) : fault));
        return;
      }
    }
  });

  for (int upgrade = 0; upgrade < kUpgrades; ++upgrade) {
    std::this_thread::sleep_for(500ms);
    Install(upgrade % 2 == 0 ? 'b' : 'a');
    if (!server->HandOver()) {
      ADD_FAILURE() << "upgrade " << upgrade << ":\n" << server->out() << server->err();
      break;
    }
    ++upgradesDone;
  }
  std::this_thread::sleep_for(500ms);
  // The talk ends first, and the streams are given the last lines.
  talking = false;
  for (std::thread& thread : talkers) thread.join();
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (std::thread& thread : threads) thread.join();

  for (const std::string& fault : said.faults) ADD_FAILURE() << fault;
  ASSERT_TRUE(said.faults.empty()) << server->err();
  EXPECT_EQ(server->out().find("0 rooms restored"), std::string::npos) << server->out();

  // Every stream saw each line of its room once, in the order of its ids,
  // and each whisper to its user; every stream was ended by the handover
  // with its hint, and opened again.
  for (const Watch& watch : watches) {
    const std::string who = watch.nick + " in " + watch.room;
    EXPECT_TRUE(watch.fault.empty()) << who << ": " << watch.fault;
    EXPECT_GE(watch.ends, kUpgrades) << who;
    EXPECT_GE(watch.hints, kUpgrades) << who;
    for (size_t i = 1; i < watch.ids.size(); ++i) {
      ASSERT_LT(watch.ids[i - 1], watch.ids[i]) << who << ": a line shown twice, or out of order";
    }
    const int room = watch.room.back() - '0';
    const std::string own = watch.nick.substr(4);
    for (const std::string& token : said.lines) {
      if (token[1] - '0' != room) continue;
      const auto seen = watch.tokens.find(token);
      EXPECT_TRUE(seen != watch.tokens.end() && seen->second == 1)
          << who << " saw " << token << " " << (seen == watch.tokens.end() ? 0 : seen->second) << " times";
    }
    for (const std::string& token : said.whispers) {
      if (token[1] - '0' != room || !token.ends_with("t" + own + "e")) continue;
      const auto seen = watch.tokens.find(token);
      EXPECT_TRUE(seen != watch.tokens.end() && seen->second == 1)
          << who << " was whispered " << token << " " << (seen == watch.tokens.end() ? 0 : seen->second) << " times";
    }
  }

  // Every stay still holds: each room lists all its users.
  for (int r = 0; r < kRooms; ++r) {
    const auto who = Fetch(port, GetRequest(roomOf(r) + "/vesk.dll?OWho"));
    ASSERT_TRUE(who);
    EXPECT_NE(who->body.find("(" + std::to_string(kUsers) + "/"), std::string::npos) << who->body;
  }
  std::cout << said.exchanges << " exchanges, " << probes << " new connections, " << said.lines.size() << " lines, "
            << said.whispers.size() << " whispers; " << said.resent
            << " sent again on a kept-alive connection closed as they were sent\n";
}

// A connection the old process took before the handover, whose request
// comes only once it has stopped accepting, is answered by it all the same;
// the handover waits for it.
TEST_F(Handover, AConnectionTakenBeforeItIsAnswered) {
  StartSite();
  const uint16_t port = server->port();
  Connection early(port);
  ASSERT_TRUE(early.ok());
  // Taken by the old process: another connection answered after it.
  ASSERT_TRUE(Fetch(port, GetRequest("/healthz")));
  bool handedOver = false;
  std::thread upgrade([&] { handedOver = server->HandOver(); });
  for (int i = 0; i < 400 && server->out().find("handing over to process") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // The new process has loaded its rooms by now, and the old one waits.
  std::this_thread::sleep_for(300ms);
  const bool sent = early.Send(GetRequest("/healthz"));
  const auto answer = early.Receive();
  upgrade.join();
  ASSERT_TRUE(sent && answer) << server->err();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->ClosesConnection());
  EXPECT_TRUE(handedOver) << server->out() << server->err();
}

// A room the new process's rooms file no longer lists is closed as a
// reload closes it: its live pages end on the closed page, its address
// answers it; the rooms that stay keep their users.
TEST_F(Handover, ARoomTheNewFileTakesAwayIsClosed) {
  StartSite();
  const uint16_t port = server->port();
  const std::string stays = EnterRoom(port, "staying", "red", "127.0.0.6", "/r0");
  const std::string goes = EnterRoom(port, "leaving", "red", "127.0.0.7", "/r1");
  ASSERT_FALSE(stays.empty() || goes.empty());
  ASSERT_TRUE(Fetch(port, GetRequest("/r0/vesk.dll?ODefault?nick=staying&wtorg=" + stays), "127.0.0.6"));
  Connection stream(port, "127.0.0.7");
  ASSERT_TRUE(stream.Send(GetRequest("/r1/vesk.dll?OStream?nick=leaving&wtorg=" + goes + "&last=0")));
  ASSERT_TRUE(stream.ReceiveThrough("\r\n\r\n"));
  work.Write("rooms.conf", "room r0 r0 room0\nroom r2 r2 room2\n");
  ASSERT_TRUE(server->HandOver()) << server->err();
  const auto ended = stream.ReceiveThrough("event: end");
  ASSERT_TRUE(ended) << "the stream of a room taken away ends on the closed page";
  const auto closed = Fetch(port, GetRequest("/r1/vesk.dll?ODefault?nick=leaving&wtorg=" + goes), "127.0.0.7");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 404);
  EXPECT_NE(closed->body.find("이 대화방은 닫혔습니다"), std::string::npos) << "the closed page, not an unknown room's";
  const auto kept = Fetch(port, GetRequest("/r0/vesk.dll?OWho"));
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->body.find("(1/"), std::string::npos) << kept->body;
}

// The service manager's side, as a unix datagram socket of the test's:
// what the server says (READY=1, MAINPID=, FDSTORE=1) and the listening
// socket it gives to keep; after a crash the socket kept is given to the
// restarted server (LISTEN_FDS), and a connection made while no server
// runs waits for it and is answered.
class ServiceManager {
 public:
  explicit ServiceManager(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~ServiceManager() {
    unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    for (int kept : kept_) ::close(kept);
  }
  bool bound() const { return bound_; }
  // The next message, and any descriptors with it kept; "" after `timeout`.
  std::string Next(std::chrono::milliseconds timeout = 5s) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char text[4096];
    iovec part{text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
    if (got < 0) return "";
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_type != SCM_RIGHTS) continue;
      for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int one;
        std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
        kept_.push_back(one);
      }
    }
    return std::string(text, static_cast<size_t>(got));
  }
  const std::vector<int>& kept() const { return kept_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> kept_;
};

TEST_F(Handover, TheServiceManagerIsToldAndKeepsTheSocketsThroughACrash) {
  ServiceManager manager(work.path() / "notify");
  ASSERT_TRUE(manager.bound());
  StartSite("1");
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(manager.Next(), "FDSTORE=1\nFDNAME=listen");
  ASSERT_EQ(manager.kept().size(), 1u);

  // A handover names the new main process.
  ASSERT_TRUE(server->HandOver()) << server->err();
  EXPECT_EQ(manager.Next(), "MAINPID=" + std::to_string(server->pid()) + "\nREADY=1");
  EXPECT_EQ(manager.Next(), "FDSTORE=1\nFDNAME=listen");

  // A crash; meanwhile a client connects, and its connection waits.
  const uint16_t port = server->port();
  server->Signal(SIGKILL);
  server->WaitForExit();
  Connection waiting(port);
  ASSERT_TRUE(waiting.ok()) << "refused while no server runs";
  ASSERT_TRUE(waiting.Send(GetRequest("/healthz")));

  // Restarted with the socket the manager kept, as fd 3.
  const int kept = manager.kept().front();
  ::fcntl(kept, F_SETFD, 0);
  work.Write("bin/restart", "#!/bin/bash\nexec 3<&" + std::to_string(kept) + " " + std::to_string(kept) +
                                "<&-\nLISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=listen exec " +
                                (work.path() / "bin/vesk-server").string() + " \"$@\"\n");
  fs::permissions(work.path() / "bin/restart", fs::perms::owner_all);
  ServerProcess restarted({"--port", std::to_string(port), "--threads", "1", "--module",
                           (work.path() / "bin/vesk.so").string(), "--site", kBuiltSite.string()},
                          work.path(), false, 0, work.path() / "bin/restart");
  ::fcntl(kept, F_SETFD, FD_CLOEXEC);
  ASSERT_TRUE(restarted.started()) << restarted.err();
  const auto answer = waiting.Receive();
  ASSERT_TRUE(answer) << restarted.err();
  EXPECT_EQ(answer->status, 200);
}

// A new program that cannot take over leaves the old process serving with
// its rooms, and the log says why; a good one takes over after it.
TEST_F(Handover, AFailedNewProcessLeavesTheOldOneServing) {
  StartSite();
  const uint16_t port = server->port();
  const std::string key = EnterRoom(port, "ann", "red", "127.0.0.5", "/r0");
  ASSERT_FALSE(key.empty());
  auto say = [&](const std::string& text) {
    const auto answer = Fetch(
        port,
        PostRequest("/r0/vesk.dll?ODefault2", "nick=ann&wt=1&wtorg=" + key + "&color=red&talk=" + text + "&talk2="),
        "127.0.0.5");
    return answer && answer->status == 200 && answer->body.find(text) != std::string::npos;
  };
  ASSERT_TRUE(say("before"));
  const std::string real = (work.path() / "bin/vesk-server-a").string();
  struct Case {
    const char* what;
    std::string program;  // the new program file
    const char* why;      // in the old process's log
  };
  const Case cases[] = {
      {"exits at start", "#!/bin/sh\nexit 3\n", "exited with status 3"},
      // It takes the rooms, then cannot open its access log: the old one
      // has stopped accepting by then, and accepts again.
      {"fails once handed the rooms", "#!/bin/sh\nexec " + real + " \"$@\" --access-log /nonexistent/folder/log\n",
       "exited with status 1"},
  };
  for (const Case& c : cases) {
    work.Write("bin/vesk-server.new", c.program);
    fs::permissions(work.path() / "bin/vesk-server.new", fs::perms::owner_all);
    fs::rename(work.path() / "bin/vesk-server.new", work.path() / "bin/vesk-server");
    EXPECT_FALSE(server->HandOver()) << c.what;
    EXPECT_TRUE(server->WaitForErr(c.why)) << c.what << ":\n" << server->err();
    EXPECT_TRUE(server->WaitForErr("this process serves on")) << c.what;
    EXPECT_TRUE(say(std::string("after-") + (c.what[0] == 'e' ? "exit" : "fail"))) << c.what << ":\n" << server->err();
  }
  Install('b');
  ASSERT_TRUE(server->HandOver()) << server->err();
  EXPECT_TRUE(say("taken-over"));
  const auto frame = Fetch(port, GetRequest("/r0/vesk.dll?ODefault?nick=ann&wtorg=" + key), "127.0.0.5");
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->body.find("after-fail"), std::string::npos);
}

}  // namespace
}  // namespace vesk::server_test
