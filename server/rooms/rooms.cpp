// Loading rooms, finding them, and each thread's hold of the table.
#include "rooms/rooms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "host/room_facts.h"

namespace vesk::server {

std::shared_ptr<const RoomTable> RoomTable::Lone(std::unique_ptr<ExtensionModule> module) {
  auto room = std::make_shared<Room>();
  room->module = std::move(module);
  std::shared_ptr<RoomTable> table(new RoomTable());
  table->lone_ = true;
  table->entries_.push_back({std::move(room), {}});
  return table;
}

RoomTable::RoomTable(std::vector<Entry> entries, std::vector<std::string> closed)
    : entries_(std::move(entries)), closed_(std::move(closed)) {
  for (size_t i = 0; i < entries_.size(); ++i) byName_.emplace(Key(entries_[i].room->settings.name), i);
}

std::string RoomTable::Key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

const Room* RoomTable::Find(std::string_view name) const {
  if (lone_) return nullptr;
  // Room names are short; a longer word is no room and needs no copy.
  if (name.empty() || name.size() > 64) return nullptr;
  const auto found = byName_.find(Key(name));
  return found == byName_.end() ? nullptr : entries_[found->second].room.get();
}

bool RoomTable::WasClosed(std::string_view name) const {
  if (name.size() > 64) return false;
  const std::string key = Key(name);
  for (const std::string& closed : closed_) {
    if (closed == key) return true;
  }
  return false;
}

RoomSet::RoomSet(std::shared_ptr<const RoomTable> first) : newest_(std::move(first)) {}

namespace {

struct ThreadView {
  const RoomSet* set = nullptr;
  uint64_t generation = 0;
  std::shared_ptr<const RoomTable> table;
};
thread_local ThreadView threadView;

}  // namespace

const RoomTable& RoomSet::Current() {
  ThreadView& view = threadView;
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (view.set != this || view.generation != generation) {
    std::lock_guard<std::mutex> hold(mutex_);
    view.table = newest_;
    view.generation = generation_.load(std::memory_order_relaxed);
    view.set = this;
  }
  return *view.table;
}

void RoomSet::Replace(std::shared_ptr<const RoomTable> next) {
  std::shared_ptr<const RoomTable> old;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    old = std::exchange(newest_, std::move(next));
    generation_.fetch_add(1, std::memory_order_release);
  }
}

std::shared_ptr<const RoomTable> RoomSet::Newest() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return newest_;
}

void RoomSet::LetGo() { threadView = ThreadView{}; }

void SetRoomEnvironment(const RoomLimits& limits) {
  const std::pair<const char*, int64_t> values[] = {
      {VESK_CAPACITY_VARIABLE, limits.capacity},
      {VESK_FLOOD_LINES_VARIABLE, limits.floodLines},
      {VESK_STAYS_PER_ADDRESS_VARIABLE, limits.staysPerAddress},
      {VESK_PASSWORD_TRIES_VARIABLE, limits.passwordTries},
  };
  for (const auto& [name, value] : values) setenv(name, std::to_string(value).c_str(), 1);
}

void ReportSettings(const ExtensionModule& module, const std::filesystem::path& folder, std::string_view room) {
  const std::filesystem::path file = folder / "pendaro.cfg";
  const std::string prefix = room.empty() ? std::string() : "room " + std::string(room) + ": ";
  VESK_ROOM_STATUS status{};
  if (!module.ReadStatus(status)) return;
  if ((status.dwFlags & VESK_STATUS_SETTINGS_READ) == 0) {
    // Missing, or there and not taken: the latter is the operator's to fix.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    const int error = fd < 0 ? errno : ::fstat(fd, &info) != 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (error == ENOENT) {
      std::cout << "vesk-server: " << prefix << "no settings file " << file.string() << ": the supervisor is off"
                << std::endl;
    } else {
      const std::string reason = error != 0 ? std::strerror(error) : "not a regular file";
      LogError(prefix + "cannot read the settings file " + file.string() + ": " + reason + ": the supervisor is off");
    }
    return;
  }
  std::cout << "vesk-server: " << prefix << "settings read from " << file.string();
  if ((status.dwFlags & VESK_STATUS_NO_PASSWORD) != 0) std::cout << ": no password, the supervisor is off";
  std::cout << std::endl;
  if ((status.dwFlags & VESK_STATUS_EXAMPLE_PASSWORD) != 0) {
    LogError(prefix + "warning: the supervisor password in " + file.string() +
             " is the example's; anyone may log in as supervisor until it is changed");
  }
}

namespace {

const RoomTable::Entry* FindEntry(const RoomTable* table, std::string_view name) {
  if (table == nullptr || table->lone()) return nullptr;
  for (const RoomTable::Entry& entry : table->entries()) {
    if (EqualsIgnoreCase(entry.room->settings.name, name)) return &entry;
  }
  return nullptr;
}

// Loads one room in its folder: the module reads its settings file and
// first lines from the current directory while it loads.
Result<std::unique_ptr<ExtensionModule>> LoadRoom(const RoomSettings& settings, const std::filesystem::path& module,
                                                  int home) {
  SetRoomEnvironment(settings.limits);
  if (::chdir(settings.folder.c_str()) != 0) {
    return Status::Failed("room " + settings.name + ": cannot enter its folder " + settings.folder.string() + ": " +
                          std::strerror(errno));
  }
  Result<std::unique_ptr<ExtensionModule>> loaded = ExtensionModule::LoadCopy(module.string());
  if (loaded) ReportSettings(**loaded, settings.folder, settings.name);
  if (::fchdir(home) != 0) LogError(std::string("cannot return to the working folder: ") + std::strerror(errno));
  if (!loaded) return Status::Failed("room " + settings.name + ": " + loaded.status().message());
  return loaded;
}

}  // namespace

Result<std::shared_ptr<const RoomTable>> LoadRooms(const RoomsFile& file, const RoomTable* running,
                                                   const std::filesystem::path& module,
                                                   std::vector<std::string>& notes) {
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return Status::Failed(std::string("cannot open the working folder: ") + std::strerror(errno));
  std::vector<RoomTable::Entry> entries;
  entries.reserve(file.rooms.size());
  for (const RoomSettings& settings : file.rooms) {
    const RoomTable::Entry* old = FindEntry(running, settings.name);
    if (old != nullptr) {
      // Its folder and limits were read at its load; only the title is
      // the directory's to change.
      const RoomSettings& loaded = old->room->settings;
      if (loaded.folder != settings.folder || !(loaded.limits == settings.limits)) {
        notes.push_back("room " + settings.name +
                        ": its new folder or limits take effect when it is removed and added again, or at a restart");
      }
      // Names are the same in any letter case: a respelt name is this room.
      if (loaded.name != settings.name) {
        notes.push_back("room " + settings.name + ": the same room as " + loaded.name +
                        ", which keeps its users and that spelling until it is removed and added again, or a restart");
      }
      entries.push_back({old->room, settings.title});
      continue;
    }
    Result<std::unique_ptr<ExtensionModule>> loaded = LoadRoom(settings, module, home);
    if (!loaded) {
      ::close(home);
      return loaded.status();
    }
    auto room = std::make_shared<Room>();
    room->settings = settings;
    room->module = loaded.Take();
    entries.push_back({std::move(room), settings.title});
  }
  ::close(home);

  // Names served before and no longer, for the closed-room page; a name
  // that comes back is a room again.
  constexpr size_t kClosedKept = 256;
  const auto listed = [&](std::string_view name) {
    return std::any_of(file.rooms.begin(), file.rooms.end(),
                       [&](const RoomSettings& settings) { return EqualsIgnoreCase(settings.name, name); });
  };
  std::vector<std::string> closed;
  if (running != nullptr && !running->lone()) {
    for (const std::string& name : running->closed()) {
      if (!listed(name)) closed.push_back(name);
    }
    for (const RoomTable::Entry& entry : running->entries()) {
      const std::string& name = entry.room->settings.name;
      if (listed(name)) continue;
      closed.push_back(RoomTable::Key(name));
      notes.push_back("room " + name + ": removed; it is unloaded after its last request");
    }
    for (const RoomSettings& settings : file.rooms) {
      if (running->Find(settings.name) == nullptr) notes.push_back("room " + settings.name + ": added");
    }
  }
  if (closed.size() > kClosedKept) closed.erase(closed.begin(), closed.end() - kClosedKept);
  return std::shared_ptr<const RoomTable>(std::make_shared<RoomTable>(std::move(entries), std::move(closed)));
}

}  // namespace vesk::server
