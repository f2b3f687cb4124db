// The listening socket of one thread, which starts a connection for each
// connection it accepts.
#ifndef VESK_SERVER_LISTENER_H
#define VESK_SERVER_LISTENER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include "base/socket_fd.h"
#include "host/mutex.h"
#include "http/request_handler.h"
#include "http/status_pages.h"
#include "net/address_limits.h"
#include "net/connection_registry.h"

namespace vesk::server {

struct ConnectionSettings;

// Accepts on the io_context of one thread. With several threads each has a
// listener of its own on the same port (SO_REUSEPORT), and the kernel
// spreads the new connections over them, unevenly; the registry places
// each on the thread with the fewest, most often the listener's own, and
// its connection stays there for its whole life.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens, binds and listens; `ec` tells why it could not. `shared`: the
  // port is shared with this server's other listeners. The first of them
  // passes `first` and fails, like a lone listener, when anything else
  // listens on the port.
  // `shard` is the thread's in the registry, and `loops` every thread's
  // io_context, by shard; they outlive the listener.
  Listener(std::span<boost::asio::io_context* const> loops, size_t shard, const ServerContext& context,
           const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
           const boost::asio::ip::tcp::endpoint& endpoint, bool shared, bool first, boost::beast::error_code& ec);
  // The same on a listening socket this process was given (by the process
  // that handed over to it, or the service manager's store).
  Listener(std::span<boost::asio::io_context* const> loops, size_t shard, const ServerContext& context,
           const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits, SocketFd listening,
           boost::beast::error_code& ec);

  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  // A descriptor of its own for the listening socket (to hand over or to
  // keep), or an empty one once it is closed.
  SocketFd DuplicateSocket() const;
  void Run();
  // Closes the acceptor; connections already accepted go on.
  void Stop();
  // Accepts again after Stop, on `listening` (the same socket, kept).
  void Resume(SocketFd listening);
  // While the thread of `held` is held in a call into a room, this one
  // also takes the connections waiting on that one's socket; Uncover ends
  // that. From any thread.
  void Cover(const Listener& held);
  void Uncover(const Listener& held);

 private:
  // Another listener's socket, taken from on this thread.
  struct Covering {
    Covering(const Listener* of, boost::asio::io_context& io) : of(of), acceptor(io), retry(io) {}
    const Listener* of;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
  };

  // Takes what is pending on this listener's socket (or on `covering`'s),
  // a batch a turn, then waits for more.
  void Accept(const std::shared_ptr<Covering>& covering);
  void Take(SocketFd fd, const boost::asio::ip::address& remote);
  // Runs on the thread of `shard`.
  void Open(size_t shard, SocketFd fd, const boost::asio::ip::address& remote);
  // The members every constructor sets.
  Listener(std::span<boost::asio::io_context* const> loops, size_t shard, const ServerContext& context,
           const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits);
  // Takes `listening` as the acceptor's socket, non-blocking.
  void Adopt(SocketFd& listening, boost::beast::error_code& ec);
  static void OpenAndBind(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                          bool shared, boost::beast::error_code& ec);
  // Answers 503 and closes; counted, and in the access log.
  void Refuse(SocketFd fd, const boost::asio::ip::address& remote, Refusal reason);

  const std::span<boost::asio::io_context* const> loops_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const size_t shard_;
  boost::asio::steady_timer retry_;
  const ServerContext& context_;
  const ConnectionSettings& settings_;
  ConnectionRegistry& registry_;
  AddressLimits& limits_;
  bool stopped_ = false;
  std::list<std::shared_ptr<Covering>> coverings_;
  // The socket's descriptor for Cover on other threads; -1 once closed.
  mutable Mutex socketMutex_;
  int socket_ VESK_GUARDED_BY(socketMutex_) = -1;
};

// Which listener takes the connections waiting on a held thread's: the
// next free one after it. Used by one thread (the watch's) alone.
class ListenerCovers {
 public:
  explicit ListenerCovers(std::span<const std::shared_ptr<Listener>> listeners)
      : listeners_(listeners), held_(listeners.size(), false), coveredBy_(listeners.size(), kNobody) {}
  // The thread of listener `index` is held, or free again.
  void Held(size_t index, bool held);

 private:
  static constexpr size_t kNobody = static_cast<size_t>(-1);
  void Cover(size_t index);
  void Uncover(size_t index);

  const std::span<const std::shared_ptr<Listener>> listeners_;
  std::vector<bool> held_;
  std::vector<size_t> coveredBy_;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_LISTENER_H
