// PLACEHOLDER until the directory lands.
#ifndef VESK_SERVER_ROOM_DIRECTORY_H
#define VESK_SERVER_ROOM_DIRECTORY_H
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include "module_host.h"
namespace vesk::server {
struct Occupant { std::string mark; std::string nick; };
struct RoomListing {
  std::string name;
  std::string title;
  bool answered = false;
  unsigned count = 0, capacity = 0;
  std::vector<Occupant> occupants;
};
bool ReadListing(const ExtensionModule& module, RoomListing& listing);
class DirectoryCache {
 public:
  struct Rendered { std::string html; std::string json; };
  explicit DirectoryCache(std::chrono::steady_clock::duration maxAge = std::chrono::seconds(1)) {}
  std::shared_ptr<const Rendered> Get(const std::function<void(std::vector<RoomListing>&)>& collect);
  void Invalidate() {}
};
}  // namespace vesk::server
#endif
