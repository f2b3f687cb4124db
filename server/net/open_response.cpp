// An open response from its head to the module's end: one read stays
// outstanding to see the client leave, one timer ends a response that
// writes nothing for the limit, and each write of the module goes out as a
// chunk once the one before it has.
#include "net/open_response.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <utility>

#include "base/log.h"

namespace vesk::server {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using std::chrono::steady_clock;

constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kChunkEnd = "\r\n";
// An event stream ended by a handover: the page reconnects at once (the
// browser's own reconnection waits this long; the live page is told by the
// event), to the next process, from the last line it has.
constexpr std::string_view kHandoverHint = "retry: 250\nevent: reconnect\ndata\n\n";
// A client that sends on and on is treated as gone.
constexpr size_t kClientBytesLimit = 1 << 20;
// A stream's socket buffers: its writes are lines and heartbeats, and the
// client sends nothing. The kernel doubles what it is asked for.
constexpr int kStreamSendBuffer = 8 * 1024;
constexpr int kStreamReceiveBuffer = 2 * 1024;
// Unsent bytes the kernel keeps queued for a stream before the socket stops
// being writable: a slow reader's backlog waits in the module's bounded
// outbox, not in kernel memory.
constexpr int kStreamUnsentLimit = 4 * 1024;

// Ends that are nobody's fault worth a line on stderr: a client that hangs
// up, resets or is cut off.
bool IsQuiet(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == beast::http::error::end_of_stream || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::not_connected;
}

}  // namespace

void AppendChunkHead(std::string& out, size_t size) {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%zx\r\n", size);
  out.append(text, static_cast<size_t>(length));
}

OpenResponse::OpenResponse(Socket& socket, Timer& timer, ModuleCall& call, Owner& owner, std::shared_ptr<void> hold,
                           bool chunked, steady_clock::duration idleLimit)
    : socket_(socket),
      timer_(timer),
      call_(call),
      owner_(owner),
      hold_(std::move(hold)),
      chunked_(chunked),
      idleLimit_(idleLimit),
      lastProgress_(steady_clock::now()) {}

void OpenResponse::HeadSent() {
  const int fd = socket_.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kStreamReceiveBuffer, sizeof kStreamReceiveBuffer);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kStreamUnsentLimit, sizeof kStreamUnsentLimit);
  phase_ = Phase::Open;
  WatchClient();
  if (endAsked_ != 0) {
    End(endAsked_, false);
  } else {
    lastProgress_ = steady_clock::now();
    ArmTimer(idleLimit_);
  }
  Pump();
}

void OpenResponse::HeadFailed(beast::error_code ec) {
  if (ec && !IsQuiet(ec)) LogFailure(ec, "write");
  End(HSE_ERROR_CONNECTION_RESET, true);
  Pump();
}

void OpenResponse::AskEnd(DWORD error, Farewell farewell) {
  if (farewell != Farewell::None && phase_ != Phase::LastChunk && phase_ != Phase::Finished) farewell_ = farewell;
  if (phase_ == Phase::HeadOut) {
    // A stop (or a room removed) outweighs making room.
    if (endAsked_ != HSE_ERROR_OPERATION_ABORTED) endAsked_ = error;
    return;
  }
  if (phase_ == Phase::Finished) return;
  End(error, false);
  Pump();
}

void OpenResponse::TakeWrite(std::string bytes) {
  if (phase_ == Phase::Finished) return;
  waiting_ = std::move(bytes);
  Pump();
}

void OpenResponse::ModuleDone(bool ok) {
  if (phase_ == Phase::Finished) return;
  moduleDone_ = ok;
  Pump();
}

void OpenResponse::WatchClient() {
  socket_.async_read_some(net::buffer(watch_),
                          [this, hold = hold_](beast::error_code ec, size_t bytes) { OnClientBytes(ec, bytes); });
}

void OpenResponse::OnClientBytes(beast::error_code ec, size_t bytes) {
  if (phase_ == Phase::Finished || !socket_.is_open()) return;  // closed here meanwhile
  clientBytes_ += bytes;
  // A client that hangs up or resets has gone; one that sends on and on
  // is treated as gone too.
  if (ec || clientBytes_ > kClientBytesLimit) {
    End(HSE_ERROR_CONNECTION_RESET, true);
    return Pump();
  }
  WatchClient();
}

void OpenResponse::ArmTimer(steady_clock::duration wait) {
  // One wake per limit at most: a write since only moves the next check.
  timer_.expires_after(wait);
  timer_.async_wait([this, hold = hold_, run = ++timerRun_](beast::error_code ec) {
    if (ec || run != timerRun_ || phase_ == Phase::Finished || !socket_.is_open()) return;
    const steady_clock::duration quiet = steady_clock::now() - lastProgress_;
    if (quiet < idleLimit_) return ArmTimer(idleLimit_ - quiet);
    End(HSE_ERROR_TIMEOUT, true);
    Pump();
  });
}

void OpenResponse::Pump() {
  if (phase_ == Phase::HeadOut || phase_ == Phase::Finished || inFlight_ || phase_ == Phase::LastChunk) return;
  if (!socket_.is_open()) {
    // Gone: a write taken is void, the error completion stands for it.
    waiting_.reset();
    if (moduleDone_) Finish();
    return;
  }
  if (waiting_) {
    std::string bytes = std::move(*waiting_);
    waiting_.reset();
    if (phase_ == Phase::Ended) return;
    if (bytes.empty()) return call_.WriteCompleted(0);  // a zero-length chunk would end the body
    out_ = std::move(bytes);
    inFlight_ = static_cast<DWORD>(out_.size());
    auto done = [this, hold = hold_](beast::error_code ec, size_t bytes) { OnWrite(ec, bytes); };
    if (!chunked_) return net::async_write(socket_, net::buffer(out_), std::move(done));
    chunkHead_.clear();
    AppendChunkHead(chunkHead_, out_.size());
    const std::array<net::const_buffer, 3> chunk{net::buffer(chunkHead_), net::buffer(out_),
                                                 net::buffer(kChunkEnd.data(), kChunkEnd.size())};
    return net::async_write(socket_, chunk, std::move(done));
  }
  if (!moduleDone_) return;
  if (chunked_ && *moduleDone_) {
    phase_ = Phase::LastChunk;
    auto done = [this, hold = hold_](beast::error_code ec, size_t bytes) { OnWrite(ec, bytes); };
    if (farewell_ == Farewell::Reconnect) {
      chunkHead_.clear();
      AppendChunkHead(chunkHead_, kHandoverHint.size());
      chunkHead_.append(kHandoverHint).append(kChunkEnd).append(kLastChunk);
      return net::async_write(socket_, net::buffer(chunkHead_), std::move(done));
    }
    net::async_write(socket_, net::buffer(kLastChunk.data(), kLastChunk.size()), std::move(done));
    return;
  }
  Finish();
}

void OpenResponse::OnWrite(beast::error_code ec, size_t) {
  const std::optional<DWORD> written = std::exchange(inFlight_, std::nullopt);
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "write");
    End(HSE_ERROR_CONNECTION_RESET, true);
    if (phase_ == Phase::LastChunk) return Finish();
    return Pump();
  }
  if (phase_ == Phase::LastChunk) return Finish();
  lastProgress_ = steady_clock::now();
  std::string().swap(out_);
  call_.WriteCompleted(*written);
  Pump();
}

void OpenResponse::End(DWORD error, bool closeSocket) {
  if (closeSocket) owner_.CloseSocket();
  if (phase_ != Phase::HeadOut && phase_ != Phase::Open) return;
  phase_ = Phase::Ended;
  call_.EndWithError(error);
}

void OpenResponse::Finish() {
  phase_ = Phase::Finished;
  owner_.ResponseFinished();
  // The module is done with the block: its room may be unloaded now.
  call_.LetGo();
  // The handler that got here holds the connection too; it may go after it.
  const std::shared_ptr<void> hold = std::move(hold_);
}

}  // namespace vesk::server
