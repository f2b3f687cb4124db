// The open connections: how many there are, which to close when the server
// is nearly full, and stopping them all at shutdown.
#ifndef VESK_SERVER_CONNECTION_REGISTRY_H
#define VESK_SERVER_CONNECTION_REGISTRY_H

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "host/mutex.h"
#include "host/thread_safety.h"

namespace vesk::server {

class ExtensionModule;

// The open connections, in one shard per thread: a connection is added to,
// marked idle in and removed from the shard of its own thread, so those
// steps take a lock no other thread wants. Each new connection is placed
// on the thread with the fewest, so that no thread carries more than its
// share when the kernel's spreading of them is uneven. The listener admits a
// connection only while fewer than `capacity` are open. From the high-water
// mark on, each new one also picks one to close: the oldest that has not
// sent a whole first request (a flood of silent connections closes its own),
// else the oldest idle keep-alive one. A chosen connection finishes the
// answer in flight, if any, then closes. At shutdown every connection is told
// to stop, and `onDrained` runs once the last is gone.
//
// Open responses (a module's pending requests: the live page's event
// streams) have limits of their own, so that they never take the places
// every other request needs: at most `streams` in all, below `capacity`,
// and `streamsPerAddress` of one client address. One more ends the oldest
// of its own address when that is at its limit, else, when all are taken,
// the oldest of the address that holds the most; the module gives it its
// end, and a live page reconnects from the last line it has.
class ConnectionRegistry {
  using Hook = boost::intrusive::list_member_hook<>;

 public:
  // What the registry asks of a connection; from any thread, each only
  // posted to the connection's own.
  class Member {
   public:
    // Why an open response is ended from outside.
    enum class EndReason {
      RoomRemoved,  // its room left the site (only `module`'s responses)
      MakeRoom,     // newer open responses need its place
    };
    // Keeps the connection while it is asked something; null when it is
    // already on its way out.
    virtual std::shared_ptr<Member> Hold() = 0;
    // Requests already received are finished; then the connection closes.
    virtual void Stop() = 0;
    // Its open response, if it has one (of `module`, for RoomRemoved), ends.
    virtual void EndStream(EndReason reason, const ExtensionModule* module) = 0;
    // After the server's threads have stopped: the hold of an open
    // response the module never ended, or null.
    virtual std::shared_ptr<void> TakeStreamHold() = 0;

   protected:
    ~Member() = default;
  };

  // A connection's place in its shard; written only under that shard's lock
  // (which shard is the entry's own, so the analysis cannot name it), but
  // for `idle`, which its connection clears without one.
  struct Entry {
    Hook all;
    Hook waiting;  // in its shard's fresh or idle list
    Member* member = nullptr;
    size_t shard = 0;
    bool fresh = false;   // has not sent a whole first request
    bool chosen = false;  // picked to close: never a candidate again
    // In the idle list and waiting; a busy one stays listed until the
    // evictor passes it or it is idle again.
    std::atomic<bool> idle{false};
    std::chrono::steady_clock::time_point since;  // added, or idle since
    // An open response, counted for its client's address; under the
    // registry's stream lock, but for `streaming`, which a connection that
    // never streamed reads without it as it goes.
    Hook stream;
    boost::asio::ip::address streamAddress;
    const ExtensionModule* streamRoom = nullptr;  // counted in its openStreams()
    std::atomic<bool> streaming{false};
  };

  // `streams` 0: three quarters of `capacity`.
  ConnectionRegistry(size_t capacity, size_t shards, size_t streams = 0, size_t streamsPerAddress = SIZE_MAX);

  // Takes a place for one more connection, or false when all are taken;
  // from the high-water mark on, picks one to close either way. A place
  // taken is given back by Remove.
  bool Admit();
  // The connections admitted at most from now on (the descriptors left
  // for them changed), and the open responses with them; those open
  // beyond it stay.
  void SetCapacity(size_t capacity);
  size_t Count() const { return count_.load(std::memory_order_relaxed); }
  // True from the moment StopAll begins, before any connection hears of it.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // The most open at once since the last call (roughly), and starts over.
  size_t TakePeak() { return peak_.exchange(Count(), std::memory_order_relaxed); }
  // The shard, and so the thread, of a connection admitted by the listener
  // of shard `own`: that one unless another holds fewer by more than a
  // little, and never one whose thread is held in a room's call while
  // another is free. Counted there from now; the connection must be added to it.
  size_t Place(size_t own);
  // The thread of `shard` is held in a call into a room, or free again.
  void SetHeld(size_t shard, bool held) { shards_[shard % shards_.size()].held.store(held, std::memory_order_relaxed); }
  // For a connection admitted. False once stopping: the connection then
  // closes at once. `shard` is the thread's; the connection keeps using it.
  bool Add(Entry& entry, size_t shard);
  // Gives back the place Admit took; unlinks `entry` if it was added.
  void Remove(Entry& entry);
  // A whole first request is in (its answer may still be on its way): no
  // longer fresh.
  // REQUIRES: `entry` was added.
  void Served(Entry& entry);
  // A kept-alive connection waits for its next request since `now`; or
  // stops waiting, which takes no lock (the evictor sees it soon enough:
  // a connection chosen just as a request comes finishes it first).
  // REQUIRES: `entry` was added.
  void SetIdle(Entry& entry, std::chrono::steady_clock::time_point now);
  static void SetBusy(Entry& entry) { entry.idle.store(false, std::memory_order_relaxed); }
  // REQUIRES: called once, or again after Resume. `onDrained` may run on
  // any thread, possibly before StopAll returns. `handover`: the next
  // process serves from now, and the open responses end with a hint to
  // reconnect at once.
  void StopAll(std::function<void()> onDrained, bool handover = false);
  bool HandingOver() const { return handingOver_.load(std::memory_order_acquire); }
  // A handover given up: connections are taken again (those told to stop
  // close all the same).
  void Resume();
  // Ends the open responses of `module` (a room removed from the site).
  void EndStreamsOf(const ExtensionModule* module);
  // The request of `entry` stays open, for the client `address` (an IPv6
  // one counted by its /64); past the limits, an older one is ended.
  // Counted until StreamEnded or Remove, for `room` too (its module's
  // openStreams(); the module stays loaded while the stream is open).
  void StreamOpened(Entry& entry, const boost::asio::ip::address& address, const ExtensionModule* room = nullptr);
  void StreamEnded(Entry& entry);
  // Once no thread serves any more: the connections of pending requests the
  // module never ended are kept, reachable, to the process's end, so the
  // blocks it holds stay valid. Answers how many.
  size_t KeepUnfinished();

 private:
  template <Hook Entry::*member>
  using List = boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, Hook, member>,
                                      boost::intrusive::constant_time_size<false>>;

  struct alignas(64) Shard {
    Mutex mutex;
    List<&Entry::all> all VESK_GUARDED_BY(mutex);
    List<&Entry::waiting> fresh VESK_GUARDED_BY(mutex);  // oldest first
    List<&Entry::waiting> idle VESK_GUARDED_BY(mutex);   // oldest first
    bool stopping VESK_GUARDED_BY(mutex) = false;
    std::atomic<size_t> placed{0};  // placed here and not yet removed
    std::atomic<bool> held{false};  // its thread is held in a room's call
  };

  // Tells the oldest candidate to close, if there is one.
  void Evict();
  // Unlinks the busy entries at the front of `shard`'s idle list.
  static void DropBusy(Shard& shard) VESK_REQUIRES(shard.mutex);
  void Drained();
  // The connection to end to make room for one more stream from `address`,
  // taken out of the count; null when there is room.
  std::shared_ptr<Member> MakeStreamRoom(const boost::asio::ip::address& address) VESK_REQUIRES(streamMutex_);
  void UncountStream(Entry& entry) VESK_REQUIRES(streamMutex_);

  std::atomic<size_t> capacity_;
  std::atomic<size_t> highWater_;
  std::vector<Shard> shards_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> closing_{0};  // chosen to close, not yet removed
  std::atomic<bool> stopping_{false};
  std::atomic<bool> handingOver_{false};
  Mutex drainMutex_;
  std::function<void()> onDrained_ VESK_GUARDED_BY(drainMutex_);

  // The open responses of each address, oldest first, and the addresses
  // by how many they hold.
  const size_t streamsAsked_;  // 0: three quarters of the capacity
  std::atomic<size_t> streamLimit_;
  const size_t streamsPerAddress_;
  Mutex streamMutex_;
  struct AddressStreams {
    List<&Entry::stream> oldestFirst;
    size_t count = 0;
  };
  std::map<boost::asio::ip::address, AddressStreams> streamsFrom_ VESK_GUARDED_BY(streamMutex_);
  std::set<std::pair<size_t, boost::asio::ip::address>> addressesByStreams_ VESK_GUARDED_BY(streamMutex_);
  size_t streamCount_ VESK_GUARDED_BY(streamMutex_) = 0;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_CONNECTION_REGISTRY_H
