// The talk commands: the fixed order in which a typed line is tested, and
// what each command does.
//
// kTalkCommands holds the 29 commands top to bottom, one row each: the test
// on the line, the condition (argument, speaker, target), the effect, and
// whether the line ends there or goes on; beside them the room's own nine:
// 냉동 and 접속금지 for a while ("냉동 nick 10분"), each right after its
// untimed row, the least interval between lines (대화간격), and after it
// ignoring a user, numbered lines, one line removed and reports
// (talk/user_moderation.cpp). RunCommandStage
// runs the rows in order. A row whose test holds but whose condition fails
// does nothing, so a refused command is ordinary talk. The follow-ups of a
// public line that belong to the commands (ban list, warning, "/" action),
// the time reply and the end of timed measures (CatchUp) come after the
// table.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "markup/escape.h"
#include "room/moderation_log.h"
#include "room/portal.h"
#include "room/room_server.h"
#include "room/safe_address.h"
#include "talk/talk_line.h"

namespace vesk {
namespace {

enum class Test { Word, WholeLine };
enum class Argument { NotNeeded, Needed };
enum class Speaker { Anyone, NeitherMasterNorSupervisor, AwayOrSupervisor, MasterOrSupervisor, SupervisorOnly };
// What the target row (the user named by the argument) must be. Every rule
// but Anyone and BannedName needs the row to exist.
// TimedNotSupervisor is NotSupervisor for the row of the nickname before a
// duration.
// Ignorable is NotSupervisor and not the speaker; Ignored a nickname the
// speaker ignores, present or not. A NamedLine is a line of the ring named
// by its writer or its number (NamedLineRow); Reportable is that or a user
// other than the speaker.
enum class Target {
  Anyone,
  NotSupervisor,
  RoomMaster,
  Frozen,
  AwayMasterOrSupervisor,
  BannedName,
  TimedNotSupervisor,
  Ignorable,
  Ignored,
  NamedLine,
  Reportable
};
enum class Then { Ends, GoesOn };

using Effect = void (*)(CRoomServer& room, const TalkLine& line);

struct TalkCommand {
  Test test;
  std::string_view text;
  Argument argument;
  Speaker speaker;
  Target target;
  Effect effect;
  Then then;
};

// --- Small pieces shared by the effects ---

// A browser that blocks the window (window.open gives null) shows the
// same thing in the message frame instead; the room's script (room.js)
// holds the fallbacks.
constexpr std::string_view kScriptOpen = "<SCRIPT LANGUAGE=JavaScript> window.open('";
constexpr std::string_view kScriptBlocked = "') || veskBlocked('";
constexpr std::string_view kScriptClose = "'); </SCRIPT>";

std::string OpenScript(std::string_view address, std::string_view suffix = "") {
  std::string script;
  script.reserve(kScriptOpen.size() + kScriptBlocked.size() + kScriptClose.size() +
                 2 * (address.size() + suffix.size()));
  script.append(kScriptOpen);
  AppendEscaped(script, ScriptUrl{address});
  script.append(suffix).append(kScriptBlocked);
  AppendEscaped(script, ScriptUrl{address});
  script.append(suffix).append(kScriptClose);
  return script;
}

// A text inside a double-quoted script string.
std::string ScriptText(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\' || ch == '"') quoted.push_back('\\');
    quoted.push_back(ch);
  }
  return quoted;
}

void SetSpeakerStatus(CRoomServer& room, const TalkLine& line, UserStatus status) VESK_REQUIRES(room.roomLock) {
  room.users.SetStatus(*line.speaker, status);
}
void SetTargetStatus(CRoomServer& room, const TalkLine& line, UserStatus status) VESK_REQUIRES(room.roomLock) {
  room.users.SetStatus(*line.target, status);
}

// --- Member commands ---

void GoAway(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (RefusesListedWord(room, line)) return;
  SetSpeakerStatus(room, line, Away);
  line.speaker->awayMessage = line.argument;
  room.PostNotice(
      Fill("<font color=green># %s님이 [%s]라는 말을 남기고 잠수했습니다.</font>", {line.nick, line.argument}));
}

void ComeBack(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetSpeakerStatus(room, line, Normal);
  room.PostNotice(Fill("<font color=green># %s님이 잠수해제했습니다.</font>", {line.nick}));
}

void RefuseWhispers(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetSpeakerStatus(room, line, NoWhisper);
  room.PostNotice(Fill("<font color=green># %s님이 귓속말 거부를 설정했습니다.</font>", {line.nick}));
}

void AcceptWhispers(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetSpeakerStatus(room, line, Normal);
  room.PostNotice(Fill("<font color=green># %s님이 귓속말 거부를 해제했습니다.</font>", {line.nick}));
}

void Page(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.PostNotice(Fill("<font color=red># %s님이 %s님을 호출하였습니다.</font>", {line.nick, line.argument}));
  // Blocked, the paged user's frame names the caller, rings and blinks.
  room.PostAction(
      "<SCRIPT LANGUAGE=JavaScript> window.open(\"beeper.htm\", \"beeper\", "
      "\"toolbar=no,width=250,height=120,location=no,directories=no,status=no,menubar=no,"
      "scrollbars=no,resizable=yes\") || veskPaged(\"" +
          ScriptText(line.nick) + "\"); </SCRIPT>",
      line.argument);
}

// Pop-ups open in the typing user's own browser, and only at an address
// that runs no script.
void OpenArgument(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (!IsSafeAddress(line.argument)) return;
  room.PostAction(OpenScript(line.argument), line.nick);
}
void OpenSettings(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.PostAction(OpenScript("config.htm"), line.nick);
}
void OpenHomePage(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.PostAction(OpenScript(room.eurl), line.nick);
}
template <const char* Base>
void OpenPortal(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.PostAction(OpenScript(Base, "/"), line.nick);
}
void OpenCard(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  // Without a card service the pop-up shows the room's own login page.
  std::string address(PortalCardBase);
  address.append("/");
  if (!PortalIsStandalone(PortalCardBase)) AppendEscaped(address, ScriptUrl{line.argument});
  std::string script = "<SCRIPT LANGUAGE=JavaScript> window.open(\"";
  script.append(address);
  script.append(
      "\", \"lorcard\", \"toolbar=no,width=380,height=223,location=no,directories=no,status=no,"
      "menubar=no,scrollbars=no,resizable=no\") || veskBlocked(\"");
  script.append(address).append("\"); </SCRIPT>");
  room.PostAction(script, line.nick);
}

// --- Room-master and supervisor commands ---

// Each act the line's speaker takes is a line of the audit trail.
void LogAct(CRoomServer& room, const TalkLine& line, ModerationAct act, std::string_view target = {},
            std::string_view detail = {}) {
  LogModeration(room, line.request, line.speaker, act, target, detail);
}

// Durations of the timed freeze and ban: a number and its unit.
struct DurationUnit {
  std::string_view word;
  int64_t minutes;
};
constexpr DurationUnit kDurationUnits[] = {{"분", 1}, {"시간", 60}, {"일", 24 * 60}};
constexpr int64_t kLongestMinutes = 28 * 24 * 60;
constexpr int64_t kMinute = 60 * 1000;  // in Clock::ElapsedMilliseconds

bool DurationAllowed(const TalkLine& line) {
  return line.durationMinutes >= 1 && line.durationMinutes <= kLongestMinutes;
}
void RefuseDuration(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.PostWhisper("도우미", "green",
                   "냉동과 접속금지의 시간은 1분부터 28일까지 정할 수 있습니다. (예: 10분, 2시간, 3일)", line.nick);
}

// The line ends whether or not the password matches, so it is never posted.
// A password the guard does not check now (room/password_guard.h) gets the
// helper's notice, for the typist to try again in a moment; each refusal is
// logged, the password never.
void SupervisorLogin(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  const std::string& host = line.speaker->host;
  const int64_t now = room.clock().ElapsedMilliseconds();
  if (!room.passwordGuard.Allows(host, now)) {
    LogAct(room, line, ModerationAct::LoginFailed, {}, "(too many wrong passwords)");
    room.PostWhisper("도우미", "red", "비밀번호 시도가 많아 잠시 후에 확인합니다. 그때 다시 입력해 주십시오.",
                     line.nick);
    return;
  }
  if (!SamePassword(line.argument, room.pass)) {
    room.passwordGuard.Failed(host, now);
    LogAct(room, line, ModerationAct::LoginFailed, {}, "(wrong password)");
    return;
  }
  SetSpeakerStatus(room, line, Supervisor);
  LogAct(room, line, ModerationAct::Login);
  room.PostWhisper("도우미", "red", "사이폴님 환영합니다. 밝고 명랑한 대화방을 만들어주십시오.", line.nick);
}

// An address is for the supervisor's eyes only: a whisper, never a line.
void ShowAddress(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.PostWhisper("사이폴", "red", Fill("%s님의 IP는 (%s)입니다", {line.argument, line.target->host}), line.nick);
  LogAct(room, line, ModerationAct::ShowAddress, line.target->nick);
}

void Expel(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetTargetStatus(room, line, Expelled);
  // The key goes; the row remembers it so the stay still gets its page.
  if (line.target->wtorg != 0) line.target->expelledKey = line.target->wtorg;
  line.target->wtorg = 0;
  line.target->expulsionPosted = false;
  room.PostNotice(Fill("<font color=red># %s님이 %s님을 강제로 퇴장시켰습니다.</font>", {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::Expel, line.target->nick);
}

void Ban(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.bans.Add(line.target->nick, line.target->host, line.nick);
  SetTargetStatus(room, line, Left);
  room.PostNotice(Fill("<font color=red># 사이폴이 %s을 접속금지했습니다.</font>", {line.argument}));
  LogAct(room, line, ModerationAct::Ban, line.target->nick, Fill("(%s)", {line.target->host}));
}

void BanFor(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (!DurationAllowed(line)) return RefuseDuration(room, line);
  UserEntry& target = *line.timedTarget;
  room.bans.Add(target.nick, target.host, line.nick,
                room.clock().ElapsedMilliseconds() + line.durationMinutes * kMinute);
  room.users.SetStatus(target, Left);
  room.PostNotice(
      Fill("<font color=red># 사이폴이 %s을 %s 동안 접속금지했습니다.</font>", {target.nick, line.durationWord}));
  LogAct(room, line, ModerationAct::Ban, target.nick,
         Fill("(%s) for %s minutes", {target.host, std::to_string(line.durationMinutes)}));
}

void MakeRoomMaster(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetTargetStatus(room, line, RoomMaster);
  room.PostNotice(
      Fill("<font color=green># %s님이 %s님에게 방장권한을 주었습니다.</font>", {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::RoomMaster, line.target->nick);
}

void Trust(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetTargetStatus(room, line, Trusted);
  room.PostNotice(
      Fill("<font color=green># %s님이 %s님에게 신뢰감을 표시하였습니다.</font>", {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::Trust, line.target->nick);
}

void Distrust(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetTargetStatus(room, line, Normal);
  room.PostNotice(
      Fill("<font color=red># %s님이 %s님에게 불신감을 표시하였습니다.</font>", {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::Distrust, line.target->nick);
}

void LiftBan(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.bans.Lift(line.argument);
  room.PostNotice(Fill("<font color=red># 사이폴이 %s의 접속금지를 해제했습니다.</font>", {line.argument}));
  LogAct(room, line, ModerationAct::LiftBan, line.argument);
}

void RevokeRoomMaster(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetTargetStatus(room, line, Normal);
  room.PostNotice(
      Fill("<font color=green># %s님이 %s님의 방장권한을 박탈하였습니다.</font>", {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::RevokeMaster, line.target->nick);
}

// Every row is emptied and the head stays, so the notice lands after it.
void ClearRoom(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  for (LineEntry& entry : room.lines.used()) {
    entry.speaker.clear();
    entry.color = room.back;
    entry.text.clear();
    entry.writer.clear();
  }
  ++room.roomsCleared;
  room.PostNotice(Fill("<font color=green># %s님이 방청소를 하였습니다.</font>", {line.nick}));
  LogAct(room, line, ModerationAct::Clear);
}

void SetTitle(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (RefusesListedWord(room, line)) return;
  room.tit = line.argument;
  room.PostNotice(
      Fill("<font color=green># %s님이 [%s]로 방제목을 변경하였습니다.</font>", {line.nick, line.argument}));
}

// Each bound is tested on its own, in this order; the notice quotes the
// argument as typed.
constexpr int32_t kFewestUsers = 6;
constexpr int32_t kMostUsers = 60;

void SetCapacity(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  int32_t value = DecimalValue(line.argument);
  if (value > room.wmnow) room.maxUsers = value;
  if (value < kFewestUsers) room.maxUsers = kFewestUsers;
  if (value >= kMostUsers) room.maxUsers = kMostUsers;
  room.PostNotice(
      Fill("<font color=green># %s님이 방의 인원제한을 %s로 변경하였습니다.</font>", {line.nick, line.argument}));
}

// A live whisper is written into its target's page at every load, so the
// window opens again at each refresh for as long as the whisper lives.
void Attack(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  room.PostWhisper("", room.back,
                   "<SCRIPT LANGUAGE=JavaScript> window.open('attack.htm') || veskAttacked(); "
                   "</SCRIPT>",
                   line.argument);
  room.PostNotice(Fill("<font color=red># %s님이 %s님을 공격했습니다.</font>", {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::Attack, line.target->nick);
}

void Freeze(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetTargetStatus(room, line, Frozen);
  line.target->frozenUntil = 0;
  room.PostNotice(Fill("<font color=red># %s님이 %s님을 냉동시켰습니다.(방장에게 귓속말만 가능)</font>",
                       {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::Freeze, line.target->nick);
}

void FreezeFor(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (!DurationAllowed(line)) return RefuseDuration(room, line);
  UserEntry& target = *line.timedTarget;
  room.users.SetStatus(target, Frozen);
  target.frozenUntil = room.clock().ElapsedMilliseconds() + line.durationMinutes * kMinute;
  room.nextFreezeEnd = std::min(room.nextFreezeEnd, target.frozenUntil);
  room.PostNotice(Fill("<font color=red># %s님이 %s님을 %s 동안 냉동시켰습니다.(방장에게 귓속말만 가능)</font>",
                       {line.nick, target.nick, line.durationWord}));
  LogAct(room, line, ModerationAct::Freeze, target.nick,
         Fill("for %s minutes", {std::to_string(line.durationMinutes)}));
}

void Unfreeze(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  SetTargetStatus(room, line, Normal);
  room.PostNotice(Fill("<font color=red># %s님이 %s님의 냉동상태를 해제했습니다.</font>", {line.nick, line.argument}));
  LogAct(room, line, ModerationAct::Unfreeze, line.target->nick);
}

// The least interval between two lines of one stay, in seconds ("30" or
// "30초"); any other value gets the helper's list of those allowed.
constexpr int32_t kSlowIntervals[] = {0, 5, 10, 30, 60, 300};

void SetSlowMode(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  std::string_view value = line.argument;
  if (value.ends_with("초")) value.remove_suffix(std::string_view("초").size());
  const bool digits =
      !value.empty() && value.size() <= 3 && value.find_first_not_of("0123456789") == std::string_view::npos;
  const int32_t seconds = digits ? DecimalValue(value) : -1;
  if (std::find(std::begin(kSlowIntervals), std::end(kSlowIntervals), seconds) == std::end(kSlowIntervals)) {
    room.PostWhisper("도우미", "green", "대화간격은 0, 5, 10, 30, 60, 300초 가운데 하나로 정할 수 있습니다.",
                     line.nick);
    return;
  }
  room.slowSeconds = seconds;
  const std::string text = std::to_string(seconds);
  if (seconds == 0) {
    room.PostNotice(Fill("<font color=green># %s님이 대화간격을 없앴습니다.</font>", {line.nick}));
  } else {
    room.PostNotice(Fill("<font color=green># %s님이 대화간격을 %s초로 정했습니다.</font>", {line.nick, text}));
  }
  LogAct(room, line, ModerationAct::SlowMode, {}, text + " s");
}

// --- The table ---

using enum Test;
using enum Argument;
using enum Then;
using S = Speaker;
using T = Target;

constexpr TalkCommand kTalkCommands[] = {
    // test     text            argument   speaker                        target                     effect then
    {Word, "잠수", Needed, S::NeitherMasterNorSupervisor, T::Anyone, &GoAway, Ends},                 // 1
    {Word, "잠수해제", NotNeeded, S::AwayOrSupervisor, T::Anyone, &ComeBack, Ends},                  // 2
    {Word, "거부", NotNeeded, S::NeitherMasterNorSupervisor, T::Anyone, &RefuseWhispers, Ends},      // 3
    {Word, "거부해제", NotNeeded, S::NeitherMasterNorSupervisor, T::Anyone, &AcceptWhispers, Ends},  // 4
    {Word, "사이폴", Needed, S::Anyone, T::Anyone, &SupervisorLogin, Ends},                          // 5
    {Word, "조사", Needed, S::SupervisorOnly, T::NotSupervisor, &ShowAddress, Ends},                 // 6
    {Word, "퇴장", Needed, S::MasterOrSupervisor, T::NotSupervisor, &Expel, Ends},                   // 7
    {Word, "접속금지", Needed, S::SupervisorOnly, T::NotSupervisor, &Ban, Ends},                     // 8
    {Word, "접속금지", Needed, S::SupervisorOnly, T::TimedNotSupervisor, &BanFor, Ends},             // 8, timed
    {Word, "방장", Needed, S::MasterOrSupervisor, T::NotSupervisor, &MakeRoomMaster, Ends},          // 9
    {Word, "신뢰", Needed, S::MasterOrSupervisor, T::NotSupervisor, &Trust, Ends},                   // 10
    {Word, "불신", Needed, S::MasterOrSupervisor, T::NotSupervisor, &Distrust, Ends},                // 11
    {Word, "접속금지해제", Needed, S::SupervisorOnly, T::BannedName, &LiftBan, Ends},                // 12
    {Word, "방장해제", Needed, S::MasterOrSupervisor, T::RoomMaster, &RevokeRoomMaster, Ends},       // 13
    {WholeLine, "방청소", NotNeeded, S::MasterOrSupervisor, T::Anyone, &ClearRoom, Ends},            // 14
    {Word, "방제목", Needed, S::MasterOrSupervisor, T::Anyone, &SetTitle, Ends},                     // 15
    {Word, "인원제한", Needed, S::SupervisorOnly, T::Anyone, &SetCapacity, Ends},                    // 16
    {Word, "공격", Needed, S::MasterOrSupervisor, T::NotSupervisor, &Attack, Ends},                  // 17
    {Word, "냉동", Needed, S::MasterOrSupervisor, T::NotSupervisor, &Freeze, Ends},                  // 18
    {Word, "냉동", Needed, S::MasterOrSupervisor, T::TimedNotSupervisor, &FreezeFor, Ends},          // 18, timed
    {Word, "냉동해제", Needed, S::MasterOrSupervisor, T::Frozen, &Unfreeze, Ends},                   // 19
    {Word, "대화간격", Needed, S::MasterOrSupervisor, T::Anyone, &SetSlowMode, Ends},                // slow mode
    {Word, "무시", Needed, S::Anyone, T::Ignorable, &IgnoreUser, Ends},                              // ignore
    {Word, "무시해제", Needed, S::Anyone, T::Ignored, &StopIgnoring, Ends},                          // ignore
    {WholeLine, "무시목록", NotNeeded, S::Anyone, T::Anyone, &ListIgnored, Ends},                    // ignore
    {WholeLine, "줄번호", NotNeeded, S::Anyone, T::Anyone, &ToggleLineNumbers, Ends},                // line numbers
    {Word, "줄삭제", Needed, S::MasterOrSupervisor, T::NamedLine, &RemoveNamedLine, Ends},           // removal
    {Word, "신고", Needed, S::Anyone, T::Reportable, &Report, Ends},                                 // report
    {Word, "이동", Needed, S::Anyone, T::Anyone, &OpenArgument, GoesOn},                             // 20
    {WholeLine, "환경설정", NotNeeded, S::Anyone, T::Anyone, &OpenSettings, GoesOn},                 // 21
    {WholeLine, "홈페이지", NotNeeded, S::Anyone, T::Anyone, &OpenHomePage, GoesOn},                 // 22
    {WholeLine, "로르비아", NotNeeded, S::Anyone, T::Anyone, &OpenPortal<PortalHomeBase>, GoesOn},   // 23
    {WholeLine, "펜다로", NotNeeded, S::Anyone, T::Anyone, &OpenPortal<PortalChatBase>, GoesOn},     // 24
    {WholeLine, "로르쇼핑", NotNeeded, S::Anyone, T::Anyone, &OpenPortal<PortalShopBase>, GoesOn},   // 25
    {WholeLine, "로르메일", NotNeeded, S::Anyone, T::Anyone, &OpenPortal<PortalMailBase>, GoesOn},   // 26
    {WholeLine, "로르카드", NotNeeded, S::Anyone, T::Anyone, &OpenPortal<PortalCardBase>, GoesOn},   // 27
    {Word, "로르카드", Needed, S::Anyone, T::Anyone, &OpenCard, GoesOn},                             // 28
    {Word, "호출", Needed, S::Anyone, T::AwayMasterOrSupervisor, &Page, Ends},                       // 29
};
static_assert(std::size(kTalkCommands) == 38);

// The rows a word or a whole line can equal, by a hash of the text: a line
// is tried only on the rows whose text falls in the bucket its own does.
constexpr size_t kTextBuckets = 64;
static_assert(std::size(kTalkCommands) <= 64, "a row is a bit of a uint64_t");

constexpr size_t TextBucket(std::string_view text) {
  uint32_t hash = 0;
  for (char c : text) hash = hash * 31 + static_cast<unsigned char>(c);
  return hash % kTextBuckets;
}

struct RowsByText {
  size_t longest = 0;  // no longer text can equal a row's
  std::array<uint64_t, kTextBuckets> rows{};
};

constexpr RowsByText IndexRows(Test test) {
  RowsByText index;
  for (size_t row = 0; row < std::size(kTalkCommands); ++row) {
    const TalkCommand& command = kTalkCommands[row];
    if (command.test != test) continue;
    index.longest = std::max(index.longest, command.text.size());
    index.rows[TextBucket(command.text)] |= uint64_t{1} << row;
  }
  return index;
}

constexpr RowsByText kWordRows = IndexRows(Word);
constexpr RowsByText kLineRows = IndexRows(WholeLine);

// The rows whose test may hold, in table order as bits.
uint64_t RowsToTry(const TalkLine& line) {
  uint64_t rows = 0;
  if (line.hasWord && line.word.size() <= kWordRows.longest) {
    rows |= kWordRows.rows[TextBucket(line.word)];
  }
  if (line.text.size() <= kLineRows.longest) rows |= kLineRows.rows[TextBucket(line.text)];
  return rows;
}

bool TestHolds(const TalkCommand& command, const TalkLine& line) {
  return command.test == Word ? line.WordIs(command.text) : line.text == command.text;
}

bool SpeakerQualifies(Speaker rule, UserStatus status) {
  switch (rule) {
    case S::Anyone:
      return true;
    case S::NeitherMasterNorSupervisor:
      return status != RoomMaster && status != Supervisor;
    case S::AwayOrSupervisor:
      return status == Away || status == Supervisor;
    case S::MasterOrSupervisor:
      return status == RoomMaster || status == Supervisor;
    case S::SupervisorOnly:
      return status == Supervisor;
  }
  return false;
}

bool TargetQualifies(Target rule, const CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (rule == T::Anyone) return true;
  if (rule == T::BannedName) return !room.bans.NeverUsed() && room.bans.Find(line.argument) != 0;
  if (rule == T::TimedNotSupervisor) {
    return line.timedTarget != nullptr && line.timedTarget->status != Supervisor;
  }
  if (rule == T::Ignored) return line.speaker->Ignores(line.argument);
  if (rule == T::NamedLine) return NamedLineRow(room, line.argument).has_value();
  if (rule == T::Reportable) {
    return (line.target != nullptr && line.target != line.speaker) || NamedLineRow(room, line.argument).has_value();
  }
  if (line.target == nullptr) return false;
  UserStatus status = line.target->status;
  switch (rule) {
    case T::NotSupervisor:
      return status != Supervisor;
    case T::RoomMaster:
      return status == RoomMaster;
    case T::Frozen:
      return status == Frozen;
    case T::AwayMasterOrSupervisor:
      return status == Away || status == RoomMaster || status == Supervisor;
    case T::Ignorable:
      return status != Supervisor && line.target != line.speaker;
    default:
      return false;
  }
}

bool ConditionHolds(const TalkCommand& command, const CRoomServer& room, const TalkLine& line)
    VESK_REQUIRES(room.roomLock) {
  return (command.argument == NotNeeded || line.hasArgument) &&
         SpeakerQualifies(command.speaker, line.speaker->status) && TargetQualifies(command.target, room, line);
}

}  // namespace

bool RunCommandStage(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  for (uint64_t rows = RowsToTry(line); rows != 0; rows &= rows - 1) {
    const TalkCommand& command = kTalkCommands[std::countr_zero(rows)];
    if (!TestHolds(command, line) || !ConditionHolds(command, room, line)) continue;
    command.effect(room, line);
    if (command.then == Ends) return true;
  }
  return false;
}

// Rows whose address is this short or shorter are left out of the list,
// which names the newest bans only.
constexpr size_t kShortestListedHost = 3;
constexpr size_t kListedBans = 30;

// "1시간 30분 남음": the whole minutes left, a part minute counted whole.
std::string TimeLeft(int64_t milliseconds) {
  const int64_t minutes = std::max<int64_t>(1, (milliseconds + kMinute - 1) / kMinute);
  const int64_t parts[] = {minutes / (24 * 60), minutes / 60 % 24, minutes % 60};
  const std::string_view units[] = {"일", "시간", "분"};
  std::string text;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (parts[i] == 0) continue;
    text.append(std::to_string(parts[i])).append(units[i]).append(" ");
  }
  return text.append("남음");
}

void PostBanListAndWarning(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (line.WordIs("접속금지") && !line.hasArgument) {
    if (room.bans.NeverUsed()) {
      room.PostLine("도우미", "green", "접속금지는 불량대화자의 접속을 금지하는 명령입니다.");
    } else {
      // Everyone may read who is banned; only the supervisor reads from
      // where, in a whisper.
      const bool withAddresses = line.speaker->status == Supervisor;
      const int64_t now = room.clock().ElapsedMilliseconds();
      // The newest bans, back from the cursor, are listed oldest first.
      std::array<const BanEntry*, kListedBans> listed{};
      size_t count = 0;
      int64_t more = 0;
      const int32_t rows = static_cast<int32_t>(room.bans.Rows().size());
      for (int32_t step = 0, row = std::min(room.bans.cursor(), rows);
           step<rows; ++step, row = row> 1 ? row - 1 : rows) {
        const BanEntry& ban = room.bans[static_cast<size_t>(row)];
        if (ban.host.size() <= kShortestListedHost) continue;
        if (count < listed.size()) {
          listed[count++] = &ban;
        } else {
          ++more;
        }
      }
      std::string list;
      while (count > 0) {
        const BanEntry& ban = *listed[--count];
        list.append(" ").append(ban.nick);
        if (!withAddresses) continue;
        list.append("(").append(ban.host);
        if (ban.until != 0) list.append(", ").append(TimeLeft(ban.until - now));
        list.append(")");
      }
      if (more > 0) list.append(Fill(" 외 %s명", {std::to_string(more)}));
      if (withAddresses) {
        room.PostWhisper("접속금지자", "red", list, line.nick);
      } else {
        room.PostLine("접속금지자", "red", list);
      }
    }
  }
  if (line.WordIs("경고") && SpeakerQualifies(S::MasterOrSupervisor, line.speaker->status)) {
    LogAct(room, line, ModerationAct::Warn, line.hasArgument ? line.argument : std::string_view());
    if (line.hasArgument) {
      room.PostLine(
          "사이폴", "red",
          Fill("%s 경고 !! 욕설, 도배를 하는 경우에는 냉동, 강제퇴장 및 공격을 당할 수 있습니다.", {line.argument}));
    } else {
      room.PostLine("사이폴", "red", "경고 !! 욕설, 도배를 하는 경우에는 냉동, 강제퇴장 및 공격을 당할 수 있습니다.");
    }
  }
}

// "/" turns the row just posted into the speaker's action, in his colour
// and without a speaker label; the head does not move.
void RewriteAction(CRoomServer& room, const TalkLine& line, LineEntry& row) VESK_REQUIRES(room.roomLock) {
  if (!line.WordIs("/")) return;
  row.speaker.clear();
  row.color = room.back;
  row.text = Fill("<font color=%s># %s님이 %s</font>", {line.color, line.nick, line.argument});
}

std::optional<TimedArgument> SplitDuration(std::string_view argument) {
  const size_t space = argument.rfind(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view word = argument.substr(space + 1);
  const size_t digits = word.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  for (const DurationUnit& unit : kDurationUnits) {
    if (word.substr(digits) != unit.word) continue;
    int64_t count = 0;
    for (char c : word.substr(0, digits)) count = std::min(count * 10 + (c - '0'), kLongestMinutes + 1);
    return TimedArgument{argument.substr(0, space), word, std::min(count * unit.minutes, kLongestMinutes + 1)};
  }
  return std::nullopt;
}

// Ends what has ended since the room was last asked: every ended freeze,
// then every ended ban, each with its line to the room. A room nobody asked
// for a while shows them on its next request, before that request's own
// work, so no ended ban refuses it.
void CRoomServer::CatchUp(CRequestContext& c) {
  // Without a timed measure the clock is not read.
  if (nextFreezeEnd == BanList::kNoEnd && bans.nextEnd() == BanList::kNoEnd) return;
  const int64_t now = clock().ElapsedMilliseconds();
  if (now >= nextFreezeEnd) {
    int64_t next = BanList::kNoEnd;
    for (UserEntry& user : users.Listed()) {
      if (user.status != Frozen || user.frozenUntil == 0) continue;
      if (user.frozenUntil > now) {
        next = std::min(next, user.frozenUntil);
        continue;
      }
      users.SetStatus(user, Normal);
      user.frozenUntil = 0;
      PostNotice(Fill("<font color=red># %s님의 냉동 시간이 끝나 냉동상태가 해제되었습니다.</font>", {user.nick}));
      LogModeration(*this, &c, nullptr, ModerationAct::FreezeEnded, user.nick, "ended");
    }
    nextFreezeEnd = next;
  }
  bans.LiftEnded(now, [&](const BanEntry& ban) VESK_NO_THREAD_SAFETY_ANALYSIS {
    PostNotice(Fill("<font color=red># %s의 접속금지 시간이 끝나 접속금지가 해제되었습니다.</font>", {ban.nick}));
    LogModeration(*this, &c, nullptr, ModerationAct::BanEnded, ban.nick, Fill("(%s) ended", {ban.host}));
  });
}

void PostTimeReply(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  if (line.text != "시간") return;
  room.PostLine("원자시계", "green", FormatTime("지금 시각은 %H시 %M분 입니다.", room.clock().LocalTime()));
}

}  // namespace vesk
