// A stand-in for the chat module that reports what the host handed it, so
// the tests can hold the request block against what was sent. The query's
// first word picks what it does. Built four ways: as is; with
// PROBE_REFUSES, whose GetExtensionVersion answers false; with
// PROBE_WITHOUT_PROC, which lacks HttpExtensionProc; and with
// PROBE_STOPPED_WHILE_LOADING, which is sent SIGTERM while it loads.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "host/extension.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Lines the tests read back after the fact, in the server's working folder.
void Record(const std::string& line) {
  if (FILE* file = std::fopen("probe-events.txt", "a")) {
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
  }
}

struct UnloadMark {
  ~UnloadMark() { Record("unloaded"); }
} unloadMark;

#ifndef PROBE_WITHOUT_PROC
std::string Result(BOOL ok, const EXTENSION_CONTROL_BLOCK& ecb) {
  return ok ? "ok" : "failed " + std::to_string(ecb.dwLastError);
}

// The status line, the header text, then the page as the chat module sends
// it: a blank line and the body.
BOOL SendPage(EXTENSION_CONTROL_BLOCK& ecb, const char* status, const char* header, const std::string& body) {
  DWORD size = static_cast<DWORD>(std::strlen(status));
  if (!ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), &size,
                                 const_cast<char*>(header))) {
    return FALSE;
  }
  DWORD blank = 2;
  if (!ecb.WriteClient(ecb.ConnID, "\r\n", &blank, HSE_IO_SYNC)) return FALSE;
  DWORD length = static_cast<DWORD>(body.size());
  return ecb.WriteClient(ecb.ConnID, body.data(), &length, HSE_IO_SYNC);
}

std::string Variable(EXTENSION_CONTROL_BLOCK& ecb, const char* name) {
  char buffer[200] = {};
  DWORD size = sizeof buffer;
  ecb.GetServerVariable(ecb.ConnID, name, buffer, &size);
  return buffer;
}

// Everything the block says about the request.
std::string Echo(EXTENSION_CONTROL_BLOCK& ecb) {
  std::string body(reinterpret_cast<const char*>(ecb.lpbData), ecb.cbAvailable);
  int reads = 0;
  while (body.size() < ecb.cbTotalBytes) {
    char piece[1000];
    DWORD size = sizeof piece;
    if (!ecb.ReadClient(ecb.ConnID, piece, &size) || size == 0) break;
    body.append(piece, size);
    ++reads;
  }
  return "method=" + std::string(ecb.lpszMethod) + "\nquery=" + ecb.lpszQueryString +
         "\ntotal=" + std::to_string(ecb.cbTotalBytes) + "\navailable=" + std::to_string(ecb.cbAvailable) +
         "\nreads=" + std::to_string(reads) + "\nremote=" + Variable(ecb, "REMOTE_HOST") + "\nbody=" + body;
}

// GetServerVariable at its edges: an unknown name, a buffer one byte short,
// a buffer just large enough.
std::string Variables(EXTENSION_CONTROL_BLOCK& ecb) {
  char buffer[64];
  DWORD size = sizeof buffer;
  std::string out = "unknown=" + Result(ecb.GetServerVariable(ecb.ConnID, "NO_SUCH_NAME", buffer, &size), ecb);

  const std::string host = Variable(ecb, "REMOTE_HOST");
  std::memset(buffer, '#', sizeof buffer);
  size = static_cast<DWORD>(host.size());
  const BOOL shortOk = ecb.GetServerVariable(ecb.ConnID, "REMOTE_HOST", buffer, &size);
  const bool untouched = std::string_view(buffer, sizeof buffer).find_first_not_of('#') == std::string_view::npos;
  out += "\nshort=" + Result(shortOk, ecb) + " needs " + std::to_string(size) + (untouched ? " untouched" : " written");

  std::memset(buffer, '#', sizeof buffer);
  size = static_cast<DWORD>(host.size() + 1);
  const BOOL exactOk = ecb.GetServerVariable(ecb.ConnID, "REMOTE_HOST", buffer, &size);
  out += "\nexact=" + Result(exactOk, ecb) + " " + std::to_string(size) + " " + buffer +
         (buffer[host.size() + 1] == '#' ? " bounded" : " overrun");
  return out;
}
#endif

}  // namespace

PROBE_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = HSE_VERSION;
  std::strcpy(version->lpszExtensionDesc, "probe");
#ifdef PROBE_STOPPED_WHILE_LOADING
  // A stop asked for while the module loads, and a load that would take long.
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(30));
#endif
#ifdef PROBE_REFUSES
  return FALSE;
#else
  return TRUE;
#endif
}

#ifndef PROBE_WITHOUT_PROC
PROBE_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string_view query = ecb->lpszQueryString;
  const std::string_view command = query.substr(0, query.find_first_of("&?"));
  ecb->dwHttpStatusCode = 200;
  if (command == "echo") return SendPage(*ecb, "200 OK", "", Echo(*ecb)) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  if (command == "vars") return SendPage(*ecb, "200 OK", "", Variables(*ecb)) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  if (command == "typed") {
    SendPage(*ecb, "200 OK", "Content-Type: text/plain\r\nX-Probe: yes\r\nContent-Length: 999\r\nbroken line\r\n",
             "typed");
    return HSE_STATUS_SUCCESS;
  }
  if (command == "inline") {
    // Header text that carries its own blank line; the page follows at once.
    DWORD size = 6;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("200 OK"), &size,
                               const_cast<char*>("X-Probe: inline\r\n\r\n"));
    DWORD length = 4;
    ecb->WriteClient(ecb->ConnID, "page", &length, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS;
  }
  if (command == "bare") {
    // A status line alone: no header text, no page.
    DWORD size = 13;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("404 Not Found"), &size,
                               nullptr);
    return HSE_STATUS_SUCCESS;
  }
  if (command == "fail") {
    SendPage(*ecb, "200 OK", "", "failed");
    return HSE_STATUS_ERROR;
  }
  if (command == "silent") {
    ecb->dwHttpStatusCode = 500;
    return HSE_STATUS_ERROR;
  }
  if (command == "late") {
    // Sends after the client may have gone; records what the sends reported.
    Record("late begins");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    DWORD size = 6;
    const BOOL header = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                                   const_cast<char*>("200 OK"), &size, const_cast<char*>(""));
    const std::string headerResult = Result(header, *ecb);
    DWORD length = 2;
    const BOOL write = ecb->WriteClient(ecb->ConnID, "\r\n", &length, HSE_IO_SYNC);
    Record("header " + headerResult + ", write " + Result(write, *ecb));
    return HSE_STATUS_SUCCESS;
  }
  ecb->dwHttpStatusCode = 501;
  DWORD size = 19;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("501 Not Implemented"),
                             &size, nullptr);
  return HSE_STATUS_ERROR;
}
#endif
