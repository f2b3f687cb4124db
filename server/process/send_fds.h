// One message on a unix socket, with descriptors passed beside it.
#ifndef VESK_SERVER_PROCESS_SEND_FDS_H
#define VESK_SERVER_PROCESS_SEND_FDS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <span>
#include <string_view>

namespace vesk::server {

// sendmsg of `message` with `fds` as SCM_RIGHTS, to `to` (null: the
// connected peer); retried on EINTR. What sendmsg returns.
ssize_t SendWithFds(int fd, std::string_view message, std::span<const int> fds, const sockaddr* to = nullptr,
                    socklen_t toLength = 0);

}  // namespace vesk::server

#endif  // VESK_SERVER_PROCESS_SEND_FDS_H
