#include "room/ban_list.h"

namespace vesk {

void BanList::Add(std::string_view nick, std::string_view host) {
  cursor_ = cursor_ + 1 > kRows ? 1 : cursor_ + 1;
  BanEntry& ban = rows_[cursor_];
  ban.nick = nick;
  ban.host = host;
  slash64s_[cursor_] = Slash64Of(host);
}

int32_t BanList::Find(std::string_view nick) const {
  for (int32_t row = 1; row <= cursor_ && row <= kRows; ++row) {
    if (rows_[row].nick == nick) return row;
  }
  return 0;
}

void BanList::Lift(std::string_view nick) {
  int32_t row = Find(nick);
  if (row == 0) return;
  rows_[row] = BanEntry{};
  slash64s_[row].reset();
  if (row == cursor_) cursor_ = cursor_ - 1 < 1 ? kRows : cursor_ - 1;
}

bool BanList::HasHost(std::string_view host) const {
  if (host.empty()) return false;
  const std::optional<Slash64> slash64 = Slash64Of(host);
  for (int32_t row = 1; row <= kRows; ++row) {
    if (rows_[row].host == host || (slash64 && slash64s_[row] == slash64)) return true;
  }
  return false;
}

}  // namespace vesk
