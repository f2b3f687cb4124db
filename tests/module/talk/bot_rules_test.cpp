// The helper's replies: keyword rows answer a whole line, phrase rows a
// phrase anywhere in it, both only for a line posted publicly.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "talk_fixture.h"

namespace vesk::testing {
namespace {

using Strings = std::vector<std::string>;

// Posts lines as alice and collects what the room adds to them. Bob is there so that a line
// starting with his nick can become a whisper.
class BotRuleTest : public TalkTest {
 protected:
  BotRuleTest() : alice(StayOf(AddUser("alice", 100))) { AddUser("bob", 200); }

  // What the helper posted after alice's own line.
  Strings RepliesTo(const std::string& line) {
    // The mark is taken before speaking, so lines from earlier cases in the same room are not
    // counted as replies.
    Mark mark = MarkRings();
    Say(alice, line);
    Strings posted = LinesSince(mark);
    // Drops alice's own line only when it really comes first. A whisper or a command that ends
    // early posts no such line, and then the result is returned whole, a command's notice
    // included.
    if (!posted.empty() && posted.front() == "alice|" + line) posted.erase(posted.begin());
    return posted;
  }

  Stay alice;
};

TEST_F(BotRuleTest, EachKeywordAloneDrawsItsOwnReply) {
  for (const BotRule& rule : room->keywordRules) {
    const std::string keyword(rule.keyword);
    Strings replies = RepliesTo(keyword);
    // Stops the test here if no reply came, since replies[0] would not exist.
    ASSERT_EQ(replies.size(), 1u) << keyword;
    EXPECT_EQ(replies[0], std::string(rule.speaker) + "|" + std::string(rule.reply)) << keyword;
    EXPECT_EQ(NewestLine().color, rule.color) << keyword;
  }
}

TEST_F(BotRuleTest, RepliesFollowTheLineInRowOrder) {
  const std::pair<std::string, Strings> cases[] = {
      {"도움",
       {"사용명령어|귓속말, 잠수, 호출, 거부(해제), 무시(해제, 목록), 신고, 줄번호, 행동, 편지, 시간, 방장명령, "
        "사이폴명령, 이동명령"}},
      {"무시", {"도우미|한 사람의 줄과 귓속말을 내 화면에서 감추는 명령 : 무시 대화명 (무시해제 대화명, 무시목록)"}},
      {"버젼", {"로르채트|이 프로그램은 Windows NT/95/98 통합 10.2 버젼입니다."}},
      {"나가고 싶은데 너무 느리네",
       {"도우미|네트웍이 느려서 화면이 안나올 경우에는 방제목을 클릭하세요.",
        "도우미|이 방에서 나가려면 맨밑의 홈페이지나 펜다로를 누르세요."}},
      {"씨발 새끼",
       {"사이폴|경고!! 욕을 하면 방장에게 쫓겨날 수도 있습니다.",
        "사이폴|경고!! 경고!! 방장이 당신을 퇴장시킬 수도 있습니다."}},
      {"씨팔", {"사이폴|경고!! 경고!! 당신의 IP Address가 기록되고 있습니다."}},
      {"도와", {"도우미|무얼 도와드릴까요 ? 도움이라고 타이핑해보세요."}},
      {"좀 도와주세요", {"도우미|무얼 도와드릴까요 ? 도움이라고 타이핑해보세요."}},
      {"입장(목요일,09:05)", {"도우미|어서오세요~~ 이 방에 오신 것을 환영합니다~~"}},
      {"아무도 없나요 초보자인데",
       {"도우미|심심하신가요 ? 도움이라고 타이핑해보세요.",
        "도우미|여기는 처음 오셨나보죠? 하지만 곧 익숙해질겁니다."}},
      {"나갈려구요", {"도우미|채팅방에서 나갈려면 맨밑의 홈페이지나 펜다로를 누르세요."}},
      // Three replies at most for one line, the first rows found.
      {"씨발 나가 느리고 아무도 없는 초보자",
       {"사이폴|경고!! 경고!! 방장이 당신을 퇴장시킬 수도 있습니다.",
        "도우미|네트웍이 느려서 화면이 안나올 경우에는 방제목을 클릭하세요.",
        "도우미|심심하신가요 ? 도움이라고 타이핑해보세요."}},
      {"도움 ", {}},
      {"안녕하세요", {}},
  };
  for (const auto& [line, replies] : cases) EXPECT_EQ(RepliesTo(line), replies) << line;
}

TEST_F(BotRuleTest, LinesNotPostedPubliclyDrawNoReply) {
  EXPECT_EQ(RepliesTo("bob 씨발 나가"), Strings{});  // a whisper
  EXPECT_EQ(RepliesTo("거부"), Strings{"|<font color=green># alice님이 귓속말 거부를 설정했습니다.</font>"});  // ended
  EXPECT_EQ(RepliesTo("잠수 도움"),
            Strings{"|<font color=green># alice님이 [도움]라는 말을 남기고 잠수했습니다.</font>"});
}

// Phrases are found byte by byte anywhere in the line: overlapping, at its
// very end, one byte long, each answered once.
TEST_F(BotRuleTest, PhrasesAreFoundAtAnyByte) {
  const char* keywords[kPhraseRules] = {"ab", "bc", "x", "zz", "abcd", "d", "q1", "q2", "q3", "q4"};
  const char* replies[kPhraseRules] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"};
  for (size_t i = 0; i < kPhraseRules; ++i) room->phraseRules[i] = {keywords[i], "h", "green", replies[i]};
  const std::pair<std::string, Strings> cases[] = {
      {"abcd", {"h|r0", "h|r1", "h|r4"}},  // and "d", past the three replies a line draws
      {"bcd", {"h|r1", "h|r5"}},
      {"zabc", {"h|r0", "h|r1"}},
      {"xx", {"h|r2"}},
      {"yzz", {"h|r3"}},
      {"az z", {}},
      {"ab ab", {"h|r0"}},
      {"cd", {"h|r5"}},
      {"q", {}},
      {"abc q4", {"h|r0", "h|r1", "h|r9"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(RepliesTo(line), expected) << line;
}

}  // namespace
}  // namespace vesk::testing
