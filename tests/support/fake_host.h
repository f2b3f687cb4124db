// An in-process web server for the module's tests: one request block whose
// host services record what the module sends. A request the module leaves
// pending is driven by the test: its asynchronous writes are recorded in
// order and their completions delivered only when the test asks, on the
// test's thread, as a host thread would.
#ifndef VESK_TESTS_FAKE_HOST_H
#define VESK_TESTS_FAKE_HOST_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/extension.h"

namespace vesk::testing {

class FakeHost {
 public:
  FakeHost(std::string method, std::string query, std::string body = "");

  // REMOTE_HOST for the request; unset() makes the variable unknown.
  FakeHost& remoteHost(std::string address) {
    remoteHost_ = std::move(address);
    hasRemoteHost_ = true;
    return *this;
  }
  // Another server variable the host hands over (HTTP_LAST_EVENT_ID, ...).
  FakeHost& variable(std::string name, std::string value) {
    variables_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeHost& noRemoteHost() {
    hasRemoteHost_ = false;
    return *this;
  }
  // Hands the body over in pieces: `available` bytes up front, then
  // ReadClient delivers at most `piece` bytes a call.
  FakeHost& bodyInPieces(uint32_t available, uint32_t piece) {
    available_ = available;
    piece_ = piece;
    return *this;
  }
  // ReadClient fails (returns FALSE) on its nth call, 1-based.
  FakeHost& failReadOn(int call) {
    failReadOn_ = call;
    return *this;
  }
  // The header send fails with this error code.
  FakeHost& failHeader(DWORD error) {
    headerError_ = error;
    return *this;
  }
  // The nth WriteClient call (1-based) fails with this error code.
  FakeHost& failWrite(int call, DWORD error) {
    failWriteOn_ = call;
    writeError_ = error;
    return *this;
  }

  // Runs the request through an entry point and records the outcome.
  DWORD Run(HttpExtensionProcFn entry);
  template <class Server>
  DWORD RunOn(Server& server) {
    Prepare();
    result = server.HandleRequest(ecb);
    return result;
  }

  // The host's save and restore (host/extension.h), straight to the room.
  template <class Server>
  DWORD SaveOn(Server& server) {
    Prepare();
    result = server.SaveState(ecb);
    return result;
  }
  template <class Server>
  DWORD RestoreOn(Server& server) {
    Prepare();
    result = server.RestoreState(ecb);
    return result;
  }

  // What the module did.
  EXTENSION_CONTROL_BLOCK ecb{};
  DWORD result = 0;
  bool headerSent = false;
  std::string statusLine;
  bool headerGiven = false;  // false: no header text (a null pointer)
  std::string headerText;
  std::string written;                // every WriteClient byte, the blank line included
  std::vector<std::string> logLines;  // HSE_REQ_APPEND_LOG
  std::string savedState;             // HSE_REQ_VESK_SAVE_STATE
  int writeCalls = 0;
  int readCalls = 0;

  // The page as the browser sees it: what follows the blank line.
  std::string body() const { return written.size() >= 2 ? written.substr(2) : written; }

  // --- A pending request (HSE_STATUS_PENDING) ---
  // Runs the completion of the outstanding write, and of each write the
  // module starts from it, until none is outstanding; answers how many ran.
  int DeliverCompletions();
  // The client goes (or the server stops): the one error completion, with
  // or without a write outstanding. Nothing once the request is done.
  void Leave(DWORD error = HSE_ERROR_CONNECTION_RESET);
  // Every accepted asynchronous write, in order.
  std::vector<std::string> asyncWrites() const;
  // The same, as one text.
  std::string streamed() const;
  // Forgets the writes recorded so far (a long-running benchmark's).
  void ForgetWrites();
  bool writeOutstanding() const;
  // HSE_REQ_DONE_WITH_SESSION was called (doneCalls times, with doneStatus).
  bool done() const { return doneCalls() > 0; }
  int doneCalls() const;
  DWORD doneStatus() const;
  // Writes refused because one was outstanding.
  int busyWrites() const;

 private:
  void Prepare();
  static FakeHost& Of(HCONN conn) { return *static_cast<FakeHost*>(conn); }
  static BOOL GetServerVariable(HCONN conn, const char* name, void* buffer, DWORD* size);
  static BOOL WriteClient(HCONN conn, const void* buffer, DWORD* bytes, DWORD flags);
  static BOOL ReadClient(HCONN conn, void* buffer, DWORD* size);
  static BOOL ServerSupportFunction(HCONN conn, DWORD request, void* buffer, DWORD* size, void* data);

  std::string method_;
  std::string query_;
  std::string body_;
  std::string remoteHost_ = "127.0.0.1";
  bool hasRemoteHost_ = true;
  std::vector<std::pair<std::string, std::string>> variables_;
  uint32_t available_ = UINT32_MAX;
  uint32_t piece_ = UINT32_MAX;
  uint32_t readOffset_ = 0;
  int failReadOn_ = 0;
  DWORD headerError_ = 0;
  int failWriteOn_ = 0;
  DWORD writeError_ = 0;

  // Pending-request state; the module may write from any thread. Apart,
  // so the host stays movable.
  struct Pending {
    std::mutex mutex;
    PFN_HSE_IO_COMPLETION completion = nullptr;
    void* context = nullptr;
    std::vector<std::string> writes;
    bool outstanding = false;
    bool errorDelivered = false;
    int doneCalls = 0;
    DWORD doneStatus = 0;
    int busyWrites = 0;
  };
  std::unique_ptr<Pending> pending_ = std::make_unique<Pending>();
};

// Every byte as %XX: a query value that reaches the module exactly as given.
inline std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(3 * text.size());
  for (unsigned char b : text) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace vesk::testing

#endif  // VESK_TESTS_FAKE_HOST_H
