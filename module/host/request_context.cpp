// The request context's host-facing operations.
#include "host/request_context.h"

#include <cstring>

namespace vesk {

void CRequestContext::WriteHeader(std::string_view text) {
  *this << text;
  // An offset rather than a pointer, so it holds when later writes move the buffer; header lines
  // must come before any body text.
  headerEnd = stream ? stream->length() : 0;
}

bool CRequestContext::GetServerVariable(const char* name, char* buffer, DWORD size) {
  if (request.GetServerVariable == nullptr) return false;
  DWORD inOut = size;
  return request.GetServerVariable(request.ConnID, name, buffer, &inOut) != FALSE;
}

const std::string& CRequestContext::RemoteHost() {
  if (!remoteHostRead_) {
    char buffer[200] = {};
    GetServerVariable("REMOTE_HOST", buffer, sizeof buffer);
    // Ends the text at 199 bytes even if the host filled all 200 without a zero.
    buffer[sizeof buffer - 1] = '\0';
    remoteHost_ = buffer;
    // A flag, since an empty answer also counts as read.
    remoteHostRead_ = true;
  }
  return remoteHost_;
}

void CRequestContext::SendLogLines() {
  if (request.ServerSupportFunction != nullptr) {
    for (std::string& line : logLines) {
      DWORD size = static_cast<DWORD>(line.size());
      request.ServerSupportFunction(request.ConnID, HSE_REQ_APPEND_LOG, line.data(), &size, nullptr);
    }
  }
  // Lines are dropped even when the host has no such service or refuses one.
  logLines.clear();
}

}  // namespace vesk
