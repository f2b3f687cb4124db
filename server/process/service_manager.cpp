// The service manager's readiness protocol and descriptor store, spoken by
// hand: a datagram to $NOTIFY_SOCKET, the descriptors as SCM_RIGHTS.
#include "process/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process/send_fds.h"

namespace vesk::server {
namespace {

// The first descriptor the service manager passes.
constexpr int kFirstPassedFd = 3;
// The store keeps a few per thread at most; one message carries them all.
constexpr size_t kMostFdsSent = 253;

std::vector<std::string> SplitNames(const char* names) {
  std::vector<std::string> out;
  if (names == nullptr) return out;
  std::string_view rest(names);
  for (;;) {
    const size_t colon = rest.find(':');
    out.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

bool IsListeningTcp(int fd) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  int type = 0;
  socklen_t typeLength = sizeof type;
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0 &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
         (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

}  // namespace

bool NotifyServiceManager(std::string_view message, std::span<const int> fds) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0' || fds.size() > kMostFdsSent) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(address.sun_path, path, length);
  // "@name": an abstract socket, its name after a zero byte.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = SendWithFds(fd, message, fds, reinterpret_cast<const sockaddr*>(&address), addressLength);
  ::close(fd);
  return sent >= 0;
}

std::vector<SocketFd> TakeServiceSockets() {
  std::vector<SocketFd> taken;
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const std::vector<std::string> names = SplitNames(std::getenv("LISTEN_FDNAMES"));
  const bool ours = pid != nullptr && count != nullptr && std::strtoll(pid, nullptr, 10) == ::getpid();
  const long passed = ours ? std::strtol(count, nullptr, 10) : 0;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  for (long i = 0; i < passed && i < static_cast<long>(kMostFdsSent); ++i) {
    const int fd = kFirstPassedFd + static_cast<int>(i);
    const bool named = names.size() <= static_cast<size_t>(i) || names[i] == kListenFdName || names[i] == "unknown";
    if (!named || !IsListeningTcp(fd)) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    taken.emplace_back(fd);
  }
  return taken;
}

}  // namespace vesk::server
