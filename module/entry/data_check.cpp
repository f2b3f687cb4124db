// The entry checks: address, nickname, colour and talk length.
//
// Every request that carries a nickname starts with one of the three checks.
// The first failing test writes the whole refusal page and the check answers
// 1; when all pass nothing is written and it answers 0. DataCheck0 runs the
// nickname tests, DataCheck adds the colour tests, DataCheck2 the talk length.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "markup/escape.h"
#include "markup/room_head.h"
#include "room/decimal.h"
#include "room/portal.h"
#include "room/room_server.h"

namespace vesk {
namespace {

constexpr char kBannedMessage[] =
    "<center>귀하의 IP Address는 사이폴에 의하여 접속이 금지된 IP Address 입니다.<br><br><br><br>";
constexpr char kBadNickMessage[] =
    "<center>귀하의 접속 대화명이 정상적이지 않습니다.<br>같은 문제가 계속 발생한다면 영문 대화명으로 입장하여 주시기 "
    "바랍니다.<br><br><br><br>";
constexpr char kColorMessage[] =
    "<center>귀하가 선택한 색상에 문제가 있습니다.<br>다시 정상적으로 입장하여 주시기 바랍니다.<br><br><br><br>";
constexpr char kNickLengthMessage[] =
    "<center>대화명은 한글기준으로 2자 이상이거나 7자 이내이어야 합니다.<br><br><br><br>";
constexpr char kTalkLengthMessage[] =
    "<center>너무 긴 문장을 입력하셨습니다.<br>허용되는 문장의 길이는 220자 입니다.<br><br><br><br>";

struct Fields {
  std::string_view nick;
  std::string_view color;
  std::string_view talk;
};

// Control bytes would end up raw in every viewer's page; the others would
// break the addresses and tags the nickname goes into.
constexpr std::array<bool, 256> kBadNickBytes = [] {
  std::array<bool, 256> bad{};
  for (int b = 0; b < 0x20; ++b) bad[b] = true;
  bad[0x7F] = true;
  for (unsigned char b : std::string_view("<> #&?%\"")) bad[b] = true;
  return bad;
}();

bool BadNickChars(const Fields& f) {
  for (unsigned char b : f.nick) {
    if (kBadNickBytes[b]) return true;
  }
  return false;
}

// The colour goes unquoted into <font color=...> of every page, so only a
// colour word or a "#" number may pass; this also refuses < > & ? %.
bool BadColorChars(const Fields& f) {
  for (unsigned char b : f.color) {
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '#';
    if (!plain) return true;
  }
  return false;
}

// The names the room itself speaks under; a user may not take one.
constexpr std::string_view kRoomNames[] = {
    "도우미", "사이폴", "원자시계", "접속금지자", "사용명령어", "이동명령", "로르채트",
};

// The longest of them, in bytes.
constexpr size_t kLongestRoomName =
    std::ranges::max(kRoomNames, {}, [](std::string_view name) { return name.size(); }).size();

// The room's names are Korean through and through: no ASCII byte.
constexpr bool kRoomNamesKorean = std::ranges::all_of(kRoomNames, [](std::string_view name) {
  return std::ranges::all_of(name, [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
});
static_assert(kRoomNamesKorean);

// The length of the CP949 character at `at`: a byte from 0x81 on leads a
// two-byte character (its second byte may be any of 0x41..0xFE, so no test
// may look at a byte on its own), any other byte stands alone.
size_t CharLength(std::string_view text, size_t at) {
  return static_cast<unsigned char>(text[at]) >= 0x81 && at + 1 < text.size() ? 2 : 1;
}

// How a symbol passes for something it is not in the user list.
enum class Look {
  Blank,   // draws nothing, or an empty space
  Mark,    // a full-width form of a mark the list puts before a name
  Stroke,  // a dot, accent or line that reads as decoration of a name
};

struct Lookalike {
  uint16_t first;  // CP949 code, lead byte high
  uint16_t last;
  Look look;
};

// The two-byte symbols that a name may not hide behind. Hangul syllables,
// Hanja, the jamo but ㅣ and the filler, full-width letters and digits and
// the other symbols keep their ordinary use.
constexpr Lookalike kLookalikes[] = {
    {0xA1A1, 0xA1A1, Look::Blank},   // "　" the full-width space
    {0xA1A9, 0xA1A9, Look::Blank},   // the soft hyphen, drawn as nothing
    {0xA4D4, 0xA4D4, Look::Blank},   // "ㅤ" the Hangul filler, a blank a syllable wide
    {0xA3A3, 0xA3A5, Look::Mark},    // "＃＄％" of the marks # $ %
    {0xA3AA, 0xA3AA, Look::Mark},    // "＊" of *
    {0xA3C0, 0xA3C0, Look::Mark},    // "＠" of @, the room master's mark
    {0xA4D3, 0xA4D3, Look::Stroke},  // "ㅣ" a lone upright stroke, read as | or l
    {0xA2A5, 0xA2A5, Look::Stroke},  // "´" the spacing accents, specks beside a name
    {0xA2A7, 0xA2AD, Look::Stroke},  // "ˇ˘˝˚˙¸˛"
    {0xA2B0, 0xA2B0, Look::Stroke},  // "ː"
    {0xA6A1, 0xA6E4, Look::Stroke},  // "─│┌…╊" the box drawing row: lines and corners
};

// What the table says of the character at `at`; none for an ordinary one.
std::optional<Look> LookOf(std::string_view text, size_t at) {
  if (CharLength(text, at) != 2) return std::nullopt;
  const uint16_t code =
      static_cast<uint16_t>(static_cast<unsigned char>(text[at]) << 8 | static_cast<unsigned char>(text[at + 1]));
  for (const Lookalike& entry : kLookalikes) {
    if (code >= entry.first && code <= entry.last) return entry.look;
  }
  return std::nullopt;
}

// The nickname as it reads: without blanks and punctuation, ASCII or
// full-width (rows A1 and A3 of CP949 hold the symbols and the full-width
// ASCII), and without the lookalikes. Reading stops once it can be none of
// the room's names: longer than all of them, or holding an ASCII letter or
// digit.
class NickReading {
 public:
  explicit NickReading(std::string_view nick) {
    for (size_t at = 0; at < nick.size() && length_ <= kLongestRoomName && !ascii_; at += CharLength(nick, at)) {
      const unsigned char b = static_cast<unsigned char>(nick[at]);
      if (CharLength(nick, at) == 2) {
        const unsigned char trail = static_cast<unsigned char>(nick[at + 1]);
        const bool symbol =
            b == 0xA1 || (b == 0xA3 && !((trail >= 0xB0 && trail <= 0xB9) || (trail >= 0xC1 && trail <= 0xDA) ||
                                         (trail >= 0xE1 && trail <= 0xFA)));
        if (!symbol && !LookOf(nick, at)) {
          read_[length_++] = nick[at];
          read_[length_++] = nick[at + 1];
        }
        continue;
      }
      const bool letter = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
      if (letter) read_[length_++] = static_cast<char>(b);
      ascii_ = letter && b < 0x80;
    }
  }
  std::string_view text() const { return {read_.data(), length_}; }
  // The reading holds an ASCII letter or digit.
  bool ascii() const { return ascii_; }

 private:
  std::array<char, kLongestRoomName + 2> read_{};  // one character past the longest
  size_t length_ = 0;
  bool ascii_ = false;
};

bool ReservedNick(const Fields& f) {
  const NickReading read(f.nick);
  if (read.ascii()) return false;
  for (std::string_view name : kRoomNames) {
    if (read.text() == name) return true;
  }
  return false;
}

// The user list puts a mark before a nickname for its status; a nickname
// may not begin with one, or its full-width form, nor after blanks and
// strokes, and pass for a room master or a trusted user.
bool StartsWithMark(const Fields& f) {
  for (size_t at = 0; at < f.nick.size(); at += CharLength(f.nick, at)) {
    const std::optional<Look> look = LookOf(f.nick, at);
    if (look == Look::Mark) return true;
    if (!look) return std::string_view("@$*%#").find(f.nick[at]) != std::string_view::npos;
  }
  return false;
}

// A nickname of lookalikes alone shows in the list as nothing, or as a mark
// with no name.
bool OnlyLookalikes(const Fields& f) {
  if (f.nick.empty()) return false;
  for (size_t at = 0; at < f.nick.size(); at += CharLength(f.nick, at)) {
    if (!LookOf(f.nick, at)) return false;
  }
  return true;
}

// Lengths in bytes.
constexpr size_t kShortestField = 3;
constexpr size_t kLongestNick = 14;
constexpr size_t kLongestColor = 20;
constexpr size_t kLongestTalk = 220;

bool BadNickLength(const Fields& f) { return f.nick.size() < kShortestField || f.nick.size() > kLongestNick; }
bool BadColorLength(const Fields& f) { return f.color.size() < kShortestField || f.color.size() > kLongestColor; }
bool TalkTooLong(const Fields& f) { return f.talk.size() > kLongestTalk; }

// Which checks run a test: DataCheck0 level 0, DataCheck up to 1,
// DataCheck2 up to 2.
enum Level { kNickLevel = 0, kColorLevel = 1, kTalkLevel = 2 };

struct FieldTest {
  Level level;
  bool (*fails)(const Fields&);
  const char* message;
};

// After the address test, in this order; the first failure decides.
constexpr FieldTest kFieldTests[] = {
    {kNickLevel, BadNickChars, kBadNickMessage},   {kNickLevel, ReservedNick, kBadNickMessage},
    {kNickLevel, StartsWithMark, kBadNickMessage}, {kNickLevel, OnlyLookalikes, kBadNickMessage},
    {kColorLevel, BadColorChars, kColorMessage},   {kNickLevel, BadNickLength, kNickLengthMessage},
    {kColorLevel, BadColorLength, kColorMessage},  {kTalkLevel, TalkTooLong, kTalkLengthMessage},
};

// The message of the first failing test, or null when all pass.
// banned: the address is on the room's ban list or the site's.
const char* FirstRefusal(bool banned, Level level, const Fields& fields) {
  if (banned) return kBannedMessage;
  for (const FieldTest& test : kFieldTests) {
    if (test.level <= level && test.fails(fields)) return test.message;
  }
  return nullptr;
}

// A refusal message of this file as plain words: each run of tags a
// blank, none at either end. The messages are the room's own, so no tag
// is ever cut.
std::string PlainWords(std::string_view message) {
  std::string out;
  bool inTag = false;
  for (char ch : message) {
    if (ch == '<' || ch == '>') {
      inTag = ch == '<';
      if (inTag && !out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (!inTag) {
      out.push_back(ch);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The metrics' reason for a refusal message of this file.
RefusalReason ReasonOf(const char* message) {
  if (message == kBannedMessage) return RefusalReason::Banned;
  if (message == kBadNickMessage) return RefusalReason::BadNick;
  if (message == kColorMessage) return RefusalReason::BadColor;
  if (message == kNickLengthMessage) return RefusalReason::NickLength;
  return RefusalReason::TalkLength;
}

}  // namespace

void CRoomServer::WriteRefusal(CRequestContext& c, std::string_view message, RefusalReason reason,
                               std::string_view refresh) {
  counters.Refused(reason);
  c << "<html lang=ko> <head><title>Lorvia Pendaro</title>" << kRoomHead << refresh << " </head>\n"
    << "<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\" vlink=\"#800080\" alink=\"#FF0000\">\n"
    << "<br><br><br><br><br><h5>" << message << "<a href=\"" << QuotedAttr{eurl} << "\" target=_top>[홈페이지]</a>"
    << "<a href=\"" << PortalChatUrl << "\" target=_top>[펜다로]</a></center></h5>"
    << "</body> </html>";
}

bool CRoomServer::AddressBanned(std::string_view host) const {
  if (bans.HasHost(host)) return true;
  return !siteBans.empty() && siteBans.Has(host, clock().ElapsedMilliseconds());
}

bool CRoomServer::PassesLineChecks(CRequestContext& c, std::string_view nick, std::string_view color,
                                   std::string_view talk) {
  return FirstRefusal(AddressBanned(c.RemoteHost()), kTalkLevel, {nick, color, talk}) == nullptr;
}

std::string CRoomServer::RefuseLine(CRequestContext& c, std::string_view nick, std::string_view color,
                                    std::string_view talk) {
  const char* message = FirstRefusal(AddressBanned(c.RemoteHost()), kTalkLevel, {nick, color, talk});
  if (message == nullptr) return {};
  counters.Refused(ReasonOf(message));
  return PlainWords(message);
}

int CRoomServer::DataCheck0(CRequestContext& c, std::string_view nick) {
  const char* message = FirstRefusal(AddressBanned(c.RemoteHost()), kNickLevel, {nick, {}, {}});
  if (message == nullptr) return 0;
  WriteRefusal(c, message, ReasonOf(message));
  return 1;
}

int CRoomServer::DataCheck(CRequestContext& c, std::string_view nick, std::string_view color) {
  const char* message = FirstRefusal(AddressBanned(c.RemoteHost()), kColorLevel, {nick, color, {}});
  if (message == nullptr) return 0;
  WriteRefusal(c, message, ReasonOf(message));
  return 1;
}

int CRoomServer::DataCheck2(CRequestContext& c, std::string_view nick, std::string_view color, std::string_view talk) {
  const char* message = FirstRefusal(AddressBanned(c.RemoteHost()), kTalkLevel, {nick, color, talk});
  if (message == nullptr) return 0;
  WriteRefusal(c, message, ReasonOf(message));
  return 1;
}

// A refusal drawn in place of the message frame carries the frame's own
// refresh, so the room comes back by itself once the user has read why. Only
// a nickname that passes its own tests is put into the address: any other
// would be refused again by the frame, or would break out of the tag.
int CRoomServer::DataCheck2InFrame(CRequestContext& c, std::string_view nick, std::string_view color,
                                   std::string_view talk, std::string_view wtorg) {
  const std::string& host = c.RemoteHost();
  const char* message = FirstRefusal(AddressBanned(host), kTalkLevel, {nick, color, talk});
  if (message == nullptr) return 0;
  std::string refresh;
  if (FirstRefusal(AddressBanned(host), kNickLevel, {nick, {}, {}}) == nullptr) {
    refresh.append("<meta http-equiv=\"REFRESH\" content=\"");
    AppendEscaped(refresh, QuotedAttr{ior});
    refresh.append("; URL=vesk.dll?ODefault?nick=");
    AppendEscaped(refresh, QueryValue{nick});
    refresh.append("&wtorg=").append(std::to_string(DecimalValue(wtorg))).append("\">");
  }
  WriteRefusal(c, message, ReasonOf(message), refresh);
  return 1;
}

}  // namespace vesk
