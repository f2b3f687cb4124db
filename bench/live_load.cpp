// The live room's load generator: viewers of a room's event stream (or of
// its message frame, for comparison) and one poster, over loopback.
//
//   live_load --port P [--rooms R] [--users U] [--viewers V] [--frames]
//             [--post-ms MS] [--seconds S] [--ior S] [--pid PID]
//             [--metrics-port P] [--memory]
//             [--ports P,P,...] [--room-first N] [--addresses B] [--post-all]
//             [--sync PATH] [--latencies FILE] [--stall N]
//
// U users enter each of R rooms ("/r0/" to "/rR-1/" with --rooms, else the
// one room at "/"), each user from an address of its own 127.x.y.z, as a
// browser does: the entry page, then its message frame with the key the
// frameset names; each room's own count must then be U. V viewers are then
// spread over the stays round-robin (a stay with two viewers is a second
// tab). A viewer holds vesk.dll?OStream?nick=&wtorg=&last= open; with
// --frames it reloads its message frame every `ior` seconds (phase at
// random) and its user list every 15 s instead.
//
// With --post-ms, user 0 of the first room posts a line every MS ms for S
// seconds, as its page posts (the live page's OPost, each answered
// "taken"; with --frames the talk form's ODefault2), each carrying a token
// of its own; every viewer of that room
// receipt (the stream's `line` event holding the token; with --frames the
// first reload whose body holds it) counts with the time since the post was
// sent: p50/p99 over all receipts, and how many were expected and never
// came. With --pid the server's CPU time over the run, per posted line;
// with --metrics-port the requests the server answered over the run (its
// /metrics' vesk_http_requests_total). With --memory the server's resident
// memory, the kernel's TCP buffer memory and its socket objects are read
// with the users entered and again with every viewer's stream open.
//
// A site over several servers and load processes: with --ports, room "/rN/"
// is on ports[N mod count] (a site's rooms file places room i on server i
// mod count); --room-first N makes this process's rooms rN.. (its users'
// addresses then start at 127.B.0.1, B from --addresses, 10 unless given:
// each process a block of its own). --post-all: user 0 of every room posts
// in turn, a line every MS ms in all, and every viewer of the room counts.
// Each stream's line ids are checked too: a line id that is not the one
// after the last is a gap (id_gaps). --sync PATH: the process writes
// PATH.entered once its users are in and waits for PATH.open, then writes
// PATH.opened once its streams are open and waits for PATH.go: a script
// measures the servers between, and starts every process's run at once.
// --stall N: the first N viewers read their stream's head and then nothing
// more (a reader gone quiet, its receive buffer 4 kB, as a reader whose
// window closes soon), and count for no receipts.
// --latencies FILE: every receipt's time, in microseconds, one a line, for
// percentiles over several processes.
//
// Prints one line of key=value figures, with the generator's own CPU time
// a second of the run (client_cpu, of its one core; client_saturated=1 at
// 90%, when the latencies are its own as much as the server's). Problems
// go to stderr; the exit status is 1 when a viewer failed or a stream's
// viewer missed a line.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using vesk::bench::Connect;
using vesk::bench::CpuNanoseconds;
using vesk::bench::FramesetKey;
using vesk::bench::LoopbackAddress;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "live_load: %s\n", what.c_str());
  std::exit(2);
}

int reportsLeft = 8;
void Report(const std::string& what) {
  if (reportsLeft-- > 0) std::fprintf(stderr, "live_load: %s\n", what.c_str());
}

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string Request(const std::string& method, const std::string& target, const std::string& body, bool close) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) r += "Connection: close\r\n";
  if (method == "POST")
    r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
      pollfd wait{fd, POLLOUT, 0};
      poll(&wait, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

// The head of an answer at the front of `in`: its end, status, framing.
struct Head {
  size_t end = 0;
  int status = 0;
  std::optional<size_t> length;
  bool chunked = false;
};

std::optional<Head> ParseHead(std::string_view in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head head;
  head.end = end + 4;
  if (in.size() > 12) head.status = std::atoi(std::string(in.substr(9, 3)).c_str());
  std::string lower(in.substr(0, end));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) head.length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  head.chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
  return head;
}

// One request on a blocking connection of its own (kept for *keep when
// given): the answer's body; dies without a 200.
std::string Fetch(uint16_t port, in_addr_t source, const std::string& method, const std::string& target,
                  const std::string& body = "", int* keep = nullptr) {
  int fd = keep != nullptr && *keep >= 0 ? *keep : Connect(port, source);
  if (fd < 0) Die("cannot connect: " + std::string(std::strerror(errno)));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!SendAll(fd, Request(method, target, body, keep == nullptr))) Die("cannot send " + target);
  std::string in;
  char chunk[65536];
  std::optional<Head> head;
  while (!(head = ParseHead(in)) || !head->length || in.size() < head->end + *head->length) {
    if (head && !head->length) Die("no Content-Length in the answer to " + target);
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) Die("no answer to " + target);
    in.append(chunk, static_cast<size_t>(n));
  }
  if (keep != nullptr) *keep = fd;
  else close(fd);
  if (head->status != 200) Die("status " + std::to_string(head->status) + " for " + target);
  return in.substr(head->end, *head->length);
}

int RoomCount(std::string_view page) {
  for (size_t at = page.find('('); at != std::string_view::npos; at = page.find('(', at + 1)) {
    size_t digits = at + 1;
    while (digits < page.size() && page[digits] >= '0' && page[digits] <= '9') ++digits;
    if (digits == at + 1 || digits >= page.size() || page[digits] != '/') continue;
    return std::atoi(std::string(page.substr(at + 1, digits - at - 1)).c_str());
  }
  return -1;
}

long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The kernel's TCP buffer memory, all sockets (both ends of loopback), kB.
long TcpKb() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("TCP:")) continue;
    size_t at = line.find(" mem ");
    if (at != std::string::npos) return std::atol(line.c_str() + at + 5) * (sysconf(_SC_PAGESIZE) / 1024);
  }
  return 0;
}

// The kernel's socket objects in use, all of the machine, in bytes: TCP
// sockets, their inodes, bound ports and epoll entries (both ends of
// loopback; others' sockets come and go too).
long SlabBytes() {
  std::ifstream in("/proc/slabinfo");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    long active = 0, objects = 0, size = 0;
    if (!(fields >> name >> active >> objects >> size)) continue;
    if (name == "TCP" || name == "sock_inode_cache" || name == "tcp_bind_bucket" || name == "eventpoll_epi")
      total += active * size;
  }
  return total;
}

// This process's CPU time so far, in seconds.
double OwnCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

uint64_t RequestsAnswered(uint16_t port) {
  std::istringstream lines(Fetch(port, 0, "GET", "/metrics"));
  double total = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("vesk_http_requests_total")) continue;
    size_t space = line.rfind(' ');
    if (space != std::string::npos) total += std::strtod(line.c_str() + space + 1, nullptr);
  }
  return static_cast<uint64_t>(total);
}

// Every "lvtNq" token in `text`, as N.
template <class Each>
void Tokens(std::string_view text, Each each) {
  for (size_t at = text.find("lvt"); at != std::string_view::npos; at = text.find("lvt", at + 3)) {
    size_t end = at + 3;
    uint64_t n = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
      n = n * 10 + static_cast<uint64_t>(text[end++] - '0');
    if (end > at + 3 && end < text.size() && text[end] == 'q') each(n);
  }
}

struct Options {
  uint16_t port = 0, metricsPort = 0;
  unsigned rooms = 0, users = 60, viewers = 70;
  bool frames = false, memory = false, postAll = false;
  std::vector<uint16_t> ports;
  unsigned roomFirst = 0, addresses = 10, stall = 0;
  std::string sync, latencies;
  double postMs = 0, seconds = 10, ior = 4;
  int pid = 0;
};

struct Stay {
  std::string prefix, nick, key;
  in_addr_t source = 0;
  uint16_t port = 0;
  unsigned room = 0;  // of this process's rooms
};

// The poster of one room: its user 0's connection.
struct Poster {
  const Stay* stay = nullptr;
  int fd = -1;
  bool posting = false;
  std::string in;
};

struct Viewer {
  const Stay* stay = nullptr;
  bool first = false;   // of a posting room
  bool stall = false;   // reads nothing after its head
  uint64_t lastId = 0;  // of the last line event
  int fd = -1;
  std::string in;      // raw bytes from the server
  std::string events;  // a stream's decoded body
  bool headed = false, chunked = false, busy = false;
  size_t chunkLeft = 0;  // bytes of the current chunk still to come
  Clock::time_point next, nextList, sent;
  std::vector<char> seen;  // tokens already received
};

std::string StreamTarget(const Stay& s) {
  return s.prefix + "vesk.dll?OStream?nick=" + s.nick + "&wtorg=" + s.key + "&last=";
}

std::string FrameTarget(const Stay& s) { return s.prefix + "vesk.dll?ODefault?nick=" + s.nick + "&wtorg=" + s.key; }

// Decodes what came of a chunked stream body; false on bad framing.
bool Dechunk(Viewer& v) {
  if (!v.chunked) {
    v.events += v.in;
    v.in.clear();
    return true;
  }
  size_t at = 0;
  for (;;) {
    if (v.chunkLeft > 0) {
      size_t take = std::min(v.chunkLeft, v.in.size() - at);
      v.events.append(v.in, at, take);
      at += take;
      v.chunkLeft -= take;
      if (v.chunkLeft > 0) break;
      continue;
    }
    size_t line = v.in.find("\r\n", at);
    if (line == std::string::npos) break;
    if (line == at) {  // the end of a chunk's data
      at += 2;
      continue;
    }
    char* end = nullptr;
    unsigned long size = std::strtoul(v.in.c_str() + at, &end, 16);
    if (end == v.in.c_str() + at) return false;
    at = line + 2;
    if (size == 0) return false;  // the stream ended
    v.chunkLeft = size;
  }
  v.in.erase(0, at);
  return true;
}

// Writes PATH.mine, then waits for PATH.theirs.
void Barrier(const std::string& path, const char* mine, const char* theirs) {
  if (path.empty()) return;
  std::ofstream(path + "." + mine).put('\n');
  while (access((path + "." + theirs).c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

int Run(const Options& o) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // Enter every user, room by room.
  const unsigned rooms = std::max(o.rooms, 1u);
  std::vector<Stay> stays;
  stays.reserve(rooms * o.users);
  for (unsigned r = 0; r < rooms; ++r) {
    const unsigned global = o.roomFirst + r;
    const std::string prefix = o.rooms ? "/r" + std::to_string(global) + "/" : "/";
    const uint16_t port = o.ports.empty() ? o.port : o.ports[global % o.ports.size()];
    for (unsigned i = 0; i < o.users; ++i) {
      Stay s{prefix, "lv" + std::to_string(i),
             "",     LoopbackAddress(static_cast<int>(o.addresses), static_cast<unsigned>(stays.size())),
             port,   r};
      s.key = FramesetKey(Fetch(port, s.source, "GET", prefix + "vesk.dll?Default?nick=" + s.nick + "&color=blue"));
      if (s.key.empty()) Die("the entry page gave " + prefix + s.nick + " no key (is the room full?)");
      if (Fetch(port, s.source, "GET", FrameTarget(s)).find("ODefault?nick=" + s.nick + "&") == std::string::npos)
        Die(prefix + s.nick + " did not get into the room");
      stays.push_back(std::move(s));
    }
    const int count = RoomCount(Fetch(port, 0, "GET", prefix + "vesk.dll?OWho"));
    if (count != static_cast<int>(o.users))
      Die(prefix + " holds " + std::to_string(count) + " users, not the " + std::to_string(o.users) + " entered");
  }
  Barrier(o.sync, "entered", "open");
  long rssEntered = 0, tcpEntered = 0, slabEntered = 0;
  if (o.memory && o.pid) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rssEntered = RssKb(o.pid);
    tcpEntered = TcpKb();
    slabEntered = SlabBytes();
  }

  const size_t posts = o.postMs > 0 ? static_cast<size_t>(o.seconds * 1000 / o.postMs) + 1 : 0;
  std::vector<Viewer> viewers(o.viewers);
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  // The rooms that post, and each one's viewers.
  const unsigned postRooms = o.postAll ? rooms : 1;
  std::vector<uint64_t> viewersOf(rooms, 0);
  unsigned inFirstRoom = 0;
  for (unsigned j = 0; j < o.viewers; ++j) {
    Viewer& v = viewers[j];
    v.stay = &stays[j % stays.size()];
    v.stall = j < o.stall;
    v.first = v.stay->room < postRooms && !v.stall;
    inFirstRoom += v.first;
    if (!v.stall) ++viewersOf[v.stay->room];
    v.seen.assign(posts, 0);
  }
  uint64_t idGaps = 0;

  int epoll = epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](Viewer& v) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &v;
    epoll_ctl(epoll, EPOLL_CTL_ADD, v.fd, &event);
  };
  uint64_t failures = 0, requests = 0;
  std::vector<double> latencies;
  latencies.reserve(posts * inFirstRoom);
  std::vector<Clock::time_point> postedAt;
  postedAt.reserve(posts);
  char chunk[65536];

  // Reads what came for a viewer; answers whether it is still healthy.
  auto take = [&](Viewer& v) {
    bool closed = false;
    for (;;) {
      ssize_t n = recv(v.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        v.in.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno != EAGAIN) closed = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!o.frames) {
      if (!v.headed) {
        auto head = ParseHead(v.in);
        if (!head) return !closed;
        if (head->status != 200) return false;
        v.headed = true;
        v.chunked = head->chunked;
        v.in.erase(0, head->end);
      }
      if (!Dechunk(v)) return false;
      for (size_t end; (end = v.events.find("\n\n")) != std::string::npos; v.events.erase(0, end + 2)) {
        std::string_view event(v.events.data(), end);
        if (event.find("event: line\n") == std::string_view::npos) continue;
        if (event.starts_with("id: ")) {
          const uint64_t id = std::strtoull(event.data() + 4, nullptr, 10);
          if (v.lastId != 0 && id != v.lastId + 1) ++idGaps;
          v.lastId = id;
        }
        if (!v.first) continue;
        Tokens(event, [&](uint64_t n) {
          if (n >= postedAt.size() || n % postRooms != v.stay->room || v.seen[n]) return;
          v.seen[n] = 1;
          latencies.push_back(Micros(now - postedAt[n]));
        });
      }
      return !closed;
    }
    auto head = ParseHead(v.in);
    if (!head || !head->length || v.in.size() < head->end + *head->length) return !closed;
    if (head->status != 200) return false;
    std::string_view body(v.in.data() + head->end, *head->length);
    if (v.first) {
      Tokens(body, [&](uint64_t n) {
        if (n >= postedAt.size() || n % postRooms != v.stay->room || v.seen[n]) return;
        v.seen[n] = 1;
        latencies.push_back(Micros(now - postedAt[n]));
      });
    }
    v.in.erase(0, head->end + *head->length);
    v.busy = false;
    return !closed;
  };
  auto fail = [&](Viewer& v, const char* what) {
    Report(std::string(what) + " for " + v.stay->prefix + v.stay->nick);
    ++failures;
    epoll_ctl(epoll, EPOLL_CTL_DEL, v.fd, nullptr);
    close(v.fd);
    v.fd = -1;
  };

  // Open the streams, a bounded number waiting for their heads at a time,
  // or the frames' connections.
  const Clock::time_point opening = Clock::now();
  size_t opened = 0;
  epoll_event events[512];
  for (size_t next = 0; opened < viewers.size();) {
    while (next < viewers.size() && next - opened < 256) {
      Viewer& v = viewers[next++];
      v.fd = Connect(v.stay->port, v.stay->source, v.stall ? 4096 : 0);
      if (v.fd < 0) Die("cannot connect: " + std::string(std::strerror(errno)));
      if (o.frames) {
        v.headed = true;
        ++opened;
      } else if (!SendAll(v.fd, Request("GET", StreamTarget(*v.stay), "", false))) {
        Die("cannot send a stream's request");
      }
      watch(v);
    }
    if (o.frames) continue;
    int ready = epoll_wait(epoll, events, 512, 1000);
    for (int e = 0; e < ready; ++e) {
      Viewer& v = *static_cast<Viewer*>(events[e].data.ptr);
      const bool headed = v.headed;
      if (!take(v)) {
        fail(v, "a stream failed");
        if (!headed) ++opened;
      } else if (!headed && v.headed) {
        ++opened;
        if (v.stall) epoll_ctl(epoll, EPOLL_CTL_DEL, v.fd, nullptr);
      }
    }
    if (Clock::now() - opening > std::chrono::seconds(120)) Die("the streams did not open in 2 minutes");
  }
  const double openSeconds = std::chrono::duration<double>(Clock::now() - opening).count();
  Barrier(o.sync, "opened", "go");
  long rssOpen = 0, tcpOpen = 0, slabOpen = 0;
  if (o.memory && o.pid) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rssOpen = RssKb(o.pid);
    tcpOpen = TcpKb();
    slabOpen = SlabBytes();
  }

  // The run: posts, reloads, receipts.
  // The poster's connection is read in the same loop as the viewers', so
  // that a line's receipts are timed as they come, not after its answer.
  // Its events carry the poster's address with the low bit set.
  std::vector<Poster> posters(posts > 0 ? postRooms : 0);
  for (unsigned r = 0; r < posters.size(); ++r) {
    Poster& poster = posters[r];
    poster.stay = &stays[static_cast<size_t>(r) * o.users];
    poster.fd = Connect(poster.stay->port, poster.stay->source);
    if (poster.fd < 0) Die("cannot connect: " + std::string(std::strerror(errno)));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = reinterpret_cast<uintptr_t>(&poster) | 1;
    epoll_ctl(epoll, EPOLL_CTL_ADD, poster.fd, &event);
  }
  const Clock::time_point begin = Clock::now();
  for (Viewer& v : viewers) {
    v.next = begin + Seconds(unit(random) * o.ior);
    v.nextList = begin + Seconds(unit(random) * 15);
  }
  const uint64_t requestsBefore = o.metricsPort ? RequestsAnswered(o.metricsPort) : 0;
  const uint64_t cpuBefore = o.pid ? CpuNanoseconds(o.pid) : 0;
  const double ownBefore = OwnCpu();
  const Clock::time_point end = begin + Seconds(o.seconds);
  // Receipts of the last lines still count for a while after the run.
  const Clock::time_point drain = end + Seconds(o.frames ? o.ior + 1 : 1);
  Clock::time_point nextPost = begin;
  uint64_t cpuRun = 0;
  double ownRun = 0;
  bool ended = false;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!ended && now >= end) {
      ended = true;
      cpuRun = o.pid ? CpuNanoseconds(o.pid) - cpuBefore : 0;
      ownRun = OwnCpu() - ownBefore;
    }
    if (now >= drain || (ended && posts == 0)) break;
    Clock::time_point wake = drain;
    if (!ended && postedAt.size() < posts) {
      // A post still unanswered holds the next one back.
      Poster& poster = posters[postedAt.size() % postRooms];
      if (now >= nextPost && !poster.posting) {
        const uint64_t n = postedAt.size();
        const Stay& by = *poster.stay;
        const std::string talk = "&color=blue&talk=%BE%C8%B3%E7+lvt" + std::to_string(n) + "q";
        const std::string body = "nick=" + by.nick + "&wtorg=" + by.key + talk + (o.frames ? "&wt=1&talk2=" : "");
        postedAt.push_back(Clock::now());
        if (!SendAll(poster.fd,
                     Request("POST", by.prefix + (o.frames ? "vesk.dll?ODefault2" : "vesk.dll?OPost"), body, false)))
          Die("cannot send a post");
        poster.posting = true;
        ++requests;
        nextPost += Seconds(o.postMs / 1000);
        now = Clock::now();
      }
      wake = std::min(wake, nextPost);
    }
    if (o.frames) {
      for (Viewer& v : viewers) {
        if (v.fd < 0) continue;
        std::string due;
        if (now >= v.next && !v.busy) {
          due = Request("GET", FrameTarget(*v.stay), "", false);
          v.next += Seconds(o.ior);
        } else if (now >= v.nextList && !v.busy) {
          due = Request("GET", v.stay->prefix + "vesk.dll?OWho", "", false);
          v.nextList += Seconds(15);
        }
        if (!due.empty()) {
          v.busy = true;
          ++requests;
          if (!SendAll(v.fd, due)) fail(v, "a frame's request failed");
        }
        wake = std::min({wake, v.next, v.nextList});
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    int ready = epoll_wait(epoll, events, 512, static_cast<int>(std::clamp<long>(wait, 0, 1000)));
    for (int e = 0; e < ready; ++e) {
      if ((events[e].data.u64 & 1) != 0) {
        Poster& poster = *reinterpret_cast<Poster*>(events[e].data.u64 & ~uint64_t{1});
        std::string& posterIn = poster.in;
        ssize_t n;
        while ((n = recv(poster.fd, chunk, sizeof chunk, 0)) > 0) posterIn.append(chunk, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) Die("the poster's connection closed");
        auto head = ParseHead(posterIn);
        if (!head || !head->length || posterIn.size() < head->end + *head->length) continue;
        if (head->status != 200) Die("status " + std::to_string(head->status) + " for a post");
        if (!o.frames && posterIn.compare(head->end, 5, "taken") != 0) Die("a post was not taken");
        posterIn.erase(0, head->end + *head->length);
        poster.posting = false;
        continue;
      }
      Viewer& v = *static_cast<Viewer*>(events[e].data.ptr);
      if (v.fd >= 0 && !take(v)) fail(v, o.frames ? "a frame failed" : "a stream ended");
    }
  }
  const uint64_t requestsAfter = o.metricsPort ? RequestsAnswered(o.metricsPort) : 0;

  std::sort(latencies.begin(), latencies.end());
  if (!o.latencies.empty()) {
    FILE* out = std::fopen(o.latencies.c_str(), "w");
    if (out == nullptr) Die("cannot write " + o.latencies);
    for (double us : latencies) std::fprintf(out, "%.0f\n", us);
    std::fclose(out);
  }
  auto percentile = [&](double share) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<size_t>(share * static_cast<double>(latencies.size())))];
  };
  uint64_t expected = 0;
  for (size_t n = 0; n < postedAt.size(); ++n) expected += viewersOf[n % postRooms];
  std::printf("viewers=%u stays=%zu mode=%s opened=%zu open_s=%.2f failed=%llu", o.viewers, stays.size(),
              o.frames ? "frames" : "stream", opened, openSeconds, static_cast<unsigned long long>(failures));
  if (posts > 0) {
    std::printf(" lines=%zu receipts=%zu missed=%llu id_gaps=%llu p50_ms=%.2f p99_ms=%.2f p999_ms=%.2f max_ms=%.2f",
                postedAt.size(), latencies.size(), static_cast<unsigned long long>(expected - latencies.size()),
                static_cast<unsigned long long>(idGaps), percentile(0.5) / 1000, percentile(0.99) / 1000,
                percentile(0.999) / 1000, latencies.empty() ? 0.0 : latencies.back() / 1000);
  }
  if (o.pid && posts > 0)
    std::printf(" server_cpu_us_per_line=%.1f",
                static_cast<double>(cpuRun) / 1000 / static_cast<double>(postedAt.size()));
  if (o.metricsPort)
    std::printf(" client_requests=%llu server_requests=%llu server_rps=%.2f", static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(requestsAfter - requestsBefore - 1),
                static_cast<double>(requestsAfter - requestsBefore - 1) / o.seconds);
  if (o.memory && o.pid)
    std::printf(
        " rss_entered_kb=%ld rss_open_kb=%ld rss_per_stream_b=%.0f tcp_entered_kb=%ld tcp_open_kb=%ld "
        "tcp_per_stream_b=%.0f slab_per_stream_b=%.0f",
        rssEntered, rssOpen, static_cast<double>(rssOpen - rssEntered) * 1024 / o.viewers, tcpEntered, tcpOpen,
        static_cast<double>(tcpOpen - tcpEntered) * 1024 / o.viewers,
        static_cast<double>(slabOpen - slabEntered) / o.viewers);
  // One thread: near a whole core, the latencies are the client's too.
  std::printf(" client_cpu=%.2f client_saturated=%d\n", ownRun / o.seconds, ownRun >= 0.9 * o.seconds ? 1 : 0);
  std::fflush(stdout);
  for (Viewer& v : viewers)
    if (v.fd >= 0) close(v.fd);
  for (Poster& poster : posters) close(poster.fd);
  // A stream owes every viewer every line; a frame shows only the last few.
  return failures == 0 && (o.frames || (expected == latencies.size() && idGaps == 0)) ? 0 : 1;
}

double Number(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0') Die(std::string("not a number: ") + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" || arg == "--memory" || arg == "--post-all") {
      (arg == "--frames" ? o.frames : arg == "--memory" ? o.memory : o.postAll) = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value after " + arg);
    if (arg == "--sync" || arg == "--latencies") {
      (arg == "--sync" ? o.sync : o.latencies) = argv[++i];
      continue;
    }
    if (arg == "--ports") {
      std::istringstream list(argv[++i]);
      for (std::string port; std::getline(list, port, ',');)
        o.ports.push_back(static_cast<uint16_t>(Number(port.c_str())));
      if (o.port == 0 && !o.ports.empty()) o.port = o.ports[0];
      continue;
    }
    const double value = Number(argv[++i]);
    if (arg == "--port") o.port = static_cast<uint16_t>(value);
    else if (arg == "--metrics-port") o.metricsPort = static_cast<uint16_t>(value);
    else if (arg == "--rooms") o.rooms = static_cast<unsigned>(value);
    else if (arg == "--room-first") o.roomFirst = static_cast<unsigned>(value);
    else if (arg == "--addresses") o.addresses = static_cast<unsigned>(value);
    else if (arg == "--stall") o.stall = static_cast<unsigned>(value);
    else if (arg == "--users") o.users = static_cast<unsigned>(value);
    else if (arg == "--viewers") o.viewers = static_cast<unsigned>(value);
    else if (arg == "--post-ms") o.postMs = value;
    else if (arg == "--seconds") o.seconds = value;
    else if (arg == "--ior") o.ior = value;
    else if (arg == "--pid") o.pid = static_cast<int>(value);
    else Die("unknown option " + arg);
  }
  if (o.port == 0 || o.users == 0 || o.ior <= 0 || o.seconds <= 0) Die("--port, --users, --ior and --seconds needed");
  return Run(o);
}
