// The ban list: the cursor's wrap, what Find searches and what Lift steps.
#include "room/ban_list.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(BanListTest, AddWrapsFindSearchesUpToTheCursorOnly) {
  BanList bans;
  EXPECT_TRUE(bans.NeverUsed());
  for (int i = 1; i <= BanList::kRows + 1; ++i) bans.Add("n" + std::to_string(i), "10.0.0.1");
  EXPECT_FALSE(bans.NeverUsed());
  EXPECT_EQ(bans.cursor(), 1);
  EXPECT_EQ(bans[1].nick, "n10");
  EXPECT_EQ(bans.Find("n10"), 1);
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

}  // namespace
}  // namespace vesk
