// The rooms file's reader: whatever the bytes, it gives rooms that keep
// every rule of the file, or one short line of error.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "host/room_facts.h"
#include "rooms/rooms_file.h"

namespace {

namespace fs = std::filesystem;

void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "rooms file %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// A folder of folders for the file's lines to name: a, b, and a/c;
// removed when the run ends.
fs::path SiteFolder() {
  static const fs::path folder = [] {
    char name[] = "/tmp/vesk-rooms-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) Fail("no folder", name);
    fs::create_directories(fs::path(name) / "a" / "c");
    fs::create_directories(fs::path(name) / "b");
    static std::string made = name;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return fs::path(name);
  }();
  return folder;
}

bool InRange(int64_t value, int64_t least, int64_t most) { return value >= least && value <= most; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vesk::server::RoomLimits defaults{VESK_CAPACITY_DEFAULT, VESK_FLOOD_LINES_DEFAULT,
                                          VESK_STAYS_PER_ADDRESS_DEFAULT, VESK_PASSWORD_TRIES_DEFAULT};
  const auto rooms = vesk::server::ParseRoomsFile(text, SiteFolder() / "rooms.conf", defaults);
  if (!rooms) {
    const std::string& error = rooms.status().message();
    if (error.empty() || error.size() > 600) Fail("error of a bad length", error);
    for (const char c : error) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) Fail("control byte in the error", error);
    }
    return 0;
  }
  if (rooms->rooms.empty()) Fail("no rooms", text);
  std::set<std::string> names;
  std::set<fs::path> folders;
  for (const auto& room : rooms->rooms) {
    std::string lower;
    for (const char c : room.name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        Fail("bad name", room.name);
      }
      lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (room.name.empty() || room.name.size() > 32 || !names.insert(lower).second) Fail("bad name", room.name);
    if (!room.folder.is_absolute() || room.folder != room.folder.lexically_normal() ||
        !folders.insert(room.folder).second || !fs::is_directory(room.folder)) {
      Fail("bad folder", room.folder.string());
    }
    if (room.title.empty() || room.title.size() > 100 || room.title.front() == ' ' || room.title.back() == ' ') {
      Fail("bad title", room.title);
    }
    for (const char c : room.title) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) Fail("control byte in a title", room.title);
    }
    const auto& limits = room.limits;
    if (!InRange(limits.capacity, VESK_CAPACITY_LEAST, VESK_CAPACITY_MOST) ||
        !InRange(limits.floodLines, VESK_FLOOD_LINES_LEAST, VESK_FLOOD_LINES_MOST) ||
        !InRange(limits.staysPerAddress, VESK_STAYS_PER_ADDRESS_LEAST, VESK_STAYS_PER_ADDRESS_MOST) ||
        !InRange(limits.passwordTries, VESK_PASSWORD_TRIES_LEAST, VESK_PASSWORD_TRIES_MOST)) {
      Fail("limit out of range", room.name);
    }
  }
  return 0;
}
