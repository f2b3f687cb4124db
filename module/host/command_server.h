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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/extension.h"
#include "host/page_stream.h"
#include "host/request_context.h"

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
const char* ToString(DispatchResult result);

inline constexpr size_t kMaxParams = 13;

// One bound parameter: text for StringParam, number for Int16Param.
struct ParamValue {
  std::string_view text;
  uint16_t number = 0;
};

class CCommandServer;
using HandlerAdapter = void (*)(CCommandServer& server, CRequestContext& context,
                                const ParamValue* values);

struct ParamTypes {
  uint8_t count = 0;  // 0 with types[0] == NoParams for a command without parameters
  std::array<ParamType, kMaxParams> types{};
};

struct CommandEntry {
  const char* name;  // nullptr on the default-command row
  HandlerAdapter handler;
  ParamTypes params;
  const char* paramNames;  // blank-separated, same count and order as params
  bool isDefault = false;  // the default-command row: names a handler, no types
};

// A command's parameter names, split once on first use.
struct PreparedNames {
  uint8_t count = 0;
  std::array<std::string_view, kMaxParams> names{};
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

  static void Call(CCommandServer& server, CRequestContext& context, const ParamValue* values) {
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
  static void Invoke(Server& server, CRequestContext& context, const ParamValue* values,
                     std::index_sequence<I...>) {
    (server.*Method)(context, ParamTypeOf<Args>::Get(values[I])...);
  }
};

consteval size_t CountNames(const char* names) {
  size_t count = 0;
  bool inName = false;
  for (const char* p = names; *p != '\0'; ++p) {
    bool blank = *p == ' ';
    if (!blank && !inName) ++count;
    inName = !blank;
  }
  return count;
}

}  // namespace detail

// A command row; the parameter types come from the handler's signature
// (std::string_view is a StringParam, uint16_t an Int16Param).
template <auto Method>
consteval CommandEntry Command(const char* name, const char* paramNames) {
  constexpr ParamTypes types = detail::HandlerTraits<Method>::Types();
  if (detail::CountNames(paramNames) != types.count) throw "parameter names do not match the handler";
  return CommandEntry{name, &detail::HandlerTraits<Method>::Call, types, paramNames, false};
}

// The default-command row: the command with the same handler runs when a
// request names none.
template <auto Method>
consteval CommandEntry DefaultCommand() {
  return CommandEntry{nullptr, &detail::HandlerTraits<Method>::Call, ParamTypes{}, "", true};
}

class CCommandServer {
 public:
  CCommandServer();
  virtual ~CCommandServer();
  CCommandServer(const CCommandServer&) = delete;
  CCommandServer& operator=(const CCommandServer&) = delete;

  // paramText: the request's parameter text, modified in place; may be null.
  // commandText: the command name of a post; null for a GET.
  virtual DispatchResult RunCommand(CRequestContext& context, char* paramText,
                                    const char* commandText);
  virtual bool ReportError(CRequestContext& context, DispatchResult result);
  virtual void EndPage(CRequestContext& context);
  virtual void BeginPage(CRequestContext& context);
  virtual void WritePageTitle(CRequestContext& context);
  virtual const char* PageTitle();
  virtual DWORD HandleRequest(EXTENSION_CONTROL_BLOCK& request);
  virtual bool ReportVersion(HSE_VERSION_INFO& version);
  // The status request of host/extension.h; the base has none to give.
  virtual DWORD ReportStatus(EXTENSION_CONTROL_BLOCK& request);
  virtual std::unique_ptr<CPageStream> MakePageStream();
  virtual bool AcceptRequest(CRequestContext& context);
  virtual std::span<const CommandEntry> GetCommandTable() const;

  struct Found {
    const CommandEntry* entry = nullptr;
    const PreparedNames* names = nullptr;  // none for a NoParams command
  };
  // name: a command name, or null for the default command. Case-insensitive;
  // CP949 double-byte characters are compared whole.
  Found FindCommand(const char* name);
  // Binds text (modified in place) into values, in table order.
  DispatchResult BindParams(const CommandEntry& entry, const PreparedNames* names, char* text,
                            ParamValue* values);
  // Decodes "+" and "%XX" in place; returns text.
  static char* DecodeParam(char* text);
  // "%d %s" from the status table; unknown codes give "200 OK".
  static std::string BuildStatusLine(DWORD code);

 protected:
  // Held by the dispatcher around every handler call. Handlers that call
  // other handlers directly are already inside it.
  std::mutex roomLock;
  // Guards the one-time preparation of the parameter-name lists.
  std::mutex dispatchLock;
  const char paramDelimiter = '&';

 private:
  static constexpr size_t kMaxRows = 32;
  struct NameSlot {
    std::atomic<bool> ready{false};
    PreparedNames names;
  };
  const PreparedNames* PrepareNames(const CommandEntry& entry, NameSlot& slot);
  DispatchResult Dispatch(CRequestContext& context, const char* name, char* params);

  std::array<NameSlot, kMaxRows> derivedNames_;
  std::array<NameSlot, kMaxRows> baseNames_;
};

// The module's one server object; set by the constructor, cleared by the
// destructor.
extern CCommandServer* theServer;

}  // namespace vesk

#endif  // VESK_HOST_COMMAND_SERVER_H
