// The settings file read at load and the local Config command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "room/portal.h"
#include "room/room_server.h"
#include "room_fixture.h"

namespace vesk::testing {
namespace {

class ConfigFileTest : public RoomTest {
 protected:
  ~ConfigFileTest() override { std::remove(path_.c_str()); }

  // Writes the file and builds a room that reads it.
  void LoadFile(const std::string& content, mode_t mode = 0644) {
    std::remove(path_.c_str());
    std::ofstream(path_) << content;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    MakeRoom(path_);
  }

  std::string Settings() const {
    return room->pass + "|" + room->eurl + "|" + room->back + "|" + room->tback + "|" + room->ttcolor + "|" + room->ub +
           "|" + room->uti + "|" + room->utt + "|" + room->utc;
  }

  const std::string path_ = ::testing::TempDir() + "vesk_config_" + std::to_string(getpid()) + ".cfg";
};

TEST_F(ConfigFileTest, TokensFillTheSettingsInFileOrder) {
  const std::string all = "pw|http://home.test|b1|b2|b3|b4|b5|b6|b7";
  LoadFile("pw http://home.test b1 b2 b3 b4 b5 b6 b7");
  EXPECT_EQ(Settings(), all);
  LoadFile("pw\nhttp://home.test\nb1\nb2\nb3\nb4\nb5\nb6\nb7\n");
  EXPECT_EQ(Settings(), all);
  LoadFile("\t pw \r\n http://home.test\tb1  b2\n\nb3 b4 b5 b6 b7 extra tokens\n");
  EXPECT_EQ(Settings(), all);
  // Untouched by the file.
  EXPECT_EQ(room->ior, "4");
  EXPECT_EQ(room->tit, "안녕하세요 !! 반갑습니다 !!");
}

TEST_F(ConfigFileTest, MissingTokensKeepTheirInitialValues) {
  LoadFile("비밀번호\n");
  EXPECT_EQ(Settings(), "비밀번호|" + std::string(PortalChatUrl) + "|white|white|#a65200|black|black|red|white");
  LoadFile("pw http://home.test navy");
  EXPECT_EQ(Settings(), "pw|http://home.test|navy|white|#a65200|black|black|red|white");
  LoadFile("");
  EXPECT_EQ(room->pass, "");
}

TEST_F(ConfigFileTest, ReadOnlyFileIsRead) {
  LoadFile("owner-only http://home.test", 0400);
  EXPECT_EQ(room->pass, "owner-only");
  EXPECT_EQ(room->eurl, "http://home.test");
}

// As root every file can be opened for writing, so the read-only open is
// shown by a user who may only read the file: it is his, mode 0400.
TEST_F(ConfigFileTest, FileOnlyItsOwnerMayReadIsReadByTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  LoadFile("owner-only", 0400);
  ASSERT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
  EXPECT_EXIT(
      {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) std::_Exit(2);
        MakeRoom(path_);
        std::_Exit(room->pass == "owner-only" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The Config command with every parameter; fields left alone are valid.
struct ConfigForm {
  std::string tback = "silver", ttcolor = "navy", back = "ivory", ior = "7", tit = "new-title",
              eurl = "http://home.test", ub = "gray", uti = "teal", utt = "lime", utc = "aqua", wmnow = "25",
              pass = "secret", pass2 = "";

  std::string Query() const {
    return "Config?tback=" + tback + "&ttcolor=" + ttcolor + "&back=" + back + "&ior=" + ior + "&tit=" + tit +
           "&eurl=" + eurl + "&ub=" + ub + "&uti=" + uti + "&utt=" + utt + "&utc=" + utc + "&wmnow=" + wmnow +
           "&pass=" + pass + "&pass2=" + pass2;
  }
};

constexpr const char* kSetupHead = "<title>Pendaro Setup</title><body bgcolor=white text=black link=white vlink=white>";
constexpr const char* kSetupTail =
    "<form><input type=button value=\"종료\" onClick=\"window.close()\"></form></center></body>"
    "</body></html>";
const std::string kSuccessPage =
    std::string(kSetupHead) + "<center><br><br>환경설정이 끝났습니다.<br><br>" + kSetupTail;
const std::string kFailurePage = std::string(kSetupHead) +
                                 "<center><br><br>환경설정에 실패했습니다.<br>환경설정은 대화방이 설치된 컴퓨터에서 "
                                 "127.0.0.1로 접속하여야만 가능합니다.<br><br>" +
                                 kSetupTail;

class ConfigCommandTest : public RoomTest {
 protected:
  ConfigCommandTest() { room->pass = "secret"; }
};

TEST_F(ConfigCommandTest, LocalCallerWithPasswordReplacesEverySetting) {
  ConfigForm form;
  form.tit = "";  // an empty value replaces too
  Response page = Get(form.Query());
  EXPECT_EQ(page.statusLine, "200 OK");
  EXPECT_EQ(page.headerText, "Content-Type: text/html\r\n");
  EXPECT_EQ(page.body, kSuccessPage);
  EXPECT_EQ(room->tback + "|" + room->ttcolor + "|" + room->back + "|" + room->ior + "|" + room->tit + "|" +
                room->eurl + "|" + room->ub + "|" + room->uti + "|" + room->utt + "|" + room->utc,
            "silver|navy|ivory|7||http://home.test|gray|teal|lime|aqua");
  EXPECT_EQ(room->wmnow, 25);
  EXPECT_EQ(room->pass, "secret");  // empty pass2 keeps it
}

TEST_F(ConfigCommandTest, RefusedCallersGetTheFailurePageAndChangeNothing) {
  struct Case {
    const char* why;
    std::string pass;
    std::string roomPass;
    std::string address;
  } cases[] = {
      {"wrong password", "Secret", "secret", "127.0.0.1"},
      {"remote caller with the password", "secret", "secret", "10.0.0.1"},
      {"address is not exactly the loopback", "secret", "secret", "127.0.0.10"},
      {"no password configured", "", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    MakeRoom();
    room->pass = c.roomPass;
    ConfigForm form;
    form.pass = c.pass;
    Response page = Get(form.Query(), c.address);
    EXPECT_EQ(page.body, kFailurePage) << c.why;
    EXPECT_EQ(room->back, "white") << c.why;
    EXPECT_EQ(room->wmnow, 10) << c.why;
  }
}

TEST_F(ConfigCommandTest, OverLongValueGetsAnEmptyAnswer) {
  struct Case {
    const char* what;
    std::string ConfigForm::*field;
    size_t length;
    bool accepted;
  } cases[] = {
      {"tit 200", &ConfigForm::tit, 200, true},     {"tit 201", &ConfigForm::tit, 201, false},
      {"ior 50", &ConfigForm::ior, 50, true},       {"ior 51", &ConfigForm::ior, 51, false},
      {"utt 51", &ConfigForm::utt, 51, false},      {"wmnow 51", &ConfigForm::wmnow, 51, false},
      {"pass2 300", &ConfigForm::pass2, 300, true},
  };
  for (const Case& c : cases) {
    MakeRoom();
    room->pass = "secret";
    ConfigForm form;
    form.*c.field = std::string(c.length, '7');
    Response page = Get(form.Query());
    if (c.accepted) {
      EXPECT_EQ(page.body, kSuccessPage) << c.what;
    } else {
      EXPECT_EQ(page.body, "") << c.what;
      EXPECT_EQ(room->back, "white") << c.what;
    }
  }
}

TEST_F(ConfigCommandTest, NewPasswordReplacesTheOld) {
  ConfigForm form;
  form.pass2 = "fresh";
  EXPECT_EQ(Get(form.Query()).body, kSuccessPage);
  EXPECT_EQ(Get(form.Query()).body, kFailurePage);  // "secret" no longer admits
  form.pass = "fresh";
  form.pass2 = "";
  EXPECT_EQ(Get(form.Query()).body, kSuccessPage);
  EXPECT_EQ(room->pass, "fresh");
}

TEST_F(ConfigCommandTest, WmnowReadsTheLeadingNumber) {
  const std::pair<std::string, int32_t> cases[] = {
      {"abc", 0}, {"12abc", 12}, {"%20-3", -3}, {"+7", 7}, {"", 0}, {"99999999999", INT32_MAX},
  };
  for (const auto& [text, value] : cases) {
    ConfigForm form;
    form.wmnow = text;
    ASSERT_EQ(Get(form.Query()).body, kSuccessPage) << text;
    EXPECT_EQ(room->wmnow, value) << text;
  }
}

// The first lines beside the settings file. UTF-8 is written out as bytes:
// the build turns the test's Korean literals into CP949, as the module's.
class FirstLinesTest : public RoomTest {
 protected:
  FirstLinesTest() {
    std::string folder = ::testing::TempDir() + "vesk_first_XXXXXX";
    folder_ = mkdtemp(folder.data());
  }
  ~FirstLinesTest() override {
    std::remove((folder_ + "/first-lines.txt").c_str());
    rmdir(folder_.c_str());
  }

  // The ring's rows, oldest first, after a room reads content.
  std::vector<std::string> RowsAfter(const std::string& content) {
    std::ofstream(folder_ + "/first-lines.txt", std::ios::binary) << content;
    MakeRoom(folder_ + "/pendaro.cfg");
    std::vector<std::string> rows;
    for (int32_t i = 1; i <= kLineRows; ++i) rows.push_back(room->lines.FromOldest(i).text);
    return rows;
  }

  std::string folder_;
};

constexpr char kHello[] = "\xEC\x95\x88\xEB\x85\x95";  // 안녕 in UTF-8

TEST_F(FirstLinesTest, FileLinesStandNewestLastInPlaceOfTheNotes) {
  const std::vector<std::string> notes = RowsAfter("");  // an empty file: the notes
  EXPECT_EQ(notes[3], "안녕하십니까 ? 대화방의 설치가 완료되었습니다.");

  std::vector<std::string> expected(kLineRows);
  expected[10] = "안녕";
  expected[11] = "";
  expected[12] = "<b>hi</b>";
  EXPECT_EQ(RowsAfter(std::string(kHello) + "\r\n\n<b>hi</b>\n"), expected);
  EXPECT_EQ(RowsAfter("\xEF\xBB\xBF" + std::string(kHello) + "\n\n<b>hi</b>"), expected) << "byte order mark";
  EXPECT_EQ(room->lines.FromOldest(kLineRows).speaker, "도우미");

  std::string fifteen;
  for (int i = 1; i <= 15; ++i) fifteen += std::to_string(i) + "\n";
  const std::vector<std::string> rows = RowsAfter(fifteen);
  EXPECT_EQ(rows.front(), "1");
  EXPECT_EQ(rows.back(), "13");
}

TEST_F(FirstLinesTest, FileTheRoomCannotShowLeavesTheNotes) {
  const std::vector<std::string> notes = RowsAfter("");
  for (const std::string& content :
       {std::string("\xFF\xFE not UTF-8\n"), std::string("\xF0\x9F\x98\x80 no CP949 form\n"), std::string(5000, 'a')}) {
    EXPECT_EQ(RowsAfter(content), notes) << content.substr(0, 20);
  }
}

}  // namespace
}  // namespace vesk::testing
