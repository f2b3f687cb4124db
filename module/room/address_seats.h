// The seats each client address holds in the room, told to the host, which
// counts them across every room it serves (VESK_SEATS_METHOD in
// host/extension.h): a new stay takes a seat only while its address holds
// fewer than the limit in all of them together. The host's line is a
// request of its own that stays pending while the module is loaded; a host
// without one leaves each room to count its own rows.
#ifndef VESK_ROOM_ADDRESS_SEATS_H
#define VESK_ROOM_ADDRESS_SEATS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/extension.h"
#include "host/mutex.h"
#include "host/thread_safety.h"
#include "room/user_table.h"

namespace vesk {

class AddressSeats {
 public:
  // The host's line: kept, pending, until the host ends it.
  DWORD Open(EXTENSION_CONTROL_BLOCK& line);

  // Whether a new stay from the address may sit; it holds `here` seats in
  // this room, and at most `limit` are let in (0: no limit). With the
  // host's line the seats of every room count, and a seat given is
  // counted there at once. The caller holds the room lock.
  bool Take(std::string_view addressKey, int32_t here, int32_t limit);
  // Tells the host of every address whose seats in `users` changed since
  // it was last told. The caller holds the room lock.
  void Report(const UserTable& users);

 private:
  static void Ended(EXTENSION_CONTROL_BLOCK* line, void* context, DWORD bytes, DWORD error);
  // One report; false when the host has no line or refused it.
  bool Tell(std::string_view addressKey, int32_t held, int32_t limit, VESK_ADDRESS_SEATS& answer) VESK_REQUIRES(mutex_);

  // The line is ended from a host thread; reports come under the room lock.
  Mutex mutex_;
  EXTENSION_CONTROL_BLOCK* line_ VESK_GUARDED_BY(mutex_) = nullptr;
  // What the host was told of each address, sorted; the table's revision
  // then.
  std::vector<std::pair<std::string, int32_t>> told_ VESK_GUARDED_BY(mutex_);
  uint64_t toldRevision_ VESK_GUARDED_BY(mutex_) = UINT64_MAX;
};

}  // namespace vesk

#endif  // VESK_ROOM_ADDRESS_SEATS_H
