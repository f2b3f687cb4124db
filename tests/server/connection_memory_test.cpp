// The storage a connection keeps for its life: the slabs of connection
// blocks and the room for its waits. Run under the sanitizers, these show
// a block handed out twice, one touched after it went back, or a race
// between the thread that took a block and the one giving it back.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "net/connection_pool.h"
#include "net/handler_memory.h"

namespace vesk::server {
namespace {

struct Connection {
  explicit Connection(int number) : number(number) { std::memset(bytes, number & 0xff, sizeof bytes); }
  int number;
  unsigned char bytes[600];
};

std::shared_ptr<Connection> Open(int number) {
  return std::allocate_shared<Connection>(ConnectionAllocator<Connection>(), number);
}

// More than a few slabs' worth, given back out of order and taken again:
// every live block is its own, and keeps what was written into it.
TEST(ConnectionPool, BlocksAreDistinctThroughChurn) {
  std::vector<std::shared_ptr<Connection>> open;
  for (int i = 0; i < 200; ++i) open.push_back(Open(i));
  for (size_t i = 0; i < open.size(); i += 3) open[i].reset();
  for (int i = 200; i < 300; ++i) open.push_back(Open(i));
  std::set<const Connection*> seen;
  for (const auto& connection : open) {
    if (!connection) continue;
    EXPECT_TRUE(seen.insert(connection.get()).second);
    for (unsigned char byte : connection->bytes) ASSERT_EQ(byte, connection->number & 0xff);
  }
  open.clear();
  // All slabs empty: the pool starts over as a fresh one would.
  for (int i = 0; i < 100; ++i) open.push_back(Open(i));
  EXPECT_EQ(open.size(), 100u);
}

// Sessions are made on their thread and may be let go on another, after
// the thread that made them has ended: its pool goes with the last block.
TEST(ConnectionPool, BlocksGoBackFromOtherThreadsAndOutliveTheirThread) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::shared_ptr<Connection>>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Open(t * kEach + i));
      // Some go back here while others are given back elsewhere.
      for (int i = 0; i < kEach; i += 2) made[t][i].reset();
    });
  }
  for (auto& maker : makers) maker.join();
  std::vector<std::thread> givers;
  for (int t = 0; t < kThreads; ++t) {
    givers.emplace_back([&made, t] {
      const int other = (t + 1) % kThreads;
      for (auto& connection : made[other]) {
        if (connection) {
          ASSERT_EQ(connection->bytes[0], connection->number & 0xff);
        }
        connection.reset();
      }
    });
  }
  for (auto& giver : givers) giver.join();
}

// A wait re-armed from its own handler, again and again, uses the room
// each time; one that comes while the room is taken is served all the same.
TEST(HandlerMemory, RearmedWaitsAndOverlappingOnes) {
  boost::asio::io_context io;
  HandlerMemory memory;
  boost::asio::steady_timer timer(io);
  boost::asio::steady_timer other(io);
  int fired = 0;
  std::function<void()> arm = [&] {
    timer.expires_after(std::chrono::milliseconds(0));
    timer.async_wait(WithMemory(memory, [&](const boost::system::error_code& ec) {
      if (!ec && ++fired < 50) arm();
    }));
  };
  arm();
  bool otherFired = false;
  other.expires_after(std::chrono::milliseconds(0));
  other.async_wait(WithMemory(memory, [&](const boost::system::error_code& ec) { otherFired = !ec; }));
  io.run();
  EXPECT_EQ(fired, 50);
  EXPECT_TRUE(otherFired);
}

// A connection whose last holder is its pending wait, when the loop ends
// before the wait does: the wait's storage in the connection goes back
// before the connection does.
TEST(HandlerMemory, PendingWaitHoldingItsConnectionAtTheLoopsEnd) {
  struct Waiter {
    explicit Waiter(boost::asio::io_context& io) : timer(io) {}
    HandlerMemory memory;
    boost::asio::steady_timer timer;
  };
  std::weak_ptr<Waiter> gone;
  {
    boost::asio::io_context io;
    auto waiter = std::allocate_shared<Waiter>(ConnectionAllocator<Waiter>(), io);
    gone = waiter;
    waiter->timer.expires_after(std::chrono::hours(1));
    waiter->timer.async_wait(WithMemory(waiter->memory, [waiter](const boost::system::error_code&) {}));
    waiter.reset();
    io.poll();
  }
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace vesk::server
