// A response the module keeps open (it answered HSE_STATUS_PENDING; the
// live page's event stream): its writes as chunks, the client leaving, the
// limit on a response that writes nothing, and the module's completions.
// It is the last answer of its connection, which sends its head and then
// hands it the socket; everything here runs on the connection's thread.
#ifndef VESK_SERVER_OPEN_RESPONSE_H
#define VESK_SERVER_OPEN_RESPONSE_H

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "rooms/module_host.h"

namespace vesk::server {

// On the io_context's own executor: no type-erased executor to go through
// for every wait and completion.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using Timer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

class OpenResponse {
 public:
  // What it needs of its connection.
  class Owner {
   public:
    // Closes the socket, whoever holds it: the client has gone or is too slow.
    virtual void CloseSocket() = 0;
    // The module is done and the response ended: log it, count it, close.
    virtual void ResponseFinished() = 0;

   protected:
    ~Owner() = default;
  };

  // `hold` keeps the connection, and with it the block the module was
  // handed, until the module is done with it (a module that never is keeps
  // it to the server's end). `chunked`: the body goes as chunks (HTTP/1.1).
  // The timer is the connection's, which waits on nothing else meanwhile.
  OpenResponse(Socket& socket, Timer& timer, ModuleCall& call, Owner& owner, std::shared_ptr<void> hold, bool chunked,
               std::chrono::steady_clock::duration idleLimit);

  bool chunked() const { return chunked_; }
  bool finished() const { return phase_ == Phase::Finished; }

  // The head is out and the socket is the connection's event loop's: the
  // client is watched, the idle limit starts, writes may go.
  void HeadSent();
  // The head could not be sent (`ec`, or the socket could not be watched):
  // the client is taken as gone.
  void HeadFailed(boost::beast::error_code ec);
  // What goes before the last chunk of a response ended.
  enum class Farewell {
    None,
    // A handover: the page reconnects at once, to the next process.
    Reconnect,
  };
  // Ends the response with the module's error completion `error`
  // (HSE_ERROR_*), the socket left open for what the module still sends
  // before it is done; asked before the head is out, once it is.
  void AskEnd(DWORD error, Farewell farewell = Farewell::None);
  // The module's write, and its HSE_REQ_DONE_WITH_SESSION (`ok` unless it
  // said HSE_STATUS_ERROR); each after the connection's thread took it.
  void TakeWrite(std::string bytes);
  void ModuleDone(bool ok);
  // The hold, for the registry's keep at the server's end; null once done.
  std::shared_ptr<void> TakeHold() { return std::move(hold_); }

 private:
  // Where the response is. Every phase may see the client leave (the
  // socket closed), which voids a write taken:
  //   HeadOut  -> Open, Ended
  //   Open     -> Ended, LastChunk, Finished
  //   Ended    -> LastChunk, Finished
  //   LastChunk-> Finished
  enum class Phase {
    HeadOut,    // the connection sends the head; an end asked waits in endAsked_
    Open,       // the module writes when it likes
    Ended,      // the error completion given: what the module writes is dropped
    LastChunk,  // the module is done: the last chunk on its way
    Finished,   // the module is done and the connection closed
  };

  void WatchClient();
  void OnClientBytes(boost::beast::error_code ec, size_t bytes);
  void ArmTimer(std::chrono::steady_clock::duration wait);
  // Sends the next write, or after the module's end the last chunk, when
  // the socket is free.
  void Pump();
  void OnWrite(boost::beast::error_code ec, size_t bytes);
  // The error completion; `closeSocket` for a client gone or too slow.
  void End(DWORD error, bool closeSocket);
  void Finish();

  Socket& socket_;
  Timer& timer_;
  ModuleCall& call_;
  Owner& owner_;
  std::shared_ptr<void> hold_;
  const bool chunked_;
  const std::chrono::steady_clock::duration idleLimit_;
  Phase phase_ = Phase::HeadOut;
  unsigned timerRun_ = 0;  // which ArmTimer the pending wait belongs to
  DWORD endAsked_ = 0;     // while the head is out: the end to give once it is
  Farewell farewell_ = Farewell::None;
  std::optional<std::string> waiting_;                  // the module's write waiting for the socket
  std::optional<DWORD> inFlight_;                       // the length of the module's write on the socket
  std::optional<bool> moduleDone_;                      // once done: whether it said ok
  size_t clientBytes_ = 0;                              // read from the client, discarded
  std::chrono::steady_clock::time_point lastProgress_;  // opened, or a write last finished
  std::string out_;                                     // the module's write on the socket
  std::string chunkHead_;                               // the chunk size line of the write in flight
  std::array<char, 64> watch_{};
};

// "1a\r\n": a chunk's size line, appended to `out`.
void AppendChunkHead(std::string& out, size_t size);

}  // namespace vesk::server

#endif  // VESK_SERVER_OPEN_RESPONSE_H
