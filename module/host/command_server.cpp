// Request intake, command lookup, parameter binding and the sending of the
// response.
#include "host/command_server.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/ascii.h"

namespace vesk {

// The constructor sets this pointer, and the destructor clears it. Constant initialisation makes
// it null before any constructor runs, so a server built during static initialisation can store
// itself here without being overwritten later.
constinit CCommandServer* theServer = nullptr;

namespace {

// A page's buffer is made this large before the room is locked: room for
// the common pages, so writing them does not grow it under the lock.
constexpr uint32_t kPageReserve = 2 * CPageStream::kGrowBy - 1;

struct StatusText {
  DWORD code;
  std::string_view line;
};
// BuildStatusLine searches these rows one by one for an equal code. The codes are distinct, so the
// order of the rows does not matter.
constexpr StatusText kStatusLines[] = {
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {302, "302 Moved Temporarily"},
    {301, "301 Moved Permanently"},
    {304, "304 Not Modified"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
};

// Names as the server reads them too (host/command_name.h); most come in
// the table's own case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return a == b || IsCommandName(a, b); }

// The leading decimal number, reduced to its low 16 bits: "-1" is 65535.
uint16_t ToInt16(const char* text) {
  const LeadingNumber number = ReadLeadingNumber(text);
  uint32_t value = 0;
  // Masking after each digit keeps the value below 65536, so the next step cannot overflow however
  // many digits follow. "70000" reaches 7000, then 70000, which is reduced to 4464. A text without
  // digits gives 0.
  for (char digit : number.digits) value = (value * 10 + (digit - '0')) & 0xFFFF;
  // The second mask is for "-0": 0x10000 - 0 needs 17 bits and must come back to 0.
  if (number.negative) value = (0x10000 - value) & 0xFFFF;
  return static_cast<uint16_t>(value);
}

// A request of the host's that this server does not take: 501.
DWORD Unsupported(EXTENSION_CONTROL_BLOCK& request) {
  request.dwHttpStatusCode = 501;
  return HSE_STATUS_ERROR;
}

}  // namespace

int StatusOf(DispatchResult result) {
  switch (result) {
    case DispatchResult::Called:
      return 200;
    case DispatchResult::WrongParamCount:
      return 400;
    case DispatchResult::BadParam:
      return 400;
    case DispatchResult::UnknownCommand:
      return 501;
    case DispatchResult::NoPage:
      return 204;
    case DispatchResult::HandlerFailed:
      return 500;
  }
  return 500;
}

CCommandServer::CCommandServer() { theServer = this; }

CCommandServer::~CCommandServer() {
  // If a later server has taken over the pointer, destroying an earlier one must leave it alone.
  if (theServer == this) theServer = nullptr;
}

// A derived server overrides this to supply its commands. FindCommand also calls this base version
// by its qualified name, and its empty span adds no rows.
std::span<const CommandEntry> CCommandServer::GetCommandTable() const { return {}; }

// HandleRequest asks this once the parameters are read and before the command runs. Answering
// false skips the command, and the request ends with HSE_STATUS_ERROR.
bool CCommandServer::AcceptRequest(CRequestContext&) { return true; }

// Called after the status code has been set, so an override can still change it. RunAndTakePage
// ignores the returned value.
bool CCommandServer::ReportError(CRequestContext&, DispatchResult) { return false; }

CPageStream* CCommandServer::OpenPage(CRequestContext& context) { return &context.page; }

// The host's own requests that a room without them answers.
DWORD CCommandServer::ReportStatus(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }

DWORD CCommandServer::ReportOccupants(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }
DWORD CCommandServer::CloseRoom(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }
DWORD CCommandServer::OpenSeatLine(EXTENSION_CONTROL_BLOCK& line) { return Unsupported(line); }
DWORD CCommandServer::SaveState(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }
DWORD CCommandServer::RestoreState(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }
DWORD CCommandServer::TakeSiteBans(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }
DWORD CCommandServer::ReportUsers(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }
DWORD CCommandServer::OperatorAct(EXTENSION_CONTROL_BLOCK& request) { return Unsupported(request); }

bool CCommandServer::ReportVersion(HSE_VERSION_INFO& version) {
  version.dwExtensionVersion = HSE_VERSION;
  version.lpszExtensionDesc[0] = '\0';
  return true;
}

void CCommandServer::BeginPage(CRequestContext& context) { context.WriteHeader("Content-Type: text/html\r\n"); }

void CCommandServer::EndPage(CRequestContext& context) { context << "</body></html>"; }

void CCommandServer::WritePageTitle(CRequestContext& context) {
  context << "<html><head><title>" << PageTitle() << "</title></head><body>";
}

const char* CCommandServer::PageTitle() { return "Default Web Server Extension"; }

std::string CCommandServer::BuildStatusLine(DWORD code) {
  for (const StatusText& line : kStatusLines) {
    if (line.code == code) return std::string(line.line);
  }
  // A code that is not in the table gets this line too.
  return "200 OK";
}

char* CCommandServer::DecodeParam(char* text) {
  DecodeParam(text, std::strlen(text));
  return text;
}

std::string_view CCommandServer::DecodeParam(char* text, size_t length) {
  const char* const end = text + length;
  // Nothing moves before the first '+' or escape.
  char* write = text;
  while (write != end && *write != '+' && *write != '%') ++write;
  const char* read = write;
  while (read != end) {
    const char c = *read;
    if (c != '%') {
      *write++ = c == '+' ? ' ' : c;
      ++read;
    } else if (end - read < 3) {
      *write++ = '?';  // too short for an escape: decoding ends
      break;
    } else if (const int high = HexValue(read[1]), low = HexValue(read[2]); (high | low) >= 0) {
      if ((high | low) == 0) break;  // a decoded zero ends the value, as it ends a C text
      *write++ = static_cast<char>(high * 16 + low);
      read += 3;
    } else {
      *write++ = '?';  // the bad digit and those before it go
      read += high < 0 ? 2 : 3;
    }
  }
  *write = '\0';
  return {text, static_cast<size_t>(write - text)};
}

CCommandServer::Found CCommandServer::FindCommand(std::optional<std::string_view> name) const {
  std::span<const CommandEntry> derived = GetCommandTable();
  std::span<const CommandEntry> base = CCommandServer::GetCommandTable();
  bool sameTable = derived.data() == base.data();
  auto searchBoth = [&](auto&& matches) -> const CommandEntry* {
    for (std::span<const CommandEntry> table : {derived, base}) {
      for (const CommandEntry& row : table) {
        if (matches(row)) return &row;
      }
      if (sameTable) break;
    }
    return nullptr;
  };

  const CommandEntry* found = nullptr;
  if (!name) {
    const CommandEntry* defaultRow = searchBoth([](const CommandEntry& row) { return row.isDefault; });
    if (defaultRow == nullptr) return {};
    HandlerAdapter handler = defaultRow->handler;
    found = searchBoth([handler](const CommandEntry& row) { return !row.isDefault && row.handler == handler; });
  } else {
    found = searchBoth(
        [wanted = *name](const CommandEntry& row) { return !row.isDefault && EqualsIgnoreCase(row.name, wanted); });
  }
  if (found == nullptr) return {};
  if (found->params.count == 0) return {found, nullptr};
  return {found, &found->names};
}

DispatchResult CCommandServer::BindParams(const CommandEntry& entry, const ParamNames* names, char* text,
                                          ParamValue* values) {
  const ParamTypes& params = entry.params;
  if (params.count == 0) return text == nullptr ? DispatchResult::Called : DispatchResult::WrongParamCount;
  if (names == nullptr || names->count != params.count) return DispatchResult::HandlerFailed;
  if (text == nullptr) return DispatchResult::WrongParamCount;

  std::array<bool, kMaxParams> filled{};
  bool sawNamed = false;
  size_t positional = 0;
  size_t nextNamed = 0;  // forms send their names in the table's order: tried first
  char* at = text;
  char* const end = text + std::strlen(text);
  for (size_t taken = 0; taken < params.count; ++taken) {
    while (*at == paramDelimiter) ++at;
    if (at == end) return DispatchResult::WrongParamCount;
    char* token = at;
    char* tokenEnd = static_cast<char*>(std::memchr(token, paramDelimiter, static_cast<size_t>(end - token)));
    if (tokenEnd != nullptr) {
      *tokenEnd = '\0';
      at = tokenEnd + 1;
    } else {
      tokenEnd = end;
      at = end;
    }

    size_t place;
    char* value;
    // Names are short: the '=' is looked for byte by byte.
    char* equals = token;
    while (equals != tokenEnd && *equals != '=') ++equals;
    if (equals != tokenEnd) {
      std::string_view name(token, static_cast<size_t>(equals - token));
      // The names are distinct, so where the search starts cannot change
      // the place it finds.
      place = params.count;
      size_t i = nextNamed;
      for (size_t tried = 0; tried < params.count; ++tried) {
        if (EqualsIgnoreCase(names->names[i], name)) {
          place = i;
          break;
        }
        i = i + 1 < params.count ? i + 1 : 0;
      }
      if (place == params.count || filled[place]) return DispatchResult::BadParam;
      nextNamed = place + 1 < params.count ? place + 1 : 0;
      sawNamed = true;
      value = equals + 1;
    } else {
      if (sawNamed) return DispatchResult::BadParam;
      place = positional++;
      value = token;
    }
    filled[place] = true;
    if (params.types[place] == ParamType::Int16Param) {
      values[place].number = ToInt16(value);
    } else {
      values[place].text = DecodeParam(value, static_cast<size_t>(tokenEnd - value));
    }
  }
  // Every place is filled: nothing may follow, not even one more separator.
  if (at != end) return DispatchResult::WrongParamCount;
  return DispatchResult::Called;
}

DispatchResult CCommandServer::Dispatch(CRequestContext& context, const Found& found, char* params) {
  if (found.entry == nullptr) return DispatchResult::UnknownCommand;
  std::array<ParamValue, kMaxParams> values{};
  DispatchResult bound = BindParams(*found.entry, found.names, params, values.data());
  if (bound != DispatchResult::Called) return bound;
  // What does not need the room is done before it is locked: the page gets
  // its buffer and the host is asked for the caller's address and the
  // room's host.
  if (context.stream) context.stream->Reserve(kPageReserve);
  if (found.entry->params.count > 0) {
    (void)context.RemoteHost();
    (void)context.RoomHost();
  }
  {
    RoomHold hold(roomLock);
    CatchUp(context);
    CallHandler(*found.entry, context, values.data());
    PublishChanges();
  }
  DeliverChanges();
  context.SendLogLines();
  return DispatchResult::Called;
}

DispatchResult CCommandServer::RunCommand(CRequestContext& context, char* paramText, const char* commandText) {
  context.stream = OpenPage(context);
  if (!context.stream) return DispatchResult::NoPage;
  if (paramText == nullptr) return DispatchResult::UnknownCommand;

  const std::string_view text(paramText);
  const auto chosen =
      ChooseCommand(text, commandText != nullptr ? std::optional<std::string_view>(commandText) : std::nullopt,
                    [this](std::optional<std::string_view> name) {
                      const Found found = FindCommand(name);
                      return found.entry != nullptr ? std::optional<Found>(found) : std::nullopt;
                    });
  // The parameters are a tail of the text, so they are decoded in place.
  char* params = chosen.call.params ? paramText + (chosen.call.params->data() - text.data()) : nullptr;
  return Dispatch(context, chosen.command.value_or(Found{}), params);
}

char* CCommandServer::Intake::Allocate(size_t size) {
  if (size < kInlineSize) {
    data_ = inline_.data();
  } else {
    heap_.reset(new char[size + 1]);
    data_ = heap_.get();
  }
  Truncate(size);
  return data_;
}

bool CCommandServer::ReadParamText(EXTENSION_CONTROL_BLOCK& request, Intake& intake) {
  const ParamSource source = ParamSourceOf(request.lpszMethod != nullptr ? request.lpszMethod : "");
  const char* query = request.lpszQueryString;
  if (source == ParamSource::Query) {
    if (query != nullptr) {
      const size_t size = std::strlen(query);
      std::memcpy(intake.Allocate(size), query, size);
      intake.hasText = true;
    }
  } else if (source == ParamSource::Body) {
    intake.commandText = query != nullptr ? query : "";
    intake.hasText = true;
    DWORD total = request.cbTotalBytes;
    char* text = intake.Allocate(total);
    DWORD have = request.cbAvailable < total ? request.cbAvailable : total;
    if (have > 0 && request.lpbData != nullptr) std::memcpy(text, request.lpbData, have);
    while (have < total) {
      DWORD asked = total - have;
      DWORD got = asked;
      if (request.ReadClient == nullptr || !request.ReadClient(request.ConnID, text + have, &got) || got == 0) {
        return false;
      }
      have += got < asked ? got : asked;
    }
  } else {
    return false;
  }
  // A body with a zero byte in it ends at that byte, as a C text would.
  intake.Truncate(ParamText(std::string_view(intake.data(), intake.size()), source == ParamSource::Body).size());
  return true;
}

DispatchResult CCommandServer::RunAndTakePage(CRequestContext& context, Intake& intake, DetachedPage& page) {
  EXTENSION_CONTROL_BLOCK& request = context.request;
  request.dwHttpStatusCode = 200;
  DispatchResult result = DispatchResult::HandlerFailed;
  try {
    result = RunCommand(context, intake.hasText ? intake.data() : nullptr, intake.commandText);
  } catch (...) {
    result = DispatchResult::HandlerFailed;
  }
  request.dwHttpStatusCode = StatusOf(result);
  if (result == DispatchResult::Called) {
    if (context.status != 0) request.dwHttpStatusCode = context.status;
    if (context.stream) page = context.stream->Detach();
  } else {
    ReportError(context, result);
  }
  return result;
}

DWORD CCommandServer::HandleRequest(EXTENSION_CONTROL_BLOCK& request) {
  request.dwHttpStatusCode = 0;
  CRequestContext context(request);
  Intake intake;
  bool ok = ReadParamText(request, intake) && AcceptRequest(context);
  DetachedPage page;
  if (ok) ok = RunAndTakePage(context, intake, page) == DispatchResult::Called;
  if (ok && context.pending) return context.pending->Start(request);
  const DWORD sent = SendResponse(request, context, page, ok);
  CPageStream::Recycle(std::move(page));
  return sent;
}

DWORD CCommandServer::SendResponse(EXTENSION_CONTROL_BLOCK& request, const CRequestContext& context,
                                   const DetachedPage& page, bool ok) {
  std::string statusLine = BuildStatusLine(request.dwHttpStatusCode);
  // The header part is handed over where it lies: the byte after it (the
  // body's first, or Detach's zero) is a zero for the call and then put back.
  char* header = page.data.get();
  const char afterHeader = header != nullptr ? header[context.headerEnd] : '\0';
  if (header != nullptr) header[context.headerEnd] = '\0';
  DWORD size = static_cast<DWORD>(statusLine.size());
  const bool headerSent =
      request.ServerSupportFunction != nullptr &&
      request.ServerSupportFunction(request.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, statusLine.data(), &size, header);
  if (header != nullptr) header[context.headerEnd] = afterHeader;
  if (!headerSent) {
    if (request.ServerSupportFunction == nullptr || request.dwLastError != HSE_ERROR_CONNECTION_RESET) {
      request.dwHttpStatusCode = 500;
      return HSE_STATUS_ERROR;
    }
  }
  if (page.data) {
    DWORD blankSize = 2;
    char blank[] = "\r\n";
    DWORD bodySize = page.length - context.headerEnd;
    bool sent = request.WriteClient != nullptr && request.WriteClient(request.ConnID, blank, &blankSize, HSE_IO_SYNC);
    if (sent && bodySize > 0) {
      sent = request.WriteClient(request.ConnID, page.data.get() + context.headerEnd, &bodySize, HSE_IO_SYNC);
    }
    if (!sent) {
      request.dwHttpStatusCode = 500;
      return HSE_STATUS_ERROR;
    }
  }
  if (ok) request.dwHttpStatusCode = context.status != 0 ? context.status : 200;
  return ok ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

}  // namespace vesk
