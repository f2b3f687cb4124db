// One connection from accept to close: read a head, maybe a body, answer,
// and again while the client keeps the connection alive. Every step of a
// session runs on the one thread of its io_context; none of them blocks.
#include "session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "ascii.h"
#include "log.h"
#include "status.h"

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
constexpr size_t kReadChunk = 4096;
constexpr auto kIdleTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;
// How long after a read the client counts as present without a peek.
constexpr auto kFreshRead = std::chrono::milliseconds(1);

using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kFullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Content-Length: 24\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable\n";

// Ends of a connection that are nobody's fault worth a line on stderr: a
// client that hangs up, resets (as browsers do with idle connections, and
// in the middle of an answer) or is cut off.
bool IsQuiet(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == http::error::end_of_stream || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::not_connected;
}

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

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool IsContinueExpected(const Request& request) {
  const std::string_view expect = request[http::field::expect];
  return request.version() >= 11 && EqualsIgnoreCase(expect, "100-continue");
}

}  // namespace

ConnectionRegistry::ConnectionRegistry(size_t capacity, size_t shards)
    : capacity_(capacity),
      highWater_(std::max<size_t>(1, capacity - std::max<size_t>(1, capacity / 10))),
      shards_(std::max<size_t>(1, shards)) {}

bool ConnectionRegistry::Admit() {
  size_t count = count_.load(std::memory_order_relaxed);
  // Those already told to close count as gone: a burst faster than they
  // close must not reach past them to the next in line.
  if (count >= highWater_ + closing_.load(std::memory_order_relaxed)) Evict();
  while (count < capacity_) {
    if (count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
      if (count >= peak_.load(std::memory_order_relaxed)) peak_.store(count + 1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void ConnectionRegistry::Evict() {
  // Each shard's lists are oldest first; a fresh one goes before any idle.
  std::shared_ptr<Session> chosen;
  for (;;) {
    Shard* oldest = nullptr;
    bool fresh = false;
    steady_clock::time_point since;
    for (Shard& shard : shards_) {
      std::scoped_lock lock(shard.mutex);
      const bool hasFresh = !shard.fresh.empty();
      if (!hasFresh && shard.idle.empty()) continue;
      const steady_clock::time_point time = hasFresh ? shard.fresh.front().since : shard.idle.front().since;
      if (!oldest || (hasFresh && !fresh) || (hasFresh == fresh && time < since)) {
        oldest = &shard;
        fresh = hasFresh;
        since = time;
      }
    }
    if (!oldest) return;
    {
      std::scoped_lock lock(oldest->mutex);
      auto& list = fresh ? oldest->fresh : oldest->idle;
      if (list.empty()) continue;
      Entry& entry = list.front();
      list.pop_front();
      entry.chosen = true;
      closing_.fetch_add(1, std::memory_order_relaxed);
      // Empty for a session already in its destructor: on its way out.
      chosen = entry.session->weak_from_this().lock();
    }
    if (chosen) break;
  }
  chosen->Stop();
}

bool ConnectionRegistry::Add(Entry& entry, size_t shardIndex) {
  entry.shard = shardIndex % shards_.size();
  Shard& shard = shards_[entry.shard];
  std::scoped_lock lock(shard.mutex);
  if (shard.stopping) return false;
  shard.all.push_back(entry);
  entry.fresh = true;
  entry.since = steady_clock::now();
  shard.fresh.push_back(entry);
  return true;
}

void ConnectionRegistry::Remove(Entry& entry) {
  {
    Shard& shard = shards_[entry.shard];
    std::scoped_lock lock(shard.mutex);
    if (entry.waiting.is_linked()) {
      auto& list = entry.fresh ? shard.fresh : shard.idle;
      list.erase(list.iterator_to(entry));
    }
    if (entry.all.is_linked()) shard.all.erase(shard.all.iterator_to(entry));
    if (entry.chosen) closing_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1 && stopping_.load(std::memory_order_acquire)) Drained();
}

void ConnectionRegistry::Served(Entry& entry) {
  Shard& shard = shards_[entry.shard];
  std::scoped_lock lock(shard.mutex);
  if (entry.fresh && entry.waiting.is_linked()) shard.fresh.erase(shard.fresh.iterator_to(entry));
  entry.fresh = false;
}

void ConnectionRegistry::SetIdle(Entry& entry, bool idle) {
  Shard& shard = shards_[entry.shard];
  std::scoped_lock lock(shard.mutex);
  if (entry.fresh) {
    if (entry.waiting.is_linked()) shard.fresh.erase(shard.fresh.iterator_to(entry));
    entry.fresh = false;
  }
  if (entry.waiting.is_linked() == idle || entry.chosen) return;
  if (idle) {
    entry.since = steady_clock::now();
    shard.idle.push_back(entry);
  } else {
    shard.idle.erase(shard.idle.iterator_to(entry));
  }
}

void ConnectionRegistry::StopAll(std::function<void()> onDrained) {
  {
    std::scoped_lock lock(drainMutex_);
    onDrained_ = std::move(onDrained);
  }
  stopping_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Session>> live;
  for (Shard& shard : shards_) {
    std::scoped_lock lock(shard.mutex);
    shard.stopping = true;
    for (Entry& entry : shard.all) {
      // Empty for a session already in its destructor; its Remove follows.
      if (auto held = entry.session->weak_from_this().lock()) live.push_back(std::move(held));
    }
  }
  for (const auto& session : live) session->Stop();
  if (Count() == 0) Drained();
}

void ConnectionRegistry::Drained() {
  std::function<void()> drained;
  {
    std::scoped_lock lock(drainMutex_);
    drained = std::exchange(onDrained_, nullptr);
  }
  if (drained) drained();
}

Session::Session(net::io_context& io, int fd, size_t shard, const ServerContext& context,
                 const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
                 const net::ip::address& remote)
    : fd_(fd),
      socket_(io),
      timer_(io),
      buffer_(kBufferLimit),
      call_([this] { return PeerHasReset(); }),
      context_(context),
      settings_(settings),
      registry_(registry),
      limits_(limits),
      remote_(remote),
      shard_(shard) {
  entry_.session = this;
}

Session::~Session() {
  if (!attached_ && fd_ >= 0) ::close(fd_);
  registry_.Remove(entry_);
  limits_.Release(remote_);
}

void Session::Run() {
  net::dispatch(socket_.get_executor(), beast::bind_front_handler(&Session::Start, shared_from_this()));
}

void Session::Stop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    // Waiting, or with a partial head: no request in flight to finish.
    if (self->phase_ != Phase::Busy) {
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
}

void Session::StartTimer(steady_clock::duration timeout) {
  // A new expiry cancels the wait before it; only the newest may act.
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this(), run = ++timerRun_](beast::error_code ec) {
    if (ec || run != self->timerRun_) return;
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Session::Start() {
  if (!registry_.Add(entry_, shard_)) return Close();
  peer_ = DescribePeer(remote_, context_);
  // A client sends its request right after connecting: most often it is
  // here already, and is taken without a wait or a timer.
  const net::mutable_buffer space = buffer_.prepare(kReadChunk);
  const ssize_t got = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
  if (got > 0) return OnFirstBytes({}, static_cast<size_t>(got));
  if (got == 0) return OnFirstBytes(net::error::eof, 0);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return OnFirstBytes(beast::error_code(errno, boost::system::system_category()), 0);
  }
  // A new connection has the head timeout for its first bytes.
  if (!Attach()) return;
  StartTimer(settings_.readTimeout);
  ReadRequest();
}

void Session::ReadRequest() {
  if (stopping_) return Close();
  if (buffer_.size() > 0) {
    started_ = steady_clock::now();  // pipelined: already here
    headBytes_ = 0;
    if (fresh_) {
      registry_.Served(entry_);
      fresh_ = false;
    }
    return ReadHead();
  }
  // One kept alive may wait longer for its next request.
  phase_ = Phase::Idle;
  if (!Attach()) return;
  if (servedOne_) {
    if (!idle_) {
      registry_.SetIdle(entry_, idle_ = true);
      fresh_ = false;
    }
    StartTimer(kIdleTimeout);
  }
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
}

void Session::OnFirstBytes(beast::error_code ec, size_t bytes) {
  if (idle_) registry_.SetIdle(entry_, idle_ = false);
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "read");
    return Close();
  }
  buffer_.commit(bytes);
  started_ = lastRead_ = steady_clock::now();
  headBytes_ = 0;
  ReadHead();
}

bool Session::SkipEmptyLines() {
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
    parser_.reset();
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
                          beast::bind_front_handler(&Session::OnLeadingBytes, shared_from_this()));
  return false;
}

void Session::OnLeadingBytes(beast::error_code ec, size_t bytes) {
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "read");
    return Close();
  }
  buffer_.commit(bytes);
  lastRead_ = steady_clock::now();
  ReadHead();
}

void Session::ReadHead() {
  if (stopping_) return Close();
  phase_ = Phase::ReadingHead;
  requestParsed_ = false;
  if (buffer_.size() > 0) {
    const char first = *static_cast<const char*>(buffer_.data().data());
    if ((first == '\r' || first == '\n') && !SkipEmptyLines()) return;
  }
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(settings_.maxBody);
  // Nearly always the whole head came with the first read: parse it here
  // rather than through another turn of the event loop.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    headBytes_ += used;
    if (ec != http::error::need_more) return OnHead(ec, 0);
  }
  // Only a head that has to be waited for gets the head timeout.
  if (!Attach()) return;
  StartTimer(settings_.readTimeout);
  http::async_read_header(socket_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnHead, shared_from_this()));
}

void Session::OnHead(beast::error_code ec, size_t bytes) {
  if (ec) return OnReadError(ec, "read");
  phase_ = Phase::Busy;
  servedOne_ = true;
  // The parser bounds the request line and the fields each on their own;
  // the limit is for the whole head.
  headBytes_ += bytes;
  if (headBytes_ > kHeaderLimit) return SendError(http::status::request_header_fields_too_large);
  if (HasFaultyFraming(parser_->get())) return SendError(http::status::bad_request);
  if (parser_->is_done()) return Respond();
  if (IsContinueExpected(parser_->get())) {
    if (!Attach()) return;
    StartTimer(kWriteTimeout);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     beast::bind_front_handler(&Session::OnContinueSent, shared_from_this()));
    return;
  }
  ReadBody();
}

void Session::OnContinueSent(beast::error_code ec, size_t) {
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "write");
    return Close();
  }
  ReadBody();
}

void Session::ReadBody() {
  // What of the body came with the head.
  while (buffer_.size() > 0 && !parser_->is_done()) {
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) break;
    if (ec) return OnBody(ec, 0);
  }
  if (parser_->is_done()) return OnBody({}, 0);
  if (!Attach()) return;
  StartTimer(settings_.readTimeout);
  http::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
}

void Session::OnBody(beast::error_code ec, size_t) {
  if (ec) return OnReadError(ec, "read");
  Respond();
}

void Session::OnReadError(beast::error_code ec, const char* what) {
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

void Session::Respond() {
  requestParsed_ = true;
  resetChecked_ = false;
  const Request& request = parser_->get();
  response_.Clear();
  clientAddress_ = ClientAddress(request, peer_, client_);
  if (!AnswerStatusRequest(request, clientAddress_, context_, [this] { return registry_.Count(); }, response_, scratch_)) {
    HandleRequest(request, clientAddress_, context_, call_, response_, scratch_);
  }
  if (stopping_) response_.keep_alive(false);
  Write();
}

void Session::SendError(http::status status) {
  phase_ = Phase::Busy;
  requestParsed_ = parser_ && parser_->is_header_done();
  clientAddress_ = peer_.address;
  response_.Clear();
  MakeError(status, requestParsed_ && parser_->get().method() == http::verb::head, response_);
  Write();
}

void Session::Write() {
  response_.WriteHead(head_);
  const std::string_view body = response_.body();
  const std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body.data(), body.size())};
  // Straight into the socket: an answer nearly always fits its send buffer.
  iovec parts[2] = {{head_.data(), head_.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  const size_t total = head_.size() + body.size();
  if (sent >= 0 && static_cast<size_t>(sent) == total) {
    // A pipelined request waits for the next turn, so that a long row of
    // them does not nest.
    if (buffer_.size() == 0) return OnWrite({}, total);
    return net::post(socket_.get_executor(),
                     [self = shared_from_this(), total] { self->OnWrite({}, total); });
  }
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return OnWrite(beast::error_code(errno, boost::system::system_category()), 0);
  }
  beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
  rest.consume(sent > 0 ? static_cast<size_t>(sent) : 0);
  if (!Attach()) return;
  StartTimer(kWriteTimeout);
  net::async_write(socket_, rest, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
}

void Session::OnWrite(beast::error_code ec, size_t) {
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "write");
    return Close();
  }
  LogRequest();
  CountRequest();
  if (response_.keep_alive()) return ReadRequest();
  if (NeedsLinger()) return Linger();
  Close();
}

bool Session::NeedsLinger() const {
  // Bytes already read past the answered request: more may be on the way.
  if (buffer_.size() > 0) return true;
  // An error for a head not taken whole or a body not read.
  return response_.result_int() >= 400 && (!requestParsed_ || !parser_ || !parser_->is_done());
}

void Session::Linger() {
  if (stopping_) return Close();
  phase_ = Phase::Lingering;
  ::shutdown(fd_, SHUT_WR);
  lingered_ = 0;
  buffer_.clear();
  if (!Attach()) return;
  StartTimer(kLingerTimeout);
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::OnLinger, shared_from_this()));
}

void Session::OnLinger(beast::error_code ec, size_t bytes) {
  lingered_ += bytes;
  if (ec || lingered_ > kLingerBytes) return Close();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::OnLinger, shared_from_this()));
}

bool Session::Attach() {
  if (attached_) return true;
  beast::error_code ec;
  socket_.assign(remote_.is_v4() ? tcp::v4() : tcp::v6(), fd_, ec);
  if (ec) {
    LogFailure(ec, "register");
    Close();
    return false;
  }
  attached_ = true;
  return true;
}

void Session::Close() {
  ++timerRun_;
  timer_.cancel();
  if (attached_) {
    beast::error_code ec;
    socket_.close(ec);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

bool Session::PeerHasReset() {
  if (resetChecked_) return peerReset_;
  resetChecked_ = true;
  // Read moments ago: the client was there, and a reset since is as likely
  // to come just after a check as before it. Only a module that took its
  // time, or a request read long ago (pipelined), is worth a peek.
  if (steady_clock::now() - lastRead_ < kFreshRead) return false;
  char byte;
  const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  peerReset_ = got < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN);
  return peerReset_;
}

void Session::LogRequest() {
  if (!settings_.accessLog) return;
  std::string_view method = "-";
  std::string_view path = "-";
  if (requestParsed_) {
    const Request& request = parser_->get();
    method = request.method_string();
    path = request.target();
    path = path.substr(0, path.find('?'));
  }
  LogAccess({
      .client = clientAddress_,
      .method = method,
      .path = path,
      .status = response_.result_int(),
      .bytes = response_.body().size(),
      .elapsed = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - started_),
  });
}

void Session::CountRequest() {
  RecordRequest(requestParsed_ ? parser_->get().target() : std::string_view(), response_.result_int(),
                std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - started_));
}

Listener::Listener(net::io_context& io, size_t shard, const ServerContext& context,
                   const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
                   const tcp::endpoint& endpoint, bool shared, bool first, beast::error_code& ec)
    : io_(io),
      acceptor_(io),
      shard_(shard),
      retry_(io),
      context_(context),
      settings_(settings),
      registry_(registry),
      limits_(limits) {
  // Sharing the port would also let a second server join this one's
  // listeners: the first checks that nothing else listens there.
  if (shared && first && endpoint.port() != 0) {
    tcp::acceptor probe(io);
    OpenAndBind(probe, endpoint, false, ec);
    if (ec) return;
  }
  OpenAndBind(acceptor_, endpoint, shared, ec);
  if (ec) return;
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return;
  // Accept() takes connections until none is pending.
  acceptor_.non_blocking(true, ec);
}

void Listener::OpenAndBind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool shared,
                           beast::error_code& ec) {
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
  net::dispatch(acceptor_.get_executor(), beast::bind_front_handler(&Listener::Accept, shared_from_this()));
}

void Listener::Stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    self->stopped_ = true;
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
  });
}

void Listener::Accept() {
  // A batch a turn, so that the sessions already open get their turn too.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    if (stopped_) return;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&from), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Take(fd, AddressOf(from));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->Accept();
      });
      return;
    }
    // A connection that went away before it was taken, or a signal: the
    // next one may be fine.
    if (IsDroppedConnection(errno)) continue;
    // Out of descriptors or memory: wait a little rather than spin.
    LogAcceptFailure(errno);
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
      if (!waited) self->Accept();
    });
    return;
  }
  net::post(io_, [self = shared_from_this()] { self->Accept(); });
}

void Listener::Take(int fd, const net::ip::address& remote) {
  if (!limits_.Acquire(remote)) return Refuse(fd, remote, Refusal::PerAddress);
  if (!registry_.Admit()) {
    limits_.Release(remote);
    return Refuse(fd, remote, Refusal::Capacity);
  }
  std::make_shared<Session>(io_, fd, shard_, context_, settings_, registry_, limits_, remote)->Run();
}

void Listener::Refuse(int fd, const net::ip::address& remote, Refusal reason) {
  // A fresh socket's send buffer is empty: this one short write never blocks.
  ::send(fd, kFullAnswer.data(), kFullAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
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
