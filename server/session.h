// Connections: a listener per thread, the session that serves one
// connection request after request, and the registry that counts them and
// stops them at shutdown.
#ifndef VESK_SERVER_SESSION_H
#define VESK_SERVER_SESSION_H

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "address_limits.h"
#include "request_handler.h"

namespace vesk::server {

class Session;

// How a connection is served; fixed for the server's lifetime.
struct ConnectionSettings {
  uint64_t maxBody;
  std::chrono::seconds readTimeout;
  bool accessLog;
};

// The open connections. The listener admits at most `capacity`; from the
// high-water mark on, each new connection closes the oldest idle keep-alive
// one, and only when none is idle are new ones refused. At shutdown every
// session is told to stop, and `onDrained` runs once the last is gone.
class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(size_t capacity);

  // Whether one more connection may be taken; may close an idle one to
  // make room.
  bool Admit();
  size_t Count() const;
  // False once stopping: the session then closes at once.
  bool Add(Session* session);
  void Remove(Session* session);
  // A kept-alive connection waits for its next request, or stops waiting.
  void SetIdle(Session* session, bool idle);
  // REQUIRES: called once. `onDrained` may run on any thread, possibly
  // before StopAll returns.
  void StopAll(std::function<void()> onDrained);

 private:
  struct Entry {
    std::list<Session*>::iterator idle;
    bool isIdle = false;
  };

  const size_t capacity_;
  const size_t highWater_;
  mutable std::mutex mutex_;
  std::unordered_map<Session*, Entry> sessions_;  // GUARDED_BY(mutex_)
  std::list<Session*> idle_;                      // GUARDED_BY(mutex_), oldest first
  bool stopping_ = false;                         // GUARDED_BY(mutex_)
  std::function<void()> onDrained_;               // GUARDED_BY(mutex_)
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `limits` has counted `remote` for this connection (unless exempt); the
  // session releases it when it ends.
  Session(boost::asio::ip::tcp::socket&& socket, const ServerContext& context, const ConnectionSettings& settings,
          ConnectionRegistry& registry, AddressLimits& limits, const boost::asio::ip::address& remote);
  ~Session();

  void Run();
  // Requests already received are finished; then the connection closes.
  void Stop();
  // Closes the connection if it still waits for a next request.
  void CloseIfIdle();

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
  void SendError(boost::beast::http::status status);
  // Sends the head and the body in one gather write; the write timer runs
  // only when the socket cannot take it all at once.
  void Write();
  void OnWrite(boost::beast::error_code ec, size_t bytes);
  // One timer a phase that has to wait: for a request, for the rest of a
  // head or body, for a write the socket could not take at once, lingering.
  void StartTimer(std::chrono::steady_clock::duration timeout);
  // After an error answer with input left unread, or with bytes read past
  // the request: stop sending, read what the client still sends for a
  // moment so that it sees the answer rather than a reset.
  bool NeedsLinger() const;
  void Linger();
  void OnLinger(boost::beast::error_code ec, size_t bytes);
  void Close();
  // Whether a read error ends the connection quietly, or is answered with
  // an HTTP error.
  void OnReadError(boost::beast::error_code ec, const char* what);
  bool PeerHasReset();
  void LogRequest();
  void CountRequest();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  unsigned timerRun_ = 0;  // which StartTimer the pending wait belongs to
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Response response_;
  std::string head_;  // the response's status line and fields
  ModuleCall call_;
  const ServerContext& context_;
  const ConnectionSettings& settings_;
  ConnectionRegistry& registry_;
  AddressLimits& limits_;
  const boost::asio::ip::address remote_;
  Peer peer_;
  std::string client_;     // storage for the client address
  std::string_view clientAddress_;
  std::string scratch_;
  size_t lingered_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastRead_;  // when bytes last came from the socket
  Phase phase_ = Phase::ReadingHead;
  bool requestParsed_ = false;
  bool stopping_ = false;
  bool registered_ = false;
  bool idle_ = false;  // told to the registry
  bool resetChecked_ = false;  // for this request
  bool peerReset_ = false;
  bool servedOne_ = false;  // a head has been read on this connection
};

// Accepts on the io_context of one thread, and the sessions it starts stay
// there for their whole life. With several threads each has a listener of
// its own on the same port (SO_REUSEPORT), and the kernel spreads the new
// connections over them.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens, binds and listens; `ec` tells why it could not. `shared`: the
  // port is shared with this server's other listeners. The first of them
  // passes `first` and fails, like a lone listener, when anything else
  // listens on the port.
  Listener(boost::asio::io_context& io, const ServerContext& context, const ConnectionSettings& settings,
           ConnectionRegistry& registry, AddressLimits& limits, const boost::asio::ip::tcp::endpoint& endpoint,
           bool shared, bool first, boost::beast::error_code& ec);

  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  void Run();
  // Closes the acceptor; connections already accepted go on.
  void Stop();

 private:
  void Accept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  void Take(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote);
  static void OpenAndBind(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                          bool shared, boost::beast::error_code& ec);
  // Answers 503 and closes.
  static void Refuse(boost::asio::ip::tcp::socket& socket);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint remote_;  // of the connection being accepted
  boost::asio::steady_timer retry_;
  const ServerContext& context_;
  const ConnectionSettings& settings_;
  ConnectionRegistry& registry_;
  AddressLimits& limits_;
  bool stopped_ = false;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_SESSION_H
