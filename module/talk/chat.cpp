// Chat: one typed line, from the speaker lookup to the helper's replies.
//
// The line is split once into its command word and argument, the speaker,
// target and addressee rows are looked up in the user table, and the
// stages run in their fixed order: the command table, the word list, the
// life of the whispers, a whisper or away-message request, the public posting with its
// follow-ups, the time reply. Chat writes nothing into the page; a line it
// does not accept leaves no trace.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "markup/html_sanitizer.h"
#include "room/decimal.h"
#include "room/room_server.h"
#include "talk/talk_line.h"

namespace vesk {
namespace {

// Where the command word and the argument lie. Neutralising keeps every
// byte in place, so the offsets hold in the typed line and in its copy.
struct Split {
  bool hasWord = false;
  size_t wordBegin = 0;
  size_t wordLength = 0;
  bool hasArgument = false;
  size_t argumentBegin = 0;
};

// Words are separated by spaces (byte 32) only. The argument starts after
// the first space of the line, so a line that begins with a space carries
// its command word inside the argument too.
Split SplitLine(std::string_view text) {
  Split split;
  size_t begin = text.find_first_not_of(' ');
  if (begin != std::string_view::npos) {
    size_t end = std::min(text.find(' ', begin), text.size());
    split.hasWord = true;
    split.wordBegin = begin;
    split.wordLength = end - begin;
  }
  size_t space = text.find(' ');
  if (space != std::string_view::npos) {
    split.hasArgument = true;
    split.argumentBegin = space + 1;
  }
  return split;
}

// Left, Expelled and Frozen (7 and up) post nothing.
constexpr UserStatus kLastSpeakingStatus = UserStatus{6};

bool MayPostHtml(UserStatus status) { return status == RoomMaster || status == Supervisor || status == Trusted; }

void Neutralise(std::string& text) {
  for (char& c : text) {
    if (c == '<') {
      c = '[';
    } else if (c == '>') {
      c = ']';
    }
  }
}

// A line whose word names a user who takes whispers: with an argument it
// becomes a whisper, without one to an away user it asks for his message.
// True when the line was consumed.
bool RunWhisperStage(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock) {
  const UserEntry* addressee = line.addressee;
  if (addressee == nullptr || addressee->status == NoWhisper || addressee->nick == "사이폴") {
    return false;
  }
  if (line.hasArgument) {
    room.PostWhisper(line.nick, "blue", line.argument, line.word);
    return true;
  }
  if (addressee->status != Away) return false;
  room.PostLine("도우미", "green", Fill("%s님이 %s님의 잠수메시지를 요청합니다.", {line.nick, addressee->nick}));
  room.PostLine(Fill("%s님의 잠수메시지", {addressee->nick}), "blue", addressee->awayMessage);
  return true;
}

// Flood control: every line typed takes a row from its stay's budget
// (CRoomServer::TakeLine); a line that finds none is dropped, and the
// helper tells the stay once why. True when the line is dropped.
bool DropsFlood(CRoomServer& room, UserEntry& speaker) VESK_REQUIRES(room.roomLock) {
  const CRoomServer::LineVerdict verdict = room.TakeLine(speaker, true);
  if (verdict == CRoomServer::LineVerdict::Taken) {
    speaker.flooding = false;
    return false;
  }
  if (!speaker.flooding) {
    speaker.flooding = true;
    room.PostWhisper("도우미", "green",
                     verdict == CRoomServer::LineVerdict::RoomFull
                         ? "지금 대화방에 한꺼번에 너무 많은 줄이 올라와서 이 줄은 전해지지 않았습니다. "
                           "잠시 뒤에 천천히 입력해 주십시오."
                         : "짧은 시간에 너무 많은 줄을 보내셔서 다음 줄들은 전해지지 않습니다. "
                           "천천히 입력해 주십시오.",
                     speaker.nick);
  }
  return true;
}

// Slow mode: a stay's line sooner than the room's interval after its last
// one is not posted, and the helper tells the stay the seconds left. The
// clock is read only while the room has an interval. True when held.
bool HeldBySlowMode(CRoomServer& room, UserEntry& speaker) VESK_REQUIRES(room.roomLock) {
  if (room.slowSeconds <= 0 || speaker.status == RoomMaster || speaker.status == Supervisor) {
    return false;
  }
  const int64_t now = room.clock().ElapsedMilliseconds();
  const int64_t left = speaker.lastLineAt + int64_t{room.slowSeconds} * 1000 - now;
  if (left <= 0) {
    speaker.lastLineAt = now;
    return false;
  }
  room.PostWhisper("도우미", "green",
                   Fill("대화간격이 %s초입니다. %s초 뒤에 다시 입력해 주십시오.",
                        {std::to_string(room.slowSeconds), std::to_string((left + 999) / 1000)}),
                   speaker.nick);
  return true;
}

constexpr std::string_view kListedWordNotice =
    "이 줄에는 대화방에서 쓸 수 없는 말이 들어 있어 전해지지 않았습니다. 고쳐서 다시 입력해 주십시오.";

}  // namespace

std::string_view ListedWordNotice() { return kListedWordNotice; }

bool RefusesListedWord(CRoomServer& room, const TalkLine& line) {
  if (!line.holdsListedWord) return false;
  room.counters.wordRefusals.fetch_add(1, std::memory_order_relaxed);
  room.PostWhisper("도우미", "green", kListedWordNotice, line.nick);
  return true;
}

std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  size_t size = pattern.size();
  for (std::string_view value : values) size += value.size();
  std::string out;
  out.reserve(size);
  const std::string_view* next = values.begin();
  size_t from = 0;
  for (size_t at = pattern.find("%s"); at != std::string_view::npos && next != values.end();
       at = pattern.find("%s", from)) {
    out.append(pattern, from, at - from);
    out.append(*next++);
    from = at + 2;
  }
  out.append(pattern, from);
  return out;
}

void CRoomServer::Chat(CRequestContext& c, std::string_view nick, std::string_view /*wt*/, std::string_view wtorg,
                       std::string_view color, std::string_view talk) {
  // Called directly, Chat is held to the same checks as through the talk
  // form; a line that fails them leaves no trace.
  if (!PassesLineChecks(c, nick, color, talk)) return;
  // A stay speaks only from the address it was registered from; the
  // highest matching row is the speaker.
  TypeLine(c, nick, color, talk, users.FindStay(nick, DecimalValue(wtorg), c.RemoteHost()));
}

TypedLine CRoomServer::TypeLine(CRequestContext& c, std::string_view nick, std::string_view color,
                                std::string_view talk, UserEntry* speaker) {
  TalkLine line;
  line.request = &c;
  line.nick = nick;
  line.color = color;

  // The highest matching row wins each lookup; target and addressee are
  // looked up on the line as typed.
  const Split split = SplitLine(talk);
  const std::string_view typedWord = talk.substr(split.wordBegin, split.wordLength);
  const std::string_view typedArgument = talk.substr(std::min(split.argumentBegin, talk.size()));
  line.speaker = speaker;
  if (split.hasArgument) {
    line.target = users.FindNick(typedArgument);
    if (const std::optional<TimedArgument> timed = SplitDuration(typedArgument)) {
      line.timedTarget = users.FindNick(timed->nick);
      line.durationWord = timed->word;
      line.durationMinutes = timed->minutes;
    }
  }
  if (split.hasWord) line.addressee = users.FindNick(typedWord);
  if (line.speaker == nullptr || line.speaker->status > kLastSpeakingStatus) return TypedLine::Silenced;
  if (DropsFlood(*this, *line.speaker)) return TypedLine::Flooded;
  if (HeldBySlowMode(*this, *line.speaker)) return TypedLine::Held;

  // HTML rights keep the allowed markup; the sanitized line is split anew,
  // as it may be shorter or longer than the typed one.
  std::string text;
  Split textSplit = split;
  if (MayPostHtml(line.speaker->status)) {
    text = SanitizeHtml(talk, {c.RoomHost(), imageHosts});
    textSplit = SplitLine(text);
  } else {
    text = talk;
    Neutralise(text);
  }
  line.text = text;
  line.hasWord = textSplit.hasWord;
  line.word = line.text.substr(textSplit.wordBegin, textSplit.wordLength);
  line.hasArgument = textSplit.hasArgument;
  if (textSplit.hasArgument) line.argument = line.text.substr(textSplit.argumentBegin);

  line.holdsListedWord = line.speaker->status != Supervisor && words.Finds(line.text);

  // Of the commands, only those that show their argument to others
  // (잠수, 방제목) refuse a listed word; every other line does.
  if (RunCommandStage(*this, line)) return TypedLine::Taken;
  if (RefusesListedWord(*this, line)) return TypedLine::Refused;
  TickWhispers();
  if (!RunWhisperStage(*this, line)) {
    LineEntry& posted = PostLine(nick, color, line.text);
    posted.writer = nick;
    PostBanListAndWarning(*this, line);
    RewriteAction(*this, line, posted);
    // Called inside this hold; the analysis does not follow into lambdas.
    PostRuleReplies(*this, line.text, [&]() VESK_NO_THREAD_SAFETY_ANALYSIS { return TakeLines(*line.speaker); });
  }
  PostTimeReply(*this, line);
  return TypedLine::Taken;
}

}  // namespace vesk
