// One connection, request after request, from accept to close: it reads a
// head and a body, answers, keeps the connection alive or lingers after an
// error; a request the module keeps open is handed to its OpenResponse.
#ifndef VESK_SERVER_CONNECTION_H
#define VESK_SERVER_CONNECTION_H

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/socket_fd.h"
#include "http/request_handler.h"
#include "net/address_limits.h"
#include "net/connection_registry.h"
#include "net/handler_memory.h"
#include "net/open_response.h"
#include "net/read_blocks.h"

namespace vesk::server {

// How a connection is served; fixed for the server's lifetime.
struct ConnectionSettings {
  uint64_t maxBody;
  std::chrono::seconds readTimeout;
  bool accessLog;
  // A pending request that writes nothing for this long is ended.
  std::chrono::seconds pendingIdleLimit;
};

class Connection final : public std::enable_shared_from_this<Connection>,
                         public ConnectionRegistry::Member,
                         private StreamSink,
                         private OpenResponse::Owner {
 public:
  // Takes over `fd`, a connected non-blocking socket accepted on the
  // thread that runs `io`, whose registry shard is `shard`. `limits` has
  // counted `remote` for this connection (unless exempt); the connection
  // releases it when it ends.
  Connection(boost::asio::io_context& io, SocketFd fd, size_t shard, const ServerContext& context,
             const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
             const boost::asio::ip::address& remote);
  ~Connection();

  void Run();

  // ConnectionRegistry::Member. A stop finishes the requests already
  // received, then closes; an open response gets its error completion and
  // ends once the module is done.
  std::shared_ptr<Member> Hold() override { return weak_from_this().lock(); }
  void Stop() override;
  void EndStream(EndReason reason, const ExtensionModule* module) override;
  std::shared_ptr<void> TakeStreamHold() override { return stream_ ? stream_->TakeHold() : nullptr; }

 private:
  // Where the connection is. Every change goes through Enter, which also
  // tells the registry what it needs to know:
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
    Idle,         // kept alive, its storage given back: waiting without a buffer; may be chosen to close
    Lingering,    // after an error answer: reading what the client still sends
    Streaming,    // the module keeps the response open: stream_ has the socket
    Closed,
  };
  // What the one timer waits for.
  enum class TimerUse {
    None,
    Deadline,   // a read, a write or a linger that takes too long
    IdleLimit,  // the end of an idle connection's wait for its next request
    Room,       // the next try of an answer whose room was busy
  };

  // Told to stop by a handover while its first request has not been read:
  // the request is read and answered all the same.
  bool AnswersFirstRequest() const;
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
  // This request's head was taken whole: it is logged and counted by it.
  bool HeadTaken() const { return exchange_ && exchange_->parser && exchange_->parser->is_header_done(); }

  // A pending request: its head goes out as any answer's, then stream_
  // takes over. The module's writes and end come from any thread.
  void StartStream();
  void OnStreamHeadSent(boost::beast::error_code ec);
  void StreamWrite(std::string bytes) override;
  void StreamDone(bool ok) override;
  // Told to stop: the open response ends, with a hint to reconnect at once
  // when the next process serves from now.
  void EndStreamForStop();
  void CloseSocket() override;
  void ResponseFinished() override;

  // For an answer finished at `now`.
  void LogRequest(std::chrono::steady_clock::time_point now);
  void CountRequest(std::chrono::steady_clock::time_point now);

  // What a request needs, from its head to its answer: kept through a row
  // of pipelined requests, given back whenever the connection goes idle.
  struct Exchange {
    Exchange(std::function<bool()> peerHasReset, StreamSink& sink) : call(std::move(peerHasReset), sink) {}
    std::optional<RequestParser> parser;
    Response response;
    std::string head;  // the response's status line and fields
    ModuleCall call;
    std::string client;  // storage for the client address
    std::string scratch;
  };

  // The socket is in exactly one of these: fd_ until Attach, then socket_.
  SocketFd fd_;
  Socket socket_;
  Timer timer_;
  unsigned timerRun_ = 0;  // which wait of the timer's is the current one
  TimerUse timerUse_ = TimerUse::None;
  // For the waits of an idle connection, and of a head to come.
  HandlerMemory timerWait_;
  HandlerMemory socketWait_;
  boost::beast::basic_flat_buffer<ReadBlockAllocator<char>> buffer_;
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<OpenResponse> stream_;  // once the module keeps the response open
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
  size_t headBytes_ = 0;        // of the head being read, empty lines before it included
  uint64_t requestsTaken_ = 0;  // whole requests read: the registry hears of the first
  unsigned roomWaits_ = 0;      // this request's waits for its room
  std::chrono::steady_clock::time_point roomWaitSince_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastRead_;   // when bytes last came from the socket
  std::chrono::steady_clock::time_point idleUntil_;  // an idle connection is ended
  Phase phase_ = Phase::Waiting;
  // Told to stop (by the registry, at shutdown or to make room); comes in
  // any phase, and is acted on when the phase allows.
  bool stopAsked_ = false;
  std::optional<bool> peerReset_;  // whether the client has reset, once looked at for this request
};

}  // namespace vesk::server

#endif  // VESK_SERVER_CONNECTION_H
