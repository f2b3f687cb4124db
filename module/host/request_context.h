// CRequestContext: one request while it is being handled.
//
// Holds the page stream; handlers write their page with << and read server
// variables through it. Text parameters are views into the request's own
// parameter buffer and live until the request ends.
#ifndef VESK_HOST_REQUEST_CONTEXT_H
#define VESK_HOST_REQUEST_CONTEXT_H

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/extension.h"
#include "host/page_stream.h"

namespace vesk {

// A response that outlives its handler: the dispatcher hands the request
// over to it, outside the room lock, instead of sending a page.
class CPendingResponse {
 public:
  virtual ~CPendingResponse() = default;
  // Sends what it needs to and answers HttpExtensionProc's result
  // (HSE_STATUS_PENDING once the request is its own).
  virtual DWORD Start(EXTENSION_CONTROL_BLOCK& request) = 0;
};

class CRequestContext {
 public:
  explicit CRequestContext(EXTENSION_CONTROL_BLOCK& request) : request(request) {}
  CRequestContext(const CRequestContext&) = delete;
  CRequestContext& operator=(const CRequestContext&) = delete;

  // Appends to the page; an absent text (nullptr) or a missing stream
  // changes nothing.
  CRequestContext& operator<<(const char* text) {
    if (text != nullptr) *this << std::string_view(text);
    return *this;
  }
  CRequestContext& operator<<(std::string_view text) {
    if (stream && !text.empty()) *stream << text;
    return *this;
  }
  CRequestContext& operator<<(const std::string& text) { return *this << std::string_view(text); }
  // Decimal, as "%d" / "%ld" would write it.
  template <std::integral Int>
  requires(!std::same_as<Int, char> && !std::same_as<Int, bool>) CRequestContext& operator<<(Int value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return *this << std::string_view(digits, static_cast<size_t>(end - digits));
  }

  // Writes a header line; everything written so far is the header part.
  void WriteHeader(std::string_view text);

  // Asks the host for a server variable; returns the host's success flag.
  bool GetServerVariable(const char* name, char* buffer, DWORD size);
  // REMOTE_HOST read into a zero-filled 200-byte buffer: at most 199
  // bytes, the empty text when the host supplies nothing. Asked of the
  // host once a request; later calls answer the same text.
  const std::string& RemoteHost();
  // HTTP_HOST, the host and port the request named: the empty text when
  // the host supplies none or a longer one than a host name can be. Asked
  // of the host once a request, like RemoteHost.
  std::string_view RoomHost();

  // A line for the host's log. Handlers run under the room lock, so the
  // lines wait here and the dispatcher hands them over once it is released.
  void QueueLogLine(std::string line) { logLines.push_back(std::move(line)); }
  // Hands each queued line to the host (HSE_REQ_APPEND_LOG) and forgets it.
  void SendLogLines();

  EXTENSION_CONTROL_BLOCK& request;
  std::vector<std::string> logLines;
  // The page written to; none until the dispatcher opens one, most often
  // the context's own.
  CPageStream* stream = nullptr;
  CPageStream page;
  uint32_t headerEnd = 0;
  // A handler's own status for its page (204: none); 0 leaves it to the
  // dispatcher.
  DWORD status = 0;
  // Set by a handler that answers later; the page is then not sent.
  std::shared_ptr<CPendingResponse> pending;

 private:
  std::string remoteHost_;
  bool remoteHostRead_ = false;
  std::array<char, 262> roomHost_{};  // a 255-byte name, ':' and a port
  DWORD roomHostSize_ = 0;            // with its terminating zero
  bool roomHostRead_ = false;
};

}  // namespace vesk

#endif  // VESK_HOST_REQUEST_CONTEXT_H
