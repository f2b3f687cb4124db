// Connections: a listener per thread, the session that serves one
// connection request after request, and the registry that counts them and
// stops them at shutdown.
#ifndef VESK_SERVER_SESSION_H
#define VESK_SERVER_SESSION_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/intrusive/list.hpp>

#include "address_limits.h"
#include "request_handler.h"
#include "status.h"

namespace vesk::server {

class Session;

// How a connection is served; fixed for the server's lifetime.
struct ConnectionSettings {
  uint64_t maxBody;
  std::chrono::seconds readTimeout;
  bool accessLog;
};

// The open connections, in one shard per thread: a session is added to,
// marked idle in and removed from the shard of its own thread, so those
// steps take a lock no other thread wants. The listener admits a
// connection only while fewer than `capacity` are open. From the high-water
// mark on, each new one also picks one to close: the oldest that has not
// finished a first request (a flood of silent connections closes its own),
// else the oldest idle keep-alive one. A chosen connection finishes the
// answer in flight, if any, then closes. At shutdown every session is told
// to stop, and `onDrained` runs once the last is gone.
class ConnectionRegistry {
  using Hook = boost::intrusive::list_member_hook<>;

 public:
  // A session's place in its shard; written only under that shard's lock.
  struct Entry {
    Hook all;
    Hook waiting;  // in its shard's fresh or idle list
    Session* session = nullptr;
    size_t shard = 0;
    bool fresh = false;   // has not finished a first request
    bool chosen = false;  // picked to close: never a candidate again
    std::chrono::steady_clock::time_point since;  // added, or idle since
  };

  ConnectionRegistry(size_t capacity, size_t shards);

  // Takes a place for one more connection, or false when all are taken;
  // from the high-water mark on, picks one to close either way. A place
  // taken is given back by Remove.
  bool Admit();
  size_t Count() const { return count_.load(std::memory_order_relaxed); }
  // The most open at once since the last call (roughly), and starts over.
  size_t TakePeak() { return peak_.exchange(Count(), std::memory_order_relaxed); }
  // For a connection admitted. False once stopping: the session then
  // closes at once. `shard` is the thread's; the session keeps using it.
  bool Add(Entry& entry, size_t shard);
  // Gives back the place Admit took; unlinks `entry` if it was added.
  void Remove(Entry& entry);
  // A first request answered: no longer fresh.
  // REQUIRES: `entry` was added.
  void Served(Entry& entry);
  // A kept-alive connection waits for its next request, or stops waiting.
  // REQUIRES: `entry` was added.
  void SetIdle(Entry& entry, bool idle);
  // REQUIRES: called once. `onDrained` may run on any thread, possibly
  // before StopAll returns.
  void StopAll(std::function<void()> onDrained);

 private:
  template <Hook Entry::*member>
  using List = boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, Hook, member>,
                                      boost::intrusive::constant_time_size<false>>;

  struct alignas(64) Shard {
    std::mutex mutex;
    List<&Entry::all> all;        // GUARDED_BY(mutex)
    List<&Entry::waiting> fresh;  // GUARDED_BY(mutex), oldest first
    List<&Entry::waiting> idle;   // GUARDED_BY(mutex), oldest first
    bool stopping = false;    // GUARDED_BY(mutex)
  };

  // Tells the oldest candidate to close, if there is one.
  void Evict();
  void Drained();

  const size_t capacity_;
  const size_t highWater_;
  std::vector<Shard> shards_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> closing_{0};  // chosen to close, not yet removed
  std::atomic<bool> stopping_{false};
  std::mutex drainMutex_;
  std::function<void()> onDrained_;  // GUARDED_BY(drainMutex_)
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes over `fd`, a connected non-blocking socket accepted on the
  // thread that runs `io`, whose registry shard is `shard`. `limits` has
  // counted `remote` for this connection (unless exempt); the session
  // releases it when it ends.
  Session(boost::asio::io_context& io, int fd, size_t shard, const ServerContext& context,
          const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
          const boost::asio::ip::address& remote);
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
  // Empty lines before a request line are skipped (a client may send one
  // after a body); they count against the head's limit. False when it
  // waits for more, or has answered.
  bool SkipEmptyLines();
  void OnLeadingBytes(boost::beast::error_code ec, size_t bytes);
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
  // Hands the socket to the event loop before the first wait on it. A
  // connection answered at once and closed never needs it.
  bool Attach();
  void Close();
  // Whether a read error ends the connection quietly, or is answered with
  // an HTTP error.
  void OnReadError(boost::beast::error_code ec, const char* what);
  bool PeerHasReset();
  void LogRequest();
  void CountRequest();

  int fd_;                               // -1 once closed
  boost::asio::ip::tcp::socket socket_;  // holds fd_ once attached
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
  ConnectionRegistry::Entry entry_;
  const size_t shard_;
  Peer peer_;
  std::string client_;     // storage for the client address
  std::string_view clientAddress_;
  std::string scratch_;
  size_t lingered_ = 0;
  size_t headBytes_ = 0;  // of the head being read, empty lines before it included
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastRead_;  // when bytes last came from the socket
  Phase phase_ = Phase::ReadingHead;
  bool requestParsed_ = false;
  bool stopping_ = false;
  bool attached_ = false;
  bool idle_ = false;  // told to the registry
  bool resetChecked_ = false;  // for this request
  bool peerReset_ = false;
  bool servedOne_ = false;  // a head has been read on this connection
  bool fresh_ = true;       // no answer finished yet, told to the registry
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
  // `shard` is the thread's in the registry.
  Listener(boost::asio::io_context& io, size_t shard, const ServerContext& context,
           const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
           const boost::asio::ip::tcp::endpoint& endpoint, bool shared, bool first, boost::beast::error_code& ec);

  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  void Run();
  // Closes the acceptor; connections already accepted go on.
  void Stop();

 private:
  // Takes what is pending, a batch a turn, then waits for more.
  void Accept();
  void Take(int fd, const boost::asio::ip::address& remote);
  static void OpenAndBind(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                          bool shared, boost::beast::error_code& ec);
  // Answers 503 and closes; counted, and in the access log.
  void Refuse(int fd, const boost::asio::ip::address& remote, Refusal reason);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const size_t shard_;
  boost::asio::steady_timer retry_;
  const ServerContext& context_;
  const ConnectionSettings& settings_;
  ConnectionRegistry& registry_;
  AddressLimits& limits_;
  bool stopped_ = false;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_SESSION_H
