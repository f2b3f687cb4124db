// One connection's bytes as vesk-server takes them: the HTTP parser with
// the server's limits, the request handler with the room linked in and a
// small site, and the response as it would be sent. Requests follow one
// another on the connection as long as the parser accepts them and the
// answers keep it alive. Every answer must be a well-formed response whose
// Content-Length is its body's.
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "host/extension.h"
#include "http/request_handler.h"
#include "rooms/room_directory.h"
#include "rooms/rooms.h"

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* request);

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace vesk::server;

constexpr size_t kHeaderLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 65536;
constexpr size_t kMostRequests = 8;

void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request path: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Server {
  Server() {
    const fs::path root = fs::temp_directory_path() / ("vesk-fuzz-site-" + std::to_string(::getpid()));
    fs::create_directories(root / "sub");
    for (const char* name : {"chat.htm", "vesk.css", "sub/page.html", "pendaro.cfg", "chat.htm~", ".hidden"}) {
      std::ofstream(root / name) << name;
    }
    auto loaded = StaticSite::Load(root);
    fs::remove_all(root);
    if (!loaded) Fail("site", loaded.status().message());
    site = loaded.Take();
    HSE_VERSION_INFO version{};
    if (!GetExtensionVersion(&version)) Fail("module refused to start");
    lone.emplace(RoomTable::Lone(ExtensionModule::Linked(&HttpExtensionProc, "room")));
    context.emplace(ServerContext{*site, *lone, nullptr, {boost::asio::ip::make_address("127.0.0.3")}});
    // A site of rooms: both rooms are the one linked room, which is all
    // the routing needs.
    std::vector<RoomTable::Entry> entries;
    for (const char* name : {"lobby", "Talk-2"}) {
      auto room = std::make_shared<Room>();
      room->settings.name = name;
      room->module = ExtensionModule::Linked(&HttpExtensionProc, "room");
      entries.push_back({std::move(room), "title"});
    }
    several.emplace(std::make_shared<RoomTable>(std::move(entries), std::vector<std::string>{"gone"}));
    directory.emplace();
    sites.emplace(ServerContext{*site, *several, &*directory, {boost::asio::ip::make_address("127.0.0.3")}});
  }
  std::optional<StaticSite> site;
  std::optional<RoomSet> lone;
  std::optional<RoomSet> several;
  std::optional<DirectoryCache> directory;
  std::optional<ServerContext> context;  // one room at /vesk.dll
  std::optional<ServerContext> sites;    // rooms at /NAME/
};

// The response's bytes, parsed back: a status, and exactly the body its
// Content-Length names.
void CheckResponse(const Response& response, bool head) {
  std::ostringstream wire;
  wire << response;
  const std::string bytes = wire.str();
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  parser.eager(true);
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(bytes), ec);
  if (ec || !parser.is_done()) Fail("response does not parse", bytes.substr(0, 200));
  if (used != bytes.size()) Fail("bytes after the response", bytes.substr(0, 200));
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 599) Fail("status", bytes.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  // The fuzzer answers no stream: what a pending request writes is dropped.
  ModuleCall call([] { return false; });
  std::string scratch;
  std::string client;
  const Peer peers[] = {{"127.0.0.1", false}, {"127.0.0.3", true}};
  const Peer& peer = peers[size % 2];

  boost::asio::const_buffer input(data, size);
  for (size_t count = 0; count < kMostRequests && input.size() > 0; ++count) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    const size_t used = parser.put(input, ec);
    if (ec == http::error::need_more) {
      // The input's end is the connection's end.
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return 0;
    input += used;
    const Request& request = parser.get();
    Response response;
    if (HasFaultyFraming(request)) {
      MakeError(http::status::bad_request, request.method() == http::verb::head, response);
    } else {
      const std::string_view address = ClientAddress(request, peer, client);
      HandleRequest(request, address, (size / 2) % 2 == 0 ? *server.context : *server.sites, call, response, scratch);
    }
    CheckResponse(response, request.method() == http::verb::head);
    if (!response.keep_alive()) return 0;
  }
  return 0;
}
