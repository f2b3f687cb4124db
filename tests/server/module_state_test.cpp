// The host's save and restore of a room across two loaded instances of the
// real module: what one room held, the next one holds; a state it refuses
// leaves it empty with its reason; a module that carries no state says so;
// the rooms' copies run the same pages of code, each with its own room.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rooms/module_host.h"

namespace vesk::server {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class ModuleState : public ::testing::Test {
 protected:
  // Each room in a folder without a settings file.
  static void SetUpTestSuite() {
    char folder[] = "/tmp/vesk-state-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_EQ(chdir(folder), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  // A loaded instance with statics of its own: a room of its own.
  static std::unique_ptr<ExtensionModule> LoadRoom() {
    auto loaded = ExtensionModule::LoadCopy(VESK_MODULE_PATH);
    std::unique_ptr<ExtensionModule> module = loaded ? loaded.Take() : nullptr;
    EXPECT_NE(module, nullptr) << loaded.status().message();
    return module;
  }

  std::string Run(const ExtensionModule& module, std::string_view method, std::string_view query,
                  std::string_view body = {}) {
    return std::string(
        call_.Run(module, {.method = method, .query = query, .body = body, .remoteHost = "10.0.0.1"}).body);
  }

  // The login form's post and the first frame: the stay's key.
  std::string Enter(const ExtensionModule& module, const std::string& nick) {
    const std::string page = Run(module, "POST", "Default", "nick=" + nick + "&color=red");
    const size_t at = page.find("&wtorg=", page.find("ODefault?nick="));
    if (at == std::string::npos) return "";
    const std::string key = page.substr(at + 7, page.find_first_not_of("0123456789", at + 7) - at - 7);
    Run(module, "GET", "ODefault?nick=" + nick + "&wtorg=" + key);
    return key;
  }

  static DWORD Users(const ExtensionModule& module) {
    VESK_ROOM_STATUS status{};
    EXPECT_TRUE(module.ReadStatus(status));
    return status.dwUsers;
  }

  static inline std::string folder_;
  ModuleCall call_{[] { return false; }};
};

TEST_F(ModuleState, TheNextInstanceIsGivenTheRoom) {
  auto first = LoadRoom();
  ASSERT_NE(first, nullptr);
  const std::string key = Enter(*first, "ann");
  ASSERT_FALSE(key.empty());
  Run(*first, "GET", "Chat?nick=ann&wt=1&wtorg=" + key + "&color=red&talk=carried+over");
  VESK_ROOM_STATUS status{};
  ASSERT_TRUE(first->ReadStatus(status));
  EXPECT_GE(status.dwStateVersion, 1u);

  std::string state;
  ASSERT_TRUE(first->SaveState(state));
  std::string same;
  EXPECT_TRUE(first->SaveState(same, status.dwStateVersion)) << "its own version, asked by number";
  EXPECT_FALSE(first->SaveState(same, status.dwStateVersion + 1)) << "a version it does not know";
  EXPECT_EQ(Users(*first), 1u) << "a save leaves the room as it was";

  auto second = LoadRoom();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Users(*second), 0u);
  const ExtensionModule::Restore restored = second->RestoreState(state);
  EXPECT_TRUE(restored.restored) << restored.reason;
  EXPECT_EQ(Users(*second), 1u);
  const std::string frame = Run(*second, "GET", "ODefault?nick=ann&wtorg=" + key);
  EXPECT_TRUE(Contains(frame, "carried over")) << frame;
  EXPECT_TRUE(Contains(Run(*second, "GET", "Whoin?name=room"), "room(1/40)"));

  // Cut short on its way: refused, the room empty, the reason given.
  auto third = LoadRoom();
  ASSERT_NE(third, nullptr);
  const ExtensionModule::Restore refused = third->RestoreState(std::string_view(state).substr(0, state.size() / 2));
  EXPECT_FALSE(refused.restored);
  EXPECT_TRUE(Contains(refused.reason, "cut short") && Contains(refused.reason, "starts empty")) << refused.reason;
  EXPECT_EQ(Users(*third), 0u);
}

TEST_F(ModuleState, AModuleThatCarriesNoStateSaysSo) {
  auto loaded = ExtensionModule::Load(PROBE_MODULE_PATH);
  std::unique_ptr<ExtensionModule> probe = loaded ? loaded.Take() : nullptr;
  ASSERT_NE(probe, nullptr) << loaded.status().message();
  VESK_ROOM_STATUS status{};
  ASSERT_TRUE(probe->ReadStatus(status));
  EXPECT_EQ(status.dwStateVersion, 0u);
  std::string state;
  EXPECT_FALSE(probe->SaveState(state));
  const ExtensionModule::Restore restored = probe->RestoreState("VESKROOM");
  EXPECT_FALSE(restored.restored);
  EXPECT_EQ(restored.reason, "the module does not restore a saved room");
}

// The executable mappings of the module's memory files now: the inode
// each is mapped from, by start address.
std::map<std::string, std::string> ModuleCodeMappings() {
  std::map<std::string, std::string> mappings;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (permissions.find('x') != std::string::npos && path.starts_with("/memfd:vesk.so")) {
      mappings.emplace(range.substr(0, range.find('-')), inode);
    }
  }
  return mappings;
}

TEST_F(ModuleState, RoomsRunTheSamePagesOfCodeEachWithItsOwnRoom) {
  const std::map<std::string, std::string> before = ModuleCodeMappings();
  std::vector<std::unique_ptr<ExtensionModule>> rooms;
  for (int i = 0; i < 3; ++i) {
    rooms.push_back(LoadRoom());
    ASSERT_NE(rooms.back(), nullptr);
  }
  std::set<std::string> inodes;
  int loaded = 0;
  for (const auto& [start, inode] : ModuleCodeMappings()) {
    if (before.contains(start)) continue;
    ++loaded;
    inodes.insert(inode);
  }
  EXPECT_EQ(loaded, 3) << "one range of code a copy";
  EXPECT_EQ(inodes.size(), 1u) << "every copy's code is mapped from one file";

  ASSERT_FALSE(Enter(*rooms[0], "ann").empty());
  EXPECT_EQ(Users(*rooms[0]), 1u);
  EXPECT_EQ(Users(*rooms[1]), 0u) << "a user in one room is in no other";
  ASSERT_FALSE(Enter(*rooms[1], "bob").empty());
  ASSERT_FALSE(Enter(*rooms[1], "cho").empty());
  EXPECT_EQ(Users(*rooms[0]), 1u);
  EXPECT_EQ(Users(*rooms[1]), 2u);
  EXPECT_EQ(Users(*rooms[2]), 0u);
}

}  // namespace
}  // namespace vesk::server
