// The ban list: the cursor's wrap, what Find searches and what Lift steps,
// a thousand rows, bans that end.
#include "room/ban_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(BanListTest, AddWrapsFindSearchesUpToTheCursorOnly) {
  BanList bans;
  EXPECT_TRUE(bans.NeverUsed());
  for (int i = 1; i <= BanList::kRows + 1; ++i) bans.Add("n" + std::to_string(i), "10.0.0.1");
  EXPECT_FALSE(bans.NeverUsed());
  EXPECT_EQ(bans.cursor(), 1);
  const std::string newest = "n" + std::to_string(BanList::kRows + 1);
  EXPECT_EQ(bans[1].nick, newest);
  EXPECT_EQ(bans.Find(newest), 1);
  EXPECT_EQ(bans.Find("n2"), 0);  // above the cursor
  EXPECT_TRUE(bans.HasHost("10.0.0.1"));
  EXPECT_FALSE(bans.HasHost(""));
}

TEST(BanListTest, AnIPv6BanHoldsItsSlash64UntilLifted) {
  BanList bans;
  bans.Add("a", "2001:db8:1:2::5");
  bans.Add("b", "10.0.0.1");
  EXPECT_TRUE(bans.HasHost("2001:db8:1:2:ffff::1"));
  EXPECT_FALSE(bans.HasHost("2001:db8:1:3::5"));
  EXPECT_FALSE(bans.HasHost("10.0.0.2"));
  bans.Lift("a");
  EXPECT_FALSE(bans.HasHost("2001:db8:1:2:ffff::1"));
  EXPECT_FALSE(bans.HasHost("2001:db8:1:2::5"));
}

TEST(BanListTest, OnlyLiftingTheCursorRowStepsItBack) {
  BanList bans;
  bans.Add("a", "h1");
  bans.Add("b", "h2");
  bans.Lift("a");
  EXPECT_EQ(bans.cursor(), 2);
  EXPECT_TRUE(bans[1].nick.empty() && bans[1].host.empty());
  bans.Lift("b");
  EXPECT_EQ(bans.cursor(), 1);
  bans.Lift("nobody");
  EXPECT_EQ(bans.cursor(), 1);
  bans.Lift("");  // row 1 is empty now and matches the empty name
  EXPECT_EQ(bans.cursor(), BanList::kRows);
  EXPECT_FALSE(bans.HasHost("h1"));
}

TEST(BanListTest, AThousandBansAreHeldAndTheNextOverwritesTheOldest) {
  ASSERT_GE(BanList::kRows, 1000);
  // Odd rows ban an IPv4 address, even ones an IPv6 /64.
  const auto host = [](int i, int last) {
    char text[48];
    if (i % 2 == 1) {
      std::snprintf(text, sizeof text, "10.%d.%d.%d", i / 250, i % 250, last);
    } else {
      std::snprintf(text, sizeof text, "2001:db8:%x:1::%x", i, last);
    }
    return std::string(text);
  };
  BanList bans;
  for (int i = 1; i <= BanList::kRows; ++i) bans.Add("n" + std::to_string(i), host(i, 1), "sypol");
  int held = 0;
  for (int i = 1; i <= BanList::kRows; ++i) held += bans.HasHost(host(i, i % 2 == 1 ? 1 : 99));
  EXPECT_EQ(held, BanList::kRows);
  EXPECT_FALSE(bans.HasHost("10.0.1.2"));
  EXPECT_FALSE(bans.HasHost("2001:db8:2:2::1"));
  EXPECT_EQ(bans[BanList::kRows].setBy, "sypol");
  bans.Add("late", "10.250.0.1");
  EXPECT_EQ(bans.cursor(), 1);
  EXPECT_FALSE(bans.HasHost(host(1, 1)));
  EXPECT_TRUE(bans.HasHost("10.250.0.1"));
  EXPECT_TRUE(bans.HasHost(host(2, 5)));
}

TEST(BanListTest, EndedBansAreLiftedOnceAndTheOthersStay) {
  BanList bans;
  bans.Add("a", "10.0.0.1", "s1", 5000);
  bans.Add("b", "2001:db8:1:2::5", "s2", 9000);
  bans.Add("c", "10.0.0.3", "s1");       // no end
  bans.Add("d", "10.0.0.3", "s1", 100);  // the same address as c, for a while
  std::vector<std::string> ended;
  const auto collect = [&](const BanEntry& ban) { ended.push_back(ban.nick + "/" + ban.setBy); };
  bans.LiftEnded(99, collect);
  EXPECT_EQ(ended, std::vector<std::string>{});
  bans.LiftEnded(5000, collect);
  EXPECT_EQ(ended, (std::vector<std::string>{"a/s1", "d/s1"}));
  EXPECT_FALSE(bans.HasHost("10.0.0.1"));
  EXPECT_TRUE(bans.HasHost("10.0.0.3"));
  EXPECT_TRUE(bans.HasHost("2001:db8:1:2::7"));
  bans.LiftEnded(INT64_MAX / 2, collect);
  EXPECT_EQ(ended, (std::vector<std::string>{"a/s1", "d/s1", "b/s2"}));
  EXPECT_FALSE(bans.HasHost("2001:db8:1:2::5"));
  EXPECT_TRUE(bans.HasHost("10.0.0.3"));
  EXPECT_EQ(bans.Find("c"), 3);
  // The row at the cursor went, so the cursor stepped back to c's.
  EXPECT_EQ(bans.cursor(), 3);
}

}  // namespace
}  // namespace vesk
