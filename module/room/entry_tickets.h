// The keys the entry pages handed out and that no frame has used yet.
//
// An entry draws a stay's key and remembers it here with the nickname and
// the address it was given to; the first frame of the stay to load takes it
// and registers the stay. A key that no entry gave, to another nickname or
// address, or longer ago than kLifeMilliseconds, registers nothing.
//
// No address puts out another's ticket. An address key holds at most its
// share of tickets (its stay limit), a newer entry from it putting its own
// oldest out; an IPv6 /48 holds at most kAddressesPerSite shares, and the
// table kAddressesToFill shares in all, so that filling it takes that many
// addresses. An entry that finds its /48 or the table full of live tickets
// of others gets none: Issue answers false, and the entry page asks the
// user to come back in a moment.
#ifndef VESK_ROOM_ENTRY_TICKETS_H
#define VESK_ROOM_ENTRY_TICKETS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/room_facts.h"

namespace vesk {

class EntryTickets {
 public:
  static constexpr int64_t kLifeMilliseconds = 60 * 1000;
  // An address never needs more tickets than the room has seats.
  static constexpr int32_t kLargestShare = VESK_CAPACITY_MOST;
  static constexpr int32_t kAddressesPerSite = 16;
  static constexpr size_t kAddressesToFill = 1024;

  // perAddress 0: an address's share is kLargestShare.
  explicit EntryTickets(int32_t perAddress);

  // Remembers the key for the stay; false, remembering nothing, when the
  // address's /48 or the whole table holds no place for it.
  bool Issue(std::string_view nick, int32_t key, std::string_view host, std::string_view addressKey, int64_t now);
  // Whether a live ticket of the nickname, key and address exists; Take
  // also uses it up.
  bool Holds(std::string_view nick, int32_t key, std::string_view host, int64_t now) const;
  bool Take(std::string_view nick, int32_t key, std::string_view host, int64_t now);

  size_t size() const { return order_.size(); }

  // The saved room's reader and writer (room/room_snapshot.cpp).
  friend class RoomStateCodec;

 private:
  struct Ticket;
  using Order = std::list<Ticket>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  // An address key's tickets, oldest first; a /48's count of tickets.
  using Addresses = std::unordered_map<std::string, std::vector<Order::iterator>, Hash, std::equal_to<>>;
  using Sites = std::unordered_map<std::string, int32_t, Hash, std::equal_to<>>;
  struct Ticket {
    std::string nick;
    std::string host;
    int32_t key = 0;
    int64_t issuedAt = 0;
    Addresses::value_type* address = nullptr;
    Sites::value_type* site = nullptr;  // null for IPv4
  };

  bool Live(const Ticket& t, int64_t now) const { return now - t.issuedAt < kLifeMilliseconds; }
  // The place of the ticket in its address's list; null when none is live.
  const Order::iterator* Find(std::string_view nick, int32_t key, std::string_view host, int64_t now) const;
  void Remove(Order::iterator ticket);

  int32_t share_;
  size_t mostTickets_;
  // Every ticket, oldest first; the maps hold places in it. Nodes stay
  // where they are while others come and go.
  Order order_;
  Addresses addresses_;
  Sites sites_;
};

}  // namespace vesk

#endif  // VESK_ROOM_ENTRY_TICKETS_H
