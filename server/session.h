// Connections: the listener that owns the acceptor, the session that serves
// one connection request after request, and the registry that counts them
// and stops them at shutdown.
#ifndef VESK_SERVER_SESSION_H
#define VESK_SERVER_SESSION_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include "request_handler.h"

namespace vesk::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class Session;

// How a connection is served; fixed for the server's lifetime.
struct ConnectionSettings {
  uint64_t maxBody;
  std::chrono::seconds readTimeout;
  bool accessLog;
};

// The open connections. The listener admits at most `capacity`; at shutdown
// every session is told to stop, and `onDrained` runs once the last is gone.
class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(size_t capacity) : capacity_(capacity) {}

  bool Full() const;
  size_t Count() const;
  // False once stopping: the session then closes at once.
  bool Add(Session* session);
  void Remove(Session* session);
  // REQUIRES: called once. `onDrained` may run on any thread, possibly
  // before StopAll returns.
  void StopAll(std::function<void()> onDrained);

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_set<Session*> sessions_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                  // GUARDED_BY(mutex_)
  std::function<void()> onDrained_;        // GUARDED_BY(mutex_)
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const ServerContext& context, const ConnectionSettings& settings,
          ConnectionRegistry& registry);
  ~Session();

  void Run();
  // Requests already received are finished; then the connection closes.
  void Stop();

 private:
  enum class Phase { Idle, ReadingHead, Busy, Lingering };

  void Start();
  void ReadRequest();
  void OnFirstBytes(boost::beast::error_code ec, size_t bytes);
  void ReadHead();
  void OnHead(boost::beast::error_code ec, size_t bytes);
  void OnContinueSent(boost::beast::error_code ec, size_t bytes);
  void ReadBody();
  void OnBody(boost::beast::error_code ec, size_t bytes);
  void Respond();
  void SendError(http::status status);
  void Write();
  void OnWrite(boost::beast::error_code ec, size_t bytes);
  // After an error answer: stop sending, read what the client still sends
  // for a moment so that it sees the answer rather than a reset.
  void Linger();
  void OnLinger(boost::beast::error_code ec, size_t bytes);
  void Close();
  // Whether a read error ends the connection quietly, or is answered with
  // an HTTP error.
  void OnReadError(boost::beast::error_code ec, const char* what);
  bool PeerHasReset();
  void LogRequest();
  void CountRequest();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  ModuleCall call_;
  const ServerContext& context_;
  const ConnectionSettings& settings_;
  ConnectionRegistry& registry_;
  Peer peer_;
  std::string client_;     // storage for the client address
  std::string_view clientAddress_;
  std::string scratch_;
  size_t lingered_ = 0;
  std::chrono::steady_clock::time_point started_;
  Phase phase_ = Phase::ReadingHead;
  bool requestParsed_ = false;
  bool stopping_ = false;
  bool registered_ = false;
  bool peerReset_ = false;
  bool servedOne_ = false;  // a head has been read on this connection
};

// Accepts on its own io_context and hands each connection to the next of
// the workers' io_contexts in turn; a session stays on its io_context, and
// so on one thread, for its whole life.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens, binds and listens; `ec` tells why it could not.
  Listener(net::io_context& io, std::vector<net::io_context*> workers, const ServerContext& context,
           const ConnectionSettings& settings, ConnectionRegistry& registry, const tcp::endpoint& endpoint,
           boost::beast::error_code& ec);

  tcp::endpoint LocalEndpoint() const;
  void Run();
  // Closes the acceptor; connections already accepted go on.
  void Stop();

 private:
  void Accept();
  void OnAccept(boost::beast::error_code ec, tcp::socket socket);

  std::vector<net::io_context*> workers_;
  size_t nextWorker_ = 0;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  const ServerContext& context_;
  const ConnectionSettings& settings_;
  ConnectionRegistry& registry_;
  bool stopped_ = false;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_SESSION_H
