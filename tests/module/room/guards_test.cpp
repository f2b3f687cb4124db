// The room's per-address guards: the address key, the budget of lines and
// wrong keys, the password window with the room's own budget, and the
// addresses the room may write into links and scripts.
#include <gtest/gtest.h>

#include <string>

#include "room/address_budget.h"
#include "room/address_key.h"
#include "room/password_guard.h"
#include "room/safe_address.h"

namespace vesk {
namespace {

TEST(AddressKeyTest, IPv6IsCountedByItsSlash64AndItsSiteBySlash48) {
  struct Case {
    const char* host;
    const char* key;
    const char* site;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", ""},
      {"::1", "::/64", "::/48"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:DB8:1:2:a:b:c:d", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64", "2001:db8:1::/48"},
      {"2001:db8:2:3::1", "2001:db8:2:3::/64", "2001:db8:2::/48"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", ""},  // an IPv4 user's, not the /64 of them all
      {"not:an:address", "not:an:address", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressKey(c.host), c.key) << c.host;
    EXPECT_EQ(SiteKey(c.host), c.site) << c.host;
  }
}

TEST(AddressBudgetTest, BurstThenSteadyRateAndAFullMemoryRefuses) {
  AddressBudget budget(10, 15000);  // 10 at once, one more each 1.5 s
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.Take("a", 0)) << i;
  EXPECT_FALSE(budget.Take("a", 0));
  EXPECT_TRUE(budget.Take("b", 0)) << "another address has its own";
  EXPECT_FALSE(budget.Take("a", 1499));
  EXPECT_TRUE(budget.Take("a", 1500));
  EXPECT_FALSE(budget.Take("a", 1500));
  EXPECT_FALSE(budget.Take("a", 3000, 3)) << "a line and its replies at once";
  EXPECT_TRUE(budget.Take("a", 6000, 3));
  EXPECT_TRUE(budget.Take("a", 100000, 10)) << "a quiet spell gives it all back";

  AddressBudget full(2, 1000);
  for (size_t i = 0; i < AddressBudget::kMostKeys; ++i) ASSERT_TRUE(full.Take(std::to_string(i), 0));
  EXPECT_FALSE(full.Take("newcomer", 0)) << "while every key is spending";
  EXPECT_TRUE(full.Take("newcomer", 1000)) << "once the spent ones are whole again";
  EXPECT_TRUE(AddressBudget(0, 1000).Take("a", 0)) << "0: no limit";

  AddressBudget shared(10, 15000);  // an address with two users
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(shared.Take("a", 0, 1, 2)) << i;
  EXPECT_FALSE(shared.Fits("a", 0, 1, 2));
  EXPECT_FALSE(shared.Take("a", 749, 1, 2));
  EXPECT_TRUE(shared.Take("a", 750, 1, 2)) << "refilled twice as fast";
}

// Twenty addresses with five wrong passwords each: each address's first is
// checked at once; the rest only within the room's budget of twenty, and
// after it one password a pause that doubles, for an address that guessed
// wrong. An address that never did is checked at once all the while.
TEST(PasswordGuardTest, ManyAddressesSpendTheRoomsBudget) {
  PasswordGuard guard(5, 600000);
  const int64_t now = 0;
  int checked = 0;
  for (int address = 0; address < 20; ++address) {
    for (int i = 0; i < 5; ++i) {
      if (!guard.Allows(std::to_string(address), now)) continue;
      ++checked;
      guard.Failed(std::to_string(address), now);
    }
  }
  EXPECT_EQ(checked, 5 * PasswordGuard::kRoomTriesPerTries + 16);
  EXPECT_TRUE(guard.Allows("fresh", now));
  // Sixteen wrong ones past the budget: the pause is at its longest.
  EXPECT_FALSE(guard.Allows("4", now + PasswordGuard::kLongestPause - 1));
  EXPECT_TRUE(guard.Allows("4", now + PasswordGuard::kLongestPause));
  guard.Failed("4", now + PasswordGuard::kLongestPause);
  EXPECT_FALSE(guard.Allows("5", now + 2 * PasswordGuard::kLongestPause - 1));
  EXPECT_FALSE(guard.Allows("0", now + 10 * PasswordGuard::kLongestPause - 1)) << "its five are spent";
  // The room's window ends like an address's.
  EXPECT_TRUE(guard.Allows("0", now + 600000));
}

TEST(PasswordGuardTest, AFullMemoryCountsAnUnknownAddressAsOneThatGuessedWrong) {
  PasswordGuard guard(1000, 600000);  // the room's budget of 4000 spent too
  for (size_t i = 0; i < PasswordGuard::kMostAddresses; ++i) guard.Failed(std::to_string(i), 0);
  EXPECT_FALSE(guard.Allows("newcomer", 59999));
  EXPECT_TRUE(guard.Allows("newcomer", 60000)) << "when the pause ends";
  EXPECT_TRUE(guard.Allows("newcomer", 600000)) << "closed windows make room";
}

TEST(PasswordGuardTest, TheRightPasswordOnly) {
  struct Case {
    const char* typed;
    const char* password;
    bool same;
  };
  const Case cases[] = {
      {"secret", "secret", true},        {"secreT", "secret", false}, {"secre", "secret", false},
      {"secrets", "secret", false},      {"", "secret", false},       {"", "", false},
      {"secretsecret", "secret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SamePassword(c.typed, c.password), c.same) << c.typed;
}

TEST(SafeAddressTest, OnlyHttpHttpsOrAPathOfTheSite) {
  struct Case {
    const char* address;
    bool safe;
  };
  const Case cases[] = {
      {"http://example.org/", true},
      {"HTTPS://example.org", true},
      {"/chat.htm", true},
      {"board.htm?a=b:c", true},
      {"//example.org/x", true},
      {"", true},
      {"javascript:alert(1)", false},
      {"  JaVaScRiPt:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"\x01javascript:alert(1)", false},
      {"vbscript:x", false},
      {"data:text/html,<script>x</script>", false},
      {"mailto:a@b.c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeAddress(c.address), c.safe) << c.address;
}

}  // namespace
}  // namespace vesk
