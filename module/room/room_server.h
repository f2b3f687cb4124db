// CRoomServer: the one server object of the module, holding the whole room.
//
// Every command handler is a method of this class and all room state is its
// members. The dispatcher holds the room lock around each handler call, so
// handlers read and change the state freely; a handler that calls another
// handler (ODefault2 calls DataCheck2, Chat and ODefault) runs it inside the
// same hold. The state is public so tests can set a room up and look at it;
// while serving, only handlers touch it.
#ifndef VESK_ROOM_ROOM_SERVER_H
#define VESK_ROOM_ROOM_SERVER_H

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "host/command_server.h"
#include "host/request_context.h"
#include "room/clock.h"
#include "room/room_counters.h"
#include "room/room_state.h"

namespace vesk {

struct RoomOptions {
  const Clock* clock = nullptr;           // the system clock when null
  std::string configPath = "pendaro.cfg"; // read once at construction
};

class CRoomServer : public CCommandServer {
 public:
  CRoomServer() : CRoomServer(RoomOptions{}) {}
  explicit CRoomServer(RoomOptions options);
  ~CRoomServer() override;

  bool ReportVersion(HSE_VERSION_INFO& version) override;
  // Fills a VESK_ROOM_STATUS and hands it to the host (room/room_status.cpp).
  DWORD ReportStatus(EXTENSION_CONTROL_BLOCK& request) override;
  std::span<const CommandEntry> GetCommandTable() const override;

  // --- Commands, in command-table order ---
  void Chat(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
            std::string_view color, std::string_view talk);
  void Chat2(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
             std::string_view color, std::string_view talk);
  void ODefault2(CRequestContext& c, std::string_view nick, std::string_view wt,
                 std::string_view wtorg, std::string_view color, std::string_view talk,
                 std::string_view talk2);
  void ODefault(CRequestContext& c, std::string_view nick, std::string_view wtorg);
  void Whoin(CRequestContext& c, std::string_view name);
  void Leaving(CRequestContext& c, std::string_view nick, uint16_t wt, std::string_view color,
               std::string_view talk);
  void Gopendaro(CRequestContext& c, std::string_view nick, uint16_t wt, std::string_view color,
                 std::string_view talk);
  // The checks answer 0 (passed, nothing written) or 1 (refusal page written).
  int DataCheck2(CRequestContext& c, std::string_view nick, std::string_view color,
                 std::string_view talk);
  int DataCheck(CRequestContext& c, std::string_view nick, std::string_view color);
  int DataCheck0(CRequestContext& c, std::string_view nick);
  void Default(CRequestContext& c, std::string_view nick, std::string_view color);
  void Default2(CRequestContext& c, std::string_view nick, std::string_view color);
  void Config(CRequestContext& c, std::string_view tback, std::string_view ttcolor,
              std::string_view back, std::string_view ior, std::string_view tit,
              std::string_view eurl, std::string_view ub, std::string_view uti,
              std::string_view utt, std::string_view utc, std::string_view wmnow,
              std::string_view pass, std::string_view pass2);
  void OWho(CRequestContext& c);

  // --- Posting: advance the head, then overwrite the row it names ---
  void PostLine(std::string_view speaker, std::string_view color, std::string_view text);
  void PostNotice(std::string_view text);
  void PostWhisper(std::string_view speaker, std::string_view color, std::string_view text,
                   std::string_view target);
  void PostAction(std::string_view script, std::string_view target);
  void TickWhispers();

  const Clock& clock() const { return *clock_; }

  // --- Room state, in declaration order ---
  std::string ior;
  std::string back;
  std::string tback;
  std::string ttcolor;
  std::string tit;
  std::string eurl;
  std::string ub;
  std::string utc;
  std::string uti;
  std::string utt;
  std::string pass;  // never shown, posted or logged
  std::array<LineEntry, 15> lines;
  std::array<LineEntry, 20> whispers;
  std::array<LineEntry, 6> actions;
  std::array<BotRule, kKeywordRules> keywordRules;
  std::array<BotRule, kPhraseRules> phraseRules;
  int32_t lineHead = 12;
  int32_t whisperHead = -1;
  int32_t actionHead = -1;
  std::array<UserEntry, kMaxUserCount + 1> users;
  int32_t userCount = 0;
  int32_t wmnow = 10;
  int32_t maxUsers = 40;
  std::array<BanEntry, kBanRows + 1> bans;
  int32_t banCursor = 0;
  // For the host's metrics; not room state.
  RoomCounters counters;
  bool settingsRead = false;  // the settings file was found and read

 private:
  void ReadConfigFile(const std::string& path);  // room/config.cpp
  void InstallRules();                           // talk/bot_rules.cpp
  // Shared by Default and Default2; columnsLeft puts the user list left.
  void EnterRoom(CRequestContext& c, std::string_view nick, std::string_view color,
                 bool userListLeft);
  // Shared by Leaving and Gopendaro.
  void LeaveRoom(CRequestContext& c, std::string_view nick, uint16_t wt, std::string_view color,
                 std::string_view talk, std::string_view target);
  // The refusal page with its message and both links.
  void WriteRefusal(CRequestContext& c, std::string_view message, RefusalReason reason);

  std::unique_ptr<Clock> ownClock_;
  const Clock* clock_;
};

// The texts of the module's string table; 102 is the description.
// Copies text id into buffer (at most size-1 bytes and a zero); returns
// its length, 0 when there is no such text.
int LoadText(int id, char* buffer, int size);
inline constexpr int kExtensionDescriptionText = 102;

}  // namespace vesk

#endif  // VESK_ROOM_ROOM_SERVER_H
