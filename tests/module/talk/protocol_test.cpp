// The talk commands as browsers drive them: the login form posts to
// Default, the frameset's frames load ODefault and Chat2, the talk form
// posts each line to ODefault2, whose answer is the poster's message frame.
// Every check is on the pages the users get.
#include <gtest/gtest.h>

#include <string>

#include "talk_fixture.h"

namespace vesk::testing {
namespace {

bool Has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }

// A notice's text as the pages draw it: its mark "# " hidden from screen
// readers.
std::string Notice(const std::string& text) {
  std::string drawn = text;
  drawn.replace(drawn.find("# "), 2, "<span aria-hidden=true># </span>");
  return drawn;
}

// The value of name=... in a frame address, up to the next & or quote.
std::string ParamOf(const std::string& address, const std::string& name) {
  size_t at = address.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return address.substr(at, address.find_first_of("&\"", at) - at);
}

// The address behind src="vesk.dll?<command>?...", without "vesk.dll?".
std::string FrameAddress(const std::string& frameset, const std::string& command) {
  const std::string start = "src=\"vesk.dll?" + command + "?";
  size_t at = frameset.find(start);
  if (at == std::string::npos) return "";
  at += 14;  // src="vesk.dll?
  return frameset.substr(at, frameset.find('"', at) - at);
}

class ProtocolTest : public TalkTest {
 protected:
  struct Browser {
    std::string nick, color, host, wt, wtorg;
  };

  ProtocolTest() {
    room->pass = "secret";
    alice = Enter("alice", "red", "10.0.0.1");  // alone: room master
    clock.AdvanceSeconds(13);
    bob = Enter("bob", "blue", "10.0.0.2");
  }

  // The login form, then the frameset's message and input frames.
  Browser Enter(const std::string& nick, const std::string& color, const std::string& host) {
    std::string frameset = Post("Default", "nick=" + nick + "&color=" + color, host).body;
    std::string chat2 = FrameAddress(frameset, "Chat2");
    EXPECT_FALSE(chat2.empty()) << frameset;
    Get(FrameAddress(frameset, "ODefault"), host);
    EXPECT_TRUE(Has(Get(chat2, host).body, "action=\"vesk.dll?ODefault2\""));
    return {nick, color, host, ParamOf(chat2, "wt"), ParamOf(chat2, "wtorg")};
  }

  // One line through the talk form; the answer is the poster's frame.
  std::string Type(const Browser& b, const std::string& talk) {
    return Post("ODefault2",
                "nick=" + b.nick + "&wt=" + b.wt + "&wtorg=" + b.wtorg + "&color=" + b.color + "&talk=" + Encode(talk) +
                    "&talk2=",
                b.host)
        .body;
  }
  std::string Frame(const Browser& b) { return Get("ODefault?nick=" + b.nick + "&wtorg=" + b.wtorg, b.host).body; }

  Browser alice, bob;
};

TEST_F(ProtocolTest, EntryKeysComeFromTheFrameset) {
  // The keys are drawn at random; the minute comes from the clock.
  for (const Browser* b : {&alice, &bob}) {
    const long long key = std::stoll(b->wtorg);
    EXPECT_GE(key, 1);
    EXPECT_LE(key, 2147483647);
  }
  EXPECT_NE(alice.wtorg, bob.wtorg);
  EXPECT_EQ(alice.wt, "4865");
  EXPECT_EQ(room->users[1].status, RoomMaster);
  // The helper greeted both entry lines.
  EXPECT_TRUE(Has(Frame(alice), "도우미 : 어서오세요~~ 이 방에 오신 것을 환영합니다~~"));
}

TEST_F(ProtocolTest, MemberCommands) {
  // A whisper: only its two parties see it.
  std::string sent = Type(bob, "alice 점심 뭐 먹어?");
  EXPECT_TRUE(Has(sent, "<font color=blue>bob(alice) : 점심 뭐 먹어?</font> <br>"));
  EXPECT_TRUE(Has(Frame(alice), "<font color=blue>bob(귓속말) : 점심 뭐 먹어?</font> <br>"));
  EXPECT_FALSE(Has(sent, "bob : alice"));

  // Away, the away message on request, paging with the beeper once.
  EXPECT_TRUE(Has(Type(bob, "잠수 회의 중"),
                  Notice("<font color=green># bob님이 [회의 중]라는 말을 남기고 잠수했습니다.</font>")));
  std::string asked = Type(alice, "bob");
  EXPECT_TRUE(Has(asked, "도우미 : alice님이 bob님의 잠수메시지를 요청합니다.</font> <br>"));
  EXPECT_TRUE(Has(asked, "bob님의 잠수메시지 : 회의 중</font> <br>"));
  EXPECT_TRUE(Has(Type(alice, "호출 bob"), Notice("<font color=red># alice님이 bob님을 호출하였습니다.</font>")));
  EXPECT_TRUE(Has(Frame(bob), "window.open(\"beeper.htm\", \"beeper\""));
  EXPECT_FALSE(Has(Frame(bob), "window.open(\"beeper.htm\""));
  EXPECT_TRUE(Has(Type(bob, "잠수해제"), Notice("<font color=green># bob님이 잠수해제했습니다.</font>")));

  // Refusing whispers makes a whisper public.
  Type(bob, "거부");
  EXPECT_TRUE(Has(Type(alice, "bob 들려?"), "<font color=red>alice : bob 들려?</font> <br>"));
  Type(bob, "거부해제");

  // A pop-up opens in the typist's own frame, at once, and the line is posted.
  std::string moved = Type(alice, "이동 http://www.test");
  EXPECT_TRUE(Has(moved,
                  "<SCRIPT LANGUAGE=JavaScript> window.open('http://www.test') || "
                  "veskBlocked('http://www.test'); </SCRIPT>"));
  EXPECT_TRUE(Has(moved, "alice : 이동 http://www.test"));
  EXPECT_FALSE(Has(Frame(bob), "window.open('http://www.test')"));

  // An action, the clock and a help word.
  EXPECT_TRUE(Has(Type(alice, "/ 손을 흔든다"), Notice("<font color=red># alice님이 손을 흔든다</font>")));
  EXPECT_TRUE(Has(Type(bob, "시간"), "원자시계 : 지금 시각은 09시 05분 입니다.</font> <br>"));
  EXPECT_TRUE(Has(Type(bob, "도움"), "<font color=red>사용명령어 : 귓속말, 잠수, 호출"));
}

TEST_F(ProtocolTest, RoomMasterAndSupervisorCommands) {
  // The supervisor login: a welcome only the new supervisor sees; the
  // password is in no page.
  std::string login = Type(bob, "사이폴 secret");
  EXPECT_TRUE(Has(login, "도우미(귓속말) : 사이폴님 환영합니다. 밝고 명랑한 대화방을 만들어주십시오."));
  std::string seen = Frame(alice);
  EXPECT_FALSE(Has(seen, "사이폴님 환영합니다"));
  EXPECT_FALSE(Has(login + seen, "secret"));

  // An address is whispered to the supervisor, never shown to the room.
  EXPECT_TRUE(Has(Type(bob, "조사 alice"), "<font color=red>사이폴(귓속말) : alice님의 IP는 (10.0.0.1)입니다</font>"));
  EXPECT_FALSE(Has(Frame(alice), "10.0.0.1"));
  // A room master cannot touch a supervisor: the line is just talk.
  EXPECT_TRUE(Has(Type(alice, "냉동 bob"), "<font color=red>alice : 냉동 bob</font>"));

  Type(alice, "방제목 우리 방");
  EXPECT_TRUE(Has(Frame(bob), "<font color=#a65200><B>우리 방</B></font>"));
  EXPECT_TRUE(Has(Type(bob, "인원제한 100"), Notice("# bob님이 방의 인원제한을 100로 변경하였습니다.</font>")));
  EXPECT_EQ(room->maxUsers, 60);

  // A frozen user's lines vanish until he is thawed.
  Type(bob, "냉동 alice");
  EXPECT_FALSE(Has(Type(alice, "들리나요"), "alice : 들리나요"));
  EXPECT_TRUE(Has(Type(bob, "냉동해제 alice"), Notice("# bob님이 alice님의 냉동상태를 해제했습니다.</font>")));
  EXPECT_TRUE(Has(Type(alice, "들리나요"), "alice : 들리나요"));

  // The attack opens its window at every load of the target's frame.
  Type(bob, "공격 alice");
  EXPECT_TRUE(Has(Frame(alice), "window.open('attack.htm')"));
  EXPECT_TRUE(Has(Frame(alice), "window.open('attack.htm')"));
  EXPECT_FALSE(Has(Frame(bob), "window.open('attack.htm')"));

  EXPECT_TRUE(Has(Type(bob, "경고 alice"), "사이폴 : alice 경고 !! 욕설, 도배를 하는 경우에는"));
  std::string cleared = Type(bob, "방청소");
  EXPECT_TRUE(Has(cleared, Notice("# bob님이 방청소를 하였습니다.</font>")));
  EXPECT_FALSE(Has(cleared, "경고 !!"));

  // Expelled: the next frame is the expulsion page.
  Type(bob, "퇴장 alice");
  EXPECT_TRUE(Has(Frame(alice), "당신은 강제퇴장되었습니다."));
}

TEST_F(ProtocolTest, BanAndLift) {
  Type(bob, "사이폴 secret");
  Browser carol = Enter("carol", "green", "10.0.0.3");
  EXPECT_TRUE(Has(Type(bob, "접속금지 carol"), Notice("# 사이폴이 carol을 접속금지했습니다.</font>")));
  const std::string banned = "귀하의 IP Address는 사이폴에 의하여 접속이 금지된 IP Address 입니다.";
  EXPECT_TRUE(Has(Post("Default", "nick=carol2&color=green", carol.host).body, banned));
  const std::string seen = Type(alice, "접속금지");
  EXPECT_TRUE(Has(seen, "접속금지자 :  carol</font>"));
  EXPECT_FALSE(Has(seen, "10.0.0.3"));
  EXPECT_TRUE(Has(Type(bob, "접속금지"), "접속금지자(귓속말) :  carol(10.0.0.3)</font>"));
  EXPECT_TRUE(Has(Type(bob, "접속금지해제 carol"), Notice("# 사이폴이 carol의 접속금지를 해제했습니다.</font>")));
  EXPECT_TRUE(Has(Post("Default", "nick=carol2&color=green", carol.host).body, "<frameset"));
}

}  // namespace
}  // namespace vesk::testing
