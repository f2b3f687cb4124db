// The module's two exports. They only forward to the one server object;
// no C++ exception crosses them.
#include <cstring>

#include "host/command_server.h"
#include "host/extension.h"

#define VESK_EXPORT extern "C" __attribute__((visibility("default")))

VESK_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  if (vesk::theServer == nullptr || version == nullptr) return FALSE;
  try {
    return vesk::theServer->ReportVersion(*version) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

VESK_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* request) {
  if (request == nullptr) return HSE_STATUS_ERROR;
  if (vesk::theServer == nullptr) {
    request->dwHttpStatusCode = 500;
    return HSE_STATUS_ERROR;
  }
  try {
    // The host's own requests, never a command.
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_STATUS_METHOD) == 0) {
      return vesk::theServer->ReportStatus(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_OCCUPANTS_METHOD) == 0) {
      return vesk::theServer->ReportOccupants(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_CLOSE_METHOD) == 0) {
      return vesk::theServer->CloseRoom(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_SEATS_METHOD) == 0) {
      return vesk::theServer->OpenSeatLine(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_SAVE_METHOD) == 0) {
      return vesk::theServer->SaveState(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_RESTORE_METHOD) == 0) {
      return vesk::theServer->RestoreState(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_SITE_BANS_METHOD) == 0) {
      return vesk::theServer->TakeSiteBans(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_USERS_METHOD) == 0) {
      return vesk::theServer->ReportUsers(*request);
    }
    if (request->lpszMethod != nullptr && std::strcmp(request->lpszMethod, VESK_OPERATOR_METHOD) == 0) {
      return vesk::theServer->OperatorAct(*request);
    }
    return vesk::theServer->HandleRequest(*request);
  } catch (...) {
    request->dwHttpStatusCode = 500;
    return HSE_STATUS_ERROR;
  }
}
