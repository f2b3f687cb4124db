// CCommandServer: the dispatch base of the room's server object.
//
// A request names a command of the command table; its parameters are bound
// by name or position, decoded, converted and handed to the handler method
// with the request context. The table is data: one row per command with the
// handler adapter, the parameter types (taken from the handler's signature)
// and the blank-separated parameter names. Dispatch failures are a bare
// status line; everything a user reads is a page written by a handler.
#ifndef VESK_HOST_COMMAND_SERVER_H
#define VESK_HOST_COMMAND_SERVER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/ascii.h"
#include "host/command_name.h"
#include "host/extension.h"
#include "host/mutex.h"
#include "host/page_stream.h"
#include "host/request_context.h"
#include "host/thread_safety.h"

namespace vesk {

enum class ParamType : uint8_t { StringParam, Int16Param, NoParams };

enum class DispatchResult : uint8_t {
  Called,           // 200
  WrongParamCount,  // 400
  BadParam,         // 400
  UnknownCommand,   // 501
  NoPage,           // 204
  HandlerFailed,    // 500
};
int StatusOf(DispatchResult result);

inline constexpr size_t kMaxParams = 13;

// One bound parameter: text for StringParam, number for Int16Param.
struct ParamValue {
  std::string_view text;
  uint16_t number = 0;
};

// The room lock, and its hold for the length of a scope.
using RoomLock = Mutex;
using RoomHold = Hold;

class CCommandServer;
using HandlerAdapter = void (*)(CCommandServer& server, CRequestContext& context, const ParamValue* values);

struct ParamTypes {
  uint8_t count = 0;  // 0 with types[0] == NoParams for a command without parameters
  std::array<ParamType, kMaxParams> types{};
};

// A command's parameter names, in the order of its parameters.
struct ParamNames {
  uint8_t count = 0;
  std::array<std::string_view, kMaxParams> names{};
};

struct CommandEntry {
  std::string_view name;  // empty on the default-command row
  HandlerAdapter handler;
  ParamTypes params;
  ParamNames names;        // same count and order as params
  bool isDefault = false;  // the default-command row: names a handler, no types
};

namespace detail {

template <typename T>
struct ParamTypeOf;
template <>
struct ParamTypeOf<std::string_view> {
  static constexpr ParamType value = ParamType::StringParam;
  static std::string_view Get(const ParamValue& v) { return v.text; }
};
template <>
struct ParamTypeOf<uint16_t> {
  static constexpr ParamType value = ParamType::Int16Param;
  static uint16_t Get(const ParamValue& v) { return v.number; }
};

template <auto Method>
struct HandlerTraits;

// Any return value is ignored by the dispatcher (the checks return 0 or 1).
template <class Server, class Result, class... Args, Result (Server::*Method)(CRequestContext&, Args...)>
struct HandlerTraits<Method> {
  static_assert(sizeof...(Args) <= kMaxParams);

  // Called through the table, by the dispatcher inside its hold.
  static void Call(CCommandServer& server, CRequestContext& context, const ParamValue* values)
      VESK_REQUIRES(static_cast<Server&>(server).roomLock) {
    Invoke(static_cast<Server&>(server), context, values, std::index_sequence_for<Args...>{});
  }
  static constexpr ParamTypes Types() {
    ParamTypes result;
    if constexpr (sizeof...(Args) == 0) {
      result.types[0] = ParamType::NoParams;
    } else {
      result.count = sizeof...(Args);
      ParamType types[] = {ParamTypeOf<Args>::value...};
      for (size_t i = 0; i < sizeof...(Args); ++i) result.types[i] = types[i];
    }
    return result;
  }

 private:
  template <size_t... I>
  static void Invoke(Server& server, CRequestContext& context, const ParamValue* values, std::index_sequence<I...>)
      VESK_REQUIRES(server.roomLock) {
    (server.*Method)(context, ParamTypeOf<Args>::Get(values[I])...);
  }
};

constexpr bool SameAsciiName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Splits blank-separated names; more than kMaxParams or a name given twice
// fails to compile.
constexpr ParamNames SplitNames(const char* text) {
  ParamNames result;
  std::string_view names(text);
  size_t at = 0;
  while (at < names.size()) {
    if (names[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = names.find(' ', at);
    if (end == std::string_view::npos) end = names.size();
    if (result.count == kMaxParams) throw "too many parameter names";
    const std::string_view name = names.substr(at, end - at);
    // Each name binds one place (letters compared without case).
    for (size_t i = 0; i < result.count; ++i) {
      if (SameAsciiName(result.names[i], name)) throw "a parameter name twice";
    }
    result.names[result.count++] = name;
    at = end;
  }
  return result;
}

}  // namespace detail

// A command row; the parameter types come from the handler's signature
// (std::string_view is a StringParam, uint16_t an Int16Param).
template <auto Method>
consteval CommandEntry Command(std::string_view name, const char* paramNames) {
  constexpr ParamTypes types = detail::HandlerTraits<Method>::Types();
  ParamNames names = detail::SplitNames(paramNames);
  if (names.count != types.count) throw "parameter names do not match the handler";
  return CommandEntry{name, &detail::HandlerTraits<Method>::Call, types, names, false};
}

// The default-command row: the command with the same handler runs when a
// request names none.
template <auto Method>
consteval CommandEntry DefaultCommand() {
  return CommandEntry{{}, &detail::HandlerTraits<Method>::Call, ParamTypes{}, ParamNames{}, true};
}

class CCommandServer {
 public:
  CCommandServer();
  virtual ~CCommandServer();
  CCommandServer(const CCommandServer&) = delete;
  CCommandServer& operator=(const CCommandServer&) = delete;

  // Held by the dispatcher around every handler call. Handlers that call
  // other handlers directly are already inside it; so are the functions
  // that take the room (each says so with VESK_REQUIRES).
  RoomLock roomLock;

  // paramText: the request's parameter text, decoded in place; may be null.
  // commandText: the command name of a post; null for a GET.
  virtual DispatchResult RunCommand(CRequestContext& context, char* paramText, const char* commandText);
  virtual bool ReportError(CRequestContext& context, DispatchResult result);
  virtual void EndPage(CRequestContext& context);
  virtual void BeginPage(CRequestContext& context);
  virtual void WritePageTitle(CRequestContext& context);
  virtual const char* PageTitle();
  virtual DWORD HandleRequest(EXTENSION_CONTROL_BLOCK& request);
  virtual bool ReportVersion(HSE_VERSION_INFO& version);
  // The status request of host/extension.h; the base has none to give.
  virtual DWORD ReportStatus(EXTENSION_CONTROL_BLOCK& request);
  // The occupants request of host/extension.h; the base has none to give.
  virtual DWORD ReportOccupants(EXTENSION_CONTROL_BLOCK& request);
  // The host's close of the room (host/extension.h); the base cannot.
  virtual DWORD CloseRoom(EXTENSION_CONTROL_BLOCK& request);
  // The host's seat line of host/extension.h; the base counts no seats.
  virtual DWORD OpenSeatLine(EXTENSION_CONTROL_BLOCK& line);
  // The host's save and restore of the room's state (host/extension.h);
  // the base has none.
  virtual DWORD SaveState(EXTENSION_CONTROL_BLOCK& request);
  virtual DWORD RestoreState(EXTENSION_CONTROL_BLOCK& request);
  // The site operator's requests of host/extension.h (the site's ban
  // list, the room's users, an act on one stay); the base has none.
  virtual DWORD TakeSiteBans(EXTENSION_CONTROL_BLOCK& request);
  virtual DWORD ReportUsers(EXTENSION_CONTROL_BLOCK& request);
  virtual DWORD OperatorAct(EXTENSION_CONTROL_BLOCK& request);
  // The page a request writes to: the context's own; none gets no page.
  virtual CPageStream* OpenPage(CRequestContext& context);
  virtual bool AcceptRequest(CRequestContext& context);
  virtual std::span<const CommandEntry> GetCommandTable() const;
  // Before every handler, inside its hold: what the time that passed since
  // the room was last asked has changed (measures that end by themselves).
  virtual void CatchUp(CRequestContext& /*context*/) VESK_REQUIRES(roomLock) {}
  // After every handler, inside its hold: hands what it changed on (to
  // the room's open streams, the seats to the host).
  virtual void PublishChanges() VESK_REQUIRES(roomLock) {}
  // After the hold: writes what was handed over.
  virtual void DeliverChanges() {}

  struct Found {
    const CommandEntry* entry = nullptr;
    const ParamNames* names = nullptr;  // none for a NoParams command
  };
  // name: a command name, or none for the default command. Case-insensitive;
  // CP949 double-byte characters are compared whole.
  Found FindCommand(std::optional<std::string_view> name) const;
  Found FindCommand(const char* name) const {
    return name == nullptr ? FindCommand(std::nullopt) : FindCommand(std::string_view(name));
  }
  // Binds text (decoded in place) into values, in table order.
  DispatchResult BindParams(const CommandEntry& entry, const ParamNames* names, char* text, ParamValue* values);
  // Decodes "+" and "%XX" in place; returns text.
  static char* DecodeParam(char* text);
  // The same for the length bytes at text (no zero among them); the
  // decoded text ends at a decoded zero, as a C text would, and is
  // followed by a zero.
  static std::string_view DecodeParam(char* text, size_t length);
  // "%d %s" from the status table; unknown codes give "200 OK".
  static std::string BuildStatusLine(DWORD code);

 protected:
  const char paramDelimiter = '&';

 private:
  // What intake read: the parameter text and, for a post, the command of
  // its request line. The text is decoded in place; a short one (most are)
  // lies in the intake itself, so reading it allocates nothing.
  class Intake {
   public:
    Intake() = default;
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Room for size bytes, unset, and a zero after them.
    char* Allocate(size_t size);
    // Ends the text after its first size bytes.
    void Truncate(size_t size) {
      size_ = size;
      data_[size] = '\0';
    }
    char* data() { return data_; }
    size_t size() const { return size_; }

    bool hasText = false;               // a GET without a query string has none
    const char* commandText = nullptr;  // null for a GET

   private:
    static constexpr size_t kInlineSize = 1024;
    std::array<char, kInlineSize> inline_;
    std::unique_ptr<char[]> heap_;
    char* data_ = inline_.data();
    size_t size_ = 0;
  };
  // Reads the request's parameter text with trailing blanks and line breaks
  // removed; false for a method other than GET and POST or a body that
  // could not be read whole.
  static bool ReadParamText(EXTENSION_CONTROL_BLOCK& request, Intake& intake);
  // Runs the command; a page is taken only from a command that was called.
  DispatchResult RunAndTakePage(CRequestContext& context, Intake& intake, DetachedPage& page);
  // Sends the status line, the header part and the body.
  static DWORD SendResponse(EXTENSION_CONTROL_BLOCK& request, const CRequestContext& context, const DetachedPage& page,
                            bool ok);
  DispatchResult Dispatch(CRequestContext& context, const Found& found, char* params);
  // The handler's call through the table: the analysis sees no lock on a
  // function pointer, so the hold is required here.
  void CallHandler(const CommandEntry& entry, CRequestContext& context, const ParamValue* values)
      VESK_REQUIRES(roomLock) {
    entry.handler(*this, context, values);
  }
};

// The module's one server object; set by the constructor, cleared by the
// destructor.
extern CCommandServer* theServer;

}  // namespace vesk

#endif  // VESK_HOST_COMMAND_SERVER_H
