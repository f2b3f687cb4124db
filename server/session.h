// The session that serves one connection, request after request, from
// accept to close.
#ifndef VESK_SERVER_SESSION_H
#define VESK_SERVER_SESSION_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "address_limits.h"
#include "connection_registry.h"
#include "handler_memory.h"
#include "read_blocks.h"
#include "request_handler.h"
#include "socket_fd.h"
#include "status.h"

namespace vesk::server {

// How a connection is served; fixed for the server's lifetime.
struct ConnectionSettings {
  uint64_t maxBody;
  std::chrono::seconds readTimeout;
  bool accessLog;
  // A pending request that writes nothing for this long is ended.
  std::chrono::seconds pendingIdleLimit;
};

class Session final : public std::enable_shared_from_this<Session>, private StreamSink {
 public:
  // Takes over `fd`, a connected non-blocking socket accepted on the
  // thread that runs `io`, whose registry shard is `shard`. `limits` has
  // counted `remote` for this connection (unless exempt); the session
  // releases it when it ends.
  Session(boost::asio::io_context& io, SocketFd fd, size_t shard, const ServerContext& context,
          const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
          const boost::asio::ip::address& remote);
  ~Session();

  void Run();
  // Requests already received are finished; then the connection closes. A
  // pending one gets its error completion and ends once the module is done.
  void Stop();
  // An open response of `module`'s ends, as at a stop: its room was
  // removed.
  void EndStreamOf(const ExtensionModule* module);
  // The open response ends to make room for newer ones (the registry's
  // limits of open responses).
  void EndStreamToMakeRoom();
  // After the server's threads have stopped: a pending request the module
  // never ended keeps its session, the block the module was handed, alive
  // to the end of the process. Hands over that hold, or null.
  std::shared_ptr<Session> TakeStreamHold() { return std::move(streamHold_); }

 private:
  // Where the session is with its connection. Every change goes through
  // Enter, which also tells the registry what it needs to know:
  //   Waiting     -> ReadingHead, Closed
  //   ReadingHead -> Busy, Closed
  //   Busy        -> ReadingHead (a pipelined request), Idle, Lingering, Streaming, Closed
  //   Idle        -> ReadingHead, Closed
  //   Streaming   -> Closed
  //   Lingering   -> Closed
  enum class Phase {
    Waiting,      // new: for the first bytes of the first request
    ReadingHead,  // a head, and any empty lines before it
    Busy,         // a request taken: its body, its answer, the write
    Idle,         // kept alive: for the next request; may be chosen to close
    Lingering,    // after an error answer: reading what the client still sends
    Streaming,    // a pending request: the module writes when it likes
    Closed,
  };

  // `now` is when an Idle phase begins.
  void Enter(Phase next, std::chrono::steady_clock::time_point now = {});
  void Start();
  // The next request on a kept-alive connection, once an answer is sent
  // at `now`.
  void ReadRequest(std::chrono::steady_clock::time_point now);
  // The wait that ends an idle connection at idleUntil_.
  void ArmIdleLimit(std::chrono::steady_clock::duration wait);
  void OnFirstBytes(boost::beast::error_code ec, size_t bytes);
  void OnIdleReadable(boost::beast::error_code ec);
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
  // The request's answer; again after each wait for its room.
  void Answer();
  // Its room has all its share of the threads: the answer is tried again
  // in a moment, with no thread held meanwhile.
  void WaitForRoom();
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
  // The socket's descriptor, whoever holds it; -1 once closed.
  int Descriptor() { return socket_.is_open() ? socket_.native_handle() : fd_.get(); }
  void Close();
  // Whether a read error ends the connection quietly, or is answered with
  // an HTTP error.
  void OnReadError(boost::beast::error_code ec, const char* what);
  bool PeerHasReset();

  // A pending request, all on the session's thread. The head (and what
  // the module sent during its call) goes out first; then one read stays
  // outstanding to see the client leave, and one timer ends a request
  // that writes nothing for the limit.
  void StreamWrite(std::string bytes) override;
  void StreamDone(bool ok) override;
  void StartStream();
  void OnStreamHeadSent(boost::beast::error_code ec);
  void WatchClient();
  void OnClientBytes(boost::beast::error_code ec, size_t bytes);
  void ArmStreamTimer(std::chrono::steady_clock::duration wait);
  // Sends the next write, or after the module's end the last chunk, when
  // the socket is free.
  void PumpStream();
  void OnStreamWrite(boost::beast::error_code ec, size_t bytes);
  // The error completion; `closeSocket` for a client gone or too slow.
  void EndStream(DWORD error, bool closeSocket);
  void FinishStream();

  // For an answer finished at `now`.
  void LogRequest(std::chrono::steady_clock::time_point now);
  void CountRequest(std::chrono::steady_clock::time_point now);

  // What a request needs, from its head to its answer (and a pending
  // one's stream): kept through a row of pipelined requests, given back
  // whenever the connection goes idle.
  struct Exchange {
    Exchange(std::function<bool()> peerHasReset, StreamSink& sink) : call(std::move(peerHasReset), sink) {}
    std::optional<RequestParser> parser;
    Response response;
    std::string head;  // the response's status line and fields
    ModuleCall call;
    std::string client;  // storage for the client address
    std::string scratch;
    std::string streamOut;  // the module's write waiting for the socket
    std::string chunkHead;  // the chunk size line of the write in flight
    std::array<char, 64> watch{};
  };

  // The socket is in exactly one of these: fd_ until Attach, then socket_.
  SocketFd fd_;
  // On the io_context's own executor: no type-erased executor to go
  // through for every wait and completion.
  boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type> socket_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      timer_;
  unsigned timerRun_ = 0;  // which StartTimer the pending wait belongs to
  // For the waits of an idle connection, and of a head to come.
  HandlerMemory timerWait_;
  HandlerMemory socketWait_;
  boost::beast::basic_flat_buffer<ReadBlockAllocator<char>> buffer_;
  std::unique_ptr<Exchange> exchange_;
  const ServerContext& context_;
  const ConnectionSettings& settings_;
  ConnectionRegistry& registry_;
  AddressLimits& limits_;
  const boost::asio::ip::address remote_;
  ConnectionRegistry::Entry entry_;
  const size_t shard_;
  Peer peer_;
  std::string_view clientAddress_;
  size_t lingered_ = 0;
  size_t headBytes_ = 0;  // of the head being read, empty lines before it included
  unsigned roomWaits_ = 0;  // this request's waits for its room
  std::chrono::steady_clock::time_point roomWaitSince_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastRead_;  // when bytes last came from the socket
  std::chrono::steady_clock::time_point idleUntil_;  // an idle connection is ended
  Phase phase_ = Phase::Waiting;
  // Facts beside the phase, each with a life of its own:
  bool stopping_ = false;       // told to stop; comes in any phase
  bool fresh_ = true;           // the registry still counts no answer finished
  bool requestParsed_ = false;  // this request's head was taken whole
  bool idleArmed_ = false;      // the timer's wait is ArmIdleLimit's
  std::optional<bool> peerReset_;  // whether the client has reset, once looked at for this request

  // A pending request. The hold keeps the session, and with it the block
  // the module was handed, until the module is done with it.
  std::shared_ptr<Session> streamHold_;
  DWORD streamBytes_ = 0;     // of the module's write in flight
  size_t clientBytes_ = 0;    // read from the client while streaming, discarded
  std::chrono::steady_clock::time_point lastProgress_;  // streaming began, or a write last finished
  bool chunked_ = false;
  bool headSent_ = false;
  bool roomClosed_ = false;  // the open response's room was removed
  bool crowdedOut_ = false;  // ended to make room for newer open responses
  bool hasOut_ = false;
  bool socketBusy_ = false;   // a write of the stream in flight
  bool streamEnded_ = false;  // the error completion is given
  bool moduleDone_ = false;
  bool moduleOk_ = true;
  bool lastChunkSent_ = false;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_SESSION_H
