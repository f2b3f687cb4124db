// The chat directory of a site of many rooms: each room's title, its count
// of users against its capacity and the nicknames in it, read from the
// room's own module through its occupants report (host/extension.h), and
// the two renderings of them: the page at / (CP949) and /rooms.json (UTF-8)
// for scripts. The module reaps the stays that ended before it reports, as
// its own user list does, so both count alike.
#ifndef VESK_SERVER_ROOM_DIRECTORY_H
#define VESK_SERVER_ROOM_DIRECTORY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/mutex.h"
#include "rooms/module_host.h"

namespace vesk::server {

struct Occupant {
  std::string mark;  // "", "@", "$", "*", "%", "#" as the room's lists show them
  std::string nick;  // CP949 bytes, unescaped
};

struct RoomListing {
  std::string name;       // the room's address word (ASCII)
  std::string title;      // CP949
  bool answered = false;  // false: the module did not answer (listed as not answering)
  bool offline = false;   // its server does not answer: listed from the rooms file alone
  unsigned count = 0, capacity = 0;
  std::vector<Occupant> occupants;
};

// The room's occupants report; false (answered stays false) when the module
// gives none or TakeOccupants refuses it. Keeps name and title.
bool ReadListing(const ExtensionModule& module, RoomListing& listing);

// An occupants report -> count, capacity, occupants. Strict: an occupant
// without a nickname, with a control byte in it or a mark the room has not,
// is false, the listing untouched.
bool TakeOccupants(const VESK_ROOM_OCCUPANTS& report, RoomListing& listing);

// How the renderings write their texts: as the server's own answers have
// them (CP949 in the page, UTF-8 in the JSON), or in ASCII with every
// character but letters, digits and plain punctuation as a reference
// (&#xHEX; in HTML, \uXXXX in JSON): the form nginx's configuration
// carries (nginx_conf.h).
enum class TextForm { Page, Ascii };

// One room's entry of the page (its list item, with its line break), and
// its object of /rooms.json; what the renderings below are made of.
void AppendDirectoryEntry(std::string& out, const RoomListing& room, TextForm form = TextForm::Page);
void AppendRoomObject(std::string& out, const RoomListing& room, TextForm form = TextForm::Page);
// The page around a part of entries; `any`: the part lists a room.
void RenderDirectoryPageAround(std::string_view part, bool any, std::string& out, TextForm form = TextForm::Page);

// The directory page (CP949 HTML, a whole document) and /rooms.json
// (UTF-8) for the same listings, in their order; the page's list items
// alone are /rooms.part, for a directory nginx puts together.
void RenderDirectoryPage(std::span<const RoomListing> rooms, std::string& out);
void RenderDirectoryPart(std::span<const RoomListing> rooms, std::string& out);
void RenderRoomsJson(std::span<const RoomListing> rooms, std::string& out);

// Both renderings of one moment, rebuilt at most once per `maxAge`. One
// thread collects while the others serve the previous rendering without
// waiting (unless that collecting has gone on for seconds: it is stuck in
// a room, and another may collect); with no rendering yet, every caller
// collects.
class DirectoryCache {
 public:
  struct Rendered {
    std::string html;
    std::string part;
    std::string json;
  };

  explicit DirectoryCache(std::chrono::steady_clock::duration maxAge = std::chrono::seconds(1));

  // `collect` fills the listings (ReadListing per room); it runs on the
  // calling thread, outside the cache's lock. It answers false when a room
  // could not be read just now (busy): the previous rendering is kept,
  // and the next call collects again.
  std::shared_ptr<const Rendered> Get(const std::function<bool(std::vector<RoomListing>&)>& collect);
  // The next Get rebuilds (the rooms changed).
  void Invalidate();

 private:
  const std::chrono::steady_clock::duration maxAge_;
  Mutex mutex_;
  std::shared_ptr<const Rendered> current_ VESK_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point builtAt_ VESK_GUARDED_BY(mutex_);
  uint64_t generation_ VESK_GUARDED_BY(mutex_) = 0;       // raised by Invalidate
  uint64_t builtGeneration_ VESK_GUARDED_BY(mutex_) = 0;  // of current_
  bool whole_ VESK_GUARDED_BY(mutex_) = false;            // current_ read every room
  bool building_ VESK_GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point buildingSince_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::server

#endif  // VESK_SERVER_ROOM_DIRECTORY_H
