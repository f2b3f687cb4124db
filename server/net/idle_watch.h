// Where a kept-alive connection quiet for a while waits for its next
// request: out of the event loop's own socket set, which keeps a record
// for every socket it ever watched at once until the loop ends, so that a
// crowd of idle connections would leave as many records behind. One
// epoll set a thread, itself watched by the thread's loop.
#ifndef VESK_SERVER_IDLE_WATCH_H
#define VESK_SERVER_IDLE_WATCH_H

#include <optional>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace vesk::server {

// A service of one io_context, used only on the thread that runs it.
class IdleWatch final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  class Waiter {
   public:
    // The socket became readable, or failed. It is still watched: the
    // waiter takes it out with Forget before anything else.
    virtual void OnWatchedReadable() = 0;

   protected:
    ~Waiter() = default;
  };

  // REQUIRES: `context` is an io_context.
  explicit IdleWatch(boost::asio::execution_context& context);
  ~IdleWatch() override;

  // Watches `fd` until it is readable, then tells `waiter` once. False
  // when it cannot: the caller then waits in the event loop as before.
  // REQUIRES: `waiter` lives until told or until Forget.
  bool Watch(int fd, Waiter& waiter);
  // Stops watching `fd`, if it still is. Before `fd` is closed.
  void Forget(int fd);

 private:
  void shutdown() override;
  void Arm();
  void OnReady(const boost::system::error_code& ec);

  int epoll_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> ready_;  // owns epoll_, for the loop to watch
  size_t watched_ = 0;
  bool armed_ = false;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_IDLE_WATCH_H
