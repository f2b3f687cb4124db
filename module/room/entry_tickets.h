// The keys the entry pages handed out and that no frame has used yet.
//
// An entry draws a stay's key and remembers it here with the nickname and
// the address it was given to; the first frame of the stay to load takes it
// and registers the stay. A key that no entry gave, to another nickname or
// address, or longer ago than kLifeMilliseconds, registers nothing. An
// address holds at most `perAddress` keys (its stay limit); a newer entry
// from it, or from anywhere once the table is full, puts the oldest out.
#ifndef VESK_ROOM_ENTRY_TICKETS_H
#define VESK_ROOM_ENTRY_TICKETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class EntryTickets {
 public:
  static constexpr int64_t kLifeMilliseconds = 60 * 1000;
  static constexpr size_t kMostTickets = 1024;

  // perAddress 0: only the table's size limits an address.
  explicit EntryTickets(int32_t perAddress) : perAddress_(perAddress) {}

  void Issue(std::string_view nick, int32_t key, std::string_view host, std::string addressKey,
             int64_t now);
  // Whether a live ticket of the nickname, key and address exists; Take
  // also uses it up.
  bool Holds(std::string_view nick, int32_t key, std::string_view host, int64_t now) const;
  bool Take(std::string_view nick, int32_t key, std::string_view host, int64_t now);

  size_t size() const { return tickets_.size(); }

 private:
  struct Ticket {
    std::string nick;
    std::string host;
    std::string addressKey;
    int32_t key = 0;
    int64_t issuedAt = 0;
  };
  bool Live(const Ticket& t, int64_t now) const { return now - t.issuedAt < kLifeMilliseconds; }
  size_t Find(std::string_view nick, int32_t key, std::string_view host, int64_t now) const;

  int32_t perAddress_;
  std::vector<Ticket> tickets_;  // oldest first
};

}  // namespace vesk

#endif  // VESK_ROOM_ENTRY_TICKETS_H
