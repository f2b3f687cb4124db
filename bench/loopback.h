// What the load generators share: sockets from chosen loopback addresses,
// the entry key a frameset names, and a process's CPU time.
#ifndef VESK_BENCH_LOOPBACK_H
#define VESK_BENCH_LOOPBACK_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace vesk::bench {

// A non-blocking socket connecting to 127.0.0.1:port, from `source` when
// set, with a receive buffer of `receiveBuffer` bytes when set (a reader
// whose window is small, as over a slow network).
inline int Connect(uint16_t port, in_addr_t source, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (source != 0) {
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = source;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// 127.a.b.c for the n-th address of a block starting at 127.first.0.1.
inline in_addr_t LoopbackAddress(int first, unsigned n) {
  unsigned a = static_cast<unsigned>(first) + n / (250 * 250), b = (n / 250) % 250, c = n % 250 + 1;
  return htonl((127u << 24) | (a << 16) | (b << 8) | c);
}

// The entry key a frameset names: its frames' "wtorg=KEY".
inline std::string FramesetKey(std::string_view page) {
  size_t at = page.find("wtorg=");
  if (at == std::string_view::npos) return {};
  at += 6;
  size_t end = at;
  while (end < page.size() && page[end] >= '0' && page[end] <= '9') ++end;
  return std::string(page.substr(at, end - at));
}

// Nanoseconds on a CPU so far of every thread of process `pid`.
inline uint64_t CpuNanoseconds(int pid) {
  uint64_t total = 0;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream in(folder + "/" + task->d_name + "/schedstat");
    uint64_t running = 0;
    if (in >> running) total += running;
  }
  closedir(tasks);
  return total;
}

}  // namespace vesk::bench

#endif  // VESK_BENCH_LOOPBACK_H
