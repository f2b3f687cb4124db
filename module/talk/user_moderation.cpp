// One stay's moderation: ignoring a user (무시, 무시해제, 무시목록), the
// numbers of the lines in one's own frames (줄번호), one line removed by a
// room master or the supervisor (줄삭제) and reports to them (신고).
//
// A line is named by its number, its place in the room's history: the
// number the frames show after 줄번호 and the live page's id of it, which
// later lines never shift. Every answer is the helper's whisper to the
// typist; a report is a whisper to each room master and the supervisor,
// never a line to the room.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "markup/escape.h"
#include "room/moderation_log.h"
#include "room/room_server.h"
#include "talk/talk_line.h"

namespace vesk {
namespace {

constexpr int64_t kReportWindow = 60 * 1000;  // in Clock::ElapsedMilliseconds

void Tell(CRoomServer& room, const TalkLine& line, std::string_view text) VESK_REQUIRES(room.roomLock) {
  room.PostWhisper("도우미", "green", text, line.nick);
}

// "123" or "123번": the number; none for anything else.
std::optional<uint64_t> LineNumber(std::string_view argument) {
  if (argument.ends_with("번")) argument.remove_suffix(std::string_view("번").size());
  if (argument.empty() || argument.size() > 18 || argument.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t number = 0;
  for (char digit : argument) number = number * 10 + static_cast<uint64_t>(digit - '0');
  return number;
}

bool IsLine(const LineEntry& line) { return !line.speaker.empty() || !line.text.empty(); }

// "bob : 안녕" as the frame shows it, or a notice's text alone.
std::string Quoted(const LineEntry& line) {
  std::string quoted;
  if (!line.speaker.empty()) {
    AppendEscaped(quoted, HtmlText{line.speaker});
    quoted.append(" : ");
  }
  return quoted.append(line.text);
}

}  // namespace

std::optional<size_t> NamedLineRow(const CRoomServer& room, std::string_view argument) {
  if (argument.empty()) return std::nullopt;
  for (int32_t i = 0; i < kLineRows; ++i) {
    if (room.lines.FromNewest(i).writer == argument) return room.lines.IndexFromNewest(i);
  }
  const std::optional<uint64_t> number = LineNumber(argument);
  if (!number) return std::nullopt;
  for (int32_t i = 0; i < kLineRows; ++i) {
    const LineEntry& line = room.lines.FromNewest(i);
    if (line.seq == *number && IsLine(line)) return room.lines.IndexFromNewest(i);
  }
  return std::nullopt;
}

void IgnoreUser(CRoomServer& room, const TalkLine& line) {
  UserEntry& speaker = *line.speaker;
  const std::string_view nick = line.target->nick;
  if (speaker.Ignores(nick)) {
    Tell(room, line, Fill("이미 %s님을 무시하고 있습니다.", {nick}));
    return;
  }
  if (speaker.ignored.size() >= kMostIgnored) {
    Tell(
        room, line,
        Fill("무시는 %s명까지 할 수 있습니다. 무시해제로 줄인 뒤에 다시 해 주십시오.", {std::to_string(kMostIgnored)}));
    return;
  }
  speaker.ignored.emplace_back(nick);
  room.someoneIgnores = true;
  room.HideFromStreams(speaker.stay, nick);
  Tell(room, line,
       Fill("%s님을 무시합니다. 이제 %s님의 줄과 귓속말이 보이지 않습니다. (풀려면: 무시해제 %s)", {nick, nick, nick}));
}

void StopIgnoring(CRoomServer& room, const TalkLine& line) {
  std::vector<std::string>& ignored = line.speaker->ignored;
  ignored.erase(std::find(ignored.begin(), ignored.end(), line.argument));
  Tell(room, line, Fill("%s님의 무시를 해제했습니다.", {line.argument}));
}

void ListIgnored(CRoomServer& room, const TalkLine& line) {
  const std::vector<std::string>& ignored = line.speaker->ignored;
  if (ignored.empty()) {
    Tell(room, line, "무시하는 사람이 없습니다.");
    return;
  }
  std::string list = "무시하는 사람:";
  for (const std::string& nick : ignored) list.append(" ").append(nick);
  Tell(room, line, list);
}

void ToggleLineNumbers(CRoomServer& room, const TalkLine& line) {
  line.speaker->lineNumbers = !line.speaker->lineNumbers;
  Tell(room, line,
       line.speaker->lineNumbers ? "대화창의 줄 앞에 줄 번호를 보입니다. (줄삭제 번호, 신고 번호) 감추려면 다시 줄번호"
                                 : "줄 번호를 감춥니다.");
}

// A room master may not remove the supervisor's line.
void RemoveNamedLine(CRoomServer& room, const TalkLine& line) {
  const size_t row = *NamedLineRow(room, line.argument);
  const LineEntry& named = std::as_const(room.lines)[row];
  const UserEntry* writer = named.writer.empty() ? nullptr : room.users.FindNick(named.writer);
  if (line.speaker->status != Supervisor && writer != nullptr && writer->status == Supervisor) {
    Tell(room, line, "사이폴의 줄은 지울 수 없습니다.");
    return;
  }
  const std::string number = std::to_string(named.seq);
  const std::string by = named.writer.empty() ? std::string(named.speaker) : named.writer;
  room.RemoveLine(row);
  Tell(room, line, Fill("%s번 줄을 지웠습니다.", {number}));
  LogModeration(room, line.request, line.speaker, ModerationAct::RemoveLine, by, Fill("(number %s)", {number}));
}

// A user, with his newest line still in the ring, or one line with its
// writer. The reporter's last kReportsPerMinute reports must span a minute.
void Report(CRoomServer& room, const TalkLine& line) {
  UserEntry& reporter = *line.speaker;
  const int64_t now = room.clock().ElapsedMilliseconds();
  if (now - reporter.reportsAt.front() < kReportWindow) {
    Tell(
        room, line,
        Fill("신고는 1분에 %s번까지 할 수 있습니다. 잠시 뒤에 다시 해 주십시오.", {std::to_string(kReportsPerMinute)}));
    return;
  }
  std::string text;
  std::string target;
  std::string detail;
  const UserEntry* user = line.target != nullptr && line.target != line.speaker ? line.target : nullptr;
  if (user != nullptr) {
    const std::string_view nick = user->nick;
    text = Fill("[신고] %s님이 %s님을 신고했습니다.", {line.nick, nick});
    if (const std::optional<size_t> row = NamedLineRow(room, nick)) {
      const LineEntry& newest = std::as_const(room.lines)[*row];
      text.append(Fill(" 최근 줄(%s번): ", {std::to_string(newest.seq)})).append(Quoted(newest));
    }
    target = nick;
  } else {
    const LineEntry& named = std::as_const(room.lines)[*NamedLineRow(room, line.argument)];
    const std::string number = std::to_string(named.seq);
    text = Fill("[신고] %s님이 %s번 줄을 신고했습니다: ", {line.nick, number}).append(Quoted(named));
    target = named.writer.empty() ? std::string(named.speaker) : named.writer;
    detail = Fill("(line %s)", {number});
  }

  // Every room master and the supervisor but the reporter himself.
  int32_t told = 0;
  for (const UserEntry& moderator : std::as_const(room.users).Listed()) {
    if ((moderator.status != RoomMaster && moderator.status != Supervisor) || &moderator == &reporter) continue;
    room.PostWhisper("도우미", "red", text, moderator.nick);
    ++told;
  }
  if (told == 0) {
    Tell(room, line, "지금 방에 신고를 받을 방장이나 사이폴이 없습니다.");
    return;
  }
  std::rotate(reporter.reportsAt.begin(), reporter.reportsAt.begin() + 1, reporter.reportsAt.end());
  reporter.reportsAt.back() = now;
  Tell(room, line, "신고를 방장과 사이폴에게 전했습니다.");
  LogModeration(room, line.request, line.speaker, ModerationAct::Report, target, detail);
}

}  // namespace vesk
