// PLACEHOLDER until the rooms file reader lands.
#ifndef VESK_SERVER_ROOMS_FILE_H
#define VESK_SERVER_ROOMS_FILE_H
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
namespace vesk::server {
struct RoomLimits {
  int64_t capacity, floodLines, staysPerAddress, passwordTries;
  friend bool operator==(const RoomLimits&, const RoomLimits&) = default;
};
struct RoomSpec {
  std::string name;
  std::filesystem::path folder;
  std::string title;
  RoomLimits limits;
  int line = 0;
};
struct RoomsFile { std::filesystem::path path; std::vector<RoomSpec> rooms; };
std::optional<RoomsFile> ReadRoomsFile(const std::filesystem::path& file, const RoomLimits& defaults, std::string& error);
}  // namespace vesk::server
#endif
