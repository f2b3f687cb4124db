// From one parsed request to its response: the module's commands at
// /vesk.dll, the operator's status pages and the operator's page, the
// static site everywhere else, and the plain errors. No socket is read or
// written here: the connection does both, and answers the module's one
// question about it (whether the client has reset, ModuleCall's
// peerHasReset).
#ifndef VESK_SERVER_REQUEST_HANDLER_H
#define VESK_SERVER_REQUEST_HANDLER_H

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/static_files.h"
#include "rooms/module_host.h"
#include "rooms/rooms.h"

namespace vesk::server {

// The socket peer of a connection.
struct Peer {
  std::string address;        // as text; an IPv4-mapped IPv6 peer in dotted IPv4
  bool trustedProxy = false;  // its X-Forwarded-For names the client
};
Peer DescribePeer(const boost::asio::ip::address& address, const ServerContext& context);

// The client of a trusted proxy whose X-Forwarded-For names no address: an
// address that matches nothing local, so the room refuses what it keeps for
// local users.
inline constexpr std::string_view kUnknownClient = "0.0.0.0";

// The client the module is told about (REMOTE_HOST): the peer, when the
// request has neither X-Forwarded-For nor Forwarded (a trusted proxy's
// own request too). Otherwise, for a trusted proxy the last entry of
// X-Forwarded-For when that is an address, and kUnknownClient when it is
// empty, not an address or missing beside a Forwarded. A request that
// names a client through a local peer that is no trusted proxy came
// through a proxy nobody listed: kUnknownClient, so it is never taken for
// a local user.
// The result may point into `scratch`.
std::string_view ClientAddress(const Request& request, const Peer& peer, std::string& scratch);

// Where a request goes: the module of a room (`room` set, `query` the
// command), the chat directory, or the static site (`sitePath`, within a
// room's folder for a room's files).
struct Route {
  enum Kind { Module, Directory, RoomsJson, RoomsPart, Site, AddSlash, ClosedRoom, ToDirectory, NotFound } kind = Site;
  const Room* room = nullptr;
  std::string_view sitePath = {};
  std::string_view query = {};
};
Route RouteOf(std::string_view target, const RoomTable& rooms);

// The page in a removed room's place (CP949): its frames get it, and its
// event streams end on it; it leads to the directory.
extern const std::string_view kClosedRoomPage;

// The one step from a request to its response: routes every request (the
// operator's status pages and page first, in any site) and fills `response`
// (cleared) for it. `client` is ClientAddress's result;
// `scratch` is reused storage. A request for a room that has all its
// share of the threads (RoomGate) is answered 503; or, given
// `waitForRoom`, left unanswered with *waitForRoom set, for the caller to
// try again in a moment. A room that does not answer is answered 503.
// REQUIRES: !HasFaultyFraming(request); the caller answers that itself.
void HandleRequest(const Request& request, std::string_view client, const ServerContext& context, ModuleCall& call,
                   Response& response, std::string& scratch, bool* waitForRoom = nullptr);

// A request from a page of another site that would change the room: its
// browser says so (Sec-Fetch-Site: cross-site, or a POST whose Origin is not
// this host), and the origin is not one the operator allowed. Only the
// pages that merely read (Whoin, OWho, the checks) are open to other sites.
bool IsCrossSiteChange(const Request& request, std::string_view query, const ServerContext& context);

// A request whose body cannot be framed safely: a Transfer-Encoding in
// HTTP/1.0, one whose last coding is not chunked (or chunked twice), or one
// beside a Content-Length. Answered 400 and closed, its body never read.
bool HasFaultyFraming(const Request& request);

// A plain error for a request that could not be taken: status line, a
// one-line text (none after a HEAD), and the connection closed after it.
void MakeError(boost::beast::http::status status, bool headOnly, Response& response);

}  // namespace vesk::server

#endif  // VESK_SERVER_REQUEST_HANDLER_H
