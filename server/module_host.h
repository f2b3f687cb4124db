// The chat module as this server hosts it: loading it with dlopen and the
// version handshake, and the request block through which one request
// reaches HttpExtensionProc.
//
// The module sends synchronously: a status line with header text, then the
// bytes of the page. The host services collect all of it in memory, so the
// module never waits on the network; the caller frames and sends the answer
// once HttpExtensionProc has returned.
#ifndef VESK_SERVER_MODULE_HOST_H
#define VESK_SERVER_MODULE_HOST_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/extension.h"

namespace vesk::server {

// A loaded module; dlclose in the destructor ends the room with it.
class ExtensionModule {
 public:
  // Loads the module and calls GetExtensionVersion once. Null, with `error`
  // set, when the file cannot be loaded, lacks an entry point, or the module
  // answers false.
  static std::unique_ptr<ExtensionModule> Load(const std::string& path, std::string& error);
  // The same from a private copy of the file, so that every room loaded
  // this way has statics of its own: the loader hands back the loaded
  // library for a file it has loaded already, by name and by inode alike.
  // The copy is in memory (nothing is written to disk) and holds only the
  // parts the loader maps.
  static std::unique_ptr<ExtensionModule> LoadCopy(const std::string& path, std::string& error);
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
  const std::string& description() const { return description_; }

 private:
  ExtensionModule(void* handle, HttpExtensionProcFn proc, std::string description)
      : handle_(handle), httpExtensionProc_(proc), description_(std::move(description)) {}
  static std::unique_ptr<ExtensionModule> Open(const std::string& loadPath, const std::string& shownPath,
                                               int copyFd, std::string& error);

  void* handle_;
  int copyFd_ = -1;  // the private copy, kept open while it is loaded
  HttpExtensionProcFn httpExtensionProc_;
  std::string description_;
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
    std::string_view query;       // after the first "?", as sent
    std::string_view body;
    std::string_view remoteHost;  // the client's address as text
    std::string_view room = {};   // the room's name, for its log lines; "" for the lone room
  };

  // Views into the call; valid until the next Run.
  struct Answer {
    bool headerSent;              // the module called the send-response-header service
    std::string_view statusLine;  // as sent: "200 OK"
    std::string_view headerText;  // header fields, each ending in "\r\n"
    std::string_view body;
    DWORD statusCode;             // dwHttpStatusCode after the call
    bool succeeded;               // HttpExtensionProc answered HSE_STATUS_SUCCESS
  };

  // `peerHasReset` tells whether the client has reset the connection; the
  // send services then fail with HSE_ERROR_CONNECTION_RESET.
  explicit ModuleCall(std::function<bool()> peerHasReset) : peerHasReset_(std::move(peerHasReset)) {}
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

  Answer Run(const ExtensionModule& module, const Request& request);

 private:
  enum class Phase { BeforeHeader, InHeader, InBody };

  static ModuleCall& Of(HCONN connection) { return *static_cast<ModuleCall*>(connection); }
  static BOOL GetServerVariable(HCONN connection, const char* name, void* buffer, DWORD* size);
  static BOOL WriteClient(HCONN connection, const void* buffer, DWORD* bytes, DWORD flags);
  static BOOL ReadClient(HCONN connection, void* buffer, DWORD* size);
  static BOOL ServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD* size, void* data);

  BOOL Fail(DWORD error);
  BOOL SendResponseHeader(const char* statusLine, const DWORD* size, const char* headerText);
  // Once the header text holds its blank line, what follows it is page.
  void EndHeaderIfComplete();

  std::function<bool()> peerHasReset_;
  EXTENSION_CONTROL_BLOCK block_{};
  std::string method_;
  std::string query_;
  std::string remoteHost_;
  std::string_view room_;
  std::string_view body_;
  size_t bodyDelivered_ = 0;
  Phase phase_ = Phase::BeforeHeader;
  std::string statusLine_;
  std::string header_;
  std::string page_;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_MODULE_HOST_H
