// The ring: where posting puts a row, and the two reading orders.
#include "room/ring.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using SmallRing = Ring<int, 5, 3>;

TEST(RingTest, PostWrapsAtTheLastUsedRowAndLeavesTheRestEmpty) {
  SmallRing ring;
  EXPECT_EQ(ring.head(), -1);
  for (int value = 1; value <= 4; ++value) ring.Post() = value;
  EXPECT_EQ(ring.head(), 0);
  EXPECT_EQ(ring[0], 4);
  EXPECT_EQ(ring[1], 2);
  EXPECT_EQ(ring[2], 3);
  EXPECT_EQ(ring[3], 0);
  EXPECT_EQ(ring[4], 0);
  EXPECT_EQ(ring.used().size(), 3u);
  EXPECT_EQ(SmallRing::size(), 5u);
}

TEST(RingTest, ReadsOldestFirstAndNewestFirst) {
  SmallRing ring(2);  // row 2 counts as newest before the first post
  ring.Post() = 10;   // row 0
  ring.Post() = 11;   // row 1
  EXPECT_EQ(ring.FromOldest(1), 0);  // row 2, never posted
  EXPECT_EQ(ring.FromOldest(2), 10);
  EXPECT_EQ(ring.FromOldest(3), 11);
  EXPECT_EQ(ring.FromNewest(0), 11);
  EXPECT_EQ(ring.FromNewest(1), 10);
  EXPECT_EQ(ring.FromNewest(2), 0);

  SmallRing fresh;  // no head yet: reading newest first starts at the last row
  EXPECT_EQ(&fresh.FromNewest(0), &fresh[2]);
  EXPECT_EQ(&fresh.FromNewest(2), &fresh[0]);
}

}  // namespace
}  // namespace vesk
