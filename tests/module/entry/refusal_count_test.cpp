// Each refusal is counted once under its reason, for the host's metrics.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "room_fixture.h"

namespace vesk::testing {
namespace {

class RefusalCountTest : public RoomTest {
 public:
  using RoomTest::AddUser;
  using RoomTest::Get;
  using RoomTest::room;
};

struct CountCase {
  RefusalReason reason;
  std::function<void(RefusalCountTest&)> refuse;
};

TEST_F(RefusalCountTest, EachRefusalCountsOnceUnderItsReason) {
  const CountCase cases[] = {
      {RefusalReason::Banned,
       [](RefusalCountTest& t) {
         t.room->bans.Add("bad", "10.0.0.5");
         t.Get("Default?nick=abc&color=red", "10.0.0.5");
       }},
      {RefusalReason::BadNick, [](RefusalCountTest& t) { t.Get("Default?nick=a%3Cb&color=red"); }},
      {RefusalReason::BadColor, [](RefusalCountTest& t) { t.Get("Default2?nick=abc&color=x+y"); }},
      {RefusalReason::NickLength, [](RefusalCountTest& t) { t.Get("DataCheck0?nick=ab"); }},
      {RefusalReason::TalkLength,
       [](RefusalCountTest& t) { t.Get("DataCheck2?nick=abc&color=red&talk=" + std::string(221, 'x')); }},
      {RefusalReason::NickTaken,
       [](RefusalCountTest& t) {
         t.AddUser("abc");
         t.Get("Default?nick=abc&color=red");
       }},
      {RefusalReason::RoomFull,
       [](RefusalCountTest& t) {
         t.room->maxUsers = 1;
         t.AddUser("bob");
         t.Get("Default?nick=abc&color=red");
       }},
  };
  for (const CountCase& c : cases) {
    MakeRoom();
    c.refuse(*this);
    for (size_t reason = 0; reason < room->counters.refusals.size(); ++reason) {
      EXPECT_EQ(room->counters.refusals[reason].load(), reason == static_cast<size_t>(c.reason) ? 1u : 0u)
          << "case " << static_cast<int>(c.reason) << ", reason " << reason;
    }
  }
  // An entry that passes counts nothing.
  MakeRoom();
  Get("Default?nick=abc&color=red");
  for (const auto& count : room->counters.refusals) EXPECT_EQ(count.load(), 0u);
}

}  // namespace
}  // namespace vesk::testing
