// The room's construction, its command table and the module's string table.
#include "room/room_server.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "host/room_facts.h"
#include "room/portal.h"

namespace vesk {
namespace {

// The eleven lines the message ring shows after installation, rows 2 to 12.
constexpr size_t kFirstNoteRow = 2;
constexpr const char* InstallNotes[] = {
    "<font color=green>■■■ 로르채트 Ver 10.2 ■■■</font>",
    "안녕하십니까 ? 대화방의 설치가 완료되었습니다.",
    "이제 서버환경에 맞게 다음 사항을 수정하여 주시기 바랍니다.",
    "1. chat.htm : 대화방 입장시 로긴화면 파일",
    "2. config.htm : 대화방의 색 지정, 홈페이지 주소 설정 등",
    "3. info.htm, board.htm : 공지사항과 정보광장을 클릭하면 나오는 파일",
    "4. left.htm : 대화방 사용자 목록 아래에 나타나는 파일",
    "5. attack.html, beeper.html : 호출 및 공격시 사용하는 파일",
    "",
    "",
    "대화방에서 도움을 원하시면 도움이라고 쓰고 엔터를 누르세요.",
};

// Frame loads with a key that holds no stay, per address: a room's worth
// of frames ending after a restart passes, a machine guessing keys does not.
constexpr int32_t kWrongKeyBurst = 40;
constexpr int64_t kWrongKeyWindow = 20 * 1000;

constexpr CommandEntry kCommands[] = {
    Command<&CRoomServer::Chat>("Chat", "nick wt wtorg color talk"),
    Command<&CRoomServer::Chat2>("Chat2", "nick wt wtorg color talk"),
    Command<&CRoomServer::ODefault2>("ODefault2", "nick wt wtorg color talk talk2"),
    Command<&CRoomServer::ODefault>("ODefault", "nick wtorg"),
    Command<&CRoomServer::Whoin>("Whoin", "name"),
    Command<&CRoomServer::Leaving>("Leaving", "nick wt color talk"),
    Command<&CRoomServer::Gopendaro>("Gopendaro", "nick wt color talk"),
    Command<&CRoomServer::DataCheck2>("DataCheck2", "nick color talk"),
    Command<&CRoomServer::DataCheck>("DataCheck", "nick color"),
    Command<&CRoomServer::DataCheck0>("DataCheck0", "nick"),
    Command<&CRoomServer::Default>("Default", "nick color"),
    Command<&CRoomServer::Default2>("Default2", "nick color"),
    Command<&CRoomServer::Config>("Config", "tback ttcolor back ior tit eurl ub uti utt utc wmnow pass pass2"),
    Command<&CRoomServer::OWho>("OWho", ""),
    Command<&CRoomServer::ORoom>("ORoom", "nick wt wtorg color left"),
    Command<&CRoomServer::OStream>("OStream", "nick wtorg last"),
    Command<&CRoomServer::OPost>("OPost", "nick wtorg color talk"),
    Command<&CRoomServer::OLeave>("OLeave", "nick wtorg color"),
    Command<&CRoomServer::OTakeOver>("OTakeOver", "nick color wtorg left"),
    DefaultCommand<&CRoomServer::Default>(),
};

// The host counts requests by the commands of host/room_facts.h: the table
// holds them in that order, and its default row runs VESK_DEFAULT_COMMAND.
constexpr bool TableMatchesFacts() {
  constexpr std::string_view kNames[] = {VESK_COMMAND_NAMES};
  constexpr size_t kRows = std::size(kCommands) - 1;  // less the default row
  if (std::size(kNames) != kRows || !kCommands[kRows].isDefault) return false;
  for (size_t i = 0; i < kRows; ++i) {
    if (kCommands[i].name != kNames[i]) return false;
    if (kNames[i] == VESK_DEFAULT_COMMAND && kCommands[i].handler != kCommands[kRows].handler) return false;
  }
  return true;
}
static_assert(TableMatchesFacts());

struct Text {
  int id;
  const char* text;
};
constexpr Text kStringTable[] = {
    {kExtensionDescriptionText, "vesk Extension"},
};

}  // namespace

int LoadText(int id, char* buffer, int size) {
  if (size <= 0) return 0;
  for (const Text& entry : kStringTable) {
    if (entry.id != id) continue;
    int length = static_cast<int>(std::strlen(entry.text));
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, entry.text, length);
    buffer[length] = '\0';
    return length;
  }
  buffer[0] = '\0';
  return 0;
}

CRoomServer::CRoomServer(RoomOptions options)
    : limits(options.limits),
      imageHosts(std::move(options.imageHosts)),
      words(ReadWordList(options.configPath)),
      passwordGuard(limits.passwordTries, int64_t{limits.passwordWindowSeconds} * 1000),
      stayLines(limits.floodLines, int64_t{limits.floodSeconds} * 1000),
      lineBudget(limits.floodLines, int64_t{limits.floodSeconds} * 1000),
      roomRate(limits.floodLines > 0 ? limits.roomLines : 0, int64_t{limits.floodSeconds} * 1000),
      tickets(limits.staysPerAddress),
      wrongKeyBudget(kWrongKeyBurst, kWrongKeyWindow),
      readers_(OpenLineReaders(options.heartbeat)) {
  if (options.clock == nullptr) {
    ownClock_ = std::make_unique<SystemClock>();
    clock_ = ownClock_.get();
  } else {
    clock_ = options.clock;
  }
  InstallRules();
  for (LineEntry& line : lines.used()) {
    line.speaker = "도우미";
    line.color = "black";
  }
  for (size_t i = 0; i < std::size(InstallNotes); ++i) lines[kFirstNoteRow + i].text = InstallNotes[i];

  ior = "4";
  back = "white";
  tback = "white";
  ttcolor = "#a65200";  // a dark orange, readable on white
  tit = "안녕하세요 !! 반갑습니다 !!";
  eurl = PortalChatUrl;
  maxUsers = limits.capacity;
  ub = "black";
  utc = "white";
  uti = "black";
  utt = "red";

  ReadConfigFile(options.configPath);
  // The room's own first lines, if its folder has them; else its site's.
  const size_t slash = options.configPath.rfind('/');
  if (!ReadFirstLines((slash == std::string::npos ? std::string() : options.configPath.substr(0, slash + 1)) +
                      kFirstLinesFile) &&
      !options.siteFirstLinesPath.empty()) {
    ReadFirstLines(options.siteFirstLinesPath);
  }
  // The first lines are the start of the room's history.
  for (int32_t i = 1; i <= kLineRows; ++i) lines[lines.IndexFromOldest(i)].seq = ++historySeq;
  loadedSettings = SettingsOf(*this);
}

CRoomServer::~CRoomServer() { readers_->Stop(); }

bool CRoomServer::ReportVersion(HSE_VERSION_INFO& version) {
  CCommandServer::ReportVersion(version);
  char text[256] = {};
  int length = LoadText(kExtensionDescriptionText, text, sizeof text);
  static_assert(sizeof text <= sizeof version.lpszExtensionDesc);
  std::memcpy(version.lpszExtensionDesc, text, static_cast<size_t>(length) + 1);
  return true;
}

std::span<const CommandEntry> CRoomServer::GetCommandTable() const { return kCommands; }

}  // namespace vesk
