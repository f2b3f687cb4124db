#include "room/password_guard.h"

#include <iterator>

namespace vesk {

bool PasswordGuard::Allows(std::string_view host, int64_t now) {
  if (tries_ == 0) return true;
  auto found = windows_.find(std::string(host));
  if (found == windows_.end()) return true;
  if (!Open(found->second, now)) {
    windows_.erase(found);
    return true;
  }
  return found->second.failures < tries_;
}

void PasswordGuard::Failed(std::string_view host, int64_t now) {
  if (tries_ == 0) return;
  auto found = windows_.find(std::string(host));
  if (found != windows_.end() && Open(found->second, now)) {
    ++found->second.failures;
    return;
  }
  if (found == windows_.end() && windows_.size() >= kMostAddresses) {
    std::erase_if(windows_, [&](const auto& entry) { return !Open(entry.second, now); });
    if (windows_.size() >= kMostAddresses) windows_.erase(windows_.begin());
  }
  windows_[std::string(host)] = Window{now, 1};
}

}  // namespace vesk
