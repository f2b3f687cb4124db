// The status report the host asks for with VESK_STATUS_METHOD: the room's
// counters, the users in it, and what the settings file held. Never the
// password itself.
#include <cstddef>
#include <string_view>

#include "room/room_server.h"

namespace vesk {
namespace {

static_assert(offsetof(VESK_ROOM_STATUS, ullActs) == VESK_ROOM_STATUS_SIZE_1);

// The password of pendaro.cfg.example.
constexpr std::string_view kExamplePassword = "change-me-now";

}  // namespace

DWORD CRoomServer::ReportStatus(EXTENSION_CONTROL_BLOCK& request) {
  VESK_ROOM_STATUS status{};
  status.cbSize = sizeof status;
  status.dwStateVersion = kRoomStateVersion;
  {
    RoomHold hold(roomLock);
    for (const UserEntry& user : users.Listed()) {
      if (user.status != Left && user.status != Expelled) ++status.dwUsers;
    }
    if (settingsRead) status.dwFlags |= VESK_STATUS_SETTINGS_READ;
    if (pass.empty()) status.dwFlags |= VESK_STATUS_NO_PASSWORD;
    if (pass == kExamplePassword) status.dwFlags |= VESK_STATUS_EXAMPLE_PASSWORD;
  }
  status.ullLinesPosted = counters.linesPosted.load(std::memory_order_relaxed);
  for (size_t i = 0; i < counters.refusals.size(); ++i) {
    status.ullRefusals[i] = counters.refusals[i].load(std::memory_order_relaxed);
  }
  status.ullFloodDrops = counters.floodDrops.load(std::memory_order_relaxed);
  for (size_t i = 0; i < counters.acts.size(); ++i) {
    status.ullActs[i] = counters.acts[i].load(std::memory_order_relaxed);
  }
  status.ullWordRefusals = counters.wordRefusals.load(std::memory_order_relaxed);
  status.dwWords = static_cast<DWORD>(words.size());

  DWORD size = sizeof status;
  if (request.ServerSupportFunction == nullptr ||
      !request.ServerSupportFunction(request.ConnID, HSE_REQ_VESK_REPORT_STATUS, &status, &size, nullptr)) {
    request.dwHttpStatusCode = 500;
    return HSE_STATUS_ERROR;
  }
  request.dwHttpStatusCode = 200;
  return HSE_STATUS_SUCCESS;
}

}  // namespace vesk
