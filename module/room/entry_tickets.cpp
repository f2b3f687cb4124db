#include "room/entry_tickets.h"

#include <algorithm>
#include <utility>

namespace vesk {

void EntryTickets::Issue(std::string_view nick, int32_t key, std::string_view host,
                         std::string addressKey, int64_t now) {
  std::erase_if(tickets_, [&](const Ticket& t) { return !Live(t, now); });
  if (perAddress_ > 0) {
    const auto same = [&](const Ticket& t) { return t.addressKey == addressKey; };
    if (std::count_if(tickets_.begin(), tickets_.end(), same) >= perAddress_) {
      tickets_.erase(std::find_if(tickets_.begin(), tickets_.end(), same));
    }
  }
  if (tickets_.size() >= kMostTickets) tickets_.erase(tickets_.begin());
  tickets_.push_back(Ticket{std::string(nick), std::string(host), std::move(addressKey), key, now});
}

size_t EntryTickets::Find(std::string_view nick, int32_t key, std::string_view host,
                          int64_t now) const {
  for (size_t i = tickets_.size(); i-- > 0;) {
    const Ticket& t = tickets_[i];
    if (t.key == key && t.nick == nick && t.host == host && Live(t, now)) return i;
  }
  return tickets_.size();
}

bool EntryTickets::Holds(std::string_view nick, int32_t key, std::string_view host,
                         int64_t now) const {
  return Find(nick, key, host, now) != tickets_.size();
}

bool EntryTickets::Take(std::string_view nick, int32_t key, std::string_view host, int64_t now) {
  const size_t at = Find(nick, key, host, now);
  if (at == tickets_.size()) return false;
  tickets_.erase(tickets_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

}  // namespace vesk
