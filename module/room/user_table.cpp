#include "room/user_table.h"

#include <algorithm>
#include <utility>

#include "room/address_key.h"

namespace vesk {

UserEntry* UserTable::FindStay(std::string_view nick, int32_t key, std::string_view host) {
  if (!MayHold(nick)) return nullptr;
  for (int32_t row = count_; row >= 1; --row) {
    if (IsStay(rows_[row], nick, key, host)) return &rows_[row];
  }
  return nullptr;
}

UserEntry* UserTable::FindExpelledStay(std::string_view nick, int32_t key, std::string_view host) {
  if (!MayHold(nick)) return nullptr;
  for (int32_t row = count_; row >= 1; --row) {
    const UserEntry& u = rows_[row];
    if (u.status == UserStatus::Expelled && u.expelledKey == key && u.nick == nick && u.host == host) {
      return &rows_[row];
    }
  }
  return nullptr;
}

int32_t UserTable::Seated() const {
  int32_t seated = 0;
  for (const UserEntry& user : Listed()) seated += TakesSeat(user) ? 1 : 0;
  return seated;
}

int32_t UserTable::StaysFrom(std::string_view addressKey) const {
  int32_t stays = 0;
  for (const UserEntry& user : Listed()) {
    if (user.addressKey == addressKey && TakesSeat(user)) ++stays;
  }
  return stays;
}

UserEntry* UserTable::FindNick(std::string_view nick) {
  if (!MayHold(nick)) return nullptr;
  for (int32_t row = count_; row >= 1; --row) {
    if (rows_[row].nick == nick) return &rows_[row];
  }
  return nullptr;
}

bool UserTable::HasNick(std::string_view nick) const {
  if (!MayHold(nick)) return false;
  for (const UserEntry& user : Listed()) {
    if (user.nick == nick && user.status != UserStatus::Left) return true;
  }
  return false;
}

bool UserTable::HasRoom() const { return count_ < kMaxCount || OldestUnseated() != 0; }

int32_t UserTable::OldestUnseated() const {
  int32_t oldest = 0;
  for (int32_t row = 1; row <= count_; ++row) {
    const UserEntry& u = rows_[row];
    if (TakesSeat(u)) continue;
    if (oldest == 0 || u.lastSeen < rows_[oldest].lastSeen ||
        (u.lastSeen == rows_[oldest].lastSeen && u.stay < rows_[oldest].stay)) {
      oldest = row;
    }
  }
  return oldest;
}

UserEntry& UserTable::Add(std::string_view nick, int32_t key, std::string_view host, int64_t now) {
  int32_t row = count_ + 1;
  if (count_ == kMaxCount) {
    const int32_t unseated = OldestUnseated();
    row = unseated != 0 ? unseated : kMaxCount;
    --nickSorts_[NickSort(rows_[row].nick)];
    rows_[row].Clear();
  } else {
    ++count_;
  }
  UserEntry& user = rows_[row];
  user.nick.value_ = nick;
  ++nickSorts_[NickSort(nick)];
  user.lastSeen.value_ = now;
  user.wtorg = key;
  user.host = host;
  user.addressKey = AddressKey(host);
  user.stay = ++lastStay_;
  oldestSeen_ = std::min(oldestSeen_, now);
  if (nick.empty()) mayHaveGone_ = true;
  ++listRevision_;
  return user;
}

void UserTable::Remove(UserEntry& user) {
  const size_t row = static_cast<size_t>(&user - rows_.data());
  if (row < 1 || row > static_cast<size_t>(count_)) return;
  --nickSorts_[NickSort(user.nick)];
  if (row != static_cast<size_t>(count_)) user = std::move(rows_[count_]);
  rows_[count_].Clear();
  --count_;
  ++listRevision_;
}

void UserTable::SetStatus(UserEntry& user, UserStatus status) {
  if (user.status == status) return;
  user.status.value_ = status;
  if (status == UserStatus::Left) mayHaveGone_ = true;
  ++listRevision_;
}

void UserTable::Seen(UserEntry& user, int64_t minute) {
  user.lastSeen.value_ = minute;
  oldestSeen_ = std::min(oldestSeen_, minute);
}

}  // namespace vesk
