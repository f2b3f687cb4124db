// One connection from accept to close: read a head, maybe a body, answer,
// and again while the client keeps the connection alive. Every step of a
// connection runs on the one thread of its io_context; none of them blocks.
#include "net/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "http/status_pages.h"

namespace vesk::server {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 8 * 1024;
// Room for a whole head and then some; the body goes straight to the parser.
constexpr size_t kBufferLimit = 16 * 1024;
constexpr size_t kReadChunk = kReadBlock;
constexpr auto kIdleTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// A request waits this long at most for a room that has all its share of
// the threads (and longer than a hung one takes to be found so).
constexpr auto kRoomWait = std::chrono::seconds(5);
constexpr size_t kLingerBytes = 1 << 20;
// How long after a read the client counts as present without a peek.
constexpr auto kFreshRead = std::chrono::milliseconds(1);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Ends of a connection that are nobody's fault worth a line on stderr: a
// client that hangs up, resets (as browsers do with idle connections, and
// in the middle of an answer) or is cut off.
bool IsQuiet(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == http::error::end_of_stream || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::not_connected;
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool IsContinueExpected(const Request& request) {
  const std::string_view expect = request[http::field::expect];
  return request.version() >= 11 && EqualsIgnoreCase(expect, "100-continue");
}

}  // namespace

Connection::Connection(net::io_context& io, SocketFd fd, size_t shard, const ServerContext& context,
                       const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
                       const net::ip::address& remote)
    : fd_(std::move(fd)),
      socket_(io),
      timer_(io),
      buffer_(kBufferLimit),
      context_(context),
      settings_(settings),
      registry_(registry),
      limits_(limits),
      remote_(remote),
      shard_(shard) {
  entry_.member = this;
}

Connection::~Connection() {
  fd_.reset();  // before the place and the address's count are given back
  registry_.Remove(entry_);
  limits_.Release(remote_);
}

void Connection::Run() {
  net::dispatch(socket_.get_executor(), beast::bind_front_handler(&Connection::Start, shared_from_this()));
}

void Connection::Enter(Phase next, steady_clock::time_point now) {
  if (next == phase_) return;
  // The registry may choose an idle connection to close: it learns when
  // one starts and stops being so.
  if (phase_ == Phase::Idle) ConnectionRegistry::SetBusy(entry_);
  if (next == Phase::Idle) registry_.SetIdle(entry_, now);
  phase_ = next;
}

void Connection::EndStream(EndReason reason, const ExtensionModule* module) {
  net::post(socket_.get_executor(), [self = shared_from_this(), reason, module] {
    if (!self->stream_) return;
    if (reason == EndReason::RoomRemoved) {
      if (self->exchange_->call.module() != module) return;
      return self->stream_->AskEnd(HSE_ERROR_OPERATION_ABORTED);
    }
    self->stream_->AskEnd(HSE_ERROR_NOT_ENOUGH_QUOTA);
  });
}

void Connection::Stop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopAsked_ = true;
    if (self->stream_) return self->EndStreamForStop();
    // A handover: a new connection's first request is on its way (the
    // client connected to be answered), and is answered here.
    if (self->AnswersFirstRequest()) return;
    // Waiting, or with a partial head: no request in flight to finish.
    if (self->phase_ != Phase::Busy) {
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
}

void Connection::StartTimer(steady_clock::duration timeout) {
  // A new expiry cancels the wait before it; only the newest may act.
  timer_.expires_after(timeout);
  timerUse_ = TimerUse::Deadline;
  timer_.async_wait(WithMemory(timerWait_, [self = shared_from_this(), run = ++timerRun_](beast::error_code ec) {
    if (ec || run != self->timerRun_) return;
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  }));
}

void Connection::Start() {
  if (!registry_.Add(entry_, shard_)) return Close();
  peer_ = DescribePeer(remote_, context_);
  // A client sends its request right after connecting: most often it is
  // here already, and is taken without a wait or a timer.
  const net::mutable_buffer space = buffer_.prepare(kReadChunk);
  const ssize_t got = ::recv(fd_.get(), space.data(), space.size(), MSG_DONTWAIT);
  if (got > 0) return OnFirstBytes({}, static_cast<size_t>(got));
  if (got == 0) return OnFirstBytes(net::error::eof, 0);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return OnFirstBytes(beast::error_code(errno, boost::system::system_category()), 0);
  }
  // A new connection has the head timeout for its first bytes.
  if (!Attach()) return;
  StartTimer(settings_.readTimeout);
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Connection::OnFirstBytes, shared_from_this()));
}

void Connection::ReadRequest(steady_clock::time_point now) {
  if (stopAsked_) return Close();
  if (buffer_.size() > 0) {
    started_ = now;  // pipelined: already here
    headBytes_ = 0;
    return ReadHead();
  }
  // One kept alive may wait longer for its next request. Meanwhile it holds
  // no storage of a request: what this one used goes back (the read buffer
  // to the thread's kept blocks), and readiness is waited for without a
  // buffer. The next request takes it all again, mostly the same blocks.
  if (!Attach()) return;
  Enter(Phase::Idle, now);
  buffer_.clear();
  buffer_.shrink_to_fit();
  exchange_.reset();
  clientAddress_ = {};
  // One wait serves a row of requests: it moves on by what is left when it
  // wakes, rather than being replaced with each answer.
  idleUntil_ = now + kIdleTimeout;
  if (timerUse_ != TimerUse::IdleLimit) ArmIdleLimit(kIdleTimeout);
  socket_.async_wait(
      tcp::socket::wait_read,
      WithMemory(socketWait_, beast::bind_front_handler(&Connection::OnIdleReadable, shared_from_this())));
}

void Connection::ArmIdleLimit(steady_clock::duration wait) {
  timer_.expires_after(wait);
  timerUse_ = TimerUse::IdleLimit;
  timer_.async_wait(WithMemory(timerWait_, [self = shared_from_this(), run = ++timerRun_](beast::error_code ec) {
    if (ec || run != self->timerRun_) return;
    self->timerUse_ = TimerUse::None;
    // Woken between requests of a row: the next idle wait arms its own.
    if (self->phase_ != Phase::Idle) return;
    const steady_clock::time_point now = steady_clock::now();
    if (now < self->idleUntil_) return self->ArmIdleLimit(self->idleUntil_ - now);
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  }));
}

void Connection::OnIdleReadable(beast::error_code ec) {
  if (ec) return Close();  // timed out or told to stop
  const net::mutable_buffer space = buffer_.prepare(kReadChunk);
  const ssize_t got = ::recv(Descriptor(), space.data(), space.size(), MSG_DONTWAIT);
  if (got > 0) return OnFirstBytes({}, static_cast<size_t>(got));
  if (got == 0) return OnFirstBytes(net::error::eof, 0);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    if (!Attach()) return;
    socket_.async_wait(
        tcp::socket::wait_read,
        WithMemory(socketWait_, beast::bind_front_handler(&Connection::OnIdleReadable, shared_from_this())));
    return;
  }
  OnFirstBytes(beast::error_code(errno, boost::system::system_category()), 0);
}

void Connection::OnFirstBytes(beast::error_code ec, size_t bytes) {
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "read");
    return Close();
  }
  buffer_.commit(bytes);
  started_ = lastRead_ = steady_clock::now();
  headBytes_ = 0;
  ReadHead();
}

bool Connection::SkipEmptyLines() {
  const auto* data = static_cast<const char*>(buffer_.data().data());
  const size_t size = buffer_.size();
  size_t skip = 0;
  while (skip < size && (data[skip] == '\n' || (data[skip] == '\r' && skip + 1 < size && data[skip + 1] == '\n'))) {
    skip += data[skip] == '\n' ? 1 : 2;
  }
  if (skip == 0 && size > 1) return true;
  const bool waited = headBytes_ > 0;
  buffer_.consume(skip);
  headBytes_ += skip;
  if (headBytes_ > kHeaderLimit) {
    exchange_->parser.reset();
    SendError(http::status::request_header_fields_too_large);
    return false;
  }
  if (buffer_.size() > 1 || (buffer_.size() == 1 && *static_cast<const char*>(buffer_.data().data()) != '\r')) {
    return true;
  }
  // Nothing but empty lines yet: wait for the request line, within the
  // head's time from the first wait on.
  if (!Attach()) return false;
  if (!waited) StartTimer(settings_.readTimeout);
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Connection::OnLeadingBytes, shared_from_this()));
  return false;
}

void Connection::OnLeadingBytes(beast::error_code ec, size_t bytes) {
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "read");
    return Close();
  }
  buffer_.commit(bytes);
  lastRead_ = steady_clock::now();
  ReadHead();
}

bool Connection::AnswersFirstRequest() const {
  return requestsTaken_ == 0 && (phase_ == Phase::Waiting || phase_ == Phase::ReadingHead) && registry_.HandingOver();
}

void Connection::ReadHead() {
  if (stopAsked_ && !AnswersFirstRequest()) return Close();
  Enter(Phase::ReadingHead);
  if (!exchange_) {
    exchange_ = std::make_unique<Exchange>([this] { return PeerHasReset(); }, static_cast<StreamSink&>(*this));
  }
  if (buffer_.size() > 0) {
    const char first = *static_cast<const char*>(buffer_.data().data());
    if ((first == '\r' || first == '\n') && !SkipEmptyLines()) return;
  }
  // The last request's head goes.
  exchange_->parser.reset();
  exchange_->parser.emplace();
  exchange_->parser->header_limit(kHeaderLimit);
  exchange_->parser->body_limit(settings_.maxBody);
  // Nearly always the whole head came with the first read: parse it here
  // rather than through another turn of the event loop.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    const size_t used = exchange_->parser->put(buffer_.data(), ec);
    buffer_.consume(used);
    headBytes_ += used;
    if (ec != http::error::need_more) return OnHead(ec, 0);
  }
  // Only a head that has to be waited for gets the head timeout.
  if (!Attach()) return;
  StartTimer(settings_.readTimeout);
  http::async_read_header(socket_, buffer_, *exchange_->parser,
                          beast::bind_front_handler(&Connection::OnHead, shared_from_this()));
}

void Connection::OnHead(beast::error_code ec, size_t bytes) {
  if (ec) return OnReadError(ec, "read");
  Enter(Phase::Busy);
  // The parser bounds the request line and the fields each on their own;
  // the limit is for the whole head.
  headBytes_ += bytes;
  if (headBytes_ > kHeaderLimit) return SendError(http::status::request_header_fields_too_large);
  if (HasFaultyFraming(exchange_->parser->get())) return SendError(http::status::bad_request);
  if (exchange_->parser->is_done()) return Respond();
  if (IsContinueExpected(exchange_->parser->get())) {
    if (!Attach()) return;
    StartTimer(kWriteTimeout);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     beast::bind_front_handler(&Connection::OnContinueSent, shared_from_this()));
    return;
  }
  ReadBody();
}

void Connection::OnContinueSent(beast::error_code ec, size_t) {
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "write");
    return Close();
  }
  ReadBody();
}

void Connection::ReadBody() {
  // What of the body came with the head.
  while (buffer_.size() > 0 && !exchange_->parser->is_done()) {
    beast::error_code ec;
    const size_t used = exchange_->parser->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) break;
    if (ec) return OnBody(ec, 0);
  }
  if (exchange_->parser->is_done()) return OnBody({}, 0);
  if (!Attach()) return;
  StartTimer(settings_.readTimeout);
  http::async_read(socket_, buffer_, *exchange_->parser,
                   beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
}

void Connection::OnBody(beast::error_code ec, size_t) {
  if (ec) return OnReadError(ec, "read");
  Respond();
}

void Connection::OnReadError(beast::error_code ec, const char* what) {
  // Too much, or not HTTP: answer; the client hung up or was too slow: close.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return SendError(http::status::request_header_fields_too_large);
  }
  if (ec == http::error::body_limit) return SendError(http::status::payload_too_large);
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Close();
  if (IsHttpError(ec)) return SendError(http::status::bad_request);
  if (!IsQuiet(ec)) LogFailure(ec, what);
  Close();
}

void Connection::Respond() {
  // A whole request is in: no longer a silent newcomer, the first to be
  // closed, even while its answer is still on its way.
  if (requestsTaken_++ == 0) registry_.Served(entry_);
  roomWaits_ = 0;
  Answer();
}

void Connection::Answer() {
  peerReset_.reset();
  const Request& request = exchange_->parser->get();
  exchange_->response.Clear();
  clientAddress_ = ClientAddress(request, peer_, exchange_->client);
  // A stop answers at once; a handover finishes what it took, as it would
  // be served at any other time.
  const bool stops = (stopAsked_ || registry_.Stopping()) && !registry_.HandingOver();
  const bool mayWait = !stops && (roomWaits_ == 0 || steady_clock::now() - roomWaitSince_ < kRoomWait);
  bool roomBusy = false;
  HandleRequest(request, clientAddress_, context_, exchange_->call, exchange_->response, exchange_->scratch,
                mayWait ? &roomBusy : nullptr);
  if (roomBusy) return WaitForRoom();
  if (exchange_->call.answeredPending()) return StartStream();
  // The registry's flag, not only ours: our Stop may still be on its way.
  if (stopAsked_ || registry_.Stopping()) exchange_->response.keep_alive(false);
  Write();
}

void Connection::WaitForRoom() {
  if (roomWaits_ == 0) roomWaitSince_ = steady_clock::now();
  // A busy room is nearly always free again by the time this thread has
  // served what else it has: the first tries only go to the back of its
  // queue; then a wait that doubles, from a millisecond.
  constexpr unsigned kYields = 4;
  if (roomWaits_++ < kYields) {
    // The new run outdates any wait of the timer's, an idle limit's too:
    // the timer is the room's, and the next idle wait arms its own.
    timerUse_ = TimerUse::Room;
    return net::post(socket_.get_executor(), [self = shared_from_this(), run = ++timerRun_] {
      if (run == self->timerRun_) self->Answer();
    });
  }
  const auto wait = std::chrono::milliseconds(1 << std::min(roomWaits_ - kYields - 1, 6u));
  timer_.expires_after(wait);
  timerUse_ = TimerUse::Room;
  timer_.async_wait([self = shared_from_this(), run = ++timerRun_](beast::error_code ec) {
    if (ec || run != self->timerRun_) return;
    self->Answer();
  });
}

void Connection::SendError(http::status status) {
  Enter(Phase::Busy);
  clientAddress_ = peer_.address;
  exchange_->response.Clear();
  MakeError(status, HeadTaken() && exchange_->parser->get().method() == http::verb::head, exchange_->response);
  Write();
}

void Connection::Write() {
  exchange_->response.WriteHead(exchange_->head);
  std::string_view body = exchange_->response.body();
  if (stream_ && stream_->chunked() && !body.empty()) {
    // What the module sent during its call is the stream's first chunk.
    AppendChunkHead(exchange_->head, body.size());
    exchange_->head.append(body).append("\r\n");
    body = {};
  }
  const std::array<net::const_buffer, 2> buffers{net::buffer(exchange_->head), net::buffer(body.data(), body.size())};
  // Straight into the socket: an answer nearly always fits its send buffer.
  iovec parts[2] = {{exchange_->head.data(), exchange_->head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  const ssize_t sent = ::sendmsg(Descriptor(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  const size_t total = exchange_->head.size() + body.size();
  if (sent >= 0 && static_cast<size_t>(sent) == total) {
    // A pipelined request waits for the next turn, so that a long row of
    // them does not nest.
    if (buffer_.size() == 0) return OnWrite({}, total);
    return net::post(socket_.get_executor(), [self = shared_from_this(), total] { self->OnWrite({}, total); });
  }
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return OnWrite(beast::error_code(errno, boost::system::system_category()), 0);
  }
  beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
  rest.consume(sent > 0 ? static_cast<size_t>(sent) : 0);
  if (!Attach()) return;
  StartTimer(kWriteTimeout);
  net::async_write(socket_, rest, beast::bind_front_handler(&Connection::OnWrite, shared_from_this()));
}

void Connection::OnWrite(beast::error_code ec, size_t) {
  if (stream_) return OnStreamHeadSent(ec);
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "write");
    return Close();
  }
  const steady_clock::time_point now = steady_clock::now();
  LogRequest(now);
  CountRequest(now);
  if (exchange_->response.keep_alive()) return ReadRequest(now);
  if (NeedsLinger()) return Linger();
  Close();
}

bool Connection::NeedsLinger() const {
  // Bytes already read past the answered request: more may be on the way.
  if (buffer_.size() > 0) return true;
  // An error for a head not taken whole or a body not read.
  return exchange_->response.result_int() >= 400 && (!HeadTaken() || !exchange_->parser->is_done());
}

void Connection::Linger() {
  if (stopAsked_) return Close();
  Enter(Phase::Lingering);
  ::shutdown(Descriptor(), SHUT_WR);
  lingered_ = 0;
  buffer_.clear();
  if (!Attach()) return;
  StartTimer(kLingerTimeout);
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Connection::OnLinger, shared_from_this()));
}

void Connection::OnLinger(beast::error_code ec, size_t bytes) {
  lingered_ += bytes;
  if (ec || lingered_ > kLingerBytes) return Close();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Connection::OnLinger, shared_from_this()));
}

bool Connection::Attach() {
  if (socket_.is_open()) return true;
  beast::error_code ec;
  socket_.assign(remote_.is_v4() ? tcp::v4() : tcp::v6(), fd_.get(), ec);
  if (ec) {
    LogFailure(ec, "register");  // still fd_'s to close
    Close();
    return false;
  }
  fd_.release();  // socket_'s now
  return true;
}

void Connection::Close() {
  Enter(Phase::Closed);
  ++timerRun_;
  timerUse_ = TimerUse::None;
  timer_.cancel();
  if (socket_.is_open()) {
    beast::error_code ec;
    socket_.close(ec);
  }
  fd_.reset();
}

bool Connection::PeerHasReset() {
  if (peerReset_) return *peerReset_;
  peerReset_ = false;
  // Read moments ago: the client was there, and a reset since is as likely
  // to come just after a check as before it. Only a module that took its
  // time, or a request read long ago (pipelined), is worth a peek.
  if (steady_clock::now() - lastRead_ < kFreshRead) return false;
  char byte;
  const ssize_t got = ::recv(Descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  peerReset_ = got < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN);
  return *peerReset_;
}

void Connection::StartStream() {
  Enter(Phase::Streaming);
  OpenResponse::Owner& owner = *this;
  stream_ = std::make_unique<OpenResponse>(socket_, timer_, exchange_->call, owner, shared_from_this(),
                                           exchange_->response.version() >= 11, settings_.pendingIdleLimit);
  if (stopAsked_) EndStreamForStop();
  // Bytes past the request are no next request; the read buffer's room is
  // given back for the stream's life.
  buffer_.clear();
  buffer_.shrink_to_fit();
  // Counted for the client the module saw, behind a trusted proxy too.
  beast::error_code ec;
  net::ip::address client = net::ip::make_address(clientAddress_, ec);
  registry_.StreamOpened(entry_, AddressKey(ec ? remote_ : client), exchange_->call.module());
  Write();
}

void Connection::OnStreamHeadSent(beast::error_code ec) {
  if (ec) return stream_->HeadFailed(ec);
  exchange_->call.ReleaseStorage();
  std::string().swap(exchange_->head);
  if (!Attach()) return stream_->HeadFailed({});
  stream_->HeadSent();
}

void Connection::StreamWrite(std::string bytes) {
  // From any thread; the connection is held while its request is pending.
  net::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    if (self->stream_) self->stream_->TakeWrite(std::move(bytes));  // else the call did not end pending after all
  });
}

void Connection::StreamDone(bool ok) {
  net::post(socket_.get_executor(), [self = shared_from_this(), ok] {
    if (self->stream_) self->stream_->ModuleDone(ok);
  });
}

void Connection::EndStreamForStop() {
  if (registry_.HandingOver()) return stream_->AskEnd(HSE_ERROR_OPERATION_ABORTED, OpenResponse::Farewell::Reconnect);
  stream_->AskEnd(HSE_ERROR_OPERATION_ABORTED);
}

void Connection::CloseSocket() {
  beast::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
  fd_.reset();
}

void Connection::ResponseFinished() {
  registry_.StreamEnded(entry_);
  const steady_clock::time_point now = steady_clock::now();
  LogRequest(now);
  CountRequest(now);
  Close();
}

void Connection::LogRequest(steady_clock::time_point now) {
  if (!settings_.accessLog) return;
  std::string_view method = "-";
  std::string_view path = "-";
  if (HeadTaken()) {
    const Request& request = exchange_->parser->get();
    method = request.method_string();
    path = request.target();
    path = path.substr(0, path.find('?'));
  }
  LogAccess({
      .client = clientAddress_,
      .method = method,
      .path = path,
      .status = exchange_->response.result_int(),
      .bytes = exchange_->response.body().size(),
      .elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - started_),
  });
}

void Connection::CountRequest(steady_clock::time_point now) {
  RecordRequest(HeadTaken() ? &exchange_->parser->get() : nullptr, exchange_->response.result_int(),
                std::chrono::duration_cast<std::chrono::microseconds>(now - started_));
}

}  // namespace vesk::server
