// A room built without portal addresses stands alone: every link, exit and
// pop-up of its pages leads back to its own login page, the site's root.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "room/portal.h"
#include "talk_fixture.h"

namespace vesk::testing {
namespace {

// Every address a page sends the browser to: links, redirects, pop-ups.
std::vector<std::string> Targets(const std::string& page) {
  static const std::regex kTarget(R"re((?:<a\s[^>]*?href\s*=\s*|window\.open\(\s*)["']([^"']*)["'])re",
                                  std::regex::icase);
  std::vector<std::string> out;
  for (std::sregex_iterator it(page.begin(), page.end(), kTarget), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class StandaloneLinksTest : public TalkTest {
 public:
  using TalkTest::AddUser;
  using TalkTest::Get;
  using TalkTest::room;

  // What a user's pop-up commands put in the action ring, as one text.
  std::string Actions(const std::string& talk) {
    const UserEntry& alice = AddUser("alice", 100);
    const Mark mark = MarkRings();
    Say(alice, talk);
    std::string out;
    for (const std::string& action : ActionsSince(mark)) out += action;
    return out;
  }
};

struct LinkCase {
  const char* what;
  std::function<std::string(StandaloneLinksTest&)> page;
};

TEST_F(StandaloneLinksTest, EveryPageLeadsToTheLoginPage) {
  if (!PortalIsStandalone(PortalChatBase) || !PortalIsStandalone(PortalHomeBase) ||
      !PortalIsStandalone(PortalShopBase) || !PortalIsStandalone(PortalMailBase) ||
      !PortalIsStandalone(PortalCardBase)) {
    GTEST_SKIP() << "built with portal addresses";
  }
  const LinkCase cases[] = {
      {"taken nickname",
       [](StandaloneLinksTest& t) {
         t.AddUser("abc");
         return t.Get("Default?nick=abc&color=red").body;
       }},
      {"bad nickname", [](StandaloneLinksTest& t) { return t.Get("Default2?nick=ab&color=red").body; }},
      {"room full",
       [](StandaloneLinksTest& t) {
         t.room->maxUsers = 1;
         t.AddUser("bob");
         return t.Get("Default?nick=abc&color=red").body;
       }},
      {"expelled",
       [](StandaloneLinksTest& t) {
         t.AddUser("bob", 200);
         t.AddUser("abc", 0, Expelled);
         return t.Get("ODefault?nick=abc&wtorg=307").body;
       }},
      {"leaving",
       [](StandaloneLinksTest& t) {
         t.AddUser("abc", 307);
         return t.Get("Leaving?nick=abc&wt=307&color=red&talk=").body;
       }},
      {"going to the portal",
       [](StandaloneLinksTest& t) {
         t.AddUser("abc", 307);
         return t.Get("Gopendaro?nick=abc&wt=307&color=red&talk=").body;
       }},
      {"홈페이지", [](StandaloneLinksTest& t) { return t.Actions("홈페이지"); }},
      {"로르비아", [](StandaloneLinksTest& t) { return t.Actions("로르비아"); }},
      {"펜다로", [](StandaloneLinksTest& t) { return t.Actions("펜다로"); }},
      {"로르쇼핑", [](StandaloneLinksTest& t) { return t.Actions("로르쇼핑"); }},
      {"로르메일", [](StandaloneLinksTest& t) { return t.Actions("로르메일"); }},
      {"로르카드", [](StandaloneLinksTest& t) { return t.Actions("로르카드"); }},
      {"로르카드 birthday", [](StandaloneLinksTest& t) { return t.Actions("로르카드 birthday"); }},
  };
  for (const LinkCase& c : cases) {
    MakeRoom();
    const std::string page = c.page(*this);
    std::vector<std::string> targets = Targets(page);
    // A redirect is a script assignment, not an attribute.
    if (const size_t at = page.find("location.href = \""); at != std::string::npos) {
      const size_t from = at + 17;
      targets.push_back(page.substr(from, page.find('"', from) - from));
    }
    EXPECT_FALSE(targets.empty()) << c.what << ": " << page;
    // The login page: the site's root, or chat.htm beside the module.
    for (const std::string& target : targets) {
      EXPECT_TRUE(target == "/" || target == "chat.htm") << target << " in " << c.what << ": " << page;
    }
  }
}

}  // namespace
}  // namespace vesk::testing
