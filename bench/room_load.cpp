// A load generator for vesk-server, and for a server it is compared with,
// over loopback. Two kinds of run:
//
//   room_load closed --port P [--threads T] [--connections C] [--seconds S]
//             [--warmup S] [--requests N] [--close [--spread]] [--users U]
//             --req WEIGHT METHOD TARGET BODY EXPECT ...
//     C connections, each sending its next request as soon as the answer to
//     the last one is in; every request is drawn from the weighted mix of
//     --req rows. With --close every request has a connection of its own;
//     --spread then sends them from 4096 addresses 127.1.x.y, not from
//     127.0.0.1 (the room's frame answers only the address a user entered
//     from).
//     "{u}" in TARGET or BODY becomes the connection's number modulo U (a
//     user of the room), "{k}" that user's entry key: line u+1 of the file
//     given with --keys FILE (the keys the room's entry pages gave). With
//     --keys the room's own count, the user list's "(N/...)", must be U
//     before the run starts. "{n}" becomes a number of the request's own,
//     unique in the run. BODY and EXPECT are "-" for none; EXPECT names a
//     file holding the exact body every answer to that row must carry, or
//     is "~TEXT": every answer must hold TEXT ("{u}" and "{n}" replaced),
//     as a posted line must show in the frame that answers it.
//     Every answer must be a 200 with a Content-Length framed body. With
//     --requests the run ends after N answers (--seconds still bounds it).
//
//   room_load open --rate R [the options of closed]
//     The same rows offered as an open load: R requests a second in all,
//     due at fixed intervals whatever the answers do, each sent on the
//     longest idle of the C connections (with --close, a new connection)
//     or queued until one is free. Latency runs from when a request was
//     due, not from when it could be sent, so a server that falls behind
//     shows as queueing; requests due and unanswered at the end count with the time
//     they waited ("unanswered=").
//
//   room_load hold --port P [--connections N] [--target T] [--seconds S]
//     N kept-alive connections, each from an address of its own 127.3.x.y,
//     each making one request for T (default "/") and then left idle;
//     prints "held=N" once all are answered, closes them after S seconds
//     (60) or when the process is stopped.
//
//   room_load room --port P [--users N] [--ior S] [--seconds S] [--pid PID]
//     N users, each from its own address 127.x.y.z, timed as a browser in
//     the room: each enters as a browser does (the entry page, then its
//     message frame with the key the frameset names), and the room's count
//     must then be N; then the message frame every `ior` seconds, the user
//     list every 15 s, a typed line every 5 to 15 s, on one kept-alive
//     connection per user. With --pid the server's CPU time over the run is
//     read from /proc and reported as a share of one core.
//
// Each prints one line of key=value figures on stdout: requests per second,
// latency percentiles in microseconds, the counts of failed and wrong
// answers, and the load generator's own CPU time a second of the run
// ("client_cpu", in cores) against the cores it can use; at 90% of them
// client_saturated=1 says the server's figures are a lower bound. Problems
// are described on stderr.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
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
  std::fprintf(stderr, "room_load: %s\n", what.c_str());
  std::exit(2);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Substitute(std::string text, std::string_view mark, const std::string& value) {
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  return text;
}

std::string BuildRequest(const std::string& method, const std::string& target, const std::string& body, bool close) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) request += "Connection: close\r\n";
  if (method == "POST") {
    request +=
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  return request;
}

// One answer taken from the front of `buffer`: nullopt while incomplete.
struct Answer {
  int status = 0;
  bool close = false;
  std::string_view body;
  size_t size = 0;  // bytes of the whole answer
};

bool HeaderIs(std::string_view head, std::string_view name, std::string_view value) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2);
    if (line.size() < name.size() + 1 || strncasecmp(line.data(), name.data(), name.size()) != 0 ||
        line[name.size()] != ':')
      continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return value.empty() || strncasecmp(line.data(), value.data(), value.size()) == 0;
  }
  return false;
}

std::optional<size_t> ContentLength(std::string_view head) {
  std::string_view name = "\r\ncontent-length:";
  for (size_t at = 0; at + name.size() <= head.size(); ++at) {
    if (strncasecmp(head.data() + at, name.data(), name.size()) == 0)
      return std::strtoull(head.data() + at + name.size(), nullptr, 10);
  }
  return std::nullopt;
}

// -1 when the bytes cannot be an answer at all.
int ParseAnswer(std::string_view buffer, Answer& answer) {
  size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return buffer.size() > 65536 ? -1 : 0;
  std::string_view head = buffer.substr(0, headEnd);
  if (head.substr(0, 9) != "HTTP/1.1 " && head.substr(0, 9) != "HTTP/1.0 ") return -1;
  answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  auto length = ContentLength(head);
  if (!length) return -1;
  if (buffer.size() < headEnd + 4 + *length) return 0;
  answer.body = buffer.substr(headEnd + 4, *length);
  answer.size = headEnd + 4 + *length;
  answer.close = HeaderIs(head, "Connection", "close") || head.substr(0, 8) == "HTTP/1.0";
  return 1;
}

struct Figures {
  std::vector<uint32_t> latencies;  // microseconds
  uint64_t errors = 0;              // failed connections, bad framing, non-200
  uint64_t mismatches = 0;          // a body other than the expected one
  uint64_t reconnects = 0;
  uint64_t unanswered = 0;  // open runs: due, not answered by the end (in latencies too)

  void Add(const Figures& other) {
    latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
    errors += other.errors;
    mismatches += other.mismatches;
    reconnects += other.reconnects;
    unanswered += other.unanswered;
  }
};

uint32_t Percentile(const std::vector<uint32_t>& sorted, double share) {
  if (sorted.empty()) return 0;
  size_t at = std::min(sorted.size() - 1, static_cast<size_t>(share * static_cast<double>(sorted.size())));
  return sorted[at];
}

void PrintFigures(Figures& figures, double seconds, const std::string& extra) {
  std::sort(figures.latencies.begin(), figures.latencies.end());
  std::printf(
      "rps=%.1f requests=%zu p50_us=%u p90_us=%u p99_us=%u max_us=%u errors=%llu mismatches=%llu "
      "reconnects=%llu%s\n",
      static_cast<double>(figures.latencies.size() - figures.unanswered) / seconds, figures.latencies.size(),
      Percentile(figures.latencies, 0.50), Percentile(figures.latencies, 0.90), Percentile(figures.latencies, 0.99),
      figures.latencies.empty() ? 0 : figures.latencies.back(), static_cast<unsigned long long>(figures.errors),
      static_cast<unsigned long long>(figures.mismatches), static_cast<unsigned long long>(figures.reconnects),
      extra.c_str());
}

// The load generator's own CPU time over a run, against what it can use:
// the cores it may run on or its threads, the fewer. Above 90% of that it
// is saturated, and the server's figures are a lower bound of what it
// could do.
class ClientUsage {
 public:
  explicit ClientUsage(unsigned threads) : threads_(threads), began_(Clock::now()), cpu_(Cpu()) {}

  std::string Describe() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const double wall = std::chrono::duration<double>(Clock::now() - began_).count();
    const double used = wall > 0 ? (Cpu() - cpu_) / wall : 0;
    const unsigned usable = std::min(cores, threads_);
    char text[128];
    std::snprintf(text, sizeof text, " client_cpu=%.2f client_cores=%u client_saturated=%d", used, usable,
                  used >= 0.9 * usable ? 1 : 0);
    return text;
  }

 private:
  static double Cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  unsigned threads_;
  Clock::time_point began_;
  double cpu_;
};

std::mutex reportMutex;
int reportsLeft = 5;
void Report(const std::string& what) {
  std::scoped_lock lock(reportMutex);
  if (reportsLeft-- > 0) std::fprintf(stderr, "room_load: %s\n", what.c_str());
}

// One request on a connection of its own, from `source` when set, waited
// for: the answer's body. Dies when there is no 200 answer. With `keep`
// the connection is asked to stay open and *keep gets it.
std::string Fetch(uint16_t port, in_addr_t source, const std::string& method, const std::string& target,
                  const std::string& body = "", int* keep = nullptr) {
  int fd = Connect(port, source);
  if (fd < 0) Die("cannot connect: " + std::string(std::strerror(errno)));
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  pollfd wait{fd, POLLOUT, 0};
  poll(&wait, 1, 10000);
  const std::string request = BuildRequest(method, target, body, keep == nullptr);
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) Die("cannot send " + target + ": " + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char chunk[65536];
  Answer answer;
  int parsed = 0;
  while ((parsed = ParseAnswer(in, answer)) == 0) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
  }
  if (keep != nullptr && parsed > 0 && !answer.close) *keep = fd;
  else close(fd);
  if (parsed <= 0) Die("no answer to " + target);
  if (answer.status != 200) Die("status " + std::to_string(answer.status) + " for " + target);
  if (keep != nullptr && *keep != fd) Die("the answer to " + target + " closed its connection");
  return std::string(answer.body);
}

// The room's own count of its users, the N of the user list's "(N/MAX)";
// -1 when the page shows none.
int RoomCount(std::string_view page) {
  for (size_t at = page.find('('); at != std::string_view::npos; at = page.find('(', at + 1)) {
    size_t digits = at + 1;
    while (digits < page.size() && page[digits] >= '0' && page[digits] <= '9') ++digits;
    if (digits == at + 1 || digits >= page.size() || page[digits] != '/') continue;
    size_t max = digits + 1;
    while (max < page.size() && page[max] >= '0' && page[max] <= '9') ++max;
    if (max == digits + 1 || max >= page.size() || page[max] != ')') continue;
    return std::atoi(std::string(page.substr(at + 1, digits - at - 1)).c_str());
  }
  return -1;
}

// Fails the run unless the room counts `users` users.
void CheckRoomCount(uint16_t port, unsigned users) {
  const int count = RoomCount(Fetch(port, 0, "GET", "/vesk.dll?OWho"));
  if (count != static_cast<int>(users))
    Die("the room holds " + std::to_string(count) + " users, not the " + std::to_string(users) + " named");
}

// ---- closed runs ----

struct Row {
  double weight;
  std::string method, target, body;
  std::optional<std::string> expect;
  std::string holds;      // EXPECT "~TEXT": the answer must hold TEXT
  bool numbered = false;  // "{n}" in TARGET or BODY
};

struct LoadOptions {
  uint16_t port = 0;
  unsigned threads = 2, connections = 64, users = 40;
  uint64_t requests = 0;  // 0: no limit
  double seconds = 5, warmup = 0.5;
  double rate = 0;  // requests a second offered in all; 0: a closed run
  bool close = false, spread = false;
  std::vector<Row> rows;
  std::vector<std::string> keys;  // the users' entry keys, from --keys
};

struct Connection {
  int fd = -1;
  std::vector<std::string> requests;                // one per row, for this connection's user
  std::vector<std::string> targets, bodies, holds;  // the rows for this user, before "{n}"
  uint64_t number = 0;                              // "{n}" of the request under way
  uint64_t serial = 0;
  unsigned index = 0;  // the connection's number in the run
  in_addr_t source = 0;
  size_t row = 0;
  size_t sent = 0;
  bool connecting = false;
  bool busy = false;  // a request of its own under way
  std::string in;
  Clock::time_point started;  // when the request was sent, or was due (open runs)
};

// A closed run's connections each send their next request at once; an open
// run's requests fall due at a fixed rate, each taken by an idle connection
// or queued until one is free, and each one's latency runs from when it was
// due, so that a server falling behind shows as queueing.
void LoadWorker(const LoadOptions& options, unsigned first, unsigned count, Clock::time_point countFrom,
                Clock::time_point end, Figures& figures) {
  const bool open = options.rate > 0;
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<double> cumulative;
  double total = 0;
  for (const Row& row : options.rows) cumulative.push_back(total += row.weight);
  std::mt19937_64 random(first * 7919 + 17);
  std::uniform_real_distribution<double> pick(0, total);
  std::vector<Connection> connections(count);
  figures.latencies.reserve(1 << 20);

  auto arm = [&](Connection& c, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    epoll_ctl(epoll, op, c.fd, &event);
  };
  auto connect = [&](Connection& c) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      c.fd = Connect(options.port, c.source);
      if (c.fd >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (c.fd < 0) Die("cannot connect: " + std::string(std::strerror(errno)));
    c.connecting = true;
    arm(c, EPOLLOUT, EPOLL_CTL_ADD);
  };
  auto start = [&](Connection& c, Clock::time_point when) {
    double at = pick(random);
    c.row = static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), at) - cumulative.begin());
    if (c.row >= options.rows.size()) c.row = options.rows.size() - 1;
    c.sent = 0;
    c.in.clear();
    c.started = when;
    c.busy = true;
    if (options.rows[c.row].numbered) {
      c.number = c.serial++ * options.connections + c.index;
      const std::string n = std::to_string(c.number);
      c.requests[c.row] = BuildRequest(options.rows[c.row].method, Substitute(c.targets[c.row], "{n}", n),
                                       Substitute(c.bodies[c.row], "{n}", n), options.close);
    }
    if (c.fd < 0) connect(c);
  };
  // Open runs: the requests due and not yet sent, and the idle connections.
  std::deque<Clock::time_point> due;
  // Taken oldest first, so that every connection carries the same share of
  // the load, as each were a client of its own; the one freed last would
  // put it all on the few that answer soonest.
  std::deque<Connection*> idle;
  const Clock::duration interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(open ? options.connections / (options.rate * count) : 0));
  Clock::time_point nextDue = Clock::now() + interval * (first % 7) / 7;
  // Writes what is left of the request; false when the socket failed.
  auto send = [&](Connection& c) {
    const std::string& request = c.requests[c.row];
    while (c.sent < request.size()) {
      ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) {
          arm(c, EPOLLOUT, EPOLL_CTL_MOD);
          return true;
        }
        return false;
      }
      c.sent += static_cast<size_t>(n);
    }
    arm(c, EPOLLIN, EPOLL_CTL_MOD);
    return true;
  };
  auto drop = [&](Connection& c) {
    close(c.fd);
    c.fd = -1;
  };
  // The connection's next request: at once in a closed run, the oldest due
  // one in an open run, or none (the connection waits idle).
  auto next = [&](Connection& c) {
    if (!open) return start(c, Clock::now());
    c.busy = false;
    if (due.empty()) {
      idle.push_back(&c);
      if (c.fd >= 0 && !c.connecting) arm(c, 0, EPOLL_CTL_MOD);
      return;
    }
    start(c, due.front());
    due.pop_front();
  };

  for (unsigned i = 0; i < count; ++i) {
    Connection& c = connections[i];
    unsigned number = first + i;
    const unsigned u = number % options.users;
    const std::string user = std::to_string(u);
    const std::string key = u < options.keys.size() ? options.keys[u] : "";
    auto fill = [&](const std::string& text) { return Substitute(Substitute(text, "{u}", user), "{k}", key); };
    for (const Row& row : options.rows) {
      c.targets.push_back(fill(row.target));
      c.bodies.push_back(fill(row.body));
      c.holds.push_back(fill(row.holds));
      c.requests.push_back(BuildRequest(row.method, c.targets.back(), c.bodies.back(), options.close));
    }
    c.index = number;
    // New connections from many addresses never run out of ports.
    if (options.spread) c.source = LoopbackAddress(1, number % 4096);
    if (!open) {
      start(c, Clock::now());
      continue;
    }
    if (!options.close) connect(c);  // kept-alive connections open before the first request
    idle.push_back(&c);
  }

  epoll_event events[256];
  char chunk[65536];
  uint64_t limit = options.requests ? (options.requests + options.threads - 1) / options.threads : UINT64_MAX;
  while (Clock::now() < end && figures.latencies.size() < limit) {
    timespec wait{0, 50'000'000};
    if (open) {
      const Clock::time_point now = Clock::now();
      for (; nextDue <= now && nextDue < end; nextDue += interval) due.push_back(nextDue);
      while (!due.empty() && !idle.empty()) {
        Connection& c = *idle.front();
        idle.pop_front();
        start(c, due.front());
        due.pop_front();
        if (c.fd >= 0 && !c.connecting && !send(c)) {
          Report("connection failed before " + options.rows[c.row].target);
          ++figures.errors;
          drop(c);
          c.busy = false;
          idle.push_back(&c);
        }
      }
      const int64_t until = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(nextDue, end) - now).count());
      wait = {static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
    }
    int ready = epoll_pwait2(epoll, events, 256, &wait, nullptr);
    for (int e = 0; e < ready; ++e) {
      Connection& c = *static_cast<Connection*>(events[e].data.ptr);
      bool failed = false;
      if (c.connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0 || (events[e].events & (EPOLLERR | EPOLLHUP))) {
          Report("connect: " + std::string(std::strerror(error)));
          ++figures.errors;
          drop(c);
          if (c.busy) next(c);
          else connect(c);
          continue;
        }
        c.connecting = false;
        if (!c.busy) {
          arm(c, 0, EPOLL_CTL_MOD);
          continue;
        }
      }
      if (!c.busy) {
        // An idle connection the server closed; the next request opens another.
        drop(c);
        continue;
      }
      if (events[e].events & EPOLLOUT) {
        if (!send(c)) failed = true;
      } else {
        for (;;) {
          ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
          if (n > 0) {
            c.in.append(chunk, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof chunk) break;
            continue;
          }
          if (n < 0 && errno == EAGAIN) break;
          failed = true;  // closed or reset before the answer was complete
          break;
        }
        Answer answer;
        int parsed = ParseAnswer(c.in, answer);
        if (parsed < 0) failed = true;
        if (parsed > 0) {
          Clock::time_point now = Clock::now();
          const Row& row = options.rows[c.row];
          if (answer.status != 200) {
            Report("status " + std::to_string(answer.status) + " for " + row.target);
            ++figures.errors;
          } else if (row.expect && answer.body != *row.expect) {
            Report("wrong body for " + row.target + ": " + std::to_string(answer.body.size()) + " bytes, expected " +
                   std::to_string(row.expect->size()));
            ++figures.mismatches;
          } else if (const std::string held = row.holds.empty()
                                                  ? std::string()
                                                  : Substitute(c.holds[c.row], "{n}", std::to_string(c.number));
                     !held.empty() && answer.body.find(held) == std::string_view::npos) {
            Report("the answer for " + row.target + " does not hold \"" + held + "\"");
            ++figures.mismatches;
          } else if ((open ? c.started : now) >= countFrom) {
            figures.latencies.push_back(
                static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.started).count()));
          }
          if (answer.size != c.in.size()) {
            Report("bytes after the answer to " + row.target);
            ++figures.errors;
            answer.close = true;
          }
          if (answer.close || options.close) {
            if (!options.close) ++figures.reconnects;
            drop(c);
          }
          next(c);
          if (c.busy && c.fd >= 0 && !c.connecting && !send(c)) failed = true;
        } else if (failed && c.in.empty() && !options.close && c.sent == c.requests[c.row].size()) {
          // A kept-alive connection the server closed between answers: the
          // same request again on a new one.
          ++figures.reconnects;
          drop(c);
          start(c, open ? c.started : Clock::now());
          continue;
        }
      }
      if (failed) {
        Report("connection failed during " + options.rows[c.row].target);
        ++figures.errors;
        drop(c);
        next(c);
      }
    }
  }
  // An open run's requests still unanswered at its end count with the time
  // they have waited so far: a server that falls behind is not let off.
  if (open) {
    const Clock::time_point now = std::min(Clock::now(), end);
    auto waited = [&](Clock::time_point since) {
      if (since < countFrom) return;
      figures.latencies.push_back(
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - since).count()));
      ++figures.unanswered;
    };
    for (Clock::time_point since : due) waited(since);
    for (const Connection& c : connections)
      if (c.busy) waited(c.started);
  }
  for (Connection& c : connections)
    if (c.fd >= 0) close(c.fd);
  close(epoll);
}

int RunLoad(const LoadOptions& options) {
  if (options.rows.empty()) Die("no --req rows");
  if (!options.keys.empty()) CheckRoomCount(options.port, options.users);
  const ClientUsage usage(std::min(options.threads, options.connections));
  Clock::time_point begin = Clock::now();
  auto countFrom = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup));
  auto end = countFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<Figures> figures(options.threads);
  std::vector<std::thread> threads;
  unsigned first = 0;
  for (unsigned t = 0; t < options.threads; ++t) {
    unsigned count = options.connections / options.threads + (t < options.connections % options.threads ? 1 : 0);
    if (count == 0) continue;
    threads.emplace_back(LoadWorker, std::cref(options), first, count, countFrom, end, std::ref(figures[t]));
    first += count;
  }
  for (std::thread& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(std::min(Clock::now(), end) - countFrom).count();
  Figures all;
  for (const Figures& f : figures) all.Add(f);
  std::string extra;
  if (options.rate > 0) {
    char text[96];
    std::snprintf(text, sizeof text, " offered_rps=%.1f unanswered=%llu", options.rate,
                  static_cast<unsigned long long>(all.unanswered));
    extra = text;
  }
  PrintFigures(all, elapsed > 0 ? elapsed : options.seconds, extra + usage.Describe());
  return all.errors + all.mismatches == 0 ? 0 : 1;
}

// ---- the room as browsers use it ----

// The users a room takes as it starts (a supervisor may let in up to 60).
constexpr unsigned kFullRoom = 40;

struct RoomOptions {
  uint16_t port = 0;
  unsigned users = kFullRoom;
  double ior = 4, seconds = 60;
  int pid = 0;
};

struct User {
  std::string nick, key;
  in_addr_t source = 0;
  int fd = -1;
  bool busy = false;
  std::vector<std::string> queue;  // requests due while one is under way
  std::string in;
  size_t sent = 0;
  Clock::time_point started;
  Clock::time_point nextFrame, nextList, nextLine;
  unsigned lines = 0;
  bool outside = false;  // its last frame was not its own: the room is full
};

int RunRoom(const RoomOptions& options) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> unit(0, 1);
  auto after = [](double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  std::vector<User> users(options.users);
  Figures figures;
  Clock::time_point begin = Clock::now();
  for (unsigned i = 0; i < options.users; ++i) {
    User& u = users[i];
    u.nick = "sim" + std::to_string(i);
    u.source = LoopbackAddress(2, i);
    // Spread the users over their periods, as if they had entered at random.
    u.nextFrame = begin + after(unit(random) * options.ior);
    u.nextList = begin + after(unit(random) * 15);
    u.nextLine = begin + after(5 + unit(random) * 10);
  }
  // Every user enters as a browser does: the entry page draws the stay's
  // key and the frameset names it; the first frame with it registers the
  // stay.
  for (User& u : users) {
    u.key = FramesetKey(Fetch(options.port, u.source, "GET", "/vesk.dll?Default?nick=" + u.nick + "&color=blue"));
    if (u.key.empty()) Die("the entry page gave " + u.nick + " no key (is the room full?)");
    const std::string own =
        Fetch(options.port, u.source, "GET", "/vesk.dll?ODefault?nick=" + u.nick + "&wtorg=" + u.key);
    if (own.find("ODefault?nick=" + u.nick + "&") == std::string::npos) Die(u.nick + " did not get into the room");
  }
  CheckRoomCount(options.port, options.users);
  auto frame = [&](User& u) {
    return BuildRequest("GET", "/vesk.dll?ODefault?nick=" + u.nick + "&wtorg=" + u.key, "", false);
  };
  auto post = [&](User& u) {
    std::string body = "nick=" + u.nick + "&wt=1&wtorg=" + u.key + "&color=blue&talk=%BE%C8%B3%E7%C7%CF%BC%BC%BF%E4+" +
                       std::to_string(++u.lines) + "&talk2=";
    return BuildRequest("POST", "/vesk.dll?ODefault2", body, false);
  };
  auto transmit = [&](User& u) {
    epoll_event event{};
    event.data.ptr = &u;
    if (u.fd < 0) {
      u.fd = Connect(options.port, u.source);
      if (u.fd < 0) Die("cannot connect: " + std::string(std::strerror(errno)));
      event.events = EPOLLIN;
      epoll_ctl(epoll, EPOLL_CTL_ADD, u.fd, &event);
    }
    const std::string& request = u.queue.front();
    // Small requests on loopback: one blocking-free send takes them whole.
    for (int tries = 0; u.sent < request.size() && tries < 1000; ++tries) {
      ssize_t n = ::send(u.fd, request.data() + u.sent, request.size() - u.sent, MSG_NOSIGNAL);
      if (n > 0) u.sent += static_cast<size_t>(n);
      else if (errno != EAGAIN && errno != ENOTCONN) break;
      else std::this_thread::yield();
    }
  };
  // Sends the request at the front of the queue.
  auto begin_next = [&](User& u) {
    u.busy = true;
    u.sent = 0;
    u.in.clear();
    u.started = Clock::now();
    transmit(u);
  };
  auto issue = [&](User& u, std::string request) {
    u.queue.push_back(std::move(request));
    if (!u.busy) begin_next(u);
  };

  uint64_t cpuStart = 0;
  std::optional<ClientUsage> usage;
  Clock::time_point countFrom = begin + after(std::max(options.ior, 1.0));
  Clock::time_point end = countFrom + after(options.seconds);
  bool counting = false;
  epoll_event events[256];
  char chunk[65536];
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!counting && now >= countFrom) {
      counting = true;
      cpuStart = options.pid ? CpuNanoseconds(options.pid) : 0;
      usage.emplace(1);
      figures = Figures{};
    }
    if (now >= end) break;
    Clock::time_point next = end;
    for (User& u : users) {
      if (now >= u.nextFrame) {
        issue(u, frame(u));
        u.nextFrame += after(options.ior);
      }
      if (now >= u.nextList) {
        issue(u, BuildRequest("GET", "/vesk.dll?OWho", "", false));
        u.nextList += after(15);
      }
      if (now >= u.nextLine) {
        issue(u, post(u));
        u.nextLine += after(5 + unit(random) * 10);
      }
      next = std::min({next, u.nextFrame, u.nextList, u.nextLine});
    }
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    int ready = epoll_wait(epoll, events, 256, std::max(0, wait) + 1);
    for (int e = 0; e < ready; ++e) {
      User& u = *static_cast<User*>(events[e].data.ptr);
      bool closed = false;
      for (;;) {
        ssize_t n = recv(u.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          u.in.append(chunk, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || errno != EAGAIN) closed = true;
        break;
      }
      Answer answer;
      int parsed = u.busy ? ParseAnswer(u.in, answer) : 0;
      if (parsed > 0) {
        if (answer.status != 200) {
          Report("status " + std::to_string(answer.status) + " for " + u.nick);
          ++figures.errors;
        } else if (answer.body.empty()) {
          // Every page of a user in the room has a body; an empty one is
          // the module not knowing the user's stay.
          Report("an empty page for " + u.nick);
          ++figures.mismatches;
        } else {
          figures.latencies.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - u.started).count()));
        }
        // A user in the room gets a frame that reloads itself; one the
        // room had no place for gets the full-room page.
        if (u.queue.front().starts_with("GET /vesk.dll?ODefault?")) {
          u.outside = answer.body.find("ODefault?nick=" + u.nick + "&") == std::string::npos;
        }
        u.queue.erase(u.queue.begin());
        u.busy = false;
        if (answer.close) closed = true;
      } else if (parsed < 0 || (closed && u.busy)) {
        Report("connection of " + u.nick + " failed");
        ++figures.errors;
        u.queue.erase(u.queue.begin());
        u.busy = false;
        closed = true;
      }
      if (closed) {
        epoll_ctl(epoll, EPOLL_CTL_DEL, u.fd, nullptr);
        close(u.fd);
        u.fd = -1;
        if (parsed >= 0) ++figures.reconnects;
      }
      if (!u.busy && !u.queue.empty()) begin_next(u);
    }
  }
  for (const User& u : users) {
    if (!u.outside) continue;
    Report(u.nick + " is not in the room (full)");
    ++figures.mismatches;
  }
  std::string extra;
  if (options.pid) {
    double share = static_cast<double>(CpuNanoseconds(options.pid) - cpuStart) / (options.seconds * 1e9);
    char text[160];
    std::snprintf(text, sizeof text, " server_cpu=%.5f full_rooms_per_core=%.0f", share,
                  share > 0 ? (static_cast<double>(options.users) / kFullRoom) / share : 0.0);
    extra = text;
  }
  PrintFigures(figures, options.seconds, extra + (usage ? usage->Describe() : ""));
  for (User& u : users)
    if (u.fd >= 0) close(u.fd);
  return figures.errors + figures.mismatches == 0 ? 0 : 1;
}

// ---- idle connections ----

// Opens `connections` connections, each from an address of its own
// (127.3.x.y), makes one kept-alive request on each and holds them idle;
// prints "held=N" once all are, then closes them after `seconds`.
int RunHold(uint16_t port, unsigned connections, const std::string& target, double seconds) {
  std::vector<int> held;
  held.reserve(connections);
  for (unsigned i = 0; i < connections; ++i) {
    int fd = -1;
    Fetch(port, LoopbackAddress(3, i), "GET", target, "", &fd);
    held.push_back(fd);
  }
  std::printf("held=%zu\n", held.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (int fd : held) close(fd);
  return 0;
}

double Number(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0') Die(std::string("not a number: ") + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: room_load closed|open|hold|room [options] (see the source's opening comment)");
  std::string mode = argv[1];
  auto need = [&](int i, int count) {
    if (i + count >= argc) Die(std::string("missing value after ") + argv[i]);
  };
  if (mode == "closed" || mode == "open") {
    LoadOptions options;
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--close" || arg == "--spread") {
        (arg == "--close" ? options.close : options.spread) = true;
        continue;
      }
      if (arg == "--keys") {
        need(i, 1);
        std::istringstream lines(ReadFile(argv[++i]));
        for (std::string key; std::getline(lines, key);) options.keys.push_back(key);
        continue;
      }
      if (arg == "--req") {
        need(i, 5);
        Row row{Number(argv[i + 1]), argv[i + 2], argv[i + 3], argv[i + 4], std::nullopt, "", false};
        if (row.body == "-") row.body.clear();
        const std::string expect = argv[i + 5];
        if (expect.starts_with("~")) row.holds = expect.substr(1);
        else if (expect != "-") row.expect = ReadFile(expect);
        row.numbered = row.target.find("{n}") != std::string::npos || row.body.find("{n}") != std::string::npos;
        options.rows.push_back(std::move(row));
        i += 5;
        continue;
      }
      need(i, 1);
      double value = Number(argv[++i]);
      if (arg == "--port") options.port = static_cast<uint16_t>(value);
      else if (arg == "--threads") options.threads = static_cast<unsigned>(value);
      else if (arg == "--connections") options.connections = static_cast<unsigned>(value);
      else if (arg == "--users") options.users = static_cast<unsigned>(value);
      else if (arg == "--seconds") options.seconds = value;
      else if (arg == "--warmup") options.warmup = value;
      else if (arg == "--requests") options.requests = static_cast<uint64_t>(value);
      else if (arg == "--rate" && mode == "open") options.rate = value;
      else Die("unknown option " + arg);
    }
    if (options.port == 0 || options.threads == 0 || options.connections == 0 || options.users == 0)
      Die(mode + ": --port, --threads, --connections and --users must be above 0");
    if (mode == "open" && options.rate <= 0) Die("open: --rate must be above 0");
    if (!options.keys.empty() && options.keys.size() < options.users)
      Die(mode + ": --keys names fewer keys than --users");
    return RunLoad(options);
  }
  if (mode == "hold") {
    uint16_t port = 0;
    unsigned connections = 100;
    std::string target = "/";
    double seconds = 60;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      need(i, 1);
      if (arg == "--target") {
        target = argv[++i];
        continue;
      }
      const double value = Number(argv[++i]);
      if (arg == "--port") port = static_cast<uint16_t>(value);
      else if (arg == "--connections") connections = static_cast<unsigned>(value);
      else if (arg == "--seconds") seconds = value;
      else Die("unknown option " + arg);
    }
    if (port == 0) Die("hold: --port needed");
    return RunHold(port, connections, target, seconds);
  }
  if (mode == "room") {
    RoomOptions options;
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      need(i, 1);
      double value = Number(argv[++i]);
      if (arg == "--port") options.port = static_cast<uint16_t>(value);
      else if (arg == "--users") options.users = static_cast<unsigned>(value);
      else if (arg == "--ior") options.ior = value;
      else if (arg == "--seconds") options.seconds = value;
      else if (arg == "--pid") options.pid = static_cast<int>(value);
      else Die("unknown option " + arg);
    }
    if (options.port == 0 || options.users == 0 || options.ior <= 0) Die("room: --port, --users and --ior needed");
    return RunRoom(options);
  }
  Die("unknown mode " + mode);
}
