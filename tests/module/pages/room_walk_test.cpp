// Two stays from entry to exit, request by request, as the browsers' frames
// make them: the frameset, the first frame loads, talk, a whisper, the user
// list, leaving and the reaping of the row.
#include <gtest/gtest.h>

#include <string>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

using RoomWalkTest = RoomTest;

bool Has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }

// The entry key of a frameset, as its message frame's address carries it.
std::string KeyOf(const std::string& frameset) {
  const std::string mark = "ODefault?nick=";
  size_t at = frameset.find("wtorg=", frameset.find(mark));
  if (at == std::string::npos) return "";
  at += 6;
  return frameset.substr(at, frameset.find('"', at) - at);
}

TEST_F(RoomWalkTest, TwoUsersEnterTalkWhisperAndLeave) {
  // abc enters at 09:05:07, bob at 09:05:20; each gets a key of his own.
  const std::string abcKey = KeyOf(Get("Default?nick=abc&color=red", "10.0.0.1").body);
  ASSERT_FALSE(abcKey.empty());
  Get("ODefault?nick=abc&wtorg=" + abcKey, "10.0.0.1");
  Get("Chat2?nick=abc&wt=4865&wtorg=" + abcKey + "&color=red&talk=입장(Thursday,09:05)", "10.0.0.1");
  clock.AdvanceSeconds(13);
  const std::string bobKey = KeyOf(Get("Default2?nick=bob&color=blue", "10.0.0.2").body);
  ASSERT_FALSE(bobKey.empty());
  Get("ODefault?nick=bob&wtorg=" + bobKey, "10.0.0.2");
  Get("Chat2?nick=bob&wt=4865&wtorg=" + bobKey + "&color=blue&talk=입장(Thursday,09:05)", "10.0.0.2");

  std::string list = Get("OWho").body;
  EXPECT_TRUE(Has(list, "접속자(2/40)"));
  EXPECT_TRUE(Has(list, "&nbsp;@abc</font> <br><font color=white>&nbsp;bob</font> <br>"));

  // A public line reaches both frames; the whisper only its two parties.
  Post("ODefault2", "nick=abc&wt=4865&wtorg=" + abcKey + "&color=red&talk=hello+all&talk2=", "10.0.0.1");
  std::string sent =
      Post("ODefault2", "nick=bob&wt=4865&wtorg=" + bobKey + "&color=blue&talk=abc+psst&talk2=", "10.0.0.2").body;
  std::string seen = Get("ODefault?nick=abc&wtorg=" + abcKey, "10.0.0.1").body;
  EXPECT_TRUE(Has(seen, "<font color=red>abc : hello all</font> <br>"));
  EXPECT_TRUE(Has(sent, "<font color=red>abc : hello all</font> <br>"));
  EXPECT_TRUE(Has(seen, "bob(귓속말) : psst</font> <br>"));
  EXPECT_TRUE(Has(sent, "bob(abc) : psst</font> <br>"));
  Admit("cat", 1, "10.0.0.3");
  Get("ODefault?nick=cat&wtorg=1", "10.0.0.3");
  EXPECT_FALSE(Has(Get("ODefault?nick=cat&wtorg=1", "10.0.0.3").body, "psst"));

  // bob leaves: the nickname and the seat are free at once.
  EXPECT_TRUE(Has(Get("Gopendaro?nick=bob&wt=" + bobKey + "&color=blue&talk=", "10.0.0.2").body, "location.href"));
  EXPECT_TRUE(Has(Get("ODefault?nick=abc&wtorg=" + abcKey, "10.0.0.1").body,
                  "<font color=blue>bob : (퇴장:Thursday,09:05)</font> <br>"));
  list = Get("OWho").body;
  EXPECT_TRUE(Has(list, "접속자(2/40)"));  // abc and cat
  EXPECT_FALSE(Has(list, "bob"));
  EXPECT_TRUE(Has(Get("Default?nick=bob&color=blue", "10.0.0.2").body, "<frameset"));

  // abc's frame stops reloading: two minutes later the list drops him too.
  clock.AdvanceSeconds(3 * 60);
  Get("ODefault?nick=cat&wtorg=1", "10.0.0.3");
  list = Get("OWho").body;
  EXPECT_TRUE(Has(list, "접속자(1/40)"));
  EXPECT_FALSE(Has(list, "abc"));
}

}  // namespace
}  // namespace vesk::testing
