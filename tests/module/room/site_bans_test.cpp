// The site's ban list as the host hands it: IPv4 addresses by their text,
// IPv6 by their /64 however the address is written, ends counted from the
// handing, and entries the room cannot take skipped.
#include "room/site_bans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vesk {
namespace {

VESK_SITE_BAN Ban(const char* address, DWORD secondsLeft = 0) {
  VESK_SITE_BAN ban{};
  ban.cbSize = sizeof ban;
  ban.dwSecondsLeft = secondsLeft;
  std::strncpy(ban.szAddress, address, sizeof ban.szAddress - 1);
  return ban;
}

TEST(SiteBansTest, MatchesAddressesAndSlash64sUntilTheirEnd) {
  std::vector<VESK_SITE_BAN> list = {
      Ban("203.0.113.7"),
      Ban("2001:db8:1:2::/64"),
      Ban("2001:db8:9:9:a:b:c:d", 60),  // an address stands for its /64
      Ban("10.0.0.0/8"),                // no other prefix is taken
      Ban(""),
  };
  VESK_SITE_BAN wrongSize = Ban("198.51.100.1");
  wrongSize.cbSize = 4;
  list.push_back(wrongSize);
  SiteBans bans;
  bans.Replace(list, 1000);
  struct Case {
    const char* host;
    int64_t now;
    bool banned;
  } const cases[] = {
      {"203.0.113.7", 1000, true},       {"203.0.113.8", 1000, false},     {"2001:db8:1:2:ffff::1", 1000, true},
      {"2001:DB8:1:2::", 1000, true},    {"2001:db8:1:3::1", 1000, false}, {"2001:db8:9:9::1", 60999, true},
      {"2001:db8:9:9::1", 61000, false},  // ended 60 s after the handing
      {"10.1.2.3", 1000, false},         {"198.51.100.1", 1000, false},    {"", 1000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(bans.Has(c.host, c.now), c.banned) << c.host << " at " << c.now;
  EXPECT_EQ(bans.size(), 3u);
  // A new list stands in place of the old one.
  bans.Replace(std::vector<VESK_SITE_BAN>{Ban("203.0.113.8")}, 1000);
  EXPECT_FALSE(bans.Has("203.0.113.7", 1000));
  EXPECT_TRUE(bans.Has("203.0.113.8", 1000));
  bans.Replace({}, 1000);
  EXPECT_TRUE(bans.empty());
}

}  // namespace
}  // namespace vesk
