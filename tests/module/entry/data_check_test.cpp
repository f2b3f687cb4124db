// The entry checks as commands: the refusal page, the order of the tests,
// the ban list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refusal_page.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

class DataCheckTest : public RoomTest {
 protected:
  // A request for which the server supplies no REMOTE_HOST.
  Response WithoutAddress(std::string query) {
    FakeHost host("GET", std::move(query));
    host.noRemoteHost();
    return Send(std::move(host));
  }
};

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(DataCheckTest, RefusalPageCarriesMessageAndBothLinks) {
  room->eurl = "http://home.example.org";
  Response r = Get("DataCheck0?nick=a");
  EXPECT_EQ(r.statusLine, "200 OK");
  EXPECT_EQ(r.body, RefusalPage(kNickLengthMessage, "http://home.example.org"));
}

struct CheckCase {
  std::string query;
  const char* message;  // null: passes, nothing written
};

std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.query; }

const std::vector<CheckCase> kCheckCases = {
    // Nickname length: 3 to 14 bytes, a Hangul syllable being two.
    {"DataCheck0?nick=abc", nullptr},
    {"DataCheck0?nick=ab", kNickLengthMessage},
    {"DataCheck0?nick=abcdefghijklmn", nullptr},
    {"DataCheck0?nick=abcdefghijklmno", kNickLengthMessage},
    {"DataCheck0?nick=가나", nullptr},
    {"DataCheck0?nick=가나다라마바사", nullptr},
    {"DataCheck0?nick=가나다라마바사아", kNickLengthMessage},
    // Nickname characters, tested before the length.
    {"DataCheck0?nick=a+b", kBadNickMessage},
    {"DataCheck0?nick=abc%3C", kBadNickMessage},
    {"DataCheck0?nick=abc%3E", kBadNickMessage},
    {"DataCheck0?nick=abc%23", kBadNickMessage},
    {"DataCheck0?nick=abc%26", kBadNickMessage},
    {"DataCheck0?nick=abc%3F", kBadNickMessage},
    {"DataCheck0?nick=abc%25", kBadNickMessage},
    {"DataCheck0?nick=abc%22", kBadNickMessage},
    // Control bytes would reach every viewer's page raw.
    {"DataCheck0?nick=abc%01", kBadNickMessage},
    {"DataCheck0?nick=abc%09", kBadNickMessage},
    {"DataCheck0?nick=abc%0A", kBadNickMessage},
    {"DataCheck0?nick=abc%1F", kBadNickMessage},
    {"DataCheck0?nick=abc%7F", kBadNickMessage},
    {"DataCheck0?nick=abc~", nullptr},
    // Nothing that passes for a mark of the user list or a name of the room.
    {"DataCheck0?nick=@boss", kBadNickMessage},
    {"DataCheck0?nick=*xyz", kBadNickMessage},
    {"DataCheck0?nick=%24abc", kBadNickMessage},
    {"DataCheck0?nick=b@ss", nullptr},
    {"DataCheck0?nick=사이폴　", kBadNickMessage},
    {"DataCheck0?nick=사이폴.", kBadNickMessage},
    {"DataCheck0?nick=사+이+폴", kBadNickMessage},
    {"DataCheck0?nick=도우미！", kBadNickMessage},
    {"DataCheck0?nick=사이폴2", nullptr},
    {"DataCheck0?nick=　　　　사이폴", kBadNickMessage},
    {"DataCheck0?nick=사이폴사이폴", nullptr},
    // Blanks, full-width marks and strokes hide nothing: the Hangul filler
    // draws as a blank, so "도우미ㅤ" shows in the list as the helper.
    {"DataCheck0?nick=사이폴ㅤ", kBadNickMessage},
    {"DataCheck0?nick=도우미ㅤ", kBadNickMessage},
    {"DataCheck0?nick=ㅤ사이폴", kBadNickMessage},
    {"DataCheck0?nick=사이폴˙", kBadNickMessage},
    {"DataCheck0?nick=사이폴ㅣ", kBadNickMessage},
    {"DataCheck0?nick=사이폴─", kBadNickMessage},
    {"DataCheck0?nick=ㅤ@boss", kBadNickMessage},
    {"DataCheck0?nick=　@boss", kBadNickMessage},
    {"DataCheck0?nick=＠boss", kBadNickMessage},
    {"DataCheck0?nick=ㅤ＊xyz", kBadNickMessage},
    {"DataCheck0?nick=ㅤㅤ", kBadNickMessage},
    {"DataCheck0?nick=　　　", kBadNickMessage},
    {"DataCheck0?nick=ㅣ──", kBadNickMessage},
    {"DataCheck0?nick=ㅤ", kBadNickMessage},  // before the length
    // Ordinary names keep passing: jamo, Hanja, full-width letters, a mark
    // after a name, and two-byte characters whose bytes, read across a
    // boundary, would be the filler (갇棹: B0A4 D4A1) or ＠ (간웩: B0A3 C0A1).
    {"DataCheck0?nick=ㅋㅋㅋ", nullptr},
    {"DataCheck0?nick=ㅡㅡ", nullptr},
    {"DataCheck0?nick=ㅣ가나", nullptr},
    {"DataCheck0?nick=學生", nullptr},
    {"DataCheck0?nick=ｂｏｓｓ", nullptr},
    {"DataCheck0?nick=철수＠", nullptr},
    {"DataCheck0?nick=갇棹", nullptr},
    {"DataCheck0?nick=간웩", nullptr},
    // Colours.
    {"DataCheck?nick=abc&color=red", nullptr},
    {"DataCheck?nick=abc&color=%23FF0000", nullptr},
    {"DataCheck?nick=abc&color=re", kColorMessage},
    {"DataCheck?nick=abc&color=abcdefghijklmnopqrst", nullptr},
    {"DataCheck?nick=abc&color=abcdefghijklmnopqrstu", kColorMessage},
    {"DataCheck?nick=abc&color=red%26", kColorMessage},
    {"DataCheck?nick=abc&color=red%3F", kColorMessage},
    {"DataCheck?nick=abc&color=red%25", kColorMessage},
    {"DataCheck?nick=abc&color=red%3E", kColorMessage},
    // Only letters, digits and "#": the colour is written unquoted into
    // <font color=...>, so a blank would open an attribute of its own.
    {"DataCheck?nick=abc&color=x+onclick%3Dalert(1)", kColorMessage},
    {"DataCheck?nick=abc&color=red;", kColorMessage},
    {"DataCheck?nick=abc&color=%22red%22", kColorMessage},
    {"DataCheck?nick=abc&color=빨강색", kColorMessage},
    // Order: nickname characters, colour characters, nickname length,
    // colour length, talk length.
    {"DataCheck?nick=a+b&color=%3C", kBadNickMessage},
    {"DataCheck?nick=ab&color=r%3C", kColorMessage},
    {"DataCheck?nick=ab&color=r", kNickLengthMessage},
    {"DataCheck2?nick=ab&color=r&talk=" + Repeat("x", 221), kNickLengthMessage},
    {"DataCheck2?nick=abc&color=r&talk=" + Repeat("x", 221), kColorMessage},
    // Talk length: at most 220 bytes.
    {"DataCheck2?nick=abc&color=red&talk=", nullptr},
    {"DataCheck2?nick=abc&color=red&talk=" + Repeat("x", 220), nullptr},
    {"DataCheck2?nick=abc&color=red&talk=" + Repeat("x", 221), kTalkLengthMessage},
    {"DataCheck2?nick=abc&color=red&talk=" + Repeat("가", 110), nullptr},
    {"DataCheck2?nick=abc&color=red&talk=" + Repeat("가", 111), kTalkLengthMessage},
};

TEST_F(DataCheckTest, TestsRunInOrderAndFirstFailureDecides) {
  for (const CheckCase& c : kCheckCases) {
    Response r = Get(c.query);
    EXPECT_EQ(r.statusLine, "200 OK") << c;
    EXPECT_EQ(r.body, c.message == nullptr ? "" : RefusalPage(c.message)) << c;
  }
}

struct BanCase {
  const char* banned;
  const char* address;
  bool refused;
};

TEST_F(DataCheckTest, BannedAddressIsRefusedWhateverTheFields) {
  const BanCase cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"host.example.com", "host.example.com", true},
      {"host.example.com", "HOST.example.com", false},  // exact bytes, case matters
      {"host.example.com", "host.example.co", false},   // a prefix is another address
      {"10.0.0.5", "10.0.0.50", false},
      // An IPv6 user is handed a /64: a ban holds all of it, and no more.
      {"2001:db8:1:2::5", "2001:db8:1:2::5", true},
      {"2001:db8:1:2::5", "2001:db8:1:2:a:b:c:d", true},
      {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.6", false},  // IPv4 users, each his own
  };
  const char* queries[] = {
      "DataCheck0?nick=abc",
      "DataCheck?nick=a+b&color=%3C",
      "DataCheck2?nick=abc&color=red&talk=hi",
  };
  for (const BanCase& c : cases) {
    MakeRoom();
    for (int row = 1; row < 9; ++row) room->bans.Add("", "");  // rows 1..8 stay empty
    room->bans.Add("bad", c.banned);
    for (const char* query : queries) {
      Response r = Get(query, c.address);
      if (c.refused) {
        EXPECT_EQ(r.body, RefusalPage(kBannedMessage)) << c.address << " " << query;
      } else {
        EXPECT_NE(r.body, RefusalPage(kBannedMessage)) << c.address << " " << query;
      }
    }
  }
}

// Unused ban rows hold the empty address; they must not turn away a request
// whose address the server could not supply.
TEST_F(DataCheckTest, EmptyBanRowsNeverMatch) {
  room->bans.Add("bad", "10.0.0.5");
  EXPECT_EQ(Get("DataCheck0?nick=abc", "").body, "");
  EXPECT_EQ(WithoutAddress("DataCheck0?nick=abc").body, "");
  std::string entry = WithoutAddress("Default?nick=abc&color=red").body;
  EXPECT_NE(entry.find("</head>\n<frameset"), std::string::npos) << entry;
}

}  // namespace
}  // namespace vesk::testing
