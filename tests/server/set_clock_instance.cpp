// The room of vesk.so with a clock the tests move: the whole minutes in
// the file VESK_TEST_CLOCK_FILE names are added to the system's time, so a
// test puts every room of a server minutes ahead at once. The streams'
// heartbeat beats every VESK_TEST_HEARTBEAT_MS milliseconds when that is
// set, so that minutes moved at once are beaten through in a moment.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "room/clock.h"
#include "room/room_server.h"

namespace {

class ShiftedClock final : public vesk::Clock {
 public:
  ShiftedClock() {
    if (const char* file = std::getenv("VESK_TEST_CLOCK_FILE")) path_ = file;
  }
  std::tm LocalTime() const override {
    const std::time_t now = std::time(nullptr) + Shift() * 60;
    std::tm local{};
    localtime_r(&now, &local);
    return local;
  }
  int64_t ElapsedMinutes() const override { return system_.ElapsedMinutes() + Shift(); }
  int64_t ElapsedMilliseconds() const override { return system_.ElapsedMilliseconds() + Shift() * 60000; }

 private:
  int64_t Shift() const {
    if (path_.empty()) return 0;
    std::ifstream in(path_);
    int64_t minutes = 0;
    return in >> minutes ? minutes : 0;
  }

  vesk::SystemClock system_;
  std::string path_;
};

std::chrono::milliseconds Heartbeat() {
  const char* text = std::getenv("VESK_TEST_HEARTBEAT_MS");
  return text != nullptr ? std::chrono::milliseconds(std::atoi(text)) : vesk::RoomOptions{}.heartbeat;
}

ShiftedClock shiftedClock;
vesk::CRoomServer theRoom(vesk::RoomOptions{.clock = &shiftedClock, .heartbeat = Heartbeat()});

}  // namespace
