// The count of a room's callers, and the watch's reading of it.
#include "rooms/room_gate.h"

#include "rooms/module_host.h"

namespace vesk::server {
namespace {

// Written once before the server has threads; read by all of them.
unsigned share = 1;

// The I/O thread's record; null on every other thread.
thread_local CallingThread* thisThread = nullptr;

// One look at calls in and calls finished: whether a call has been in for
// `after`. A call counts as finished as it goes out, so a look that finds
// calls in and none finished since an earlier look that found them in
// knows that one call has been in all the while.
bool StillIn(uint64_t finished, bool in, std::chrono::steady_clock::time_point now,
             std::chrono::steady_clock::duration after, uint64_t& seenFinished, bool& busySeen,
             std::chrono::steady_clock::time_point& busySince) {
  if (finished != seenFinished || !in) {
    seenFinished = finished;
    busySeen = in;
    busySince = now;
  } else if (!busySeen) {
    busySeen = true;
    busySince = now;
  }
  return busySeen && now - busySince >= after;
}

}  // namespace

void CallingThread::Bind() { thisThread = this; }

bool CallingThread::Watch(std::chrono::steady_clock::time_point now) {
  const uint64_t steps = steps_.load(std::memory_order_acquire);
  const bool held = StillIn(steps, (steps & 1) != 0, now, kHeldAfter, seenSteps_, busySeen_, busySince_);
  if (held == held_) return false;
  held_ = held;
  return true;
}

void RoomGate::SetShare(unsigned threads) { share = threads - threads / 2; }

RoomGate::Pass RoomGate::Enter() {
  if (hung_.load(std::memory_order_relaxed)) return Pass(nullptr, Turn::Hung);
  if (static_cast<uint32_t>(calls_.fetch_add(kIn)) >= share) {
    calls_.fetch_sub(kIn);
    return Pass(nullptr, Turn::Busy);
  }
  Step(thisThread);
  return Pass(this, Turn::In);
}

void RoomGate::Leave() {
  calls_.fetch_add(kFinished - kIn);
  Step(thisThread);
}

void RoomGate::Step(CallingThread* thread) {
  if (thread == nullptr) return;
  std::atomic<uint64_t>& steps = thread->steps_;
  steps.store(steps.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool RoomGate::Watch(std::chrono::steady_clock::time_point now) {
  const uint64_t calls = calls_.load();
  const bool hung =
      StillIn(calls >> 32, static_cast<uint32_t>(calls) > 0, now, kHungAfter, seenFinished_, busySeen_, busySince_);
  if (hung == hung_.load(std::memory_order_relaxed)) return false;
  hung_.store(hung, std::memory_order_relaxed);
  return true;
}

bool RoomGate::ReadStatus(const ExtensionModule& module, VESK_ROOM_STATUS& status) {
  bool answered = false;
  {
    const Pass pass = Enter();
    if (pass.turn() == Turn::Hung) return false;
    if (pass) {
      answered = module.ReadStatus(status);
    } else {
      Hold hold(statusMutex_);
      if (!statusRead_ || !statusAnswered_) return false;
      status = status_;
      return true;
    }
  }
  Hold hold(statusMutex_);
  statusRead_ = true;
  statusAnswered_ = answered;
  if (answered) status_ = status;
  return answered;
}

}  // namespace vesk::server
