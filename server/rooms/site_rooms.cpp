// The rooms file from the command line to the table the requests find,
// at the start and at each SIGHUP.
#include "rooms/site_rooms.h"

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "host/room_facts.h"

namespace vesk::server {
namespace {

RoomLimits DefaultLimits(const ServerOptions& options) {
  return {options.capacity, options.floodLines, options.staysPerAddress, options.passwordTries};
}

void SayRoomsFrom(const RoomsFile& file) {
  const size_t count = file.rooms.size();
  std::cout << "vesk-server: " << count << (count == 1 ? " room" : " rooms") << " from " << file.path.string()
            << std::endl;
}

// Reads bans.txt again; what went wrong is said, the list kept.
void ReadBans(SiteBanList& bans) {
  std::vector<std::string> skipped;
  const Result<std::optional<size_t>> read = bans.Read(skipped);
  for (const std::string& line : skipped) LogError(line + ": skipped");
  if (!read) return LogError(read.status().message() + ": the site's bans stay as they were");
  if (!*read) return;
  const size_t count = **read;
  std::cout << "vesk-server: " << count << (count == 1 ? " site ban" : " site bans") << " from " << bans.file().string()
            << std::endl;
}

void HandBans(const SiteBanList& bans, const RoomTable& table) {
  const std::vector<std::string> missed = bans.HandTo(table, std::chrono::seconds(1));
  if (bans.Bans().empty()) return;
  for (const std::string& room : missed) LogError("the site's bans did not reach " + room);
}

}  // namespace

std::filesystem::path SiteFolder(const std::optional<RoomsFile>& file) {
  std::error_code ec;
  return file ? std::filesystem::absolute(file->path, ec).lexically_normal().parent_path()
              : std::filesystem::current_path(ec);
}

void ReadSiteBans(SiteBanList& bans, const RoomTable& table) {
  ReadBans(bans);
  HandBans(bans, table);
}

Result<std::optional<RoomsFile>> ReadSiteRooms(const ServerOptions& options) {
  if (options.rooms.empty()) return std::optional<RoomsFile>();
  Result<RoomsFile> file = ReadRoomsFile(options.rooms, DefaultLimits(options), options.server);
  if (!file) return file.status();
  if (!file->servers.empty() && options.server.empty()) {
    std::string names;
    for (const ServerSettings& server : file->servers) names += (names.empty() ? "" : ", ") + server.name;
    return Status::Invalid(options.rooms.string() +
                           ": the file has server lines: say which server this is (--server NAME; the servers are " +
                           names + ")");
  }
  for (const ServerSettings& server : file->servers) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(server.host, ec);
    if (EqualsIgnoreCase(server.name, options.server) && !options.bindGiven && ec) {
      return Status::Invalid(options.rooms.string() + ": server " + server.name + ": " + server.host +
                             " is a host name: give the address to listen on with --bind");
    }
  }
  return std::optional<RoomsFile>(file.Take());
}

Result<std::shared_ptr<const RoomTable>> LoadFirstRooms(const ServerOptions& options,
                                                        const std::optional<RoomsFile>& file) {
  // Loading constructs the room, which reads pendaro.cfg from the working
  // directory and its limits from these variables. Still one thread here:
  // every variable is set now, so that later loads only change values.
  const std::pair<const char*, int64_t> roomLimits[] = {
      {VESK_CAPACITY_VARIABLE, options.capacity},
      {VESK_FLOOD_LINES_VARIABLE, options.floodLines},
      {VESK_FLOOD_SECONDS_VARIABLE, options.floodSeconds},
      {VESK_ROOM_LINES_VARIABLE, options.roomLines},
      {VESK_STAYS_PER_ADDRESS_VARIABLE, options.staysPerAddress},
      {VESK_PASSWORD_TRIES_VARIABLE, options.passwordTries},
      {VESK_PASSWORD_WINDOW_VARIABLE, options.passwordWindow},
  };
  for (const auto& [name, value] : roomLimits) setenv(name, std::to_string(value).c_str(), 1);
  std::string imageHosts;
  for (const std::string& host : options.imageHosts) imageHosts += (imageHosts.empty() ? "" : " ") + host;
  setenv(VESK_IMAGE_HOSTS_VARIABLE, imageHosts.c_str(), 1);
  if (!file) {
    // The lone room has first lines of its own, or the notes.
    unsetenv(VESK_SITE_FIRST_LINES_VARIABLE);
    Result<std::unique_ptr<ExtensionModule>> module = ExtensionModule::Load(options.module.string());
    if (!module) return module.status();
    std::error_code ec;
    ReportSettings(**module, std::filesystem::current_path(ec), {});
    return RoomTable::Lone(module.Take());
  }
  // A site's rooms without first lines of their own take the site's,
  // beside the rooms file.
  const std::filesystem::path siteLines = SiteFolder(file) / "first-lines.txt";
  setenv(VESK_SITE_FIRST_LINES_VARIABLE, siteLines.c_str(), 1);
  std::vector<std::string> notes;
  Result<std::shared_ptr<const RoomTable>> table = LoadRooms(*file, nullptr, options.module, notes);
  if (table) SayRoomsFrom(*file);
  return table;
}

void ReloadRooms(const ServerOptions& options, RoomSet& rooms, DirectoryCache& directory, SiteBanList& bans,
                 const ReloadHooks& hooks) {
  ReadBans(bans);
  const std::shared_ptr<const RoomTable> running = rooms.Newest();
  const auto stay = [&](const Status& why) {
    LogError("the rooms stay as they were: " + why.message());
    HandBans(bans, *running);
  };
  const Result<RoomsFile> next = ReadRoomsFile(options.rooms, DefaultLimits(options), options.server);
  if (!next) return stay(next.status());
  // The rooms added take descriptors kept for connections unless the
  // limit can grow: counted first, with the old rooms still loaded.
  size_t loaded = running->entries().size();
  for (const RoomSettings& room : next->rooms) loaded += running->Find(room.name) == nullptr ? 1 : 0;
  if (const Status fits = hooks.fitRooms(loaded); !fits.ok()) return stay(fits);
  std::vector<std::string> notes;
  Result<std::shared_ptr<const RoomTable>> table = LoadRooms(*next, running.get(), options.module, notes);
  if (!table) return stay(table.status());
  for (const std::string& note : notes) std::cout << "vesk-server: " << note << std::endl;
  // Held here until they are told they close.
  std::vector<std::shared_ptr<const Room>> removed;
  for (const RoomTable::Entry& entry : running->entries()) {
    if ((*table)->Find(entry.room->settings.name) != entry.room.get()) removed.push_back(entry.room);
  }
  // Every room, the new ones too, takes the list as it is now, before the
  // first request reaches a new one.
  HandBans(bans, **table);
  rooms.Replace(table.Take());
  directory.Invalidate();
  hooks.dropOldTable();
  // Then the open responses of the rooms that went end (each connection's
  // thread takes the new table first), so that nothing holds them: each
  // room ends its own on the closed page, or they are ended here.
  // A room that does not answer is not asked: the signal thread must
  // never wait on one.
  for (const std::shared_ptr<const Room>& room : removed) {
    const RoomGate::Pass pass = room->gate.Enter();
    if (!pass || !room->module->Close(hooks.closedPage)) hooks.endStreamsOf(room->module.get());
  }
  removed.clear();
  SayRoomsFrom(*next);
}

}  // namespace vesk::server
