// A stand-in for the chat module that reports what the host handed it, so
// the tests can hold the request block against what was sent. The query's
// first word picks what it does; some answer pending and write later,
// from threads of their own or from their completion; "hang" stops the
// module answering (every call then waits, as on a room lock never given
// back) until a file probe-release appears. It answers the host's status
// request. Built five ways: as is; with
// PROBE_REFUSES, whose GetExtensionVersion answers false; with
// PROBE_WITHOUT_PROC, which lacks HttpExtensionProc; with
// PROBE_STOPPED_WHILE_LOADING, which is sent SIGTERM while it loads; and
// with PROBE_HANGUP_WHILE_LOADING, which is sent SIGHUP while it loads.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

#ifndef PROBE_WITHOUT_PROC
// A pending request's state, kept to the unload.
struct Stream {
  EXTENSION_CONTROL_BLOCK* ecb;
  int total = 0;
  int sent = 0;
  std::string gate;  // the second write waits for open?GATE
  int every = 0;     // milliseconds between the thread's writes
  size_t size = 0;   // each chunk padded to this many bytes
  bool completed = false;
  DWORD error = 0;
};

std::mutex probeMutex;
std::condition_variable probeChanged;
std::list<std::unique_ptr<Stream>> streams;  // guarded by probeMutex
std::set<std::string> openGates;             // guarded by probeMutex
std::vector<std::thread> threads;            // guarded by probeMutex

Stream* NewStream(EXTENSION_CONTROL_BLOCK* ecb, int total) {
  std::scoped_lock lock(probeMutex);
  auto stream = std::make_unique<Stream>();
  stream->ecb = ecb;
  stream->total = total;
  streams.push_back(std::move(stream));
  return streams.back().get();
}

template <class Function>
void StartThread(Function function) {
  std::scoped_lock lock(probeMutex);
  threads.emplace_back(std::move(function));
}
#endif

struct UnloadMark {
  ~UnloadMark() {
#ifndef PROBE_WITHOUT_PROC
    // The module's threads end before its code goes.
    std::vector<std::thread> running;
    {
      std::scoped_lock lock(probeMutex);
      running.swap(threads);
    }
    for (std::thread& thread : running) thread.join();
#endif
    Record("unloaded");
  }
} unloadMark;

#ifndef PROBE_WITHOUT_PROC
// hang: from the first such call until probe-release exists in the
// server's working folder, every call waits (at most a minute).
std::atomic<bool> hanging{false};

void WaitWhileHanging() {
  for (int waited = 0; hanging.load() && waited < 6000; ++waited) {
    if (access("probe-release", F_OK) == 0) hanging.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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

int NumberAfter(std::string_view query, std::string_view name) {
  const size_t at = query.find(name);
  return at == std::string_view::npos ? 0 : std::atoi(std::string(query.substr(at + name.size())).c_str());
}

BOOL SendHeaderEx(EXTENSION_CONTROL_BLOCK& ecb, const char* header, bool keep) {
  HSE_SEND_HEADER_EX_INFO info{.pszStatus = "200 OK",
                               .pszHeader = header,
                               .cchStatus = 6,
                               .cchHeader = static_cast<DWORD>(std::strlen(header)),
                               .fKeepConn = keep ? TRUE : FALSE};
  return ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
}

constexpr const char* kStreamHeader = "Content-Type: text/event-stream; charset=utf-8\r\n\r\n";

BOOL Register(EXTENSION_CONTROL_BLOCK& ecb, PFN_HSE_IO_COMPLETION completion, void* context) {
  void* function = nullptr;
  std::memcpy(&function, &completion, sizeof function);
  return ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_IO_COMPLETION, function, nullptr, context);
}

void Done(EXTENSION_CONTROL_BLOCK* ecb, bool ok = true) {
  DWORD status = ok ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr)) {
    Record("done " + Result(FALSE, *ecb));
  }
}

BOOL WriteAsync(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD size = static_cast<DWORD>(text.size());
  return ecb->WriteClient(ecb->ConnID, text.data(), &size, HSE_IO_ASYNC);
}

// "chunk N\n", or with `size` that many bytes: dots, then "chunk N\n".
std::string ChunkText(int number, size_t size = 0) {
  const std::string text = "chunk " + std::to_string(number) + "\n";
  return size > text.size() ? std::string(size - text.size(), '.') + text : text;
}

// stream: each write after the first from the completion of the last.
void OnChained(EXTENSION_CONTROL_BLOCK* ecb, void* context, DWORD, DWORD error) {
  Stream& stream = *static_cast<Stream*>(context);
  if (error != 0) {
    Record("stream error " + std::to_string(error));
    return Done(ecb);
  }
  if (++stream.sent == stream.total) return Done(ecb);
  if (!WriteAsync(ecb, ChunkText(stream.sent + 1))) {
    Record("stream write " + Result(FALSE, *ecb));
    Done(ecb, false);
  }
}

// fanout and gated streams: the thread writes, the completion only tells it.
void OnSignalled(EXTENSION_CONTROL_BLOCK*, void* context, DWORD, DWORD error) {
  Stream& stream = *static_cast<Stream*>(context);
  if (error != 0) Record("stream error " + std::to_string(error));
  std::scoped_lock lock(probeMutex);
  stream.completed = true;
  stream.error = error;
  probeChanged.notify_all();
}

void WriteFromThread(Stream& stream) {
  for (int number = 1; number <= stream.total; ++number) {
    std::unique_lock lock(probeMutex);
    if (number == 2 && !stream.gate.empty()) {
      probeChanged.wait_for(lock, std::chrono::seconds(10),
                            [&] { return openGates.count(stream.gate) != 0 || stream.error != 0; });
    }
    if (stream.error != 0) break;
    stream.completed = false;
    lock.unlock();
    if (number > 1) std::this_thread::sleep_for(std::chrono::milliseconds(stream.every));
    if (!WriteAsync(stream.ecb, ChunkText(number, stream.size))) {
      Record("stream write " + Result(FALSE, *stream.ecb));
      break;
    }
    lock.lock();
    probeChanged.wait(lock, [&] { return stream.completed; });
    if (stream.error != 0) break;
  }
  Done(stream.ecb);
}

// busy: the checks of an asynchronous write, all within the call.
void OnBusyWritten(EXTENSION_CONTROL_BLOCK* ecb, void*, DWORD bytes, DWORD error) {
  Record("busy completion " + std::to_string(bytes) + " " + std::to_string(error));
  Done(ecb);
}

void OnAwaited(EXTENSION_CONTROL_BLOCK* ecb, void*, DWORD bytes, DWORD error) {
  Record("await-error " + std::to_string(error) + " " + std::to_string(bytes));
  Done(ecb);
}

// cross: the client's going meets the module's own end. The completion is
// held up once it has begun; the module's thread ends the request then and
// frees what the completion uses as soon as the end has returned.
struct Crossing {
  bool begun = false;
  bool returned = false;
};

void OnCrossed(EXTENSION_CONTROL_BLOCK*, void* context, DWORD, DWORD error) {
  Crossing& crossing = *static_cast<Crossing*>(context);
  if (error == 0) return;
  {
    std::scoped_lock lock(probeMutex);
    crossing.begun = true;
    probeChanged.notify_all();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::scoped_lock lock(probeMutex);
  crossing.returned = true;
}

void EndCrossing(EXTENSION_CONTROL_BLOCK* ecb, std::unique_ptr<Crossing> crossing) {
  {
    std::unique_lock lock(probeMutex);
    probeChanged.wait_for(lock, std::chrono::seconds(10), [&] { return crossing->begun; });
  }
  Done(ecb);
  std::scoped_lock lock(probeMutex);
  Record(crossing->returned ? "cross ended after its completion" : "cross ended while its completion ran");
}

DWORD Pending(EXTENSION_CONTROL_BLOCK* ecb, std::string_view command, std::string_view query) {
  if (command == "cross") {
    auto crossing = std::make_unique<Crossing>();
    Register(*ecb, OnCrossed, crossing.get());
    SendHeaderEx(*ecb, kStreamHeader, true);
    StartThread([ecb, crossing = std::move(crossing)]() mutable { EndCrossing(ecb, std::move(crossing)); });
    return HSE_STATUS_PENDING;
  }
  if (command == "stream" || command == "fanout") {
    Stream* stream = NewStream(ecb, NumberAfter(query, "n="));
    if (const size_t gate = query.find("gate="); gate != std::string_view::npos) {
      stream->gate = std::string(query.substr(gate + 5, query.find('&', gate) - gate - 5));
    }
    stream->every = NumberAfter(query, "every=");
    stream->size = static_cast<size_t>(NumberAfter(query, "size="));
    const bool chained = command == "stream" && stream->gate.empty();
    Register(*ecb, chained ? OnChained : OnSignalled, stream);
    SendHeaderEx(*ecb, kStreamHeader, true);
    if (!chained) {
      StartThread([stream] { WriteFromThread(*stream); });
    } else {
      StartThread([ecb, total = stream->total] {
        if (total == 0) return Done(ecb);
        if (!WriteAsync(ecb, ChunkText(1))) Record("stream write " + Result(FALSE, *ecb));
      });
    }
    return HSE_STATUS_PENDING;
  }
  if (command == "busy") {
    const BOOL unregistered = WriteAsync(ecb, "zero");
    const std::string before = Result(unregistered, *ecb);
    Register(*ecb, OnBusyWritten, nullptr);
    SendHeaderEx(*ecb, kStreamHeader, true);
    const BOOL first = WriteAsync(ecb, "one");
    const std::string firstResult = Result(first, *ecb);
    const BOOL second = WriteAsync(ecb, "two");
    Record("busy unregistered " + before + ", first " + firstResult + ", second " + Result(second, *ecb));
    return HSE_STATUS_PENDING;
  }
  if (command == "await-error") {
    Register(*ecb, OnAwaited, nullptr);
    SendHeaderEx(*ecb, kStreamHeader, true);
    return HSE_STATUS_PENDING;
  }
  // never: a header, and then nothing at all.
  SendHeaderEx(*ecb, kStreamHeader, true);
  return HSE_STATUS_PENDING;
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
#ifdef PROBE_HANGUP_WHILE_LOADING
  // A reload asked for while the server starts; taken before it serves.
  kill(getpid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  if (command == "hang") hanging.store(true);
  WaitWhileHanging();
  if (std::string_view(ecb->lpszMethod) == VESK_STATUS_METHOD) {
    // As a module built before the status grew: its first size.
    VESK_ROOM_STATUS status{};
    status.cbSize = VESK_ROOM_STATUS_SIZE_1;
    DWORD size = VESK_ROOM_STATUS_SIZE_1;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_VESK_REPORT_STATUS, &status, &size, nullptr);
    return HSE_STATUS_SUCCESS;
  }
  ecb->dwHttpStatusCode = 200;
  if (command == "hang") return SendPage(*ecb, "200 OK", "", "released") ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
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
  if (command == "stream" || command == "fanout" || command == "busy" || command == "await-error" ||
      command == "cross" || command == "never") {
    return Pending(ecb, command, query);
  }
  if (command == "header-ex") {
    // A whole answer through the header-ex service, with its length.
    const bool close = query.find("close") != std::string_view::npos;
    SendHeaderEx(*ecb, "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n", !close);
    DWORD length = 5;
    ecb->WriteClient(ecb->ConnID, "hello", &length, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS;
  }
  if (command == "open") {
    {
      std::scoped_lock lock(probeMutex);
      openGates.emplace(query.substr(5));
      probeChanged.notify_all();
    }
    return SendPage(*ecb, "200 OK", "", "opened") ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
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
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("501 Not Implemented"), &size,
                             nullptr);
  return HSE_STATUS_ERROR;
}
#endif
