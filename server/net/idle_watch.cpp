// The idle watch: sockets are added as they go quiet and taken out as soon
// as one is readable, so an event is told once and the set holds only
// sockets nobody else waits on.
#include "net/idle_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>

namespace vesk::server {
namespace {

// Events taken from the set in one turn of the loop.
constexpr int kBatch = 64;

}  // namespace

IdleWatch::IdleWatch(boost::asio::execution_context& context)
    : service(context), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) return;
  // The loop watches the set, and closes it with the service.
  boost::system::error_code ec;
  ready_.emplace(static_cast<boost::asio::io_context&>(context));
  ready_->assign(epoll_, ec);
  if (!ec) return;
  ready_.reset();
  ::close(epoll_);
  epoll_ = -1;
}

IdleWatch::~IdleWatch() = default;

void IdleWatch::shutdown() {
  ready_.reset();
  epoll_ = -1;
  armed_ = false;
}

bool IdleWatch::Watch(int fd, Waiter& waiter) {
  if (!ready_) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = &waiter;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  ++watched_;
  Arm();
  return true;
}

void IdleWatch::Forget(int fd) {
  if (!ready_) return;
  epoll_event ignored{};
  if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &ignored) != 0 || --watched_ > 0 || !armed_) return;
  // A wait with nothing to wait for would keep the loop running at a stop.
  boost::system::error_code cancelled;
  ready_->cancel(cancelled);
}

void IdleWatch::Arm() {
  if (armed_ || watched_ == 0 || !ready_) return;
  armed_ = true;
  ready_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) { OnReady(ec); });
}

void IdleWatch::OnReady(const boost::system::error_code& ec) {
  armed_ = false;
  // Cancelled when the set emptied; it may have filled again since.
  if (!ec) {
    std::array<epoll_event, kBatch> events;
    const int count = ::epoll_wait(epoll_, events.data(), kBatch, 0);
    for (int i = 0; i < count; ++i) static_cast<Waiter*>(events[i].data.ptr)->OnWatchedReadable();
  }
  Arm();
}

}  // namespace vesk::server
