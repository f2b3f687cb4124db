#include "room/ban_list.h"

namespace vesk {

void BanList::Add(std::string_view nick, std::string_view host) {
  cursor_ = cursor_ + 1 > kRows ? 1 : cursor_ + 1;
  BanEntry& ban = rows_[cursor_];
  ban.nick = nick;
  ban.host = host;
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
  if (row == cursor_) cursor_ = cursor_ - 1 < 1 ? kRows : cursor_ - 1;
}

bool BanList::HasHost(std::string_view host) const {
  for (const BanEntry& ban : Rows()) {
    if (!ban.host.empty() && ban.host == host) return true;
  }
  return false;
}

}  // namespace vesk
