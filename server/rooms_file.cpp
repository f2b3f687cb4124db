// PLACEHOLDER until the rooms file reader lands: "room NAME FOLDER TITLE".
#include "rooms_file.h"
#include <fstream>
#include <sstream>
namespace vesk::server {
std::optional<RoomsFile> ReadRoomsFile(const std::filesystem::path& file, const RoomLimits& defaults, std::string& error) {
  std::ifstream in(file);
  if (!in) { error = file.string() + ": cannot read"; return std::nullopt; }
  RoomsFile result{std::filesystem::absolute(file), {}};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string kind, name, folder, title;
    if (!(words >> kind) || kind[0] == '#') continue;
    words >> name >> folder;
    std::getline(words, title);
    RoomSpec spec{name, (result.path.parent_path() / folder).lexically_normal(), title.substr(title.find_first_not_of(' ')), defaults, number};
    result.rooms.push_back(spec);
  }
  return result;
}
}  // namespace vesk::server
