// A mutex and its hold that Clang's thread-safety analysis can follow, so
// that a member marked VESK_GUARDED_BY is checked at every use. The room
// lock is one; the server's tables use them too.
#ifndef VESK_HOST_MUTEX_H
#define VESK_HOST_MUTEX_H

#include <mutex>

#include "host/thread_safety.h"

namespace vesk {

class VESK_CAPABILITY("mutex") Mutex {
 public:
  void lock() VESK_ACQUIRE() { mutex_.lock(); }
  void unlock() VESK_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// A Mutex that spins a moment before it sleeps: for the room lock alone,
// taken by every request of a room and held for a page's drawing, where
// the waiter and the holder are spared a trip through the kernel
// (bench/module_bench.cpp, the contended cases).
class VESK_CAPABILITY("mutex") SpinningMutex {
 public:
  void lock() VESK_ACQUIRE() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return;
      Pause();
    }
    mutex_.lock();
  }
  void unlock() VESK_RELEASE() { mutex_.unlock(); }

 private:
  static constexpr int kSpins = 1024;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex mutex_;
};

// Holds a mutex for its lifetime.
template <class M>
class VESK_SCOPED_CAPABILITY BasicHold {
 public:
  explicit BasicHold(M& mutex) VESK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~BasicHold() VESK_RELEASE() { mutex_.unlock(); }
  BasicHold(const BasicHold&) = delete;
  BasicHold& operator=(const BasicHold&) = delete;

 private:
  M& mutex_;
};
using Hold = BasicHold<Mutex>;

}  // namespace vesk

#endif  // VESK_HOST_MUTEX_H
