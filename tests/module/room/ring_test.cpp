// The ring: where posting puts a row, and the two reading orders.
#include "room/ring.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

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
  SmallRing ring(2);                 // row 2 counts as newest before the first post
  ring.Post() = 10;                  // row 0
  ring.Post() = 11;                  // row 1
  EXPECT_EQ(ring.FromOldest(1), 0);  // row 2, never posted
  EXPECT_EQ(ring.FromOldest(2), 10);
  EXPECT_EQ(ring.FromOldest(3), 11);
  EXPECT_EQ(ring.FromNewest(0), 11);
  EXPECT_EQ(ring.FromNewest(1), 10);
  EXPECT_EQ(ring.FromNewest(2), 0);

  SmallRing fresh;  // no head yet: reading newest first starts at the last row
  EXPECT_EQ(&fresh.FromNewest(0), &fresh[2]);
  EXPECT_EQ(&fresh.FromNewest(2), &fresh[0]);

  // The walk newest first visits the rows FromNewest reads, in its order,
  // at every head: none, each row, and after wrapping.
  SmallRing walked;
  for (int posts = 0; posts <= 4; ++posts) {
    std::vector<const int*> visited;
    walked.ForEachFromNewest([&](const int& row) { visited.push_back(&row); });
    ASSERT_EQ(visited.size(), 3u) << posts;
    const SmallRing& view = walked;
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(visited[i], &view.FromNewest(i)) << posts << " " << i;
    walked.Post() = posts;
  }
}

// Reading leaves the revisions alone; every way to write a row moves the
// ring's revision and that row's, the whole-ring ways every row's.
TEST(RingTest, WritableAccessMarksTheRowsItReaches) {
  SmallRing ring;
  const SmallRing& view = ring;
  auto revisions = [&] {
    return std::array<uint64_t, 4>{view.revision(), view.revisionOf(0), view.revisionOf(1), view.revisionOf(2)};
  };
  auto before = revisions();
  (void)view[1], (void)view.FromOldest(1), (void)view.FromNewest(0), (void)view.used(), (void)view.begin();
  EXPECT_EQ(revisions(), before);

  ring.Post() = 1;  // row 0
  auto afterPost = revisions();
  EXPECT_GT(afterPost[0], before[0]);
  EXPECT_GT(afterPost[1], before[1]);
  EXPECT_EQ(afterPost[2], before[2]);
  EXPECT_EQ(afterPost[3], before[3]);

  ring[2] = 5;
  auto afterIndex = revisions();
  EXPECT_EQ(afterIndex[1], afterPost[1]);
  EXPECT_EQ(afterIndex[2], afterPost[2]);
  EXPECT_GT(afterIndex[3], afterPost[3]);

  for (auto touchAll : {+[](SmallRing& r) { (void)r.used(); }, +[](SmallRing& r) { (void)r.data(); },
                        +[](SmallRing& r) { (void)r.begin(); }, +[](SmallRing& r) { (void)r.end(); }}) {
    auto earlier = revisions();
    touchAll(ring);
    auto later = revisions();
    for (size_t i = 0; i < later.size(); ++i) EXPECT_GT(later[i], earlier[i]) << i;
  }
}

}  // namespace
}  // namespace vesk
