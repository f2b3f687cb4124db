// One connection from accept to close: read a head, maybe a body, answer,
// and again while the client keeps the connection alive. Every step of a
// session runs on the one thread of its io_context; none of them blocks.
#include "session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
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

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kFullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Content-Length: 24\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable\n";

// Ends of a connection that are nobody's fault worth a line on stderr.
bool IsQuiet(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == http::error::end_of_stream;
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool IsContinueExpected(const Request& request) {
  const std::string_view expect = request[http::field::expect];
  return request.version() >= 11 && EqualsIgnoreCase(expect, "100-continue");
}

}  // namespace

ConnectionRegistry::ConnectionRegistry(size_t capacity)
    : capacity_(capacity), highWater_(std::max<size_t>(1, capacity - capacity / 10)) {}

bool ConnectionRegistry::Admit() {
  std::shared_ptr<Session> evicted;
  {
    std::scoped_lock lock(mutex_);
    if (sessions_.size() < highWater_) return true;
    // Oldest first; one already in its destructor is on its way out anyway.
    while (!idle_.empty() && !evicted) {
      Session* oldest = idle_.front();
      idle_.pop_front();
      sessions_[oldest].isIdle = false;
      evicted = oldest->weak_from_this().lock();
    }
    if (!evicted) return sessions_.size() < capacity_;
  }
  evicted->CloseIfIdle();
  return true;
}

size_t ConnectionRegistry::Count() const {
  std::scoped_lock lock(mutex_);
  return sessions_.size();
}

bool ConnectionRegistry::Add(Session* session) {
  std::scoped_lock lock(mutex_);
  if (stopping_) return false;
  sessions_.emplace(session, Entry{});
  return true;
}

void ConnectionRegistry::Remove(Session* session) {
  std::function<void()> drained;
  {
    std::scoped_lock lock(mutex_);
    if (auto found = sessions_.find(session); found != sessions_.end()) {
      if (found->second.isIdle) idle_.erase(found->second.idle);
      sessions_.erase(found);
    }
    if (stopping_ && sessions_.empty()) drained = std::exchange(onDrained_, nullptr);
  }
  if (drained) drained();
}

void ConnectionRegistry::SetIdle(Session* session, bool idle) {
  std::scoped_lock lock(mutex_);
  auto found = sessions_.find(session);
  if (found == sessions_.end() || found->second.isIdle == idle) return;
  Entry& entry = found->second;
  if (idle) {
    entry.idle = idle_.insert(idle_.end(), session);
  } else {
    idle_.erase(entry.idle);
  }
  entry.isIdle = idle;
}

void ConnectionRegistry::StopAll(std::function<void()> onDrained) {
  std::vector<std::shared_ptr<Session>> live;
  bool drained = false;
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
    for (const auto& [session, entry] : sessions_) {
      // Empty for a session already in its destructor; its Remove follows.
      if (auto held = session->weak_from_this().lock()) live.push_back(std::move(held));
    }
    drained = sessions_.empty();
    if (!drained) onDrained_ = std::move(onDrained);
  }
  for (const auto& session : live) session->Stop();
  if (drained) onDrained();
}

Session::Session(tcp::socket&& socket, const ServerContext& context, const ConnectionSettings& settings,
                 ConnectionRegistry& registry, AddressLimits& limits, const net::ip::address& remote)
    : stream_(std::move(socket)),
      buffer_(kBufferLimit),
      call_([this] { return PeerHasReset(); }),
      context_(context),
      settings_(settings),
      registry_(registry),
      limits_(limits),
      remote_(remote) {}

Session::~Session() {
  if (registered_) registry_.Remove(this);
  limits_.Release(remote_);
}

void Session::Run() {
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::Start, shared_from_this()));
}

void Session::Stop() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    // Waiting, or with a partial head: no request in flight to finish.
    if (self->phase_ != Phase::Busy) self->stream_.cancel();
  });
}

void Session::CloseIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Idle && self->servedOne_) self->stream_.cancel();
  });
}

void Session::Start() {
  registered_ = registry_.Add(this);
  if (!registered_) return Close();
  peer_ = DescribePeer(remote_, context_);
  beast::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
  ReadRequest();
}

void Session::ReadRequest() {
  if (stopping_) return Close();
  if (buffer_.size() > 0) {
    started_ = steady_clock::now();  // pipelined: already here
    return ReadHead();
  }
  // A new connection gets the head timeout for its first bytes; one kept
  // alive may wait longer for its next request.
  phase_ = Phase::Idle;
  if (servedOne_ && !idle_) registry_.SetIdle(this, idle_ = true);
  stream_.expires_after(servedOne_ ? kIdleTimeout : settings_.readTimeout);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
}

void Session::OnFirstBytes(beast::error_code ec, size_t bytes) {
  if (idle_) registry_.SetIdle(this, idle_ = false);
  if (ec) {
    // Clients drop idle connections with a reset as often as with a close.
    if (!IsQuiet(ec) && ec != net::error::connection_reset) LogFailure(ec, "read");
    return Close();
  }
  buffer_.commit(bytes);
  started_ = steady_clock::now();
  ReadHead();
}

void Session::ReadHead() {
  if (stopping_) return Close();
  phase_ = Phase::ReadingHead;
  requestParsed_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(settings_.maxBody);
  stream_.expires_after(settings_.readTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnHead, shared_from_this()));
}

void Session::OnHead(beast::error_code ec, size_t) {
  if (ec) return OnReadError(ec, "read");
  phase_ = Phase::Busy;
  servedOne_ = true;
  if (HasFaultyFraming(parser_->get())) {
    return SendError(http::status::bad_request, parser_->get().method() == http::verb::head);
  }
  if (parser_->is_done()) return Respond();
  if (IsContinueExpected(parser_->get())) {
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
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
  stream_.expires_after(settings_.readTimeout);
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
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
  stream_.expires_never();
  requestParsed_ = true;
  const Request& request = parser_->get();
  response_ = {};
  clientAddress_ = ClientAddress(request, peer_, client_);
  if (!AnswerStatusRequest(request, peer_, context_, [this] { return registry_.Count(); }, response_, scratch_)) {
    HandleRequest(request, clientAddress_, context_, call_, response_, scratch_);
  }
  if (stopping_) response_.keep_alive(false);
  Write();
}

void Session::SendError(http::status status, bool headOnly) {
  phase_ = Phase::Busy;
  requestParsed_ = parser_ && parser_->is_header_done();
  clientAddress_ = peer_.address;
  response_ = {};
  MakeError(status, response_, headOnly);
  Write();
}

void Session::Write() {
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, response_, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
}

void Session::OnWrite(beast::error_code ec, size_t) {
  if (ec) {
    if (!IsQuiet(ec)) LogFailure(ec, "write");
    return Close();
  }
  LogRequest();
  CountRequest();
  if (!response_.keep_alive()) return Linger();
  ReadRequest();
}

void Session::Linger() {
  if (stopping_) return Close();
  phase_ = Phase::Lingering;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  lingered_ = 0;
  buffer_.clear();
  stream_.expires_after(kLingerTimeout);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::OnLinger, shared_from_this()));
}

void Session::OnLinger(beast::error_code ec, size_t bytes) {
  lingered_ += bytes;
  if (ec || lingered_ > kLingerBytes) return Close();
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::OnLinger, shared_from_this()));
}

void Session::Close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

bool Session::PeerHasReset() {
  if (peerReset_) return true;
  // A peek reports a reset once; remember it for the rest of the request.
  char byte;
  const ssize_t got = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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

Listener::Listener(net::io_context& io, std::vector<net::io_context*> workers, const ServerContext& context,
                   const ConnectionSettings& settings, ConnectionRegistry& registry, AddressLimits& limits,
                   const tcp::endpoint& endpoint, beast::error_code& ec)
    : workers_(std::move(workers)),
      acceptor_(io),
      retry_(acceptor_.get_executor()),
      context_(context),
      settings_(settings),
      registry_(registry),
      limits_(limits) {
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return;
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return;
  if (endpoint.address().is_v6()) {
    // "::" takes IPv4 clients too, as IPv4-mapped addresses.
    beast::error_code ignored;
    acceptor_.set_option(net::ip::v6_only(false), ignored);
  }
  acceptor_.bind(endpoint, ec);
  if (ec) return;
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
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
  if (stopped_) return;
  net::io_context& worker = *workers_[nextWorker_];
  nextWorker_ = (nextWorker_ + 1) % workers_.size();
  acceptor_.async_accept(worker, beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (stopped_ || ec == net::error::operation_aborted) return;
  if (ec) {
    LogFailure(ec, "accept");
    if (ec == net::error::connection_aborted) return Accept();
    // Out of descriptors or memory: wait a little rather than spin.
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
      if (!waited) self->Accept();
    });
    return;
  }
  beast::error_code failed;
  const tcp::endpoint remote = socket.remote_endpoint(failed);
  if (failed) {
    socket.close(failed);
  } else if (!limits_.Acquire(remote.address())) {
    Refuse(socket);
  } else if (!registry_.Admit()) {
    limits_.Release(remote.address());
    Refuse(socket);
  } else {
    std::make_shared<Session>(std::move(socket), context_, settings_, registry_, limits_, remote.address())->Run();
  }
  Accept();
}

void Listener::Refuse(tcp::socket& socket) {
  // A fresh socket's send buffer is empty: this one short write never blocks.
  ::send(socket.native_handle(), kFullAnswer.data(), kFullAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace vesk::server
