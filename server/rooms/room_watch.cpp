// The rooms' watch thread.
#include "rooms/room_watch.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"

namespace vesk::server {
namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(250);

}  // namespace

RoomWatch::RoomWatch(const RoomSet& rooms, std::span<CallingThread> threads, std::function<void(size_t, bool)> onHeld)
    : rooms_(rooms), threads_(threads), onHeld_(std::move(onHeld)), thread_([this] { Run(); }) {}

RoomWatch::~RoomWatch() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void RoomWatch::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!wake_.wait_for(hold, kLookEvery, [this] { return stopping_; })) {
    hold.unlock();
    const auto now = std::chrono::steady_clock::now();
    const std::shared_ptr<const RoomTable> table = rooms_.Newest();
    for (const RoomTable::Entry& entry : table->entries()) {
      RoomGate& gate = entry.room->gate;
      if (!gate.Watch(now)) continue;
      const std::string& name = entry.room->settings.name;
      const std::string room = name.empty() ? "the module" : "room " + name;
      if (gate.hung()) {
        LogError(room + ": no call into it has finished for " + std::to_string(RoomGate::kHungAfter.count()) +
                 " s: it does not answer, and its requests are answered 503 until it does");
      } else {
        LogError(room + ": answers again");
      }
    }
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (threads_[i].Watch(now)) onHeld_(i, threads_[i].held());
    }
    hold.lock();
  }
}

}  // namespace vesk::server
