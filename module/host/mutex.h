// A mutex and its hold that Clang's thread-safety analysis can follow, so
// that a member marked VESK_GUARDED_BY is checked at every use. The room
// lock is one; the server's tables use them too.
#ifndef VESK_HOST_MUTEX_H
#define VESK_HOST_MUTEX_H

#include <mutex>

#include "host/thread_safety.h"

namespace vesk {

// No spin before sleeping, not even for the room lock: its contended cases
// in bench/module_bench.cpp ran up to twice as fast without one on two
// threads, and on four what the spin gained in time it spent in CPU.
class VESK_CAPABILITY("mutex") Mutex {
 public:
  void lock() VESK_ACQUIRE() { mutex_.lock(); }
  void unlock() VESK_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its lifetime.
class VESK_SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(Mutex& mutex) VESK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Hold() VESK_RELEASE() { mutex_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace vesk

#endif  // VESK_HOST_MUTEX_H
