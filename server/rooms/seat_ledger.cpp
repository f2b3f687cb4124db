// The ledger of seats and the rooms' lines to it.
#include "rooms/seat_ledger.h"

#include <algorithm>
#include <cstring>

namespace vesk::server {
namespace {

BOOL NoVariable(HCONN, const char*, void*, DWORD*) { return FALSE; }
BOOL NoWrite(HCONN, const void*, DWORD*, DWORD) { return FALSE; }
BOOL NoRead(HCONN, void*, DWORD* size) {
  if (size != nullptr) *size = 0;
  return FALSE;
}

}  // namespace

SeatLedger& SeatLedger::Server() {
  static SeatLedger ledger;
  return ledger;
}

void SeatLedger::Tell(const void* room, VESK_ADDRESS_SEATS& seats) {
  const std::string address(seats.szAddress, strnlen(seats.szAddress, sizeof seats.szAddress));
  Hold hold(mutex_);
  Counts& here = rooms_[room];
  uint32_t& total = total_[address];
  uint32_t& held = here[address];
  total = total - held + seats.dwHeld;
  held = seats.dwHeld;
  seats.dwGranted = 0;
  if (seats.dwLimit > 0 && total < seats.dwLimit) {
    ++held;
    ++total;
    seats.dwGranted = 1;
  }
  seats.dwServerHeld = total;
  if (held == 0) here.erase(address);
  if (total == 0) total_.erase(address);
}

void SeatLedger::Forget(const void* room) {
  Hold hold(mutex_);
  const auto found = rooms_.find(room);
  if (found == rooms_.end()) return;
  for (const auto& [address, held] : found->second) {
    const auto total = total_.find(address);
    if (total == total_.end()) continue;
    total->second -= std::min(total->second, held);
    if (total->second == 0) total_.erase(total);
  }
  rooms_.erase(found);
}

std::unique_ptr<SeatLine> SeatLine::Open(HttpExtensionProcFn proc, SeatLedger& ledger) {
  std::unique_ptr<SeatLine> line(new SeatLine(ledger));
  EXTENSION_CONTROL_BLOCK& block = line->block_;
  block.cbSize = sizeof block;
  block.ConnID = line.get();
  block.lpszMethod = VESK_SEATS_METHOD;
  block.lpszQueryString = "";
  block.GetServerVariable = NoVariable;
  block.WriteClient = NoWrite;
  block.ReadClient = NoRead;
  block.ServerSupportFunction = &SeatLine::ServerSupportFunction;
  if (proc(&block) != HSE_STATUS_PENDING) return nullptr;
  return line;
}

SeatLine::~SeatLine() {
  PFN_HSE_IO_COMPLETION completion = nullptr;
  void* context = nullptr;
  {
    Hold hold(mutex_);
    ended_ = true;
    if (!done_) {
      completion = completion_;
      context = context_;
    }
  }
  // The module says it is done from its completion; no report comes after.
  if (completion != nullptr) completion(&block_, context, 0, HSE_ERROR_OPERATION_ABORTED);
  ledger_.Forget(this);
}

BOOL SeatLine::ServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD* size, void* data) {
  SeatLine& line = Of(connection);
  const auto fail = [&](DWORD error) {
    line.block_.dwLastError = error;
    return FALSE;
  };
  switch (request) {
    case HSE_REQ_IO_COMPLETION: {
      if (buffer == nullptr) return fail(HSE_ERROR_INVALID_PARAMETER);
      PFN_HSE_IO_COMPLETION function = nullptr;
      static_assert(sizeof function == sizeof buffer);
      std::memcpy(&function, &buffer, sizeof function);
      Hold hold(line.mutex_);
      if (line.ended_ || line.done_) return fail(HSE_ERROR_INVALID_PARAMETER);
      line.completion_ = function;
      line.context_ = data;
      return TRUE;
    }
    case HSE_REQ_VESK_ADDRESS_SEATS: {
      auto* seats = static_cast<VESK_ADDRESS_SEATS*>(buffer);
      if (seats == nullptr || size == nullptr || *size != sizeof(VESK_ADDRESS_SEATS) || seats->cbSize != *size ||
          strnlen(seats->szAddress, sizeof seats->szAddress) == sizeof seats->szAddress) {
        return fail(HSE_ERROR_INVALID_PARAMETER);
      }
      // Under the line's lock: once it has ended, no report is on its way
      // to the ledger, and the room's seats are forgotten for good.
      Hold hold(line.mutex_);
      if (line.ended_ || line.done_) return fail(HSE_ERROR_OPERATION_ABORTED);
      line.ledger_.Tell(&line, *seats);
      return TRUE;
    }
    case HSE_REQ_DONE_WITH_SESSION: {
      Hold hold(line.mutex_);
      if (line.done_) return fail(HSE_ERROR_INVALID_PARAMETER);
      line.done_ = true;
      return TRUE;
    }
    default:
      return fail(HSE_ERROR_INVALID_PARAMETER);
  }
}

}  // namespace vesk::server
