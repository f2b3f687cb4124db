// What a user sends reaches other users' pages only as text: every request
// value a user controls, written into each page it reaches, with a payload
// for the place it lands in (text, unquoted and quoted attribute, address,
// script string, a CP949 lead byte before a quote).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../entry/refusal_page.h"
#include "../talk/talk_fixture.h"
#include "room/portal.h"

namespace vesk::testing {
namespace {

constexpr char kTag[] = "<script>t()</script>";
constexpr char kQuote[] = "x\" onload=\"t()";
constexpr char kBlank[] = "red onmouseover=t()";
constexpr char kScriptQuote[] = "x');t();('";
constexpr char kLeadQuote[] = "\xB0\"><svg onload=t()>";

class MarkupTest : public TalkTest {
 protected:
  // alice (key 100) types, bob (key 200) watches, each from his own address.
  void TwoUsers(UserStatus aliceStatus = Normal) {
    AddUser("alice", 100, aliceStatus, "10.0.0.1");
    AddUser("bob", 200, Normal, "10.0.0.2");
  }
  std::string Frame(const char* nick, int key, const char* host) {
    return Get("ODefault?nick=" + std::string(nick) + "&wtorg=" + std::to_string(key), host).body;
  }
  std::string BobsFrame() { return Frame("bob", 200, "10.0.0.2"); }
  std::string AlicesFrame() { return Frame("alice", 100, "10.0.0.1"); }
  void SayAlice(std::string_view talk) { Say(Stay{"alice", 100, "10.0.0.1"}, talk); }

  // Every setting at once through Config, with one value replaced.
  void Configure(const std::string& field, std::string_view value) {
    room->pass = "pw";
    std::string query = "Config?";
    const char* fields[][2] = {{"tback", "white"}, {"ttcolor", "orange"}, {"back", "white"},
                               {"ior", "4"},       {"tit", "title"},      {"eurl", "http://e.example"},
                               {"ub", "black"},    {"uti", "black"},      {"utt", "red"},
                               {"utc", "white"},   {"wmnow", "10"},       {"pass", "pw"},
                               {"pass2", ""}};
    for (const auto& [name, plain] : fields) {
      query += std::string(name) + "=" + (name == field ? Encode(value) : Encode(plain)) + "&";
    }
    query.pop_back();
    ASSERT_NE(Get(query).body.find("환경설정이 끝났습니다."), std::string::npos);
  }
};

struct Row {
  const char* what;
  std::function<std::string()> page;
  std::vector<std::string> absent;
  std::vector<std::string> present;
};

TEST_F(MarkupTest, RequestValuesReachPagesOnlyAsText) {
  const Row rows[] = {
      {"talk of a normal user, in another's frame",
       [&] {
         TwoUsers();
         SayAlice(std::string(kTag) + kQuote);
         return BobsFrame();
       },
       {"<script>"},
       {"alice : [script]t()[/script]x\" onload=\"t()</font>"}},
      {"talk of a room master",
       [&] {
         TwoUsers(RoomMaster);
         SayAlice("<b>ok</b><img src=x onerror=t()><script>t()</script><a href=javascript:t()>a</a>");
         return BobsFrame();
       },
       {"<script>", "onerror", "javascript:"},
       {"alice : <b>ok</b><img src=\"x\"><a rel=\"noopener noreferrer\">a</a></font>"}},
      {"the first arrival in an empty room, through the talk form",
       [&] {
         Get("ODefault?nick=alice&wtorg=100", "10.0.0.1");  // alone: room master
         Get("ODefault?nick=bob&wtorg=200", "10.0.0.2");
         Post("ODefault2", "nick=alice&wt=1&wtorg=100&color=red&talk=" + Encode(kTag) + "&talk2=", "10.0.0.1");
         return BobsFrame();
       },
       {"<script>", "t()"},
       {"<font color=red>alice : </font>"}},
      {"colour of a line posted by Chat directly",
       [&] {
         TwoUsers();
         Get("Chat?nick=alice&wt=1&wtorg=100&color=" + Encode(std::string("red>") + kTag) + "&talk=hi", "10.0.0.1");
         return BobsFrame();
       },
       {"<script>", "alice : hi"},
       {}},
      {"a whisper's text",
       [&] {
         TwoUsers();
         SayAlice(std::string("bob ") + kTag);
         return BobsFrame();
       },
       {"<script>"},
       {"alice(귓속말) : [script]t()[/script]</font>"}},
      {"an away message asked for",
       [&] {
         TwoUsers();
         SayAlice(std::string("잠수 ") + kTag);
         Say(Stay{"bob", 200, "10.0.0.2"}, "alice");
         return BobsFrame();
       },
       {"<script>"},
       {"alice님의 잠수메시지 : [script]t()[/script]</font>"}},
      {"a room title set by a room master",
       [&] {
         TwoUsers(RoomMaster);
         SayAlice(std::string("방제목 <b>방</b>") + kTag);
         return BobsFrame();
       },
       {"<script>"},
       {"<B><b>방</b></B>"}},
      {"the address of a pop-up, in a script string",
       [&] {
         TwoUsers();
         SayAlice(std::string("이동 ") + kScriptQuote);
         return AlicesFrame();
       },
       {"window.open('x');"},
       {"window.open('x%27);t();(%27') || veskBlocked('x%27);t();(%27'); </SCRIPT>"}},
      {"the card of a pop-up, in a script string",
       [&] {
         TwoUsers();
         SayAlice("로르카드 x\");t();(\"");
         return AlicesFrame();
       },
       // A room without a card service opens its own login page instead.
       {"/x\");t();("},
       {PortalIsStandalone(PortalCardBase) ? "window.open(\"/\", \"lorcard\"" : "/x%22);t();(%22\", \"lorcard\""}},
      {"Whoin's name, in text and in the refresh address",
       [&] { return Get("Whoin?name=" + Encode(kLeadQuote)).body; },
       {"<svg", "name=\xB0\""},
       {"URL=vesk.dll?Whoin?name=\xB0%22%3E%3Csvg%20onload%3Dt()%3E\"", "<h5>\xB0\"&gt;&lt;svg onload=t()&gt;(0/40)"}},
      {"wt and wtorg of the input frame, for an unknown speaker",
       [&] {
         return Get("Chat2?nick=alice&wt=1" + Encode(kTag) + "&wtorg=100" + Encode(kQuote) + "&color=red&talk=hi").body;
       },
       {"<script>", "\" onload"},
       {"name=wt value=1 size=10>", "name=wtorg value=100 size=10>", "Leaving?nick=alice&wt=100&color=red&talk=\""}},
      {"wtorg of the message frame",
       [&] {
         AddUser("alice", 100, Normal, "10.0.0.1");
         return Get("ODefault?nick=alice&wtorg=100" + Encode(kQuote + std::string(kTag)), "10.0.0.1").body;
       },
       {"<script>", "onload"},
       {"nick=alice&wtorg=100\">\n", "nick=alice&wtorg=100\"> <font"}},
      {"a nickname with + and a colour with #, in the frameset's addresses",
       [&] { return Get("Default?nick=C%2B%2Bguy&color=%23FF0000").body; },
       {"C++guy", "color=#FF0000"},
       {"ODefault?nick=C%2B%2Bguy&wtorg=", "Chat2?nick=C%2B%2Bguy&wt=",
        "&color=%23FF0000&talk=입장(Thursday,09:05)\""}},
      {"a nickname with ' and =, in the input frame's value and links",
       [&] { return Get("Chat2?nick=" + Encode("'a=b") + "&wt=1&wtorg=100&color=red&talk=hi").body; },
       {"value='a"},
       {"name=nick value=&#39;a&#61;b size=10>", "Leaving?nick=%27a%3Db&wt=100&"}},
      {"Config: a colour setting, unquoted",
       [&] {
         TwoUsers();
         Configure("back", kBlank);
         return BobsFrame();
       },
       {" onmouseover="},
       {"bgcolor=red&#32;onmouseover&#61;t() link=red"}},
      {"Config: the user-list colour, unquoted",
       [&] {
         Configure("utc", std::string("red>") + kTag);
         AddUser("bob", 200);
         return Get("OWho").body;
       },
       {"<script>"},
       {"<font color=red&#62;&#60;script&#62;t()&#60;/script&#62;>&nbsp;bob"}},
      {"Config: the reload time, quoted",
       [&] {
         TwoUsers();
         Configure("ior", std::string("4") + kQuote);
         return BobsFrame();
       },
       {"\" onload=\""},
       {"content=\"4x&quot; onload=&quot;t(); URL="}},
      {"Config: the title, as markup",
       [&] {
         TwoUsers();
         Configure("tit", std::string("<b>t</b>") + kTag);
         return BobsFrame();
       },
       {"<script>"},
       {"<B><b>t</b></B>"}},
      {"Config: the home page, in a link",
       [&] {
         Configure("eurl", std::string("http://e/\">") + kTag);
         return Get("Default?nick=a&color=red").body;
       },
       {"<script>", "http://e/\""},
       {"<a href=\"http://e/&quot;&gt;&lt;script&gt;t()&lt;/script&gt;\""}},
      {"Config: the home page, in the exit script",
       [&] {
         Configure("eurl", std::string("http://e/\";t();\"") + kTag);
         return Get("Leaving?nick=alice&wt=100&color=red&talk=").body;
       },
       {"<script>t", "\";t();\""},
       {"location.href = \"http://e/%22;t();%22%3Cscript%3Et()%3C/script%3E\";"}},
  };
  for (const Row& row : rows) {
    MakeRoom();
    // The entries the rows' first frame loads belong to.
    Admit("alice", 100, "10.0.0.1");
    Admit("bob", 200, "10.0.0.2");
    Admit("alice", 100);
    Admit("'a=b", 100);
    const std::string page = row.page();
    for (const std::string& piece : row.absent) {
      EXPECT_EQ(page.find(piece), std::string::npos) << row.what << ": has " << piece << "\n" << page;
    }
    for (const std::string& piece : row.present) {
      EXPECT_NE(page.find(piece), std::string::npos) << row.what << ": lacks " << piece << "\n" << page;
    }
  }
}

// The names the room speaks under are refused at every entry check, the
// helper's speakers included.
TEST_F(MarkupTest, RoomNamesAreRefusedAsNicknames) {
  std::vector<std::string> names = {"도우미", "사이폴", "원자시계", "접속금지자"};
  for (const BotRule& rule : room->keywordRules) names.emplace_back(rule.speaker);
  for (const BotRule& rule : room->phraseRules) names.emplace_back(rule.speaker);
  for (const std::string& name : names) {
    EXPECT_EQ(Get("Default?nick=" + Encode(name) + "&color=red").body, RefusalPage(kBadNickMessage)) << name;
    EXPECT_EQ(Get("ODefault?nick=" + Encode(name) + "&wtorg=1").body, RefusalPage(kBadNickMessage)) << name;
    EXPECT_EQ(room->users.count(), 0) << name;
  }
  // Names that only contain one are ordinary.
  EXPECT_NE(Get("Default?nick=" + Encode("도우미2") + "&color=red").body.find("<frameset"), std::string::npos);
}

// "C++guy" in "#FF0000" from the frameset to the exit link: every address of
// the stay brings the same nickname and colour back.
TEST_F(MarkupTest, NicknameAndColourSurviveEveryAddress) {
  auto between = [](const std::string& page, const std::string& from, const std::string& to) {
    size_t begin = page.find(from);
    if (begin == std::string::npos) return std::string();
    begin += from.size();
    return page.substr(begin, page.find(to, begin) - begin);
  };
  const std::string frameset = Get("Default?nick=C%2B%2Bguy&color=%23FF0000", "10.0.0.1").body;
  const std::string message = "ODefault?" + between(frameset, "vesk.dll?ODefault?", "\"");
  const std::string input = "Chat2?" + between(frameset, "vesk.dll?Chat2?", "\"");
  ASSERT_FALSE(message.empty()) << frameset;
  ASSERT_FALSE(input.empty()) << frameset;
  const std::string frame = Get(message, "10.0.0.1").body;
  ASSERT_EQ(room->users.count(), 1);
  EXPECT_EQ(room->users[1].nick, "C++guy");
  const std::string form = Get(input, "10.0.0.1").body;
  const LineEntry& entry = room->lines.FromNewest(1);
  EXPECT_EQ(entry.speaker + "|" + entry.color, "C++guy|#FF0000");
  // The refresh address is the message frame's own.
  EXPECT_FALSE(Get(between(frame, "URL=vesk.dll?", "\""), "10.0.0.1").body.empty());
  Get("Leaving?" + between(form, "<a href=\"vesk.dll?Leaving?", "\""), "10.0.0.1");
  EXPECT_EQ(room->users.count(), 0);
}

}  // namespace
}  // namespace vesk::testing
