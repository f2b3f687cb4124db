// Pages of other sites and proxies nobody listed, against the real room:
// another site's page may read the room but never enter, talk or set it;
// a proxy that is not trusted never makes its clients local.
#include <gtest/gtest.h>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

constexpr char kPassword[] = "pw-for-tests-7";

TEST(CrossSite, AnotherSitesPageMayReadButNotChangeTheRoom) {
  TestServer server{{"--module", kRoomModule.string(), "--site", kBuiltSite.string(), "--allow-origin",
                     "https://portal.example.org"}};
  ASSERT_TRUE(server.process->started()) << server.process->err();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string enter = "nick=mallory&color=red";
  const Case cases[] = {
      {"entry from a form of another site", PostRequest("/vesk.dll?Default", enter, "Sec-Fetch-Site: cross-site\r\n"),
       403},
      {"entry with another Origin, no fetch metadata",
       PostRequest("/vesk.dll?Default", enter, "Origin: http://evil.example\r\n"), 403},
      {"entry with an opaque Origin", PostRequest("/vesk.dll?Default", enter, "Origin: null\r\n"), 403},
      {"a line posted from another site",
       PostRequest("/vesk.dll?ODefault2",
                   "nick=a&wt=1&wtorg=1&color=red&talk=x&talk2=", "Sec-Fetch-Site: cross-site\r\n"),
       403},
      {"a live page's line posted from another site",
       PostRequest("/vesk.dll?OPost", "nick=a&wtorg=1&color=red&talk=x", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"a leave beaconed from another site",
       PostRequest("/vesk.dll?OLeave", "nick=a&wtorg=1&color=red", "Origin: http://evil.example\r\n"), 403},
      {"a stay taken over from another site",
       PostRequest("/vesk.dll?OTakeOver", "nick=mallory&color=red&wtorg=1&left=1", "Sec-Fetch-Site: cross-site\r\n"),
       403},
      {"the live page's own leave beacon",
       PostRequest("/vesk.dll?OLeave", "nick=a&wtorg=1&color=red",
                   "Origin: http://localhost\r\nSec-Fetch-Site: same-origin\r\n"),
       204},
      {"a frame of another site's frameset",
       GetRequest("/vesk.dll?ODefault?nick=abc&wtorg=1", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"leaving, linked from another site",
       GetRequest("/vesk.dll?Leaving?nick=abc&wt=1&color=red&talk=", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"the settings", GetRequest("/vesk.dll?Config?pass=x", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"entry named in the body of a reading post",
       PostRequest("/vesk.dll?Whoin", "VeskCommand=Default&nick=evil1&color=navy", "Sec-Fetch-Site: cross-site\r\n"),
       403},
      {"the settings named in the body, in another letter case",
       PostRequest("/vesk.dll?OWho", "veskcommand=CONFIG&pass=x", "Origin: http://evil.example\r\n"), 403},
      // Spellings the module's reading and the check must read alike.
      {"entry named in the body, every name in mixed case",
       PostRequest("/vesk.dll?wHOIN", "vEsKcOmMaNd=dEfAuLt&nick=evil2&color=navy", "Sec-Fetch-Site: cross-site\r\n"),
       403},
      {"entry named in the body before a zero byte",
       PostRequest("/vesk.dll?Whoin", std::string("VeskCommand=Default&nick=evil4&color=navy\0&x", 44),
                   "Sec-Fetch-Site: cross-site\r\n"),
       403},
      {"the settings as a GET's leading name behind a reading one",
       GetRequest("/vesk.dll?VeskCommand=Config&pass=x?Whoin", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"Whoin on another site's page", GetRequest("/vesk.dll?Whoin?name=x", "Sec-Fetch-Site: cross-site\r\n"), 200},
      {"the static site", GetRequest("/chat.htm", "Sec-Fetch-Site: cross-site\r\n"), 200},
      {"the room's own login page", PostRequest("/vesk.dll?Default", enter, "Sec-Fetch-Site: same-origin\r\n"), 200},
      {"the same host as Origin",
       PostRequest("/vesk.dll?Default", "nick=alice&color=red", "Origin: http://localhost\r\n"), 200},
      {"the portal the operator allowed",
       PostRequest("/vesk.dll?Default", "nick=carol&color=red",
                   "Sec-Fetch-Site: cross-site\r\nOrigin: https://portal.example.org\r\n"),
       200},
  };
  for (const Case& c : cases) {
    auto response = Fetch(server.port(), c.request);
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->status, c.status) << c.what << "\n" << response->body;
  }
  auto list = Fetch(server.port(), GetRequest("/vesk.dll?Whoin?name=x"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body.find("mallory"), std::string::npos);
  EXPECT_EQ(list->body.find("evil1"), std::string::npos);
  for (const char* evil : {"evil2", "evil4"}) EXPECT_EQ(list->body.find(evil), std::string::npos) << evil;
}

// A proxy on this machine that is not listed as trusted: its clients are
// not local, so the settings and the status pages stay closed.
TEST(CrossSite, AProxyNobodyListedMakesNoClientLocal) {
  TestServer server{{"--module", kRoomModule.string(), "--site", kBuiltSite.string()},
                    {{"pendaro.cfg", std::string(kPassword) + "\n"}}};
  ASSERT_TRUE(server.process->started()) << server.process->err();
  const std::string config = std::string("/vesk.dll?Config?tback=white&ttcolor=orange&back=white&ior=4&tit=t") +
                             "&eurl=http://x&ub=black&uti=black&utt=red&utc=white&wmnow=10&pass=" + kPassword +
                             "&pass2=";
  auto proxied = Fetch(server.port(), GetRequest(config, "X-Forwarded-For: 203.0.113.9\r\n"));
  ASSERT_TRUE(proxied);
  EXPECT_NE(proxied->body.find("127.0.0.1"), std::string::npos) << "the failure page";
  auto metrics = Fetch(server.port(), GetRequest("/metrics", "X-Forwarded-For: 203.0.113.9\r\n"));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 403);
  auto direct = Fetch(server.port(), GetRequest("/metrics"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);
}

}  // namespace
}  // namespace vesk::server_test
