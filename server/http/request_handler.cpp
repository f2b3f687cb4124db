// Routing, the HTTP framing of the module's answer, static files and the
// plain errors.
#include "http/request_handler.h"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/address.h"
#include "base/ascii.h"
#include "host/command_name.h"
#include "http/common_fields.h"
#include "http/operator_page.h"
#include "http/status_pages.h"
#include "rooms/room_directory.h"

namespace vesk::server {
namespace {

namespace http = boost::beast::http;

// The module's pages are CP949 and name no charset of their own.
constexpr std::string_view kModulePageType = "text/html; charset=EUC-KR";

struct ErrorText {
  http::status status;
  std::string_view body;
};
constexpr ErrorText kErrorTexts[] = {
    {http::status::bad_request, "400 Bad Request\n"},
    {http::status::forbidden, "403 Forbidden\n"},
    {http::status::not_found, "404 Not Found\n"},
    {http::status::method_not_allowed, "405 Method Not Allowed\n"},
    {http::status::payload_too_large, "413 Payload Too Large\n"},
    {http::status::request_header_fields_too_large, "431 Request Header Fields Too Large\n"},
    {http::status::internal_server_error, "500 Internal Server Error\n"},
    {http::status::service_unavailable, "503 Service Unavailable\n"},
};

// Framing and the fields this server sets itself: the module's copies of
// them are dropped.
constexpr http::field kServerOwnedFields[] = {
    http::field::content_length, http::field::transfer_encoding, http::field::connection,
    http::field::keep_alive,     http::field::upgrade,           http::field::te,
    http::field::trailer,        http::field::proxy_connection,  http::field::date,
    http::field::server,
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; });
}

// Every answer's fields, before any other.
void SetCommonFields(Response& response) { response.lines(CommonLines()); }

void Plain(http::status status, unsigned version, bool headOnly, bool keepAlive, Response& response) {
  std::string_view text = "\n";
  for (const ErrorText& row : kErrorTexts) {
    if (row.status == status) text = row.body;
  }
  response.version(version);
  response.result(status);
  SetCommonFields(response);
  response.insert("Content-Type", "text/plain; charset=us-ascii");
  response.content_length(text.size());
  response.body(headOnly ? std::string_view() : text);
  response.keep_alive(keepAlive);
}

void Plain(http::status status, const Request& request, Response& response) {
  Plain(status, request.version(), request.method() == http::verb::head, request.keep_alive(), response);
}

void NotAllowed(const Request& request, std::string_view allowed, Response& response) {
  Plain(http::status::method_not_allowed, request, response);
  response.insert("Allow", allowed);
}

// "404 Not Found" into its code and reason; the reason may be empty.
bool ParseStatusLine(std::string_view line, unsigned& code, std::string_view& reason) {
  if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  code = static_cast<unsigned>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
  if (code < 200 || code > 599) return false;
  reason = {};
  if (line.size() == 3) return true;
  if (line[3] != ' ') return false;
  reason = line.substr(4);
  const bool printable = std::all_of(reason.begin(), reason.end(), [](char c) { return c >= ' ' && c < 0x7F; });
  if (!printable) reason = {};
  return true;
}

// Each well-formed "Name: value" line of the module's header text;
// anything else is left out rather than sent.
void CopyModuleFields(std::string_view text, Response& response) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (!std::all_of(name.begin(), name.end(), IsTokenChar) || !IsFieldValue(value)) continue;
    const http::field known = http::string_to_field(name);
    if (std::find(std::begin(kServerOwnedFields), std::end(kServerOwnedFields), known) !=
        std::end(kServerOwnedFields)) {
      continue;
    }
    response.insert(name, value);
  }
}

bool ContainsCharset(std::string_view type) {
  constexpr std::string_view kCharset = "charset";
  for (size_t at = 0; at + kCharset.size() <= type.size(); ++at) {
    if (EqualsIgnoreCase(type.substr(at, kCharset.size()), kCharset)) return true;
  }
  return false;
}

// Whether an If-None-Match list names `etag` (weakly compared) or is "*".
bool MatchesEtag(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

// A browser's copy is still good: its validator is the file's. An
// If-None-Match decides alone; a date must be the one this server sent.
bool IsNotModified(const Request& request, const SiteFile& file) {
  if (auto tags = request.find(http::field::if_none_match); tags != request.end()) {
    return MatchesEtag(tags->value(), file.etag);
  }
  if (auto since = request.find(http::field::if_modified_since); since != request.end()) {
    return !file.lastModified.empty() && Trim(since->value()) == file.lastModified;
  }
  return false;
}

// A reconnecting event stream's last id: digits only, or nothing.
std::string_view LastEventId(const Request& request) {
  const auto field = request.find("Last-Event-ID");
  if (field == request.end()) return {};
  const std::string_view value = Trim(field->value());
  const bool digits = !value.empty() && value.size() <= 20 &&
                      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? value : std::string_view();
}

void AnswerFromModule(const Request& request, std::string_view query, std::string_view client, const Room& room,
                      ModuleCall& call, Response& response, bool* waitForRoom) {
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::post) return NotAllowed(request, "GET, POST", response);

  ModuleCall::Answer answer{};
  {
    const RoomGate::Pass pass = room.gate.Enter();
    if (!pass) {
      if (pass.turn() == RoomGate::Turn::Busy && waitForRoom != nullptr) {
        *waitForRoom = true;
        return;
      }
      return Plain(http::status::service_unavailable, request, response);
    }
    answer = call.Run(*room.module, {.method = request.method_string(),
                                     .query = query,
                                     .body = request.body(),
                                     .remoteHost = client,
                                     .room = room.settings.name,
                                     .lastEventId = LastEventId(request),
                                     .host = Trim(request[http::field::host])});
  }
  // An open response keeps its room loaded, whatever reloads meanwhile.
  if (answer.pending) call.KeepLoaded(room.shared_from_this());

  unsigned code = 500;
  std::string_view reason;
  std::string_view body;
  if (!answer.headerSent) {
    if (answer.statusCode >= 200 && answer.statusCode <= 599) code = answer.statusCode;
  } else if (answer.statusLine.empty()) {
    code = 200;
    body = answer.body;
  } else if (ParseStatusLine(answer.statusLine, code, reason)) {
    body = answer.body;
  }

  response.version(request.version());
  response.result(code);
  if (!reason.empty()) response.reason(reason);
  SetCommonFields(response);
  if (answer.headerSent) CopyModuleFields(answer.headerText, response);
  // The module's pages are CP949: a text type without a charset gets it,
  // or the browser would guess and show the settings page as garbage.
  if (const std::string_view* type = response.find("Content-Type"); type == nullptr) {
    response.insert("Content-Type", kModulePageType);
  } else if (type->starts_with("text/") && !ContainsCharset(*type)) {
    response.set("Content-Type", response.Own(*type, "; charset=EUC-KR"));
  }
  if (!response.has("Cache-Control")) response.insert("Cache-Control", "no-store");
  if (answer.pending) {
    // Its length is unknown: chunked, or to the connection's end for
    // HTTP/1.0; and a proxy must pass each write on as it comes. What the
    // client sends meanwhile is no next request: the connection ends with
    // the response.
    if (request.version() >= 11) response.insert("Transfer-Encoding", "chunked");
    response.insert("X-Accel-Buffering", "no");
    response.body(body);
    response.keep_alive(false);
    return;
  }
  if (code == 204 || code == 304) {
    body = {};
  } else {
    response.content_length(body.size());
  }
  response.body(body);
  // A failed request closes its connection.
  response.keep_alive(request.keep_alive() && answer.succeeded && answer.keepConnection);
}

void AnswerFromSite(const Request& request, std::string_view path, const StaticSite& site, Response& response,
                    std::string& scratch) {
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::head) return NotAllowed(request, "GET, HEAD", response);
  switch (ResolveSitePath(path, scratch)) {
    case SitePath::BadEncoding:
    case SitePath::Traversal:
      return Plain(http::status::bad_request, request, response);
    case SitePath::Hidden:
      return Plain(http::status::not_found, request, response);
    case SitePath::Ok:
      break;
  }
  const SiteFile* file = site.Find(scratch);
  if (file == nullptr) return Plain(http::status::not_found, request, response);

  // Every frame reload fetches the site's scripts, styles and images: a
  // browser keeps them a while and revalidates pages with the validators.
  const bool notModified = IsNotModified(request, *file);
  response.version(request.version());
  response.result(notModified ? http::status::not_modified : http::status::ok);
  SetCommonFields(response);
  response.insert("Content-Type", file->contentType);
  response.insert("Cache-Control", file->cacheControl);
  response.insert("ETag", file->etag);
  if (!file->lastModified.empty()) response.insert("Last-Modified", file->lastModified);
  if (!notModified) {
    response.content_length(file->bytes.size());
    if (method != http::verb::head) response.body(file->bytes);
  }
  response.keep_alive(request.keep_alive());
}

}  // namespace

Peer DescribePeer(const boost::asio::ip::address& address, const ServerContext& context) {
  const boost::asio::ip::address peer = Unmapped(address);
  Peer described;
  described.address = peer.to_string();
  described.trustedProxy = std::any_of(context.trustedProxies.begin(), context.trustedProxies.end(),
                                       [&](const auto& proxy) { return Unmapped(proxy) == peer; });
  return described;
}

std::string_view ClientAddress(const Request& request, const Peer& peer, std::string& scratch) {
  const bool namesClient = std::any_of(request.begin(), request.end(), [](const auto& field) {
    return field.name() == http::field::forwarded ||
           (field.name() == http::field::unknown && EqualsIgnoreCase(field.name_string(), "X-Forwarded-For"));
  });
  // Without a forwarding field a request is its peer's own, a trusted
  // proxy's too: the machine itself asking (a health check, a scrape).
  if (!namesClient) return peer.address;
  if (!peer.trustedProxy) {
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(peer.address, ec);
    return !ec && address.is_loopback() ? kUnknownClient : std::string_view(peer.address);
  }
  std::string_view forwarded;
  for (auto [field, end] = request.equal_range("X-Forwarded-For"); field != end; ++field) {
    forwarded = field->value();
  }
  const size_t comma = forwarded.rfind(',');
  const std::string_view last = Trim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
  // The proxy's own address would pass the room's local-only checks.
  if (last.empty()) return kUnknownClient;
  scratch.assign(last);
  boost::system::error_code ec;
  const boost::asio::ip::address client = boost::asio::ip::make_address(scratch, ec);
  if (ec) return kUnknownClient;
  scratch = Unmapped(client).to_string();
  return scratch;
}

namespace {

// The commands that only read the room; every other one (and a request
// that names none the module has) may change it.
constexpr std::string_view kReadingCommands[] = {"Whoin", "OWho", "DataCheck", "DataCheck0", "DataCheck2"};

constexpr bool IsReadingCommand(std::optional<size_t> command) {
  return command && std::find(std::begin(kReadingCommands), std::end(kReadingCommands), kCommandNames[*command]) !=
                        std::end(kReadingCommands);
}

// "scheme://host[:port]" without its scheme.
std::string_view OriginHost(std::string_view origin) {
  const size_t scheme = origin.find("://");
  return scheme == std::string_view::npos ? std::string_view() : origin.substr(scheme + 3);
}

}  // namespace

bool IsCrossSiteChange(const Request& request, std::string_view query, const ServerContext& context) {
  if (IsReadingCommand(ModuleCommandOf(request, query))) return false;
  // The first of each field, in one pass: a request has few.
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetchSite;
  std::optional<std::string_view> host;
  for (const auto& field : request) {
    switch (field.name()) {
      case http::field::origin:
        if (!origin) origin = Trim(field.value());
        break;
      case http::field::host:
        if (!host) host = Trim(field.value());
        break;
      case http::field::unknown:
        if (!fetchSite && EqualsIgnoreCase(field.name_string(), "Sec-Fetch-Site")) fetchSite = Trim(field.value());
        break;
      default:
        break;
    }
  }
  bool foreign = fetchSite && EqualsIgnoreCase(*fetchSite, "cross-site");
  if (!foreign && request.method() == http::verb::post && origin && !origin->empty()) {
    const std::string_view originHost = OriginHost(*origin);
    foreign = !EqualsIgnoreCase(originHost, host.value_or(std::string_view())) || originHost.empty();
  }
  if (!foreign) return false;
  const std::string_view named = origin.value_or(std::string_view());
  return std::none_of(context.allowedOrigins.begin(), context.allowedOrigins.end(),
                      [&](const std::string& allowed) { return EqualsIgnoreCase(allowed, named); });
}

Route RouteOf(std::string_view target, const RoomTable& rooms) {
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (rooms.lone()) {
    if (EqualsIgnoreCase(path, kModulePath)) return {Route::Module, rooms.entries().front().room.get(), {}, query};
    return {Route::Site, nullptr, path, {}};
  }
  if (path == "/") return {Route::Directory};
  if (path == kRoomsJsonPath) return {Route::RoomsJson};
  if (path == kRoomsPartPath) return {Route::RoomsPart};
  // "/NAME/..." is the room's; anything else the site's own.
  const size_t slash = path.find('/', 1);
  const std::string_view name = path.substr(1, slash == std::string_view::npos ? slash : slash - 1);
  const Room* room = rooms.Find(name);
  if (room == nullptr) {
    if (rooms.WasClosed(name)) return {Route::ClosedRoom};
    if (EqualsIgnoreCase(path, kModulePath)) return {Route::NotFound};
    // The site's own pages belong in a room (the login page there posts
    // to the room's module); out of one, they lead to the directory.
    if (EndsWithIgnoreCase(path, ".htm") || EndsWithIgnoreCase(path, ".html")) return {Route::ToDirectory};
    return {Route::Site, nullptr, path, {}};
  }
  if (slash == std::string_view::npos) return {Route::AddSlash, room};
  const std::string_view rest = path.substr(slash);
  if (EqualsIgnoreCase(rest, kModulePath)) return {Route::Module, room, {}, query};
  return {Route::Site, room, rest, {}};
}

const std::string_view kClosedRoomPage =
    "<!DOCTYPE html>\n<html lang=\"ko\"><head><meta charset=\"EUC-KR\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>닫힌 대화방</title></head>\n"
    "<body><p>이 대화방은 닫혔습니다.</p>\n<p><a href=\"/\" target=\"_top\">대화방 목록</a></p></body></html>\n";

namespace {

void AnswerClosedRoom(const Request& request, Response& response) {
  const bool head = request.method() == http::verb::head;
  response.version(request.version());
  response.result(http::status::not_found);
  SetCommonFields(response);
  response.insert("Content-Type", kModulePageType);
  response.insert("Cache-Control", "no-store");
  response.content_length(kClosedRoomPage.size());
  response.body(head ? std::string_view() : kClosedRoomPage);
  response.keep_alive(request.keep_alive());
}

// A redirect to `location` (kept by the response).
void Redirect(const Request& request, http::status status, std::string_view location, Response& response) {
  response.version(request.version());
  response.result(status);
  SetCommonFields(response);
  response.insert("Location", location);
  response.insert("Content-Type", "text/plain; charset=us-ascii");
  response.content_length(0);
  response.keep_alive(request.keep_alive());
}

// False when a room was busy: its listing is not taken for a fresh one.
bool CollectListings(RoomSet& rooms, std::vector<RoomListing>& listings) {
  const std::shared_ptr<const RoomTable> table = rooms.Newest();
  bool whole = true;
  for (const RoomTable::Entry& entry : table->entries()) {
    RoomListing& listing = listings.emplace_back();
    listing.name = entry.room->settings.name;
    listing.title = entry.title;
    const RoomGate::Pass pass = entry.room->gate.Enter();
    if (pass) {
      ReadListing(*entry.room->module, listing);
    } else if (pass.turn() == RoomGate::Turn::Busy) {
      whole = false;
    }
  }
  return whole;
}

void AnswerDirectory(const Request& request, const ServerContext& context, Route::Kind kind, Response& response) {
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::head) return NotAllowed(request, "GET, HEAD", response);
  if (context.directory == nullptr) return Plain(http::status::not_found, request, response);
  RoomSet& rooms = context.rooms;
  const std::shared_ptr<const DirectoryCache::Rendered> rendered =
      context.directory->Get([&rooms](std::vector<RoomListing>& listings) { return CollectListings(rooms, listings); });
  const bool json = kind == Route::RoomsJson;
  const std::string_view body = json ? rendered->json : kind == Route::RoomsPart ? rendered->part : rendered->html;
  response.version(request.version());
  response.result(http::status::ok);
  SetCommonFields(response);
  response.insert("Content-Type", json ? "application/json" : kModulePageType);
  response.insert("Cache-Control", "no-store");
  response.content_length(body.size());
  // The rendering outlives the answer: the response keeps its own hold.
  response.Keep(rendered);
  response.body(method == http::verb::head ? std::string_view() : body);
  response.keep_alive(request.keep_alive());
}

}  // namespace

namespace {

// A pass over the few fields costs less than a lookup by name in their tree.
size_t HostFields(const Request& request) {
  size_t count = 0;
  for (const auto& field : request) count += field.name() == http::field::host;
  return count;
}

}  // namespace

void HandleRequest(const Request& request, std::string_view client, const ServerContext& context, ModuleCall& call,
                   Response& response, std::string& scratch, bool* waitForRoom) {
  // The operator's pages, in every kind of site and before any room's.
  if (IsStatusPage(request)) return AnswerStatusPage(request, client, context, response, scratch);
  if (IsOperatorPage(request, context)) return AnswerOperatorPage(request, client, context, response, scratch);
  const std::string_view target = request.target();
  const unsigned version = request.version();
  if ((version != 10 && version != 11) || !target.starts_with('/') || (version == 11 && HostFields(request) != 1)) {
    return Plain(http::status::bad_request, request, response);
  }
  const Route route = RouteOf(target, context.rooms.Current());
  switch (route.kind) {
    case Route::Module:
      if (IsCrossSiteChange(request, route.query, context)) return Plain(http::status::forbidden, request, response);
      return AnswerFromModule(request, route.query, client, *route.room, call, response, waitForRoom);
    case Route::Directory:
    case Route::RoomsJson:
    case Route::RoomsPart:
      return AnswerDirectory(request, context, route.kind, response);
    case Route::AddSlash:
      return Redirect(request, http::status::moved_permanently,
                      response.Own(std::string("/") + route.room->settings.name, "/"), response);
    case Route::ToDirectory:
      return Redirect(request, http::status::found, "/", response);
    case Route::ClosedRoom:
      return AnswerClosedRoom(request, response);
    case Route::NotFound:
      return Plain(http::status::not_found, request, response);
    case Route::Site:
      break;
  }
  // A room's folder holds the whole site: "/NAME/" is its login page.
  AnswerFromSite(request, route.sitePath, context.site, response, scratch);
}

bool HasFaultyFraming(const Request& request) {
  // HTTP/1.0 knows no transfer codings; in 1.1 a body is framed by chunked,
  // last and once, or by its length, never both. One pass over the fields.
  bool codings = false;
  bool length = false;
  size_t chunked = 0;
  bool lastChunked = false;
  for (const auto& field : request) {
    if (field.name() == http::field::content_length) length = true;
    if (field.name() != http::field::transfer_encoding) continue;
    codings = true;
    for (std::string_view coding : http::token_list(field.value())) {
      lastChunked = EqualsIgnoreCase(coding, "chunked");
      if (lastChunked) ++chunked;
    }
  }
  if (!codings) return false;
  if (request.version() < 11 || length) return true;
  return !lastChunked || chunked != 1;
}

void MakeError(http::status status, bool headOnly, Response& response) { Plain(status, 11, headOnly, false, response); }

}  // namespace vesk::server
