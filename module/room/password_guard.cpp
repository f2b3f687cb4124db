#include "room/password_guard.h"

#include <algorithm>
#include <iterator>

namespace vesk {

bool PasswordGuard::MakeRoom(int64_t now) {
  if (windows_.size() < kMostAddresses) return true;
  std::erase_if(windows_, [&](const auto& entry) { return !Open(entry.second, now); });
  return windows_.size() < kMostAddresses;
}

bool PasswordGuard::Allows(std::string_view address, int64_t now) {
  if (tries_ == 0) return true;
  if (room_.failures > 0 && !Open(room_, now)) {
    room_ = Window{};
    pause_ = 0;
  }
  if (room_.failures >= tries_ * kRoomTriesPerTries && now < nextCheck_) return false;
  auto found = windows_.find(address);
  if (found == windows_.end()) return MakeRoom(now);
  if (!Open(found->second, now)) {
    windows_.erase(found);
    return true;
  }
  return found->second.failures < tries_;
}

void PasswordGuard::Failed(std::string_view address, int64_t now) {
  if (tries_ == 0) return;
  if (room_.failures == 0 || !Open(room_, now)) {
    room_ = Window{now, 0};
    pause_ = 0;
  }
  if (++room_.failures >= tries_ * kRoomTriesPerTries) {
    pause_ = pause_ == 0 ? kFirstPause : std::min(2 * pause_, kLongestPause);
    nextCheck_ = now + pause_;
  }
  auto found = windows_.find(address);
  if (found != windows_.end() && Open(found->second, now)) {
    ++found->second.failures;
    return;
  }
  if (found == windows_.end() && !MakeRoom(now)) return;
  windows_[std::string(address)] = Window{now, 1};
}

}  // namespace vesk
