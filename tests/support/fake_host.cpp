// The fake host's services.
#include "fake_host.h"

#include <algorithm>
#include <cstring>

namespace vesk::testing {

FakeHost::FakeHost(std::string method, std::string query, std::string body)
    : method_(std::move(method)), query_(std::move(query)), body_(std::move(body)) {}

void FakeHost::Prepare() {
  ecb = EXTENSION_CONTROL_BLOCK{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = this;
  ecb.lpszMethod = method_.c_str();
  ecb.lpszQueryString = query_.c_str();
  ecb.cbTotalBytes = static_cast<DWORD>(body_.size());
  ecb.cbAvailable = std::min<DWORD>(available_, ecb.cbTotalBytes);
  ecb.lpbData = reinterpret_cast<const unsigned char*>(body_.data());
  readOffset_ = ecb.cbAvailable;
  ecb.GetServerVariable = &FakeHost::GetServerVariable;
  ecb.WriteClient = &FakeHost::WriteClient;
  ecb.ReadClient = &FakeHost::ReadClient;
  ecb.ServerSupportFunction = &FakeHost::ServerSupportFunction;
  headerSent = headerGiven = false;
  statusLine.clear();
  headerText.clear();
  written.clear();
  logLines.clear();
  writeCalls = readCalls = 0;
}

DWORD FakeHost::Run(HttpExtensionProcFn entry) {
  Prepare();
  result = entry(&ecb);
  return result;
}

BOOL FakeHost::GetServerVariable(HCONN conn, const char* name, void* buffer, DWORD* size) {
  FakeHost& host = Of(conn);
  if (std::strcmp(name, "REMOTE_HOST") != 0 || !host.hasRemoteHost_) {
    host.ecb.dwLastError = HSE_ERROR_INVALID_INDEX;
    return FALSE;
  }
  if (host.remoteHost_.size() + 1 > *size) {
    host.ecb.dwLastError = HSE_ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  std::memcpy(buffer, host.remoteHost_.c_str(), host.remoteHost_.size() + 1);
  *size = static_cast<DWORD>(host.remoteHost_.size() + 1);
  return TRUE;
}

BOOL FakeHost::WriteClient(HCONN conn, const void* buffer, DWORD* bytes, DWORD flags) {
  FakeHost& host = Of(conn);
  if ((flags & HSE_IO_ASYNC) != 0) {
    host.ecb.dwLastError = HSE_ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  ++host.writeCalls;
  if (host.writeCalls == host.failWriteOn_) {
    host.ecb.dwLastError = host.writeError_;
    return FALSE;
  }
  host.written.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

BOOL FakeHost::ReadClient(HCONN conn, void* buffer, DWORD* size) {
  FakeHost& host = Of(conn);
  ++host.readCalls;
  if (host.readCalls == host.failReadOn_) {
    *size = 0;
    return FALSE;
  }
  uint32_t left = static_cast<uint32_t>(host.body_.size()) - host.readOffset_;
  uint32_t n = std::min({*size, host.piece_, left});
  std::memcpy(buffer, host.body_.data() + host.readOffset_, n);
  host.readOffset_ += n;
  *size = n;
  return TRUE;
}

BOOL FakeHost::ServerSupportFunction(HCONN conn, DWORD request, void* buffer, DWORD* size, void* data) {
  FakeHost& host = Of(conn);
  if (request == HSE_REQ_APPEND_LOG) {
    host.logLines.emplace_back(static_cast<const char*>(buffer), size != nullptr ? *size : 0);
    return TRUE;
  }
  if (request != HSE_REQ_SEND_RESPONSE_HEADER) return FALSE;
  host.headerSent = true;
  host.statusLine = static_cast<const char*>(buffer);
  host.headerGiven = data != nullptr;
  if (data != nullptr) host.headerText = static_cast<const char*>(data);
  if (host.headerError_ != 0) {
    host.ecb.dwLastError = host.headerError_;
    return FALSE;
  }
  return TRUE;
}

}  // namespace vesk::testing
