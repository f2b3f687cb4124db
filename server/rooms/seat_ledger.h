// The seats each client address holds across every room this server
// serves, as each room's module tells them on its seat line
// (VESK_SEATS_METHOD in host/extension.h), so that a room's limit of stays
// per address counts the address's stays in the other rooms too.
#ifndef VESK_SERVER_SEAT_LEDGER_H
#define VESK_SERVER_SEAT_LEDGER_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "host/extension.h"
#include "host/mutex.h"

namespace vesk::server {

class SeatLedger {
 public:
  // The server's one ledger, which every loaded room tells.
  static SeatLedger& Server();

  // `room` now holds seats.dwHeld seats of seats.szAddress; with
  // seats.dwLimit, one more is given (and counted) while the address
  // holds fewer than that in all rooms. Fills the answer fields.
  void Tell(const void* room, VESK_ADDRESS_SEATS& seats);
  // The room is unloaded: its seats are no one's.
  void Forget(const void* room);

 private:
  using Counts = std::unordered_map<std::string, uint32_t>;
  Mutex mutex_;
  std::unordered_map<const void*, Counts> rooms_ VESK_GUARDED_BY(mutex_);
  Counts total_ VESK_GUARDED_BY(mutex_);
};

// One loaded room's seat line: the host's request that the module keeps
// pending while it is loaded. Ended, and the room's seats forgotten, when
// it is destroyed, which must be before the module is unloaded.
class SeatLine {
 public:
  // Hands the request to the module; null when it does not keep it (a
  // module that counts seats within each room alone).
  static std::unique_ptr<SeatLine> Open(HttpExtensionProcFn proc, SeatLedger& ledger);
  ~SeatLine();
  SeatLine(const SeatLine&) = delete;
  SeatLine& operator=(const SeatLine&) = delete;

 private:
  explicit SeatLine(SeatLedger& ledger) : ledger_(ledger) {}
  static SeatLine& Of(HCONN connection) { return *static_cast<SeatLine*>(connection); }
  static BOOL ServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD* size, void* data);

  SeatLedger& ledger_;
  EXTENSION_CONTROL_BLOCK block_{};
  // Reports come from the module's threads; the end from the host's.
  Mutex mutex_;
  PFN_HSE_IO_COMPLETION completion_ VESK_GUARDED_BY(mutex_) = nullptr;
  void* context_ VESK_GUARDED_BY(mutex_) = nullptr;
  bool ended_ VESK_GUARDED_BY(mutex_) = false;  // the completion is given: no more reports
  bool done_ VESK_GUARDED_BY(mutex_) = false;   // the module said it is done with it
};

}  // namespace vesk::server

#endif  // VESK_SERVER_SEAT_LEDGER_H
