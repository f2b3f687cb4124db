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
  savedState.clear();
  writeCalls = readCalls = 0;
  pending_ = std::make_unique<Pending>();
}

int FakeHost::DeliverCompletions() {
  int delivered = 0;
  for (;;) {
    PFN_HSE_IO_COMPLETION completion;
    void* context;
    DWORD bytes;
    {
      std::lock_guard lock(pending_->mutex);
      if (!pending_->outstanding || pending_->errorDelivered || pending_->completion == nullptr) return delivered;
      pending_->outstanding = false;
      completion = pending_->completion;
      context = pending_->context;
      bytes = static_cast<DWORD>(pending_->writes.back().size());
    }
    completion(&ecb, context, bytes, 0);
    ++delivered;
  }
}

void FakeHost::Leave(DWORD error) {
  PFN_HSE_IO_COMPLETION completion;
  void* context;
  {
    std::lock_guard lock(pending_->mutex);
    if (pending_->errorDelivered || pending_->doneCalls > 0 || pending_->completion == nullptr) return;
    pending_->errorDelivered = true;
    pending_->outstanding = false;
    completion = pending_->completion;
    context = pending_->context;
  }
  completion(&ecb, context, 0, error);
}

std::vector<std::string> FakeHost::asyncWrites() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->writes;
}

std::string FakeHost::streamed() const {
  std::lock_guard lock(pending_->mutex);
  std::string all;
  for (const std::string& write : pending_->writes) all += write;
  return all;
}

void FakeHost::ForgetWrites() {
  std::lock_guard lock(pending_->mutex);
  if (pending_->outstanding) {
    pending_->writes.erase(pending_->writes.begin(), pending_->writes.end() - 1);
  } else {
    pending_->writes.clear();
  }
}

bool FakeHost::writeOutstanding() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->outstanding;
}

int FakeHost::doneCalls() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->doneCalls;
}

DWORD FakeHost::doneStatus() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->doneStatus;
}

int FakeHost::busyWrites() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->busyWrites;
}

DWORD FakeHost::Run(HttpExtensionProcFn entry) {
  Prepare();
  result = entry(&ecb);
  return result;
}

BOOL FakeHost::GetServerVariable(HCONN conn, const char* name, void* buffer, DWORD* size) {
  FakeHost& host = Of(conn);
  const std::string* value = nullptr;
  if (std::strcmp(name, "REMOTE_HOST") == 0) {
    if (host.hasRemoteHost_) value = &host.remoteHost_;
  } else {
    for (const auto& [known, text] : host.variables_) {
      if (known == name) value = &text;
    }
  }
  if (value == nullptr) {
    host.ecb.dwLastError = HSE_ERROR_INVALID_INDEX;
    return FALSE;
  }
  if (value->size() + 1 > *size) {
    host.ecb.dwLastError = HSE_ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  std::memcpy(buffer, value->c_str(), value->size() + 1);
  *size = static_cast<DWORD>(value->size() + 1);
  return TRUE;
}

BOOL FakeHost::WriteClient(HCONN conn, const void* buffer, DWORD* bytes, DWORD flags) {
  FakeHost& host = Of(conn);
  if ((flags & HSE_IO_ASYNC) != 0) {
    Pending& p = *host.pending_;
    std::lock_guard lock(p.mutex);
    if (p.completion == nullptr || p.errorDelivered || p.doneCalls > 0) {
      host.ecb.dwLastError = p.errorDelivered ? HSE_ERROR_CONNECTION_RESET : HSE_ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    if (p.outstanding) {
      ++p.busyWrites;
      host.ecb.dwLastError = HSE_ERROR_BUSY;
      return FALSE;
    }
    p.writes.emplace_back(static_cast<const char*>(buffer), *bytes);
    p.outstanding = true;
    return TRUE;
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
  if (request == HSE_REQ_VESK_SAVE_STATE) {
    if (buffer == nullptr || size == nullptr) return FALSE;
    host.savedState.assign(static_cast<const char*>(buffer), *size);
    return TRUE;
  }
  if (request == HSE_REQ_IO_COMPLETION) {
    std::lock_guard lock(host.pending_->mutex);
    host.pending_->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
    host.pending_->context = data;
    return TRUE;
  }
  if (request == HSE_REQ_DONE_WITH_SESSION) {
    std::lock_guard lock(host.pending_->mutex);
    ++host.pending_->doneCalls;
    host.pending_->doneStatus = buffer != nullptr ? *static_cast<DWORD*>(buffer) : HSE_STATUS_SUCCESS;
    return TRUE;
  }
  if (request == HSE_REQ_SEND_RESPONSE_HEADER_EX) {
    const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
    host.headerSent = true;
    host.statusLine.assign(info->pszStatus, info->cchStatus);
    host.headerGiven = info->pszHeader != nullptr;
    if (info->pszHeader != nullptr) host.headerText.assign(info->pszHeader, info->cchHeader);
    if (host.headerError_ != 0) {
      host.ecb.dwLastError = host.headerError_;
      return FALSE;
    }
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
