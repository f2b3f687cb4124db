// The machine's limit for the server benchmarks: an epoll server that
// answers every request with one fixed body from memory, on as many threads
// as it is given, each with a listener of its own on the same port
// (SO_REUSEPORT). HTTP/1.1 keep-alive, pipelined requests answered in
// order, "Connection: close" and HTTP/1.0 honoured; request bodies framed
// by Content-Length are skipped. Nothing else is parsed.
//
//   trivial_server --body FILE [--headers FILE] [--port P] [--threads N]
//
// --headers names a file of header lines ("Name: value", one a line) sent
// before Content-Length and Connection, so that the answer carries the same
// fields as the server it stands beside; a "Date:" line among them is kept
// current. --port 0 (the default) takes a free port; the server prints
// "trivial_server listening on http://127.0.0.1:PORT/" once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "trivial_server: %s\n", what.c_str());
  std::exit(2);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The two answers, kept-alive and closing, rebuilt when the Date changes.
class Answers {
 public:
  Answers(std::string headers, std::string body) : body_(std::move(body)) {
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (strncasecmp(line.c_str(), "date:", 5) == 0) {
        dated_ = true;
        continue;
      }
      fields_ += line + "\r\n";
    }
    Build(0);
  }

  // The answers for the current second.
  void Get(std::string& keep, std::string& close) {
    const time_t now = dated_ ? time(nullptr) : 0;
    std::scoped_lock lock(mutex_);
    if (now != second_) Build(now);
    keep = keep_;
    close = close_;
  }
  time_t second() const { return second_.load(std::memory_order_relaxed); }
  bool dated() const { return dated_; }

 private:
  void Build(time_t now) {
    second_ = now;
    std::string date;
    if (dated_) {
      char text[64];
      tm parts{};
      gmtime_r(&now, &parts);
      strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &parts);
      date = text;
    }
    const std::string head = "HTTP/1.1 200 OK\r\n" + fields_ + date + "Content-Length: " + std::to_string(body_.size());
    keep_ = head + "\r\n\r\n" + body_;
    close_ = head + "\r\nConnection: close\r\n\r\n" + body_;
  }

  std::string body_, fields_, keep_, close_;
  bool dated_ = false;
  std::atomic<time_t> second_ = -1;
  std::mutex mutex_;
};

struct Connection {
  int fd = -1;
  std::string in, out;
  size_t skip = 0;  // bytes of a request body still to come
  bool closing = false;
};

bool HasField(std::string_view head, std::string_view name, std::string_view value) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2);
    if (line.size() <= name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0 ||
        line[name.size()] != ':')
      continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (value.empty() || (line.size() >= value.size() && strncasecmp(line.data(), value.data(), value.size()) == 0))
      return true;
  }
  return false;
}

size_t ContentLength(std::string_view head) {
  constexpr std::string_view name = "\r\ncontent-length:";
  for (size_t at = 0; at + name.size() <= head.size(); ++at)
    if (strncasecmp(head.data() + at, name.data(), name.size()) == 0)
      return std::strtoull(head.data() + at + name.size(), nullptr, 10);
  return 0;
}

// Answers every whole request in c.in; false when the bytes are no request.
bool Serve(Connection& c, Answers& answers, std::string& keep, std::string& close) {
  size_t at = 0;
  while (!c.closing) {
    if (c.skip > 0) {
      const size_t take = std::min(c.skip, c.in.size() - at);
      at += take;
      c.skip -= take;
      if (c.skip > 0) break;
    }
    const size_t end = c.in.find("\r\n\r\n", at);
    if (end == std::string::npos) {
      if (c.in.size() - at > 65536) return false;
      break;
    }
    const std::string_view head(c.in.data() + at, end - at);
    if (answers.dated() && answers.second() != time(nullptr)) answers.Get(keep, close);
    const bool old = head.substr(0, head.find("\r\n")).ends_with(" HTTP/1.0");
    c.closing = HasField(head, "Connection", "close") || (old && !HasField(head, "Connection", "keep-alive"));
    c.out += c.closing ? close : keep;
    c.skip = ContentLength(head);
    at = end + 4;
  }
  c.in.erase(0, at);
  return true;
}

// Writes what it can of c.out; false when the socket failed.
bool Flush(Connection& c) {
  size_t sent = 0;
  while (sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) break;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  c.out.erase(0, sent);
  return true;
}

int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0)
    Die("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

void Worker(int listener, Answers& answers) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the listener
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::string keep, close;
  answers.Get(keep, close);
  epoll_event events[256];
  char chunk[65536];
  auto drop = [&](Connection* c) {
    ::close(c->fd);  // leaves the epoll set with it
    delete c;
  };
  for (;;) {
    const int ready = epoll_wait(epoll, events, 256, -1);
    for (int e = 0; e < ready; ++e) {
      auto* c = static_cast<Connection*>(events[e].data.ptr);
      if (c == nullptr) {
        for (;;) {
          const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* added = new Connection{};
          added->fd = fd;
          epoll_event in{};
          in.events = EPOLLIN;
          in.data.ptr = added;
          epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &in);
        }
        continue;
      }
      bool alive = true;
      if (events[e].events & EPOLLIN) {
        for (;;) {
          const ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
          if (n > 0) {
            c->in.append(chunk, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof chunk) break;
            continue;
          }
          if (n == 0 || errno != EAGAIN) alive = false;
          break;
        }
        if (!Serve(*c, answers, keep, close)) alive = false;
      }
      if (!c->out.empty() && !Flush(*c)) alive = false;
      if ((c->closing && c->out.empty()) || (events[e].events & (EPOLLERR | EPOLLHUP))) alive = false;
      if (!alive) {
        drop(c);
        continue;
      }
      epoll_event next{};
      next.events = c->out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
      next.data.ptr = c;
      epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &next);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bodyFile, headersFile;
  unsigned long port = 0, threads = std::thread::hardware_concurrency();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Die("missing value after " + arg);
    const char* value = argv[++i];
    if (arg == "--body") bodyFile = value;
    else if (arg == "--headers") headersFile = value;
    else if (arg == "--port") port = std::strtoul(value, nullptr, 10);
    else if (arg == "--threads") threads = std::strtoul(value, nullptr, 10);
    else Die("unknown option " + arg);
  }
  if (bodyFile.empty() || threads == 0 || port > 65535)
    Die("usage: trivial_server --body FILE [--headers FILE] [--port P] [--threads N]");
  std::signal(SIGPIPE, SIG_IGN);
  Answers answers(headersFile.empty() ? "" : ReadFile(headersFile), ReadFile(bodyFile));
  std::vector<int> listeners{Listen(static_cast<uint16_t>(port))};
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(listeners[0], reinterpret_cast<sockaddr*>(&bound), &size);
  const uint16_t actual = ntohs(bound.sin_port);
  while (listeners.size() < threads) listeners.push_back(Listen(actual));
  std::vector<std::thread> workers;
  for (int listener : listeners) workers.emplace_back(Worker, listener, std::ref(answers));
  std::printf("trivial_server listening on http://127.0.0.1:%u/\n", static_cast<unsigned>(actual));
  std::fflush(stdout);
  for (std::thread& worker : workers) worker.join();
}
