// A request as the server parses it, what every request is served with,
// and what both the routing and the request counts read of a request: the
// module's path and the command a module request runs.
#ifndef VESK_SERVER_REQUEST_H
#define VESK_SERVER_REQUEST_H

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

class DirectoryCache;
class OperatorSite;
class RoomSet;
class StaticSite;

// Where the module is served (in a room's folder, with --rooms).
inline constexpr std::string_view kModulePath = "/vesk.dll";
// The chat directory's data, beside the directory at "/" (with --rooms).
inline constexpr std::string_view kRoomsJsonPath = "/rooms.json";
// This server's part of a directory that nginx puts together from several
// servers: the page's list items only.
inline constexpr std::string_view kRoomsPartPath = "/rooms.part";

// A request as parsed.
using RequestFields = boost::beast::http::fields;
using Request = boost::beast::http::request<boost::beast::http::string_body, RequestFields>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// What every request is served with; shared by all connections, read-only.
struct ServerContext {
  const StaticSite& site;
  RoomSet& rooms;
  // The chat directory of a server with --rooms; null without.
  DirectoryCache* directory;
  std::vector<boost::asio::ip::address> trustedProxies;
  // Other sites' origins allowed to change the room (--allow-origin).
  std::vector<std::string> allowedOrigins = {};
  // The open connections, for /metrics; none: 0.
  std::function<size_t()> openConnections = {};
  // The site operator's page and the site's ban list (http/operator_page.h);
  // null: the page is not served.
  OperatorSite* operatorSite = nullptr;
};

// The command a module request runs, read as the module reads it (a post's
// body may name one of its own): its index in kCommandNames, none when it
// names no command the module has. `query` is the target's text after '?'.
std::optional<size_t> ModuleCommandOf(const Request& request, std::string_view query);

}  // namespace vesk::server

#endif  // VESK_SERVER_REQUEST_H
