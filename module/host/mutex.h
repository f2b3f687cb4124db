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
  // Held for short stretches: a brief spin before sleeping spares the
  // waiter and the holder a trip through the kernel.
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
