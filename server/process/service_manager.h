// What the server tells the service manager that started it, and what it
// takes back from it: the readiness protocol over $NOTIFY_SOCKET (READY=1,
// MAINPID= after a handover, FDSTORE=1 for the listening sockets), and the
// sockets kept in its store, passed back as LISTEN_FDS at the next start.
// Without a service manager every call does nothing.
#ifndef VESK_SERVER_SERVICE_MANAGER_H
#define VESK_SERVER_SERVICE_MANAGER_H

#include <span>
#include <string_view>
#include <vector>

#include "base/socket_fd.h"

namespace vesk::server {

// The name the listening sockets are kept under (FDNAME=).
inline constexpr std::string_view kListenFdName = "listen";

// Sends `message` ("READY=1", "MAINPID=N\nREADY=1") with `fds` attached,
// to $NOTIFY_SOCKET; false when there is none or it cannot be reached.
bool NotifyServiceManager(std::string_view message, std::span<const int> fds = {});

// The listening sockets the service manager passed to this process
// (LISTEN_PID is ours, LISTEN_FDS of them, named kListenFdName or not
// named), taken over and the variables removed, so that a process this
// one starts is not given them by mistake. Any other descriptor passed is
// closed.
std::vector<SocketFd> TakeServiceSockets();

}  // namespace vesk::server

#endif  // VESK_SERVER_SERVICE_MANAGER_H
