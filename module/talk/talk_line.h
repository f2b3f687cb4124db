// One typed line as the talk stages see it, and the stages that the three
// talk files share: the command table (talk_commands.cpp), the follow-ups of
// a public line and the helper's replies (bot_rules.cpp). Chat (chat.cpp)
// works the line out once and runs the stages in order.
#ifndef VESK_TALK_TALK_LINE_H
#define VESK_TALK_TALK_LINE_H

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "room/decimal.h"
#include "room/room_server.h"
#include "room/room_state.h"
#include "talk/function_ref.h"

namespace vesk {

struct TalkLine {
  std::string_view nick;   // the request's nick
  std::string_view color;  // the request's colour
  std::string_view text;   // the whole line, neutralised
  bool hasWord = false;    // false for a line of spaces only
  std::string_view word;   // first space-separated word
  bool hasArgument = false;
  std::string_view argument;           // everything after the first space
  UserEntry* speaker = nullptr;        // never null once the line is accepted
  UserEntry* target = nullptr;         // highest row whose nick is the argument
  UserEntry* addressee = nullptr;      // highest row whose nick is the word
  CRequestContext* request = nullptr;  // for lines to the server's log
  // An argument "nick duration" of the timed commands: the highest row of
  // nick, the duration as typed and in minutes (beyond the longest allowed
  // as typed); null, empty and 0 when its last word is no duration.
  UserEntry* timedTarget = nullptr;
  std::string_view durationWord;
  int64_t durationMinutes = 0;
  // The text holds a word of the room's word list (room/word_list.h); the
  // supervisor's never does.
  bool holdsListedWord = false;

  bool WordIs(std::string_view command) const { return hasWord && word == command; }
};

// An argument whose last word is a duration ("10분", "2시간", "3일"): the
// nickname before it, the word and its minutes (the longest allowed and
// one more, for any longer).
struct TimedArgument {
  std::string_view nick;
  std::string_view word;
  int64_t minutes = 0;
};
std::optional<TimedArgument> SplitDuration(std::string_view argument);

// The commands of one stay's moderation (talk/user_moderation.cpp):
// ignoring a user, numbered lines in one's frames, one line removed by a
// room master, and reports to the room's masters and supervisor.
void IgnoreUser(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
void StopIgnoring(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
void ListIgnored(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
void ToggleLineNumbers(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
void RemoveNamedLine(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
void Report(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
// The row of the lines ring that argument names: the newest line its
// writer typed, else the line of that number ("123" or "123번"); none for
// an empty row.
std::optional<size_t> NamedLineRow(const CRoomServer& room, std::string_view argument) VESK_REQUIRES(room.roomLock);

// A line whose text others would see and that holds a listed word is not
// posted: its writer is told why, and it is counted. True when refused.
bool RefusesListedWord(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
// The helper's words to the writer of such a line.
std::string_view ListedWordNotice();

// The command table, top to bottom. True when a command ended the line.
bool RunCommandStage(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);

// Follow-ups of a publicly posted line that belong to the commands: the
// ban-list reply and the warning, then the "/" action rewrite of the row
// the line was posted to.
void PostBanListAndWarning(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);
void RewriteAction(CRoomServer& room, const TalkLine& line, LineEntry& posted) VESK_REQUIRES(room.roomLock);

// The time announcement, for a line that is exactly the time word.
void PostTimeReply(CRoomServer& room, const TalkLine& line) VESK_REQUIRES(room.roomLock);

// The helper's phrase replies, then its keyword reply, for a public line:
// kRepliesPerLine at most, each posted only while mayPost() allows another
// row (the typist's budget of lines).
inline constexpr int32_t kRepliesPerLine = 3;
void PostRuleReplies(CRoomServer& room, std::string_view text, FunctionRef<bool()> mayPost)
    VESK_REQUIRES(room.roomLock);

// pattern with each "%s" replaced, in order, by the next value; the values
// are inserted as they are and never scanned again.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace vesk

#endif  // VESK_TALK_TALK_LINE_H
