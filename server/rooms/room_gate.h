// One room's callers: how many of the server's threads are in its module
// now, and whether its calls still finish. The module is called on the
// I/O threads and answers before the call returns, so a module that stops
// answering keeps every thread that calls it. A room may therefore hold
// only a share of the threads at once, and the watch (room_watch.h) marks
// a room whose calls have stopped finishing as hung: it is then answered
// for at once, and not called.
#ifndef VESK_SERVER_ROOM_GATE_H
#define VESK_SERVER_ROOM_GATE_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "host/extension.h"
#include "host/mutex.h"

namespace vesk::server {

class ExtensionModule;

// What one I/O thread does with the rooms: whether it is in a call into a
// module now, and in which of its calls. The watch marks a thread that
// has been in one call for a second as held: it takes no new connections,
// and another thread takes those waiting on its listener.
class CallingThread {
 public:
  static constexpr std::chrono::seconds kHeldAfter{1};

  // The calling thread counts its calls here from now on.
  void Bind();

  // The watch's look, from one thread only: true when held() changed.
  bool Watch(std::chrono::steady_clock::time_point now);
  bool held() const { return held_; }

 private:
  friend class RoomGate;

  // Calls begun and ended, each a step: odd while in one. Written by its
  // thread alone.
  std::atomic<uint64_t> steps_{0};
  // The watch's own.
  uint64_t seenSteps_ = 0;
  bool busySeen_ = false;  // in a call at a look since seenSteps_
  std::chrono::steady_clock::time_point busySince_;
  bool held_ = false;
};

class RoomGate {
 public:
  enum class Turn {
    In,    // a place taken: call the module
    Busy,  // all the room's share of the threads is in it
    Hung,  // its calls have stopped finishing
  };

  // A place among the room's callers, given back when it goes.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_), turn_(other.turn_) { other.gate_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->Leave();
    }
    Turn turn() const { return turn_; }
    explicit operator bool() const { return turn_ == Turn::In; }

   private:
    friend class RoomGate;
    Pass(RoomGate* gate, Turn turn) : gate_(gate), turn_(turn) {}
    RoomGate* gate_;
    Turn turn_;
  };

  // How long a room's calls may go without one finishing before it is
  // hung.
  static constexpr std::chrono::seconds kHungAfter{2};

  // The threads one room may hold at once: half of `threads`, rounded up,
  // so that a room that stops answering leaves the rest to the others.
  // REQUIRES: called before the server serves; until then, one.
  static void SetShare(unsigned threads);

  // In while fewer than the room's share are in it and it is not hung.
  // One atomic step in and one out for a call that gets in.
  Pass Enter();
  bool hung() const { return hung_.load(std::memory_order_relaxed); }

  // The watch's look at the room at `now`, from one thread only: true
  // when the room became hung or answers again (hung() tells which).
  bool Watch(std::chrono::steady_clock::time_point now);

  // The room's status for the status pages: its module asked when a place
  // is free, else what it last reported. False when the room is hung,
  // its module does not answer, or it was never read and is busy now.
  bool ReadStatus(const ExtensionModule& module, VESK_ROOM_STATUS& status);

 private:
  void Leave();
  // A call of `thread` (null: not an I/O thread) begins or ends.
  static void Step(CallingThread* thread);

  // Calls in the room (the low half) and calls finished (the high half),
  // in one word: a call leaves and counts as finished in one step.
  static constexpr uint64_t kIn = 1;
  static constexpr uint64_t kFinished = uint64_t{1} << 32;
  std::atomic<uint64_t> calls_{0};
  std::atomic<bool> hung_{false};

  // The watch's own.
  uint64_t seenFinished_ = 0;
  bool busySeen_ = false;  // calls in at a look since seenFinished_, and none finished
  std::chrono::steady_clock::time_point busySince_;

  Mutex statusMutex_;
  bool statusRead_ VESK_GUARDED_BY(statusMutex_) = false;
  bool statusAnswered_ VESK_GUARDED_BY(statusMutex_) = false;
  VESK_ROOM_STATUS status_ VESK_GUARDED_BY(statusMutex_){};
};

}  // namespace vesk::server

#endif  // VESK_SERVER_ROOM_GATE_H
