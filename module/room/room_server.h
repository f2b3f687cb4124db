// CRoomServer: the one server object of the module, holding the whole room.
//
// Every command handler is a method of this class and all room state is its
// members. The dispatcher holds the room lock around each handler call, so
// handlers read and change the state freely; a handler that calls another
// handler (ODefault2 calls DataCheck2, Chat and ODefault) runs it inside the
// same hold. Each method that touches the room says so with
// VESK_REQUIRES(roomLock), and clang checks it (the clang-check preset).
// The tables are types of their own (room/ring.h, user_table.h,
// ban_list.h); they are public so tests can set a room up and look at it.
// While serving, only handlers touch them.
#ifndef VESK_ROOM_ROOM_SERVER_H
#define VESK_ROOM_ROOM_SERVER_H

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_server.h"
#include "host/request_context.h"
#include "host/room_facts.h"
#include "markup/html_sanitizer.h"
#include "room/address_budget.h"
#include "room/address_seats.h"
#include "room/ban_list.h"
#include "room/clock.h"
#include "room/entry_tickets.h"
#include "room/line_readers.h"
#include "room/page_parts.h"
#include "room/password_guard.h"
#include "room/ring.h"
#include "room/room_counters.h"
#include "room/room_rate.h"
#include "room/room_snapshot.h"
#include "room/room_state.h"
#include "room/site_bans.h"
#include "room/stay_limits.h"
#include "room/user_table.h"
#include "room/word_list.h"

namespace vesk {

class EventStream;  // pages/event_stream.h
class StreamHub;    // pages/event_stream.h: the live pages' LineReaders

using LineRing = Ring<LineEntry, kLinesAllocated, kLineRows>;
using WhisperRing = Ring<LineEntry, kWhispersAllocated, kWhisperRows>;
using ActionQueue = Ring<LineEntry, kActionsAllocated, kActionRows>;

// Beside the settings file: lines the ring shows in place of the
// installation notes.
inline constexpr char kFirstLinesFile[] = "first-lines.txt";

// The word list of the settings file's folder (room/word_list.h); empty
// when it has none it can take (room/config.cpp).
WordList ReadWordList(const std::string& configPath);

// The host's VESK_SITE_FIRST_LINES; "" when unset (room/config.cpp).
std::string SiteFirstLinesFromEnvironment();

struct RoomOptions {
  const Clock* clock = nullptr;            // the system clock when null
  std::string configPath = "pendaro.cfg";  // read once at construction
  StayLimits limits = StayLimits::FromEnvironment();
  // The hosts besides the room's own that pictures in lines may come from.
  std::vector<std::string> imageHosts = ReadImageHosts(std::getenv(VESK_IMAGE_HOSTS_VARIABLE));
  // The event streams' heartbeat period; 0: no heartbeat thread (a test
  // beats with BeatStreams).
  std::chrono::milliseconds heartbeat{15000};
  // The site's first lines, for a room without its own; "" for none.
  std::string siteFirstLinesPath = SiteFirstLinesFromEnvironment();
};

// What the message frame's registration found for a request's stay.
struct StayLookup {
  enum Kind {
    Stay,      // the stay's row (found, or added just now)
    Expelled,  // the row of the stay, which was expelled
    Ended,     // no row of this stay; the nickname is another stay's or none
    Full,      // a new stay, refused: the room or its address is full
  };
  Kind kind;
  UserEntry* user = nullptr;  // for Stay and Expelled
};

// What became of a line given to the talk stages (TypeLine).
enum class TypedLine : uint8_t {
  Taken,     // posted, or run as a talk command
  Silenced,  // its stay may not speak (frozen, left or none): dropped unseen
  Flooded,   // its address had no lines left: dropped (flood control)
  Held,      // sooner than the room's least interval (slow mode): not posted
  Refused,   // it holds a word of the word list: not posted, its writer told
};

class CRoomServer : public CCommandServer {
 public:
  CRoomServer() : CRoomServer(RoomOptions{}) {}
  explicit CRoomServer(RoomOptions options);
  ~CRoomServer() override;

  bool ReportVersion(HSE_VERSION_INFO& version) override;
  // Fills a VESK_ROOM_STATUS and hands it to the host (room/room_status.cpp).
  DWORD ReportStatus(EXTENSION_CONTROL_BLOCK& request) override;
  DWORD ReportOccupants(EXTENSION_CONTROL_BLOCK& request) override;
  // Ends every open stream, and every one asked for after, on the page the
  // host hands over (pages/event_stream.cpp).
  DWORD CloseRoom(EXTENSION_CONTROL_BLOCK& request) override VESK_EXCLUDES(roomLock);
  // The host's line for the seats of each address (room/address_seats.h).
  DWORD OpenSeatLine(EXTENSION_CONTROL_BLOCK& line) override { return seats.Open(line); }
  // The room's state for the next module, and the state of the last one
  // taken in place of the empty room (room/room_snapshot.cpp).
  DWORD SaveState(EXTENSION_CONTROL_BLOCK& request) override VESK_EXCLUDES(roomLock);
  DWORD RestoreState(EXTENSION_CONTROL_BLOCK& request) override VESK_EXCLUDES(roomLock);
  // The site operator's requests (room/site_requests.cpp): the site's ban
  // list in place of the one before, the room's users, and an act on one
  // stay.
  DWORD TakeSiteBans(EXTENSION_CONTROL_BLOCK& request) override VESK_EXCLUDES(roomLock);
  DWORD ReportUsers(EXTENSION_CONTROL_BLOCK& request) override VESK_EXCLUDES(roomLock);
  DWORD OperatorAct(EXTENSION_CONTROL_BLOCK& request) override VESK_EXCLUDES(roomLock);
  std::span<const CommandEntry> GetCommandTable() const override;

  // --- Commands, in command-table order ---
  void Chat(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
            std::string_view color, std::string_view talk) VESK_REQUIRES(roomLock);
  void Chat2(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
             std::string_view color, std::string_view talk) VESK_REQUIRES(roomLock);
  void ODefault2(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
                 std::string_view color, std::string_view talk, std::string_view talk2) VESK_REQUIRES(roomLock);
  void ODefault(CRequestContext& c, std::string_view nick, std::string_view wtorg) VESK_REQUIRES(roomLock);
  void Whoin(CRequestContext& c, std::string_view name) VESK_REQUIRES(roomLock);
  // wt is the entry key, read as a decimal number.
  void Leaving(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view color,
               std::string_view talk) VESK_REQUIRES(roomLock);
  // wt is the entry key, read as a decimal number.
  void Gopendaro(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view color,
                 std::string_view talk) VESK_REQUIRES(roomLock);
  // The checks answer 0 (passed, nothing written) or 1 (refusal page written).
  int DataCheck2(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view talk)
      VESK_REQUIRES(roomLock);
  int DataCheck(CRequestContext& c, std::string_view nick, std::string_view color) VESK_REQUIRES(roomLock);
  int DataCheck0(CRequestContext& c, std::string_view nick) VESK_REQUIRES(roomLock);
  // Whether the address is on the room's ban list or the site's.
  bool AddressBanned(std::string_view host) const VESK_REQUIRES(roomLock);
  // The tests of DataCheck2 without a page: true when all pass.
  bool PassesLineChecks(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view talk)
      VESK_REQUIRES(roomLock);
  // DataCheck2 for an answer that is no page: the refusal's words as plain
  // text, counted as its page would be; empty when all pass.
  std::string RefuseLine(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view talk)
      VESK_REQUIRES(roomLock);
  // DataCheck2 for the message frame: its refusal reloads the user's frame.
  int DataCheck2InFrame(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view talk,
                        std::string_view wtorg) VESK_REQUIRES(roomLock);
  void Default(CRequestContext& c, std::string_view nick, std::string_view color) VESK_REQUIRES(roomLock);
  void Default2(CRequestContext& c, std::string_view nick, std::string_view color) VESK_REQUIRES(roomLock);
  // The frameset of a stay, at the address a reload asks for; left 1 puts
  // the user list left, as Default does.
  void ORoom(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
             std::string_view color, std::string_view left) VESK_REQUIRES(roomLock);
  void Config(CRequestContext& c, std::string_view tback, std::string_view ttcolor, std::string_view back,
              std::string_view ior, std::string_view tit, std::string_view eurl, std::string_view ub,
              std::string_view uti, std::string_view utt, std::string_view utc, std::string_view wmnow,
              std::string_view pass, std::string_view pass2) VESK_REQUIRES(roomLock);
  void OWho(CRequestContext& c) VESK_REQUIRES(roomLock);
  // The stay's event stream (pages/event_stream.h).
  // last: the place of the last line the page showed; 0 or empty for none.
  void OStream(CRequestContext& c, std::string_view nick, std::string_view wtorg, std::string_view last)
      VESK_REQUIRES(roomLock);
  // The live page's typed line: ODefault2's checks and posting, answered
  // with a short status in place of the frame (pages/live_post.cpp).
  void OPost(CRequestContext& c, std::string_view nick, std::string_view wtorg, std::string_view color,
             std::string_view talk) VESK_REQUIRES(roomLock);
  // The live page closed or left: the stay ends after a short grace, unless
  // it is in use again by then (entry/leaving.cpp).
  void OLeave(CRequestContext& c, std::string_view nick, std::string_view wtorg, std::string_view color)
      VESK_REQUIRES(roomLock);
  // An entry from the browser of the nickname's open stay, proven by the
  // stay's key, takes that stay over; left as ORoom's (entry/entering.cpp).
  void OTakeOver(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view wtorg,
                 std::string_view left) VESK_REQUIRES(roomLock);

  // Lifts the timed freezes and bans that have ended, each with its line
  // to the room (talk/talk_commands.cpp).
  void CatchUp(CRequestContext& c) override VESK_REQUIRES(roomLock);
  void PublishChanges() override VESK_REQUIRES(roomLock);
  void DeliverChanges() override;
  // The heartbeat: each open stream's stay seen now, as a frame load would,
  // while its reader takes what is written; the idle reaped as the user
  // list does (a room of live pages loads no user list), and a comment to
  // every stream.
  void BeatStreams() VESK_EXCLUDES(roomLock);

  // --- Posting: advance the head, then overwrite the row it names ---
  // Each answers the row it wrote (room/posting.cpp).
  LineEntry& PostLine(std::string_view speaker, std::string_view color, std::string_view text) VESK_REQUIRES(roomLock);
  LineEntry& PostNotice(std::string_view text) VESK_REQUIRES(roomLock);
  void PostWhisper(std::string_view speaker, std::string_view color, std::string_view text, std::string_view target)
      VESK_REQUIRES(roomLock);
  void PostAction(std::string_view script, std::string_view target) VESK_REQUIRES(roomLock);
  void TickWhispers() VESK_REQUIRES(roomLock);
  // Empties one row of the lines ring, keeping its place in the history,
  // and tells the open streams to drop that line (room/posting.cpp).
  void RemoveLine(size_t row) VESK_REQUIRES(roomLock);
  // The stay's open streams drop the lines and whispers of the nickname
  // that they have shown: it is ignored now (pages/event_stream.cpp).
  void HideFromStreams(uint64_t stay, std::string_view nick) VESK_REQUIRES(roomLock);
  // Flood control (room/posting.cpp): takes a row of the stay's lines from
  // its budget, its address's and the room's. A refused line takes
  // nothing, but a typed one that only the room refuses still counts
  // against its stay and address.
  enum class LineVerdict {
    Taken,
    Spent,     // the stay or its address has no line left
    RoomFull,  // the room takes no more lines this fast
  };
  LineVerdict TakeLine(UserEntry& stay, bool typed) VESK_REQUIRES(roomLock);
  bool TakeLines(UserEntry& stay) VESK_REQUIRES(roomLock) { return TakeLine(stay, false) == LineVerdict::Taken; }

  const Clock& clock() const { return *clock_; }

  // The operator's limits and word list, fixed at load, and the guards the
  // limits set: the password window, the lines per stay (kept on its row),
  // per address and the room's, the keys the entry pages gave out, and the
  // frame loads with a key that holds no stay.
  const StayLimits limits;
  const std::vector<std::string> imageHosts;
  // Words no line may hold, read before the room serves (words.txt).
  const WordList words;
  PasswordGuard passwordGuard VESK_GUARDED_BY(roomLock);
  const Refill stayLines;
  AddressBudget lineBudget VESK_GUARDED_BY(roomLock);
  RoomRate roomRate VESK_GUARDED_BY(roomLock);
  EntryTickets tickets VESK_GUARDED_BY(roomLock);
  AddressBudget wrongKeyBudget VESK_GUARDED_BY(roomLock);

  // --- Room state, in declaration order ---
  std::string ior VESK_GUARDED_BY(roomLock);
  std::string back VESK_GUARDED_BY(roomLock);
  std::string tback VESK_GUARDED_BY(roomLock);
  std::string ttcolor VESK_GUARDED_BY(roomLock);
  std::string tit VESK_GUARDED_BY(roomLock);
  std::string eurl VESK_GUARDED_BY(roomLock);
  std::string ub VESK_GUARDED_BY(roomLock);
  std::string utc VESK_GUARDED_BY(roomLock);
  std::string uti VESK_GUARDED_BY(roomLock);
  std::string utt VESK_GUARDED_BY(roomLock);
  std::string pass VESK_GUARDED_BY(roomLock);  // never shown, posted or logged
  std::array<BotRule, kKeywordRules> keywordRules VESK_GUARDED_BY(roomLock);
  std::array<BotRule, kPhraseRules> phraseRules VESK_GUARDED_BY(roomLock);
  PhraseIndex phraseIndex VESK_GUARDED_BY(roomLock);  // of phraseRules (talk/bot_rules.cpp)
  int32_t wmnow VESK_GUARDED_BY(roomLock) = 10;
  int32_t maxUsers VESK_GUARDED_BY(roomLock) = 40;
  // The least interval in seconds between two lines of one stay (slow
  // mode); 0: none. Room masters and the supervisor are exempt.
  int32_t slowSeconds VESK_GUARDED_BY(roomLock) = 0;
  // No timed freeze ends before this (Clock::ElapsedMilliseconds); 0 has
  // the next request look at every row.
  int64_t nextFreezeEnd VESK_GUARDED_BY(roomLock) = 0;

  // --- The tables; guarded by roomLock, like everything above ---
  LineRing lines VESK_GUARDED_BY(roomLock){kLineFirstHead};
  WhisperRing whispers VESK_GUARDED_BY(roomLock);
  ActionQueue actions VESK_GUARDED_BY(roomLock);
  UserTable users VESK_GUARDED_BY(roomLock);
  BanList bans VESK_GUARDED_BY(roomLock);
  // The site's ban list, as the host last handed it.
  SiteBans siteBans VESK_GUARDED_BY(roomLock);
  // The place of the newest line or whisper in the room's history.
  uint64_t historySeq VESK_GUARDED_BY(roomLock) = 0;
  // How often the room master emptied the lines; live pages empty theirs.
  uint64_t roomsCleared VESK_GUARDED_BY(roomLock) = 0;
  // How many single lines were removed, and the places of the newest
  // kRemovalsKept of them (removal n at n % kRemovalsKept); live pages
  // drop them.
  uint64_t linesRemoved VESK_GUARDED_BY(roomLock) = 0;
  std::array<uint64_t, kRemovalsKept> removedLines VESK_GUARDED_BY(roomLock){};
  // Some stay has ignored someone: only then do the streams look up their
  // viewers' ignore lists. Never set back while the room runs.
  bool someoneIgnores VESK_GUARDED_BY(roomLock) = false;
  // The room's line readers, as the room asks them (room/line_readers.h),
  // and as the pages that open and feed them have them: the open event
  // streams (pages/event_stream.h). They have their own lock (taken after
  // this one); their heartbeat is stopped first when the room goes.
  LineReaders& readers() { return *readers_; }
  StreamHub& streams();
  // For the host's metrics; not room state.
  RoomCounters counters;
  // The seats of each address, as the host counts them across its rooms;
  // its own lock, taken after the room's.
  AddressSeats seats;
  bool settingsRead = false;  // the settings file was found and read
  // The settings as the room was loaded with them, before any Config: a
  // restored room keeps its own settings only where the new load gives the
  // same as the old one did, so a changed settings file wins.
  RoomSettings loadedSettings VESK_GUARDED_BY(roomLock);

 private:
  const std::unique_ptr<LineReaders> readers_;

  void ReadConfigFile(const std::string& path) VESK_REQUIRES(roomLock);  // room/config.cpp
  // False, changing nothing, when the file is missing or cannot be taken.
  bool ReadFirstLines(const std::string& path) VESK_REQUIRES(roomLock);  // room/config.cpp
  void InstallRules() VESK_REQUIRES(roomLock);                           // talk/bot_rules.cpp
  // Shared by Default, Default2 and OTakeOver; userListLeft puts the user
  // list left. heldKey: the key the browser kept of its open stay, which
  // that stay then gives over.
  void EnterRoom(CRequestContext& c, std::string_view nick, std::string_view color, bool userListLeft,
                 std::optional<int32_t> heldKey = std::nullopt) VESK_REQUIRES(roomLock);
  // The typed line of Chat once its checks have passed; speaker: the row of
  // the stay that typed it, or null.
  TypedLine TypeLine(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view talk,
                     UserEntry* speaker) VESK_REQUIRES(roomLock);
  // Shared by Leaving and Gopendaro.
  void LeaveRoom(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view color,
                 std::string_view talk, std::string_view target) VESK_REQUIRES(roomLock);
  // Ends the stays whose leave (OLeave) has come due and which no open
  // stream shows: each posts its exit line, as Leaving does, and may come
  // back within a minute, as a reaped stay may (entry/leaving.cpp).
  void EndLeftStays() VESK_REQUIRES(roomLock);
  // The steps of ODefault (pages/message_frame.cpp), in their order.
  StayLookup RegisterStay(std::string_view nick, int32_t key, std::string_view host) VESK_REQUIRES(roomLock);
  void AnswerMessageFrame(CRequestContext& c, std::string_view nick, int32_t key, StayLookup stay)
      VESK_REQUIRES(roomLock);
  void PassRoomMaster() VESK_REQUIRES(roomLock);
  void SendExpelled(CRequestContext& c, UserEntry& user) VESK_REQUIRES(roomLock);
  // The expulsion line, once for the stay.
  void PostExpulsion(UserEntry& user) VESK_REQUIRES(roomLock);
  void WriteMessageFrame(CRequestContext& c, std::string_view nick, int32_t key, const UserEntry& viewer)
      VESK_REQUIRES(roomLock);
  // The full-room page (entry/entering.cpp).
  void WriteRoomFull(CRequestContext& c) VESK_REQUIRES(roomLock);
  // The page of a stay that no longer matches a row.
  void WriteStayEnded(CRequestContext& c) VESK_REQUIRES(roomLock);
  // The same for a frame load; an address that keeps loading frames of no
  // stay, as a guesser of keys does, gets an empty answer.
  void AnswerStayEnded(CRequestContext& c) VESK_REQUIRES(roomLock);
  // The frame's parts that are alike for every viewer, current.
  const FrameParts& CurrentFrameParts() VESK_REQUIRES(roomLock);
  // Removes the rows of stays that stopped loading frames (and have no
  // open stream), left or hold no name (pages/user_list.cpp).
  void ReapIdle() VESK_REQUIRES(roomLock);
  // The user list page, current; the table is reaped before.
  const std::string& CurrentUserList() VESK_REQUIRES(roomLock);
  // The refusal page with its message and both links; refresh goes into
  // its head.
  void WriteRefusal(CRequestContext& c, std::string_view message, RefusalReason reason, std::string_view refresh = {})
      VESK_REQUIRES(roomLock);

  // The event stream's parts (pages/event_stream.cpp).
  void PublishTo(EventStream& stream) VESK_REQUIRES(roomLock);
  // The stream's end event for its stay, or none while the stay holds.
  EventBytes StreamEnd(EventStream& stream) VESK_REQUIRES(roomLock);
  void DrawStreamParts() VESK_REQUIRES(roomLock);
  // A full room that turns someone away first asks the readers of stays
  // seen only through their streams for a while whether anyone is there.
  void AskStreamReaders() VESK_REQUIRES(roomLock);

  // A row of the lines ring as the streams' event, and what it was drawn
  // from.
  struct DrawnLine {
    uint64_t seq = 0;
    uint64_t revision = 0;
    bool shown = false;  // an empty row is no line
    EventBytes event;
  };
  std::array<DrawnLine, kLineRows> streamRows_ VESK_GUARDED_BY(roomLock);
  // A whisper row as its readers' event, drawn for the first reader and
  // shared by the rest: to the target, and back to the speaker.
  struct DrawnWhisper {
    uint64_t seq = 0;
    uint64_t revision = 0;
    EventBytes toTarget, toSpeaker;
  };
  std::array<DrawnWhisper, kWhispersAllocated> streamWhispers_ VESK_GUARDED_BY(roomLock);
  // The remove event of removal n (at n % kRemovalsKept), drawn for the
  // first stream told of it.
  struct DrawnRemoval {
    uint64_t seq = 0;
    EventBytes event;
  };
  std::array<DrawnRemoval, kRemovalsKept> streamRemovals_ VESK_GUARDED_BY(roomLock);
  // PublishTo's list of what a stream is given, kept between calls.
  std::vector<std::pair<uint64_t, EventBytes>> streamNews_ VESK_GUARDED_BY(roomLock);
  std::string usersDrawn_ VESK_GUARDED_BY(roomLock);
  EventBytes usersEvent_ VESK_GUARDED_BY(roomLock);
  uint64_t usersVersion_ VESK_GUARDED_BY(roomLock) = 0;
  std::string titleDrawn_ VESK_GUARDED_BY(roomLock);
  EventBytes titleEvent_ VESK_GUARDED_BY(roomLock);
  uint64_t titleVersion_ VESK_GUARDED_BY(roomLock) = 0;
  // The end event of a room the host closed; none while it is open.
  EventBytes closedEnd_ VESK_GUARDED_BY(roomLock);

  // The earliest a leave may come due (UserEntry::leaveDue); none: the
  // largest time.
  int64_t leavesDue_ VESK_GUARDED_BY(roomLock) = INT64_MAX;

  FrameParts frameParts_ VESK_GUARDED_BY(roomLock);
  UserListPart userList_ VESK_GUARDED_BY(roomLock);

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
