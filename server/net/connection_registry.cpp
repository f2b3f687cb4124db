// The open connections in their shards. A shard's lists and entries are
// touched only under the shard's lock; the counts are atomics, read
// without one.
#include "net/connection_registry.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "rooms/module_host.h"

namespace vesk::server {

using std::chrono::steady_clock;

namespace {

size_t HighWater(size_t capacity) { return std::max<size_t>(1, capacity - std::max<size_t>(1, capacity / 10)); }

// `streams` 0: three quarters of the capacity; always one below it.
size_t StreamLimit(size_t streams, size_t capacity) {
  return std::max<size_t>(1, std::min(streams != 0 ? streams : capacity / 4 * 3, capacity - 1));
}

}  // namespace

ConnectionRegistry::ConnectionRegistry(size_t capacity, size_t shards, size_t streams, size_t streamsPerAddress)
    : capacity_(capacity),
      highWater_(HighWater(capacity)),
      shards_(std::max<size_t>(1, shards)),
      streamsAsked_(streams),
      streamLimit_(StreamLimit(streams, capacity)),
      streamsPerAddress_(std::max<size_t>(1, streamsPerAddress)) {}

void ConnectionRegistry::SetCapacity(size_t capacity) {
  capacity_.store(capacity, std::memory_order_relaxed);
  highWater_.store(HighWater(capacity), std::memory_order_relaxed);
  streamLimit_.store(StreamLimit(streamsAsked_, capacity), std::memory_order_relaxed);
}

bool ConnectionRegistry::Admit() {
  size_t count = count_.load(std::memory_order_relaxed);
  const size_t capacity = capacity_.load(std::memory_order_relaxed);
  // Those already told to close count as gone: a burst faster than they
  // close must not reach past them to the next in line.
  if (count >= highWater_.load(std::memory_order_relaxed) + closing_.load(std::memory_order_relaxed)) Evict();
  while (count < capacity) {
    if (count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
      if (count >= peak_.load(std::memory_order_relaxed)) peak_.store(count + 1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void ConnectionRegistry::Evict() {
  // Each shard's lists are oldest first; a fresh one goes before any idle.
  std::shared_ptr<Member> chosen;
  for (;;) {
    Shard* oldest = nullptr;
    bool fresh = false;
    steady_clock::time_point since;
    for (Shard& shard : shards_) {
      Hold hold(shard.mutex);
      DropBusy(shard);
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
      Hold hold(oldest->mutex);
      DropBusy(*oldest);
      auto& list = fresh ? oldest->fresh : oldest->idle;
      if (list.empty()) continue;
      Entry& entry = list.front();
      list.pop_front();
      entry.chosen = true;
      closing_.fetch_add(1, std::memory_order_relaxed);
      // Null for a connection already in its destructor: on its way out.
      chosen = entry.member->Hold();
    }
    if (chosen) break;
  }
  chosen->Stop();
}

size_t ConnectionRegistry::Place(size_t own) {
  own %= shards_.size();
  constexpr size_t kNone = SIZE_MAX;
  const bool ownFree = !shards_[own].held.load(std::memory_order_relaxed);
  const size_t here = shards_[own].placed.load(std::memory_order_relaxed);
  size_t least = own;
  size_t fewest = ownFree ? here : kNone;
  for (size_t i = 0; i < shards_.size(); ++i) {
    if (shards_[i].held.load(std::memory_order_relaxed)) continue;
    const size_t placed = shards_[i].placed.load(std::memory_order_relaxed);
    if (placed < fewest) {
      least = i;
      fewest = placed;
    }
  }
  // Staying is cheaper (no other thread to wake): a difference of about 3%
  // is let be. A held thread is left unless every one is.
  const size_t chosen = (ownFree && here <= fewest + 1 + fewest / 32) || fewest == kNone ? own : least;
  shards_[chosen].placed.fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

bool ConnectionRegistry::Add(Entry& entry, size_t shardIndex) {
  entry.shard = shardIndex % shards_.size();
  Shard& shard = shards_[entry.shard];
  Hold hold(shard.mutex);
  if (shard.stopping) {
    shard.placed.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  shard.all.push_back(entry);
  entry.fresh = true;
  entry.since = steady_clock::now();
  shard.fresh.push_back(entry);
  return true;
}

void ConnectionRegistry::Remove(Entry& entry) {
  StreamEnded(entry);
  {
    Shard& shard = shards_[entry.shard];
    Hold hold(shard.mutex);
    if (entry.waiting.is_linked()) {
      auto& list = entry.fresh ? shard.fresh : shard.idle;
      list.erase(list.iterator_to(entry));
    }
    if (entry.all.is_linked()) {
      shard.all.erase(shard.all.iterator_to(entry));
      shard.placed.fetch_sub(1, std::memory_order_relaxed);
    }
    if (entry.chosen) closing_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1 && stopping_.load(std::memory_order_acquire)) Drained();
}

void ConnectionRegistry::Served(Entry& entry) {
  Shard& shard = shards_[entry.shard];
  Hold hold(shard.mutex);
  if (entry.fresh && entry.waiting.is_linked()) shard.fresh.erase(shard.fresh.iterator_to(entry));
  entry.fresh = false;
}

void ConnectionRegistry::SetIdle(Entry& entry, steady_clock::time_point now) {
  Shard& shard = shards_[entry.shard];
  Hold hold(shard.mutex);
  if (entry.fresh) {
    if (entry.waiting.is_linked()) shard.fresh.erase(shard.fresh.iterator_to(entry));
    entry.fresh = false;
  }
  if (entry.chosen) return;
  // To the back, the youngest: the list stays oldest first.
  if (entry.waiting.is_linked()) shard.idle.erase(shard.idle.iterator_to(entry));
  entry.since = now;
  entry.idle.store(true, std::memory_order_relaxed);
  shard.idle.push_back(entry);
}

void ConnectionRegistry::DropBusy(Shard& shard) {
  while (!shard.idle.empty() && !shard.idle.front().idle.load(std::memory_order_relaxed)) shard.idle.pop_front();
}

void ConnectionRegistry::StopAll(std::function<void()> onDrained, bool handover) {
  {
    Hold hold(drainMutex_);
    onDrained_ = std::move(onDrained);
  }
  handingOver_.store(handover, std::memory_order_release);
  stopping_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Member>> live;
  for (Shard& shard : shards_) {
    Hold hold(shard.mutex);
    shard.stopping = true;
    for (Entry& entry : shard.all) {
      // Null for a connection already in its destructor; its Remove follows.
      if (auto held = entry.member->Hold()) live.push_back(std::move(held));
    }
  }
  for (const auto& member : live) member->Stop();
  if (Count() == 0) Drained();
}

void ConnectionRegistry::Resume() {
  {
    Hold hold(drainMutex_);
    onDrained_ = nullptr;
  }
  for (Shard& shard : shards_) {
    Hold hold(shard.mutex);
    shard.stopping = false;
  }
  stopping_.store(false, std::memory_order_release);
  handingOver_.store(false, std::memory_order_release);
}

void ConnectionRegistry::EndStreamsOf(const ExtensionModule* module) {
  std::vector<std::shared_ptr<Member>> live;
  for (Shard& shard : shards_) {
    Hold hold(shard.mutex);
    for (Entry& entry : shard.all) {
      if (auto held = entry.member->Hold()) live.push_back(std::move(held));
    }
  }
  for (const auto& member : live) member->EndStream(Member::EndReason::RoomRemoved, module);
}

void ConnectionRegistry::StreamOpened(Entry& entry, const boost::asio::ip::address& address,
                                      const ExtensionModule* room) {
  std::shared_ptr<Member> ended;
  {
    Hold hold(streamMutex_);
    if (entry.stream.is_linked()) return;
    ended = MakeStreamRoom(address);
    AddressStreams& from = streamsFrom_[address];
    if (from.count > 0) addressesByStreams_.erase({from.count, address});
    from.oldestFirst.push_back(entry);
    ++from.count;
    addressesByStreams_.emplace(from.count, address);
    entry.streamAddress = address;
    entry.streamRoom = room;
    if (room != nullptr) room->CountStream(1);
    entry.streaming.store(true, std::memory_order_release);
    ++streamCount_;
  }
  if (ended) ended->EndStream(Member::EndReason::MakeRoom, nullptr);
}

std::shared_ptr<ConnectionRegistry::Member> ConnectionRegistry::MakeStreamRoom(
    const boost::asio::ip::address& address) {
  for (;;) {
    const auto own = streamsFrom_.find(address);
    AddressStreams* from = nullptr;
    if (own != streamsFrom_.end() && own->second.count >= streamsPerAddress_) {
      from = &own->second;
    } else if (streamCount_ >= streamLimit_.load(std::memory_order_relaxed) && !addressesByStreams_.empty()) {
      from = &streamsFrom_.at(addressesByStreams_.rbegin()->second);
    } else {
      return nullptr;
    }
    Entry& oldest = from->oldestFirst.front();
    UncountStream(oldest);
    // Null for a connection already in its destructor: its place is free.
    if (auto member = oldest.member->Hold()) return member;
  }
}

void ConnectionRegistry::StreamEnded(Entry& entry) {
  // Set by the connection's own thread alone: false is never stale, and most
  // connections never stream.
  if (!entry.streaming.load(std::memory_order_acquire)) return;
  Hold hold(streamMutex_);
  UncountStream(entry);
}

void ConnectionRegistry::UncountStream(Entry& entry) {
  if (!entry.stream.is_linked()) return;
  const auto found = streamsFrom_.find(entry.streamAddress);
  if (found == streamsFrom_.end()) return;  // not reached: a linked entry is listed under its address
  AddressStreams& from = found->second;
  entry.streaming.store(false, std::memory_order_release);
  if (entry.streamRoom != nullptr) entry.streamRoom->CountStream(-1);
  entry.streamRoom = nullptr;
  from.oldestFirst.erase(from.oldestFirst.iterator_to(entry));
  addressesByStreams_.erase({from.count, entry.streamAddress});
  if (--from.count > 0) {
    addressesByStreams_.emplace(from.count, entry.streamAddress);
  } else {
    streamsFrom_.erase(found);
  }
  --streamCount_;
}

size_t ConnectionRegistry::KeepUnfinished() {
  // Deliberately never freed.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  const size_t before = kept->size();
  for (Shard& shard : shards_) {
    Hold hold(shard.mutex);
    for (Entry& entry : shard.all) {
      if (auto hold = entry.member->TakeStreamHold()) kept->push_back(std::move(hold));
    }
  }
  return kept->size() - before;
}

void ConnectionRegistry::Drained() {
  std::function<void()> drained;
  {
    Hold hold(drainMutex_);
    drained = std::exchange(onDrained_, nullptr);
  }
  if (drained) drained();
}

}  // namespace vesk::server
