// The user table: the lookups, adding to a full table and reaping.
#include "room/user_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

// Collects the nicknames in row order, so a test can check which rows survived and also where each
// one ended up.
std::vector<std::string> Nicks(const UserTable& table) {
  std::vector<std::string> out;
  for (const UserEntry& user : table.Listed()) out.push_back(user.nick);
  return out;
}

// Rows count from 1 here: ann holds rows 1, 3 and 4, and bob row 2. Rows 1 and 3 agree in nick,
// key and address, so a full lookup has to choose between them and takes row 3.
TEST(UserTableTest, LookupsMatchTheirOwnFieldsAndAnswerTheHighestRow) {
  UserTable table;
  UserEntry& first = table.Add("ann", 100, "10.0.0.1", 0);
  table.Add("bob", 100, "10.0.0.1", 0);
  UserEntry& second = table.Add("ann", 100, "10.0.0.1", 0);
  UserEntry& otherHost = table.Add("ann", 100, "10.0.0.2", 0);

  EXPECT_EQ(table.FindStay("ann", 100, "10.0.0.1"), &second);
  EXPECT_EQ(table.FindStay("ann", 100, "10.0.0.2"), &otherHost);
  EXPECT_EQ(table.FindStay("ann", 101, "10.0.0.1"), nullptr);
  EXPECT_EQ(table.FindStay("Ann", 100, "10.0.0.1"), nullptr);
  // The nick alone decides here, so the row from the other address wins as the highest, row 4.
  EXPECT_EQ(table.FindNick("ann"), &otherHost);
  EXPECT_TRUE(table.HasNick("bob"));
  EXPECT_FALSE(table.HasNick("cat"));

  std::vector<const UserEntry*> stays;
  table.ForEachStay("ann", 100, "10.0.0.1", [&](UserEntry& user) { stays.push_back(&user); });
  // Unlike FindStay, this visits every matching row, from the lowest up.
  EXPECT_EQ(stays, (std::vector<const UserEntry*>{&first, &second}));
  int rows = 0;
  table.ForEachRowOf("ann", [&](UserEntry& user) { rows += user.nick == "ann"; });
  EXPECT_EQ(rows, 3);
}

TEST(UserTableTest, AFullTableGivesItsLastRowToTheNewcomer) {
  UserTable table;
  for (int i = 1; i <= UserTable::kMaxCount; ++i) table.Add("u" + std::to_string(i), i, "h", 5);
  table.SetStatus(table[UserTable::kMaxCount], Supervisor);
  table[UserTable::kMaxCount].awayMessage = "away";
  UserEntry& newcomer = table.Add("new", 7, "h2", 9);
  EXPECT_EQ(&newcomer, &table[UserTable::kMaxCount]);
  EXPECT_EQ(table.count(), UserTable::kMaxCount);
  EXPECT_EQ(newcomer.status, Normal);
  EXPECT_EQ(newcomer.awayMessage, "");
  EXPECT_EQ(newcomer.wtorg, 7);
  EXPECT_EQ(newcomer.lastSeen, 9);
  EXPECT_EQ(table.FindNick("new"), &newcomer);
  EXPECT_EQ(table.FindNick("u70"), nullptr);
  EXPECT_EQ(table.FindNick("u69"), &table[69]);
}

// A full table with rows that take no seat gives the newcomer the one seen
// longest ago, and has no room once every row is seated.
TEST(UserTableTest, AFullTableReclaimsTheUnseatedRowSeenLongestAgo) {
  UserTable table;
  for (int i = 1; i <= UserTable::kMaxCount; ++i) table.Add("u" + std::to_string(i), i, "h", 5);
  table.SetStatus(table[3], Expelled);
  table.SetStatus(table[8], Left);
  table.SetStatus(table[9], Expelled);
  table.Seen(table[3], 6);
  EXPECT_TRUE(table.HasRoom());
  EXPECT_EQ(&table.Add("new", 7, "h2", 9), &table[8]);
  EXPECT_EQ(&table.Add("new2", 7, "h2", 9), &table[9]);
  EXPECT_EQ(&table.Add("new3", 7, "h2", 9), &table[3]);
  EXPECT_EQ(table[3].status, Normal);
  EXPECT_EQ(table.FindNick("u3"), nullptr);
  EXPECT_EQ(table.Seated(), UserTable::kMaxCount);
  EXPECT_FALSE(table.HasRoom());
}

// Lookups follow the rows as they come, move and go, among nicknames alike
// in length and first bytes.
TEST(UserTableTest, LookupsFollowRowsThatComeMoveAndGo) {
  UserTable table;
  table.Add("anx", 1, "h", 0);
  table.Add("ann", 2, "h", 0);
  table.Add("bob", 3, "h", 0);
  table.Remove(table[1]);  // bob moves into row 1
  EXPECT_EQ(table.FindNick("bob"), &table[1]);
  EXPECT_EQ(table.FindNick("anx"), nullptr);
  EXPECT_FALSE(table.HasNick("anx"));
  EXPECT_EQ(table.FindStay("ann", 2, "h"), &table[2]);
  table.Remove(table[2]);
  EXPECT_FALSE(table.HasNick("ann"));
  table.Add("anx", 4, "h", 0);
  EXPECT_EQ(table.FindStay("anx", 4, "h"), &table[2]);
  EXPECT_TRUE(table.HasNick("bob"));
}

TEST(UserTableTest, ReapMovesTheLastRowIntoTheGapAndExaminesItAgain) {
  UserTable table;
  table.Add("idle", 1, "h", 8);  // seen two minutes ago
  table.Add("fresh", 2, "h", 9);
  table.SetStatus(table.Add("left", 3, "h", 10), Left);
  table.Add("", 4, "h", 10);  // no nickname
  table.Add("last", 5, "h", 10);
  table.Reap(10);
  EXPECT_EQ(Nicks(table), (std::vector<std::string>{"last", "fresh"}));
  for (int row = 3; row <= 5; ++row) EXPECT_TRUE(table[row].nick.empty()) << row;
}

// Each added row is a stay of its own, even in a row a reaped one had; an
// expelled stay is found by the key it had; an address counts its live stays.
TEST(UserTableTest, StaysAreNumberedExpelledKeysFoundAndAddressesCounted) {
  UserTable table;
  UserEntry& ann = table.Add("ann", 100, "10.0.0.1", 0);
  const uint64_t annStay = ann.stay;
  table.Add("bob", 200, "10.0.0.1", 0);
  table.Add("cat", 300, "10.0.0.2", 0);
  EXPECT_NE(annStay, 0u);
  EXPECT_NE(table[2].stay, annStay);

  EXPECT_EQ(table.StaysFrom("10.0.0.1"), 2);
  table.SetStatus(table[2], UserStatus::Left);
  EXPECT_EQ(table.StaysFrom("10.0.0.1"), 1);
  EXPECT_EQ(table.StaysFrom("10.0.0.9"), 0);

  table.SetStatus(ann, UserStatus::Expelled);
  ann.expelledKey = 100;
  ann.wtorg = 0;
  EXPECT_EQ(table.FindExpelledStay("ann", 100, "10.0.0.1"), &ann);
  EXPECT_EQ(table.FindExpelledStay("ann", 100, "10.0.0.2"), nullptr);
  EXPECT_EQ(table.FindExpelledStay("ann", 0, "10.0.0.1"), nullptr);
  EXPECT_EQ(table.FindStay("ann", 100, "10.0.0.1"), nullptr);

  table.SetStatus(ann, UserStatus::Left);
  table.Reap(0);
  UserEntry& again = table.Add("ann", 100, "10.0.0.1", 0);
  EXPECT_NE(again.stay, annStay);
}

}  // namespace
}  // namespace vesk
