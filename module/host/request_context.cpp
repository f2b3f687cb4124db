// The request context's host-facing operations.
#include "host/request_context.h"

#include <cstring>

namespace vesk {

void CRequestContext::WriteHeader(std::string_view text) {
  *this << text;
  headerEnd = stream ? stream->length() : 0;
}

bool CRequestContext::GetServerVariable(const char* name, char* buffer, DWORD size) {
  if (request.GetServerVariable == nullptr) return false;
  DWORD inOut = size;
  return request.GetServerVariable(request.ConnID, name, buffer, &inOut) != FALSE;
}

std::string CRequestContext::RemoteHost() {
  char buffer[200] = {};
  GetServerVariable("REMOTE_HOST", buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  return std::string(buffer);
}

}  // namespace vesk
