// Accepting: each listener takes the connections pending on its own
// socket, a batch a turn, and starts a connection for each it admits.
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "http/common_fields.h"
#include "net/connection.h"
#include "net/connection_pool.h"

namespace vesk::server {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::steady_clock;

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;

using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// The refusal's status line, then the common fields, then the rest.
constexpr std::string_view kFullStatus = "HTTP/1.1 503 Service Unavailable\r\n";
constexpr std::string_view kFullAnswer =
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Content-Length: 24\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable\n";

// A listener out of descriptors fails every accept until one frees: one
// line a second at most for all of them, with how many were not told.
void LogAcceptFailure(int error) {
  static std::atomic<int64_t> lastSecond{-1};
  static std::atomic<uint64_t> untold{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now().time_since_epoch()).count();
  int64_t last = lastSecond.load(std::memory_order_relaxed);
  if (last == now || !lastSecond.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    untold.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string what = "accept";
  if (const uint64_t more = untold.exchange(0, std::memory_order_relaxed); more > 0) {
    what += " (" + std::to_string(more) + " more like it in the last second)";
  }
  LogFailure(beast::error_code(error, boost::system::system_category()), what);
}

net::ip::address AddressOf(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return net::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
  return net::ip::address_v4(ntohl(v4.sin_addr.s_addr));
}

// What accept reports for the connection it was taking, rather than for
// the listener.
bool IsDroppedConnection(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Closes an acceptor whose socket other descriptors still hold (a kept
// copy, another thread's cover): taken out of the event loop's set first,
// which closing alone would not do while the socket lives on.
void CloseAcceptor(tcp::acceptor& acceptor) {
  if (!acceptor.is_open()) return;
  beast::error_code ec;
  const int fd = acceptor.release(ec);
  if (!ec && fd >= 0) {
    ::close(fd);
    return;
  }
  acceptor.close(ec);
}

}  // namespace

Listener::Listener(std::span<net::io_context* const> loops, size_t shard, const ServerContext& context,
                   const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits)
    : loops_(loops),
      io_(*loops[shard]),
      acceptor_(io_),
      shard_(shard),
      retry_(io_),
      context_(context),
      settings_(settings),
      registry_(registry),
      limits_(limits) {}

Listener::Listener(std::span<net::io_context* const> loops, size_t shard, const ServerContext& context,
                   const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
                   const tcp::endpoint& endpoint, bool shared, bool first, beast::error_code& ec)
    : Listener(loops, shard, context, settings, registry, limits) {
  // Sharing the port would also let a second server join this one's
  // listeners: the first checks that nothing else listens there.
  if (shared && first && endpoint.port() != 0) {
    tcp::acceptor probe(io_);
    OpenAndBind(probe, endpoint, false, ec);
    if (ec) return;
  }
  OpenAndBind(acceptor_, endpoint, shared, ec);
  if (ec) return;
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return;
  // Accept() takes connections until none is pending.
  acceptor_.non_blocking(true, ec);
  if (ec) return;
  Hold hold(socketMutex_);
  socket_ = acceptor_.native_handle();
}

Listener::Listener(std::span<net::io_context* const> loops, size_t shard, const ServerContext& context,
                   const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
                   SocketFd listening, beast::error_code& ec)
    : Listener(loops, shard, context, settings, registry, limits) {
  Adopt(listening, ec);
}

void Listener::Adopt(SocketFd& listening, beast::error_code& ec) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ec = beast::error_code(errno, boost::system::system_category());
    return;
  }
  acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening.get(), ec);
  if (ec) return;
  listening.release();
  acceptor_.non_blocking(true, ec);
  if (ec) return;
  Hold hold(socketMutex_);
  socket_ = acceptor_.native_handle();
}

SocketFd Listener::DuplicateSocket() const {
  Hold hold(socketMutex_);
  return SocketFd(socket_ >= 0 ? ::fcntl(socket_, F_DUPFD_CLOEXEC, 0) : -1);
}

void Listener::OpenAndBind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool shared, beast::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return;
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return;
  if (shared) {
    acceptor.set_option(ReusePort(true), ec);
    if (ec) return;
  }
  if (endpoint.address().is_v6()) {
    // "::" takes IPv4 clients too, as IPv4-mapped addresses.
    beast::error_code ignored;
    acceptor.set_option(net::ip::v6_only(false), ignored);
  }
  // Accepted sockets inherit it.
  beast::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  acceptor.bind(endpoint, ec);
}

tcp::endpoint Listener::LocalEndpoint() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Listener::Run() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(nullptr); });
}

void Listener::Stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    self->stopped_ = true;
    {
      Hold hold(self->socketMutex_);
      CloseAcceptor(self->acceptor_);
      self->socket_ = -1;
    }
    self->retry_.cancel();
    for (const auto& covering : self->coverings_) {
      CloseAcceptor(covering->acceptor);
      covering->retry.cancel();
    }
    self->coverings_.clear();
  });
}

void Listener::Resume(SocketFd listening) {
  net::post(acceptor_.get_executor(), [self = shared_from_this(), fd = std::move(listening)]() mutable {
    if (!self->stopped_) return;
    beast::error_code ec;
    self->Adopt(fd, ec);
    if (ec || !self->acceptor_.is_open()) return LogFailure(ec, "accept again");
    self->stopped_ = false;
    self->Accept(nullptr);
  });
}

void Listener::Cover(const Listener& held) {
  // A descriptor of its own for the same socket, so that the two threads
  // never share an acceptor.
  int copy = -1;
  {
    Hold hold(held.socketMutex_);
    if (held.socket_ >= 0) copy = ::fcntl(held.socket_, F_DUPFD_CLOEXEC, 0);
  }
  if (copy < 0) return;
  net::post(io_, [self = shared_from_this(), of = &held, fd = SocketFd(copy)]() mutable {
    if (self->stopped_) return;
    auto covering = std::make_shared<Covering>(of, self->io_);
    beast::error_code ec;
    covering->acceptor.assign(self->acceptor_.local_endpoint(ec).protocol(), fd.get(), ec);
    if (ec) return;
    fd.release();
    self->coverings_.push_back(covering);
    self->Accept(covering);
  });
}

void Listener::Uncover(const Listener& held) {
  net::post(io_, [self = shared_from_this(), of = &held] {
    self->coverings_.remove_if([of](const std::shared_ptr<Covering>& covering) {
      if (covering->of != of) return false;
      CloseAcceptor(covering->acceptor);
      covering->retry.cancel();
      return true;
    });
  });
}

void Listener::Accept(const std::shared_ptr<Covering>& covering) {
  tcp::acceptor& acceptor = covering ? covering->acceptor : acceptor_;
  net::steady_timer& retry = covering ? covering->retry : retry_;
  // A batch a turn, so that the connections already open get their turn too.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    if (stopped_ || !acceptor.is_open()) return;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    SocketFd fd(
        ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      Take(std::move(fd), AddressOf(from));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), covering](beast::error_code ec) {
        if (!ec) self->Accept(covering);
      });
      return;
    }
    // A connection that went away before it was taken, or a signal: the
    // next one may be fine.
    if (IsDroppedConnection(errno)) continue;
    // Out of descriptors or memory: wait a little rather than spin.
    LogAcceptFailure(errno);
    retry.expires_after(kAcceptRetry);
    retry.async_wait([self = shared_from_this(), covering](beast::error_code waited) {
      if (!waited) self->Accept(covering);
    });
    return;
  }
  net::post(io_, [self = shared_from_this(), covering] { self->Accept(covering); });
}

void ListenerCovers::Held(size_t index, bool held) {
  held_[index] = held;
  if (!held) {
    Uncover(index);
    for (size_t other = 0; other < held_.size(); ++other) {
      if (held_[other] && coveredBy_[other] == kNobody) Cover(other);
    }
    return;
  }
  Cover(index);
  // What it covered goes to another.
  for (size_t other = 0; other < held_.size(); ++other) {
    if (coveredBy_[other] != index) continue;
    Uncover(other);
    Cover(other);
  }
}

void ListenerCovers::Cover(size_t index) {
  for (size_t step = 1; step < held_.size(); ++step) {
    const size_t by = (index + step) % held_.size();
    if (held_[by]) continue;
    listeners_[by]->Cover(*listeners_[index]);
    coveredBy_[index] = by;
    return;
  }
}

void ListenerCovers::Uncover(size_t index) {
  if (coveredBy_[index] == kNobody) return;
  listeners_[coveredBy_[index]]->Uncover(*listeners_[index]);
  coveredBy_[index] = kNobody;
}

void Listener::Take(SocketFd fd, const net::ip::address& remote) {
  if (!limits_.Acquire(remote)) return Refuse(std::move(fd), remote, Refusal::PerAddress);
  if (!registry_.Admit()) {
    limits_.Release(remote);
    return Refuse(std::move(fd), remote, Refusal::Capacity);
  }
  const size_t shard = registry_.Place(shard_);
  if (shard == shard_) return Open(shard, std::move(fd), remote);
  // Made on its own thread, so that its memory comes from that thread's
  // arena.
  net::post(*loops_[shard], [self = shared_from_this(), shard, fd = std::move(fd), remote]() mutable {
    self->Open(shard, std::move(fd), remote);
  });
}

void Listener::Open(size_t shard, SocketFd fd, const net::ip::address& remote) {
  std::allocate_shared<Connection>(ConnectionAllocator<Connection>(), *loops_[shard], std::move(fd), shard, context_,
                                   settings_, registry_, limits_, remote)
      ->Run();
}

void Listener::Refuse(SocketFd fd, const net::ip::address& remote, Refusal reason) {
  // A fresh socket's send buffer is empty: this one short write never blocks.
  const std::string_view common = CommonLines();
  std::array<char, 512> answer;
  char* end = std::copy(kFullStatus.begin(), kFullStatus.end(), answer.data());
  end = std::copy(common.begin(), common.end(), end);
  end = std::copy(kFullAnswer.begin(), kFullAnswer.end(), end);
  ::send(fd.get(), answer.data(), static_cast<size_t>(end - answer.data()), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd.get(), SHUT_WR);
  fd.reset();
  RecordRefusal(reason);
  if (!settings_.accessLog) return;
  const std::string client = DescribePeer(remote, context_).address;
  LogAccess({
      .client = client,
      .method = "-",
      .path = "-",
      .status = 503,
      .bytes = kFullAnswer.size() - kFullAnswer.find("\r\n\r\n") - 4,
      .elapsed = std::chrono::microseconds(0),
  });
}

}  // namespace vesk::server
