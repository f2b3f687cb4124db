// The rooms a server serves: one loaded instance of the module each, at
// /NAME/, or the one room of a server started without --rooms, at
// /vesk.dll. The set changes only when the rooms file is read again
// (SIGHUP); a request works on the table of the moment it began.
#ifndef VESK_SERVER_ROOMS_H
#define VESK_SERVER_ROOMS_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rooms/module_host.h"
#include "rooms/room_gate.h"
#include "rooms/rooms_file.h"

namespace vesk::server {

// One loaded room. It is unloaded when the last table or request that
// holds it lets it go; a request that outlives its thread's table (a
// pending one) holds it through shared_from_this.
struct Room : std::enable_shared_from_this<Room> {
  RoomSettings settings;  // as it was loaded; settings.name is empty for the lone room
  std::unique_ptr<ExtensionModule> module;
  // Each request's call into the module goes through it.
  mutable RoomGate gate;
};

class RoomTable {
 public:
  struct Entry {
    std::shared_ptr<const Room> room;
    std::string title;  // CP949; the file's newest, even for a room loaded before
  };

  // The lone room of a server without --rooms.
  static std::shared_ptr<const RoomTable> Lone(std::unique_ptr<ExtensionModule> module);
  // The rooms of a rooms file.
  RoomTable(std::vector<Entry> entries, std::vector<std::string> closed);

  bool lone() const { return lone_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The room at /NAME/ (letter case aside); null when there is none.
  const Room* Find(std::string_view name) const;
  // A room this server served since it started and no longer does.
  bool WasClosed(std::string_view name) const;
  const std::vector<std::string>& closed() const { return closed_; }
  // A name as the table compares it.
  static std::string Key(std::string_view name);

 private:
  RoomTable() = default;

  bool lone_ = false;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> byName_;
  std::vector<std::string> closed_;  // keys, at most a few hundred
};

// The newest table, and each thread's own hold of it: a request thread
// takes a new table only between its requests, so what a request found
// stays loaded while it runs, and no thread touches a shared count for it.
class RoomSet {
 public:
  explicit RoomSet(std::shared_ptr<const RoomTable> first);

  // The table for a request starting on this thread.
  const RoomTable& Current();
  // The table the next requests take. Each thread lets the old one go at
  // its next request, or when it runs Current() with nothing to serve.
  void Replace(std::shared_ptr<const RoomTable> next);
  // The newest table, shared (for whoever holds a room past one request).
  std::shared_ptr<const RoomTable> Newest() const;
  // This thread lets its table go (a thread that serves no more).
  static void LetGo();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RoomTable> newest_;
  std::atomic<uint64_t> generation_{1};
};

// Loads the rooms of `file` into a new table. A room that runs in `running`
// under the same name is kept as it is, users and lines and all, with the
// new title; one whose folder or limits changed keeps running with those
// it was loaded with, and `notes` says so. Each new room is loaded with its folder
// as the current directory and its limits in the environment (the module
// reads both once, at load), so this runs on one thread at a time, and
// nothing else in the server may depend on the current directory.
// Fails when a room cannot be loaded; nothing has changed then.
Result<std::shared_ptr<const RoomTable>> LoadRooms(const RoomsFile& file, const RoomTable* running,
                                                   const std::filesystem::path& module,
                                                   std::vector<std::string>& notes);

// Puts the room limits the module reads into the environment. Every
// variable is set once before the server has threads; later loads only
// change values already there, which never moves the environment.
void SetRoomEnvironment(const RoomLimits& limits);

// What the module found in the settings file of `folder`, on stdout, and a
// warning on stderr for the example's password; never the password.
// `room` names the room in the lines ("" for the lone room).
void ReportSettings(const ExtensionModule& module, const std::filesystem::path& folder, std::string_view room);

}  // namespace vesk::server

#endif  // VESK_SERVER_ROOMS_H
