// The room's side of the seat line: asking for a seat, and telling what
// changed after each request.
#include "room/address_seats.h"

#include <algorithm>
#include <cstring>

namespace vesk {

DWORD AddressSeats::Open(EXTENSION_CONTROL_BLOCK& line) {
  if (line.ServerSupportFunction == nullptr ||
      !line.ServerSupportFunction(line.ConnID, HSE_REQ_IO_COMPLETION, reinterpret_cast<void*>(&AddressSeats::Ended),
                                  nullptr, this)) {
    return HSE_STATUS_ERROR;
  }
  Hold hold(mutex_);
  if (line_ != nullptr) return HSE_STATUS_ERROR;  // one line for the room's life
  line_ = &line;
  told_.clear();
  toldRevision_ = UINT64_MAX;
  return HSE_STATUS_PENDING;
}

void AddressSeats::Ended(EXTENSION_CONTROL_BLOCK* line, void* context, DWORD, DWORD) {
  auto& seats = *static_cast<AddressSeats*>(context);
  {
    Hold hold(seats.mutex_);
    if (seats.line_ != line) return;
    seats.line_ = nullptr;
    seats.told_.clear();
  }
  DWORD status = HSE_STATUS_SUCCESS;
  line->ServerSupportFunction(line->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
}

bool AddressSeats::Tell(std::string_view addressKey, int32_t held, int32_t limit, VESK_ADDRESS_SEATS& answer) {
  if (line_ == nullptr || addressKey.size() >= sizeof answer.szAddress) return false;
  answer = VESK_ADDRESS_SEATS{};
  answer.cbSize = sizeof answer;
  answer.dwHeld = static_cast<DWORD>(std::max(held, 0));
  answer.dwLimit = static_cast<DWORD>(std::max(limit, 0));
  std::memcpy(answer.szAddress, addressKey.data(), addressKey.size());
  DWORD size = sizeof answer;
  return line_->ServerSupportFunction(line_->ConnID, HSE_REQ_VESK_ADDRESS_SEATS, &answer, &size, nullptr) != FALSE;
}

bool AddressSeats::Take(std::string_view addressKey, int32_t here, int32_t limit) {
  Hold hold(mutex_);
  VESK_ADDRESS_SEATS answer;
  // Without a limit the seat is asked for all the same, so that the host
  // counts it.
  if (!Tell(addressKey, here, limit > 0 ? limit : INT32_MAX, answer)) return limit <= 0 || here < limit;
  const auto told = std::lower_bound(told_.begin(), told_.end(), addressKey,
                                     [](const auto& entry, std::string_view key) { return entry.first < key; });
  const int32_t now = here + (answer.dwGranted != 0 ? 1 : 0);
  if (told != told_.end() && told->first == addressKey) {
    told->second = now;
  } else {
    told_.emplace(told, std::string(addressKey), now);
  }
  return answer.dwGranted != 0;
}

void AddressSeats::Report(const UserTable& users) {
  Hold hold(mutex_);
  if (line_ == nullptr || toldRevision_ == users.listRevision()) return;
  toldRevision_ = users.listRevision();
  // The seated rows by address; a room holds at most a few dozen.
  std::vector<std::pair<std::string_view, int32_t>> now;
  for (const UserEntry& user : users.Listed()) {
    if (user.status == Left || user.status == Expelled || user.addressKey.empty()) continue;
    now.emplace_back(user.addressKey, 1);
  }
  std::sort(now.begin(), now.end());
  size_t kept = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    if (kept > 0 && now[kept - 1].first == now[i].first) {
      ++now[kept - 1].second;
    } else {
      now[kept++] = now[i];
    }
  }
  now.resize(kept);

  // Both sorted: one walk finds what changed, and what went to 0.
  std::vector<std::pair<std::string, int32_t>> told;
  told.reserve(now.size());
  VESK_ADDRESS_SEATS answer;
  size_t before = 0;
  for (const auto& [key, held] : now) {
    while (before < told_.size() && told_[before].first < key) Tell(told_[before++].first, 0, 0, answer);
    const bool same = before < told_.size() && told_[before].first == key && told_[before].second == held;
    if (before < told_.size() && told_[before].first == key) ++before;
    if (!same) Tell(key, held, 0, answer);
    told.emplace_back(std::string(key), held);
  }
  while (before < told_.size()) Tell(told_[before++].first, 0, 0, answer);
  told_ = std::move(told);
}

}  // namespace vesk
