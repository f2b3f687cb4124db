// PLACEHOLDER until the directory lands.
#include "room_directory.h"
namespace vesk::server {
bool ReadListing(const ExtensionModule& module, RoomListing& listing) {
  ModuleCall call([] { return false; });
  call.Run(module, {.method = "GET", .query = "OWho", .body = {}, .remoteHost = "127.0.0.1"});
  const ModuleCall::Answer answer = call.Run(module, {.method = "GET", .query = "Whoin?name=", .body = {}, .remoteHost = "127.0.0.1"});
  const std::string_view body = answer.body;
  const size_t open = body.find("<h5>(");
  if (open == std::string_view::npos) return false;
  listing.count = std::stoul(std::string(body.substr(open + 5)));
  listing.answered = true;
  return true;
}
std::shared_ptr<const DirectoryCache::Rendered> DirectoryCache::Get(const std::function<void(std::vector<RoomListing>&)>& collect) {
  std::vector<RoomListing> rooms;
  collect(rooms);
  auto rendered = std::make_shared<Rendered>();
  for (const RoomListing& room : rooms) {
    rendered->html += "<p><a href=\"/" + room.name + "/chat.htm\">" + room.name + "</a> " + std::to_string(room.count) + "</p>\n";
    rendered->json += "{\"name\":\"" + room.name + "\",\"users\":" + std::to_string(room.count) + "}\n";
  }
  return rendered;
}
}  // namespace vesk::server
