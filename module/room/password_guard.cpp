#include "room/password_guard.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "room/address_key.h"

namespace vesk {

bool SamePassword(std::string_view typed, std::string_view password) {
  if (password.empty()) return false;
  unsigned differ = typed.size() != password.size() ? 1u : 0u;
  for (size_t i = 0; i < typed.size(); ++i) {
    differ |= static_cast<unsigned char>(typed[i]) ^ static_cast<unsigned char>(password[i % password.size()]);
  }
  return differ == 0;
}

bool PasswordGuard::MakeRoom(int64_t now) {
  if (windows_.size() < kMostAddresses) return true;
  std::erase_if(windows_, [&](const auto& entry) { return !Open(entry.second, now); });
  return windows_.size() < kMostAddresses;
}

const PasswordGuard::Window* PasswordGuard::OpenWindow(std::string_view key, int64_t now) {
  auto found = windows_.find(key);
  if (found == windows_.end()) return nullptr;
  if (Open(found->second, now)) return &found->second;
  windows_.erase(found);
  return nullptr;
}

bool PasswordGuard::Allows(std::string_view host, int64_t now) {
  if (tries_ == 0) return true;
  if (room_.failures > 0 && !Open(room_, now)) {
    room_ = Window{};
    pause_ = 0;
  }
  const Window* own = OpenWindow(AddressKey(host), now);
  if (own != nullptr && own->failures >= tries_) return false;
  if (own == nullptr) {
    const std::string site = SiteKey(host);
    const Window* network = site.empty() ? nullptr : OpenWindow(site, now);
    const bool networkGuessed = network != nullptr && network->failures >= tries_;
    if (!networkGuessed && MakeRoom(now)) return true;
  }
  return room_.failures < tries_ * kRoomTriesPerTries || now >= nextCheck_;
}

void PasswordGuard::Count(std::string key, int64_t now) {
  auto found = windows_.find(key);
  if (found != windows_.end() && Open(found->second, now)) {
    ++found->second.failures;
    return;
  }
  if (found == windows_.end() && !MakeRoom(now)) return;
  windows_[std::move(key)] = Window{now, 1};
}

void PasswordGuard::Failed(std::string_view host, int64_t now) {
  if (tries_ == 0) return;
  if (room_.failures == 0 || !Open(room_, now)) {
    room_ = Window{now, 0};
    pause_ = 0;
  }
  if (++room_.failures >= tries_ * kRoomTriesPerTries) {
    pause_ = pause_ == 0 ? kFirstPause : std::min(2 * pause_, kLongestPause);
    nextCheck_ = now + pause_;
  }
  Count(AddressKey(host), now);
  if (std::string site = SiteKey(host); !site.empty()) Count(std::move(site), now);
}

}  // namespace vesk
