#include "room/entry_tickets.h"

#include <algorithm>
#include <utility>

#include "room/address_key.h"

namespace vesk {

EntryTickets::EntryTickets(int32_t perAddress)
    : share_(perAddress > 0 ? std::min(perAddress, kLargestShare) : kLargestShare),
      mostTickets_(static_cast<size_t>(share_) * kAddressesToFill) {}

void EntryTickets::Remove(Order::iterator ticket) {
  std::vector<Order::iterator>& own = ticket->address->second;
  own.erase(std::find(own.begin(), own.end(), ticket));
  if (own.empty()) addresses_.erase(addresses_.find(ticket->address->first));
  if (ticket->site != nullptr && --ticket->site->second == 0) {
    sites_.erase(sites_.find(ticket->site->first));
  }
  order_.erase(ticket);
}

bool EntryTickets::Issue(std::string_view nick, int32_t key, std::string_view host, std::string_view addressKey,
                         int64_t now) {
  while (!order_.empty() && !Live(order_.front(), now)) Remove(order_.begin());
  const std::string siteKey = SiteKey(host);
  auto site = siteKey.empty() ? sites_.end() : sites_.find(siteKey);
  const bool siteFull = site != sites_.end() && site->second >= share_ * kAddressesPerSite;
  const bool tableFull = order_.size() >= mostTickets_;

  // The address's own oldest makes the place when it holds its share, or
  // when there is no other place.
  auto address = addresses_.find(addressKey);
  if (address != addresses_.end() && (address->second.size() >= static_cast<size_t>(share_) || siteFull || tableFull)) {
    const Order::iterator oldest = address->second.front();
    const bool lastOfAddress = address->second.size() == 1;
    const bool lastOfSite = oldest->site != nullptr && oldest->site->second == 1;
    Remove(oldest);
    if (lastOfAddress) address = addresses_.end();
    if (lastOfSite) site = sites_.end();
  } else if (siteFull || tableFull) {
    return false;
  }

  if (address == addresses_.end()) address = addresses_.try_emplace(std::string(addressKey)).first;
  if (site == sites_.end() && !siteKey.empty()) site = sites_.try_emplace(siteKey, 0).first;
  order_.push_back(
      Ticket{std::string(nick), std::string(host), key, now, &*address, site == sites_.end() ? nullptr : &*site});
  address->second.push_back(std::prev(order_.end()));
  if (site != sites_.end()) ++site->second;
  return true;
}

const EntryTickets::Order::iterator* EntryTickets::Find(std::string_view nick, int32_t key, std::string_view host,
                                                        int64_t now) const {
  const auto address = addresses_.find(AddressKey(host));
  if (address == addresses_.end()) return nullptr;
  const std::vector<Order::iterator>& own = address->second;
  for (auto t = own.rbegin(); t != own.rend(); ++t) {
    const Ticket& ticket = **t;
    if (ticket.key == key && ticket.nick == nick && ticket.host == host && Live(ticket, now)) return &*t;
  }
  return nullptr;
}

bool EntryTickets::Holds(std::string_view nick, int32_t key, std::string_view host, int64_t now) const {
  return Find(nick, key, host, now) != nullptr;
}

bool EntryTickets::Take(std::string_view nick, int32_t key, std::string_view host, int64_t now) {
  const Order::iterator* found = Find(nick, key, host, now);
  if (found == nullptr) return false;
  Remove(*found);
  return true;
}

}  // namespace vesk
