// The thread that watches the calls into the rooms: a few times a second
// it looks at each room being served, marks one whose calls have stopped
// finishing as hung and says so on stderr (and again when it answers), and
// at each I/O thread, to tell when one is held in a call and when it is
// free again. It has a thread of its own, as every I/O thread may be in a
// hung room.
#ifndef VESK_SERVER_ROOM_WATCH_H
#define VESK_SERVER_ROOM_WATCH_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "rooms/rooms.h"

namespace vesk::server {

class RoomWatch {
 public:
  // `onHeld` runs on the watch's thread when I/O thread `index` (of
  // `threads`) becomes held or is free again.
  RoomWatch(const RoomSet& rooms, std::span<CallingThread> threads,
            std::function<void(size_t index, bool held)> onHeld);
  ~RoomWatch();
  RoomWatch(const RoomWatch&) = delete;
  RoomWatch& operator=(const RoomWatch&) = delete;

 private:
  void Run();

  const RoomSet& rooms_;
  const std::span<CallingThread> threads_;
  const std::function<void(size_t, bool)> onHeld_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_ROOM_WATCH_H
