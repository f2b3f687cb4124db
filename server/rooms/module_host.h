// The chat module as this server hosts it: loading it with dlopen and the
// version handshake, and the request block through which one request
// reaches HttpExtensionProc.
//
// The module sends synchronously: a status line with header text, then the
// bytes of the page. The host services collect all of it in memory, so the
// module never waits on the network; the caller frames and sends the answer
// once HttpExtensionProc has returned. A request the module answers
// HSE_STATUS_PENDING stays open: its asynchronous writes and its end are
// handed to the connection's StreamSink, from whichever thread the module
// calls on, and the connection reports back through WriteCompleted and
// EndWithError on its own thread. The module's end from another thread
// waits for a completion running meanwhile to return, so that neither side
// frees what the other still uses.
#ifndef VESK_SERVER_MODULE_HOST_H
#define VESK_SERVER_MODULE_HOST_H

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "host/extension.h"
#include "host/mutex.h"
#include "rooms/seat_ledger.h"
#include "rooms/shared_code.h"

namespace vesk::server {

// A loaded module; dlclose in the destructor ends the room with it. A
// module loaded from a file tells the server's seat ledger the seats of
// its room (seat_ledger.h), until it is unloaded.
class ExtensionModule {
 public:
  // Loads the module and calls GetExtensionVersion once. Fails when the
  // file cannot be loaded, lacks an entry point, or the module answers
  // false.
  static Result<std::unique_ptr<ExtensionModule>> Load(const std::string& path);
  // The same from a private copy of the file, so that every room loaded
  // this way has statics of its own: the loader hands back the loaded
  // library for a file it has loaded already, by name and by inode alike.
  // The copy is in memory (nothing is written to disk) and holds only the
  // parts the loader maps; its code and constants are mapped from one image
  // all copies of the same bytes share (shared_code.h), its data is its own.
  static Result<std::unique_ptr<ExtensionModule>> LoadCopy(const std::string& path);
  // A module linked into the program itself (the fuzzers): nothing to load
  // or unload; GetExtensionVersion is the caller's to call.
  static std::unique_ptr<ExtensionModule> Linked(HttpExtensionProcFn proc, std::string description);

  ExtensionModule(const ExtensionModule&) = delete;
  ExtensionModule& operator=(const ExtensionModule&) = delete;
  ~ExtensionModule();

  DWORD Call(EXTENSION_CONTROL_BLOCK& request) const { return httpExtensionProc_(&request); }
  // Asks the module for its status (VESK_STATUS_METHOD); false when it
  // does not answer with one.
  bool ReadStatus(VESK_ROOM_STATUS& status) const;
  // Asks the module who is in its room (VESK_OCCUPANTS_METHOD) and hands
  // the report to `take`, whose views last the call only; the module's log
  // lines go out under `room`. False when it gives no report, or `take`
  // refuses the one it gave.
  bool ReadOccupants(const std::function<bool(const VESK_ROOM_OCCUPANTS&)>& take, std::string_view room = {}) const;
  // Tells the module its room closes (VESK_CLOSE_METHOD): it ends its open
  // responses on `page`. False when it cannot; they are the caller's to end.
  bool Close(std::string_view page) const;
  // The room's state for the next module (VESK_SAVE_METHOD) in format
  // `version`, 0 for the module's own; false when it gives none (a module
  // that carries no state, or a version it does not write).
  bool SaveState(std::string& state, uint32_t version = 0) const;
  // What a fresh module made of the state handed to it: restored, or
  // refused with the module's reason, its room then empty as loaded.
  struct Restore {
    bool restored = false;
    std::string reason;
  };
  // Hands a freshly loaded module, before its first request, the state
  // of the one before (VESK_RESTORE_METHOD). The caller logs the outcome.
  Restore RestoreState(std::string_view state) const;
  // The site's ban list handed over whole (VESK_SITE_BANS_METHOD); false
  // when the module keeps none. The module's log lines go to the log,
  // under `room`.
  bool HandSiteBans(std::span<const VESK_SITE_BAN> bans, std::string_view room) const;
  // The room's users (VESK_USERS_METHOD); false when it gives none.
  bool ReadUsers(std::vector<VESK_ROOM_USER>& users) const;
  // The operator's act (VESK_OPERATOR_METHOD): the module's status, 200 when
  // it was applied, 501 when the module takes no acts.
  unsigned Act(const VESK_OPERATOR_ACT& act, std::string_view room) const;
  // The open responses (event streams) of this room now, as the
  // connection registry counts them.
  size_t openStreams() const { return openStreams_.load(std::memory_order_relaxed); }
  void CountStream(int step) const { openStreams_.fetch_add(static_cast<size_t>(step), std::memory_order_relaxed); }
  const std::string& description() const { return description_; }

 private:
  ExtensionModule(void* handle, HttpExtensionProcFn proc, std::string description)
      : handle_(handle), httpExtensionProc_(proc), description_(std::move(description)) {}
  static std::unique_ptr<ExtensionModule> Open(const std::string& loadPath, const std::string& shownPath, int copyFd,
                                               std::string& error);

  void* handle_;
  int copyFd_ = -1;  // the private copy, kept open while it is loaded
  HttpExtensionProcFn httpExtensionProc_;
  std::string description_;
  std::unique_ptr<SeatLine> seats_;  // ended before the module is unloaded
  // What the copy's code is mapped from, if it is shared.
  std::shared_ptr<const SharedImage> sharedPages_;
  mutable std::atomic<size_t> openStreams_{0};
};

// Where a pending request's writes and its end go. Called from any thread
// (a write with the ModuleCall's lock held, the end after it): an
// implementation only hands the work to the connection's own thread, and
// never calls back.
class StreamSink {
 public:
  // `bytes` are the module's, copied; at most one is outstanding.
  virtual void StreamWrite(std::string bytes) = 0;
  // The module called HSE_REQ_DONE_WITH_SESSION; `ok` unless it said
  // HSE_STATUS_ERROR.
  virtual void StreamDone(bool ok) = 0;

 protected:
  ~StreamSink() = default;
};

// For calls that never stay open (the server's own questions to a room):
// whatever a pending request would send is dropped.
class DiscardingSink final : public StreamSink {
 public:
  void StreamWrite(std::string) override {}
  void StreamDone(bool) override {}
  static DiscardingSink& Instance() {
    static DiscardingSink sink;
    return sink;
  }
};

// One request handed to the module and the answer it gave. A connection
// keeps one and reuses it for each of its requests, so the buffers keep
// their capacity.
class ModuleCall {
 public:
  // Body bytes handed over up front; ReadClient delivers the rest.
  static constexpr size_t kPreloadBytes = 48 * 1024;

  struct Request {
    std::string_view method;
    std::string_view query;  // after the first "?", as sent
    std::string_view body;
    std::string_view remoteHost;  // the client's address as text
    std::string_view room = {};   // the room's name, for its log lines; "" for the lone room
    // The browser's Last-Event-ID (a reconnecting event stream), as
    // HTTP_LAST_EVENT_ID; unset when empty.
    std::string_view lastEventId = {};
    // The Host field, as HTTP_HOST; unset when empty.
    std::string_view host = {};
  };

  // Views into the call; valid until the next Run.
  struct Answer {
    bool headerSent;              // the module called the send-response-header service
    std::string_view statusLine;  // as sent: "200 OK"
    std::string_view headerText;  // header fields, each ending in "\r\n"
    std::string_view body;
    DWORD statusCode;     // dwHttpStatusCode after the call
    bool succeeded;       // HttpExtensionProc answered HSE_STATUS_SUCCESS
    bool pending;         // it answered HSE_STATUS_PENDING: the request stays open
    bool keepConnection;  // false when the header-ex service said fKeepConn FALSE
  };

  // `peerHasReset` tells whether the client has reset the connection; the
  // send services then fail with HSE_ERROR_CONNECTION_RESET.
  ModuleCall(std::function<bool()> peerHasReset, StreamSink& sink = DiscardingSink::Instance())
      : peerHasReset_(std::move(peerHasReset)), sink_(sink) {}
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

  // Hands `request` to `module`.
  Answer Run(const ExtensionModule& module, const Request& request);
  // The module of the last Run; null before the first.
  const ExtensionModule* module() const { return module_; }
  // Keeps `owner` (what keeps the module loaded) until LetGo: a pending
  // request outlives the table its thread found the module in.
  void KeepLoaded(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }
  // On the connection's thread, once the module is done with the block.
  void LetGo() { owner_.reset(); }

  // For a pending request, on the connection's thread; each calls the
  // module's completion with no lock held, and the module's
  // HSE_REQ_DONE_WITH_SESSION from another thread returns only once it has
  // returned. The write handed to the sink was sent; `bytes` is its length
  // as the module gave it. Nothing after an error.
  void WriteCompleted(DWORD bytes);
  // The request can go no further: the error completion, at most once,
  // and no more writes are taken. False when there was none to call (the
  // module registered no completion, or it is done already).
  bool EndWithError(DWORD error);
  // Whether the last Run ended HSE_STATUS_PENDING.
  bool answeredPending() const { return answeredPending_; }
  // The page's and the header's storage given back while a stream is open.
  void ReleaseStorage();

 private:
  enum class Phase { BeforeHeader, InHeader, InBody };

  static ModuleCall& Of(HCONN connection) { return *static_cast<ModuleCall*>(connection); }
  static BOOL GetServerVariable(HCONN connection, const char* name, void* buffer, DWORD* size);
  static BOOL WriteClient(HCONN connection, const void* buffer, DWORD* bytes, DWORD flags);
  static BOOL ReadClient(HCONN connection, void* buffer, DWORD* size);
  static BOOL ServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD* size, void* data);

  BOOL Fail(DWORD error);
  BOOL SendResponseHeader(const char* statusLine, const DWORD* size, const char* headerText);
  BOOL SendResponseHeaderEx(const HSE_SEND_HEADER_EX_INFO* info);
  BOOL WriteAsync(const void* buffer, DWORD size);
  BOOL RegisterCompletion(void* completion, void* context);
  BOOL DoneWithSession(const DWORD* status);
  // Calls the completion marked as running on this thread (made so under
  // the lock with the decision to call it), then lets a waiting
  // DoneWithSession on.
  void RunCompletion(PFN_HSE_IO_COMPLETION completion, void* context, DWORD bytes, DWORD error);
  // Once the header text holds its blank line, what follows it is page.
  void EndHeaderIfComplete();

  // The module of the request; `owner_` keeps it loaded for as long as a
  // pending request's block is the module's.
  const ExtensionModule* module_ = nullptr;
  std::shared_ptr<const void> owner_;
  std::function<bool()> peerHasReset_;
  EXTENSION_CONTROL_BLOCK block_{};
  std::string method_;
  std::string query_;
  std::string remoteHost_;
  std::string lastEventId_;
  std::string host_;
  std::string_view room_;
  std::string_view body_;
  size_t bodyDelivered_ = 0;
  Phase phase_ = Phase::BeforeHeader;
  std::string statusLine_;
  std::string header_;
  std::string page_;
  bool keepConnection_ = true;
  // The connection's thread is in HttpExtensionProc; other threads read it.
  std::atomic<bool> inCall_{false};
  bool answeredPending_ = false;

  // What the module's other threads may touch while a request is pending.
  struct Async {
    PFN_HSE_IO_COMPLETION completion = nullptr;
    void* context = nullptr;
    bool open = false;             // the call is running or answered pending, and not done
    bool writing = false;          // a write taken, its completion not yet run
    bool ended = false;            // the error completion is given: no more writes
    std::thread::id completing{};  // the thread in a completion; none when none runs
    int waiting = 0;               // ends from other threads waiting for it to return
  };
  Mutex asyncMutex_;
  Async async_ VESK_GUARDED_BY(asyncMutex_);
  // Whether a completion runs, written with the lock held: what a waiting
  // end sleeps on.
  std::atomic<bool> completionRuns_{false};
  StreamSink& sink_;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_MODULE_HOST_H
