// Across the rooms of a site: the site's ban list (bans.txt beside the
// rooms file, read at the start and at SIGHUP) refused in every room and
// ending the stays from a listed address; the operator's page at
// /operator, answered only to local clients and behind its own password,
// whose acts reach the room through its module; and the open streams of
// each room in /metrics.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBanned = "접속이 금지된 IP Address";
constexpr std::string_view kExpelled = "당신은 강제퇴장되었습니다.";

// The password's hash as the operator makes it.
std::string HashOf(const std::string& password) {
  const std::string command = "printf '%s\\n' '" + password + "' | " + kServerPath.string() + " --hash-password";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

struct Stay {
  std::string room;  // "/lobby"
  std::string nick;
  std::string from;
  std::string key;
};

class SiteOperator : public ::testing::Test {
 protected:
  // A site of two rooms, lobby and talk, with `bans` as bans.txt (none
  // when empty) and the operator's password `secret` unless told not to.
  void Start(std::string_view bans, bool password = true, std::vector<std::string> extra = {}) {
    work.Write("rooms.conf", "room lobby lobby Lobby\nroom talk talk Talk\n");
    work.Write("lobby/pendaro.cfg", "pw-lobby\n");
    fs::create_directories(work.path() / "lobby");
    fs::create_directories(work.path() / "talk");
    if (!bans.empty()) work.Write("bans.txt", bans);
    if (password) {
      work.Write("operator.pass", HashOf("secret"));
      fs::permissions(work.path() / "operator.pass", fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<std::string> args{"--rooms", "rooms.conf",        "--module",  kRoomModule.string(),
                                  "--site",  kBuiltSite.string(), "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(args, work.path());
    ASSERT_TRUE(server->started()) << server->err();
  }

  // Sends SIGHUP and waits for the site's bans to be read again.
  bool Hangup() {
    auto times = [&] {
      const std::string out = server->out();
      size_t n = 0;
      for (size_t at = out.find("rooms from"); at != std::string::npos; at = out.find("rooms from", at + 1)) ++n;
      return n;
    };
    const size_t before = times();
    server->Signal(SIGHUP);
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (times() > before) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::optional<HttpResponse> Get(const std::string& target, const std::string& from = "127.0.0.1",
                                  std::string_view extra = "") {
    return Fetch(server->port(), GetRequest(target, extra), from);
  }

  Stay Enter(const std::string& room, const std::string& nick, const std::string& from) {
    Stay stay{room, nick, from, EnterRoom(server->port(), nick, "red", from, room)};
    if (!stay.key.empty()) Frame(stay);
    return stay;
  }
  // The answer to an entry, for a refusal's words.
  std::string EntryPage(const std::string& room, const std::string& nick, const std::string& from) {
    const auto answer =
        Fetch(server->port(), PostRequest(room + "/vesk.dll?Default", "nick=" + nick + "&color=red"), from);
    return answer ? answer->body : "";
  }
  std::string Frame(const Stay& stay) {
    const auto frame = Get(stay.room + "/vesk.dll?ODefault?nick=" + stay.nick + "&wtorg=" + stay.key, stay.from);
    return frame ? frame->body : "";
  }
  void Say(const Stay& stay, std::string_view talk) {
    const std::string body =
        "nick=" + stay.nick + "&wt=1&wtorg=" + stay.key + "&color=red&talk=" + std::string(talk) + "&talk2=";
    ASSERT_TRUE(Fetch(server->port(), PostRequest(stay.room + "/vesk.dll?ODefault2", body), stay.from));
  }

  // Logs in with `password`: the session's cookie, or "" when refused.
  std::string LogIn(const std::string& password, std::optional<HttpResponse>* answer = nullptr) {
    auto response = Fetch(server->port(), PostRequest("/operator", "do=login&password=" + password));
    if (answer != nullptr) *answer = response;
    if (!response || response->status != 303) return "";
    const std::string cookie = response->Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  std::optional<HttpResponse> Page(const std::string& cookie) {
    return Get("/operator", "127.0.0.1", "Cookie: " + cookie + "\r\n");
  }
  // The form's token on the page of `cookie`.
  std::string TokenOf(const std::string& cookie) {
    const auto page = Page(cookie);
    std::smatch match;
    if (!page || !std::regex_search(page->body, match, std::regex("name=token value=\"([0-9a-f]+)\""))) return "";
    return match[1];
  }
  // The stay's number in the page's form for `nick` in `room`.
  std::string StayNumberOf(const std::string& cookie, const std::string& room, const std::string& nick) {
    const auto page = Page(cookie);
    if (!page) return "";
    std::string hex;
    for (unsigned char c : nick) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex.append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    }
    std::smatch match;
    const std::regex form("name=room value=\"" + room +
                          "\"><input type=hidden name=stay value=\"([0-9]+)\">"
                          "<input type=hidden name=nick value=\"" +
                          hex + "\">");
    return std::regex_search(page->body, match, form) ? std::string(match[1]) : "";
  }
  // Posts an act from the page; its answer.
  std::optional<HttpResponse> Act(const std::string& cookie, const std::string& token, const std::string& room,
                                  const std::string& nick, const std::string& act, const std::string& minutes = "0",
                                  std::string_view extra = "", std::string stay = "") {
    std::string hex;
    for (unsigned char c : nick) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex.append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    }
    const std::string body = "do=act&token=" + token + "&room=" + room +
                             "&stay=" + (stay.empty() ? StayNumberOf(cookie, room, nick) : stay) + "&nick=" + hex +
                             "&act=" + act + "&minutes=" + minutes;
    return Fetch(server->port(), PostRequest("/operator", body, "Cookie: " + cookie + "\r\n" + std::string(extra)));
  }

  TempDir work;
  std::unique_ptr<ServerProcess> server;
};

// One file of good and bad lines: the bad ones are said on stderr with
// their numbers and skipped, the good ones banned in every room at once.
TEST_F(SiteOperator, BansTxtLinesAreTakenOrSkippedWithTheirNumbers) {
  Start(
      "# the site's bans\n"                             // 1
      "127.0.0.5\n"                                     // 2: banned, no end
      "127.0.0.6 2099-01-01 spam in the lobby\n"        // 3: banned until then
      "127.0.0.7 2001-01-01 ended long ago\n"           // 4: ended: not banned
      "127.0.0.8 - evening troll\n"                     // 5: banned, no end
      "10.0.0.0/8\n"                                    // 6: bad: only single addresses and /64s
      "127.0.0.9/64\n"                                  // 7: bad: an IPv4 address has no /64
      "not-an-address\n"                                // 8: bad
      "127.0.0.10 2027-02-30\n"                         // 9: bad: no such day
      "127.0.0.11 2027-01-01T25:00Z\n"                  // 10: bad
      "2001:db8:1:2:3:4:5:6 2099-01-01T18:00Z troll\n"  // 11: the /64
      "::ffff:127.0.0.12\n");                           // 12: the mapped IPv4 address
  EXPECT_NE(server->out().find("5 site bans from"), std::string::npos) << server->out();
  const std::string err = server->err();
  for (int line : {6, 7, 8, 9, 10}) {
    EXPECT_NE(err.find("bans.txt: line " + std::to_string(line) + ":"), std::string::npos) << line << "\n" << err;
  }
  for (int line : {2, 3, 4, 5, 11, 12}) {
    EXPECT_EQ(err.find("bans.txt: line " + std::to_string(line) + ":"), std::string::npos) << line << "\n" << err;
  }
  struct Case {
    const char* from;
    bool banned;
  } const cases[] = {
      {"127.0.0.5", true},  {"127.0.0.6", true},  {"127.0.0.7", false},  {"127.0.0.8", true},
      {"127.0.0.9", false}, {"127.0.0.12", true}, {"127.0.0.13", false},
  };
  for (const Case& c : cases) {
    for (const std::string room : {"/lobby", "/talk"}) {
      const std::string page = EntryPage(room, "u" + std::string(c.from).substr(8), c.from);
      EXPECT_EQ(page.find(kBanned) != std::string::npos, c.banned) << c.from << " in " << room;
    }
  }
}

// A ban added at SIGHUP ends the stays from the address in every room and
// refuses it from then on; one removed lets it in again. The others stay.
TEST_F(SiteOperator, SighupAppliesTheSiteListInEveryRoom) {
  Start("");
  const Stay lobbyTroll = Enter("/lobby", "troll", "127.0.0.5");
  const Stay talkTroll = Enter("/talk", "troll2", "127.0.0.5");
  const Stay other = Enter("/lobby", "other", "127.0.0.6");
  ASSERT_FALSE(lobbyTroll.key.empty() || talkTroll.key.empty() || other.key.empty());
  // The troll's live page in the talk room, open as the list changes.
  Connection stream(server->port(), talkTroll.from);
  ASSERT_TRUE(stream.Send(GetRequest("/talk/vesk.dll?OStream?nick=troll2&wtorg=" + talkTroll.key + "&last=99999999")));
  ASSERT_TRUE(stream.ReceiveThrough("\r\n\r\n"));

  work.Write("bans.txt", "127.0.0.5 - returns every evening\nbad line\n");
  ASSERT_TRUE(Hangup()) << server->out();
  // The live page is told at once, without a request of its own.
  const std::optional<std::string> ended = stream.ReceiveThrough("event: end", 2s);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->find("event: end"), std::string::npos);
  EXPECT_TRUE(server->WaitForErr("bans.txt: line 2: not an address: bad")) << server->err();
  EXPECT_NE(Frame(lobbyTroll).find(kBanned), std::string::npos);
  EXPECT_NE(Frame(talkTroll).find(kBanned), std::string::npos);
  const std::string seen = Frame(other);
  EXPECT_NE(seen.find("troll님이 사이트에서 접속금지되어 퇴장되었습니다."), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kBanned), std::string::npos);
  EXPECT_NE(EntryPage("/talk", "again", "127.0.0.5").find(kBanned), std::string::npos);
  // The expelled stay does not come back by itself once the ban is gone.
  work.Write("bans.txt", "# nobody\n");
  ASSERT_TRUE(Hangup());
  EXPECT_EQ(EntryPage("/talk", "again", "127.0.0.5").find(kBanned), std::string::npos);
  EXPECT_FALSE(Enter("/lobby", "back", "127.0.0.5").key.empty());
}

// The page is answered to loopback and to a trusted proxy's own requests
// or its loopback clients', never to a client it forwards from elsewhere;
// and nothing in it without the password.
TEST_F(SiteOperator, PageRefusedFromOutsideAndWithoutItsPassword) {
  Start("", true, {"--trusted-proxy", "127.0.0.3"});
  struct Case {
    const char* from;
    const char* fields;
    int status;
  } const cases[] = {
      {"127.0.0.1", "", 200},
      {"127.0.0.3", "", 200},
      {"127.0.0.3", "X-Forwarded-For: 127.0.0.1\r\n", 200},
      {"127.0.0.3", "X-Forwarded-For: 203.0.113.9\r\n", 403},
      {"127.0.0.2", "X-Forwarded-For: 127.0.0.1\r\n", 403},  // no trusted proxy: no client known
  };
  for (const Case& c : cases) {
    const auto page = Get("/operator", c.from, c.fields);
    ASSERT_TRUE(page) << c.from;
    EXPECT_EQ(page->status, c.status) << c.from << " " << c.fields;
    EXPECT_EQ(page->body.find("The site's rooms"), std::string::npos) << "without a session";
  }
  // A user in a room shows only behind the password.
  ASSERT_FALSE(Enter("/lobby", "someone", "127.0.0.5").key.empty());
  std::optional<HttpResponse> answer;
  EXPECT_EQ(LogIn("wrong", &answer), "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(Page("vesk_operator=0123456789abcdef0123456789abcdef")->body.find("someone"), std::string::npos);
  EXPECT_EQ(server->err().find("wrong&"), std::string::npos);
  EXPECT_TRUE(server->WaitForErr("operator: wrong password from 127.0.0.1"));
  const std::string cookie = LogIn("secret");
  ASSERT_NE(cookie, "");
  const auto page = Page(cookie);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("someone"), std::string::npos);
  EXPECT_NE(page->body.find("127.0.0.5"), std::string::npos);
  EXPECT_NE(page->body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(server->err().find("secret"), std::string::npos) << "the password is never logged";
  // Failed tries are throttled: after the few allowed even the right
  // password waits.
  for (int i = 0; i < 6; ++i) LogIn("wrong");
  EXPECT_EQ(LogIn("secret", &answer), "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 429);
  EXPECT_FALSE(answer->Header("Retry-After").empty());
}

// Without operator.pass the page is off.
TEST_F(SiteOperator, PageOffWithoutAPasswordFile) {
  Start("", false);
  const auto page = Get("/operator");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_NE(page->body.find("operator.pass"), std::string::npos);
  EXPECT_EQ(LogIn("secret"), "");
}

// Each act of the page reaches the room through its module: the room's
// line names the operator, and the act holds as the supervisor's would.
TEST_F(SiteOperator, ActsReachTheRoom) {
  Start("");
  const std::string cookie = LogIn("secret");
  ASSERT_NE(cookie, "");
  const std::string token = TokenOf(cookie);
  ASSERT_FALSE(token.empty());
  const Stay watcher = Enter("/lobby", "watcher", "127.0.0.2");
  const Stay frozen = Enter("/lobby", "frozen", "127.0.0.3");
  const Stay expelled = Enter("/lobby", "expelled", "127.0.0.4");
  const Stay banned = Enter("/lobby", "banned", "127.0.0.5");
  const Stay everywhere = Enter("/lobby", "everywhere", "127.0.0.6");
  const Stay supervisor = Enter("/lobby", "super", "127.0.0.7");
  ASSERT_FALSE(frozen.key.empty() || expelled.key.empty() || banned.key.empty() || everywhere.key.empty() ||
               supervisor.key.empty());
  Say(supervisor, "사이폴+pw-lobby");
  ASSERT_NE(Frame(supervisor).find("사이폴님 환영합니다"), std::string::npos);
  const std::string expelledStay = StayNumberOf(cookie, "lobby", "expelled");
  ASSERT_FALSE(expelledStay.empty());

  // A post from another site, or without the session's token, does nothing.
  EXPECT_EQ(Act(cookie, "0000", "lobby", "expelled", "expel")->status, 403);
  EXPECT_EQ(Act(cookie, token, "lobby", "expelled", "expel", "0", "Origin: http://evil.example\r\n")->status, 403);
  EXPECT_EQ(Act("vesk_operator=00", token, "lobby", "expelled", "expel")->status, 403);
  EXPECT_EQ(Frame(expelled).find(kExpelled), std::string::npos);

  struct Case {
    std::string nick;
    std::string act;
    std::string minutes;
    std::string roomLine;
  } const cases[] = {
      {"frozen", "freeze", "10", "운영자님이 frozen님을 10분 동안 냉동시켰습니다."},
      {"expelled", "expel", "0", "운영자님이 expelled님을 강제로 퇴장시켰습니다."},
      {"banned", "ban", "60", "운영자가 banned을 1시간 동안 접속금지했습니다."},
      {"everywhere", "siteban", "0", "everywhere님이 사이트에서 접속금지되어 퇴장되었습니다."},
  };
  for (const Case& c : cases) {
    const auto answer = Act(cookie, token, "lobby", c.nick, c.act, c.minutes);
    ASSERT_TRUE(answer) << c.nick;
    EXPECT_EQ(answer->status, 303) << c.nick;
    EXPECT_EQ(answer->Header("Location"), "/operator?done=done") << c.nick;
    EXPECT_NE(Frame(watcher).find(c.roomLine), std::string::npos) << c.nick;
  }
  Say(frozen, "hello-from-the-frozen");
  EXPECT_EQ(Frame(watcher).find("hello-from-the-frozen"), std::string::npos);
  EXPECT_NE(Frame(expelled).find(kExpelled), std::string::npos);
  EXPECT_NE(EntryPage("/lobby", "again", "127.0.0.5").find(kBanned), std::string::npos);
  EXPECT_EQ(EntryPage("/talk", "again", "127.0.0.5").find(kBanned), std::string::npos) << "the room's ban is its own";
  EXPECT_NE(EntryPage("/talk", "again2", "127.0.0.6").find(kBanned), std::string::npos) << "the site's ban is all";
  const auto page = Page(cookie);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<td># frozen</td>"), std::string::npos);
  EXPECT_NE(page->body.find("<td>127.0.0.6</td><td>no end</td>"), std::string::npos) << page->body;
  EXPECT_TRUE(server->WaitForErr("moderation"));
  // The supervisor's stay is out of reach, as for the supervisor's own acts.
  for (const std::string act : {"expel", "freeze", "ban", "siteban"}) {
    EXPECT_EQ(Act(cookie, token, "lobby", "super", act)->Header("Location"), "/operator?done=refused") << act;
  }
  EXPECT_EQ(Frame(supervisor).find(kExpelled), std::string::npos);
  EXPECT_EQ(EntryPage("/talk", "super2", "127.0.0.7").find(kBanned), std::string::npos);
  // A stay that is gone is said so, and touches nobody else.
  EXPECT_EQ(Act(cookie, token, "lobby", "expelled", "expel", "0", "", expelledStay)->Header("Location"),
            "/operator?done=gone");
  EXPECT_EQ(Act(cookie, token, "lobby", "watcher", "freeze", "99999")->Header("Location"), "/operator?done=bad");
  EXPECT_EQ(Act(cookie, token, "nowhere", "watcher", "expel", "0", "", "1")->Header("Location"),
            "/operator?done=noroom");
}

// What users bring never becomes the page's markup: a nickname may hold
// a quote, which would end an attribute.
TEST_F(SiteOperator, NoUsersBytesBecomeMarkup) {
  Start("");
  const std::string cookie = LogIn("secret");
  ASSERT_NE(cookie, "");
  // Entered by hand: the frameset writes the nickname escaped in its addresses.
  const auto entry =
      Fetch(server->port(), PostRequest("/lobby/vesk.dll?Default", "nick=a'onclick='b&color=red"), "127.0.0.2");
  ASSERT_TRUE(entry);
  std::smatch key;
  ASSERT_TRUE(std::regex_search(entry->body, key, std::regex("wtorg=([0-9]+)"))) << entry->body;
  Frame(Stay{"/lobby", "a%27onclick%3D%27b", "127.0.0.2", key[1]});
  const auto page = Page(cookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("a'onclick"), std::string::npos);
  EXPECT_NE(page->body.find("<td>a&#39;onclick=&#39;b</td>"), std::string::npos) << page->body;
}

// Each room's open event streams, as the server counts them.
TEST_F(SiteOperator, MetricsCountOpenStreamsPerRoom) {
  Start("");
  const Stay reader = Enter("/lobby", "reader", "127.0.0.2");
  ASSERT_FALSE(reader.key.empty());
  Connection stream(server->port(), reader.from);
  ASSERT_TRUE(stream.Send(GetRequest("/lobby/vesk.dll?OStream?nick=reader&wtorg=" + reader.key + "&last=99999999")));
  ASSERT_TRUE(stream.ReceiveThrough("\r\n\r\n"));
  std::optional<uint64_t> lobby;
  for (int attempt = 0; attempt < 50 && lobby != 1u; ++attempt) {
    const auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics);
    lobby = MetricValue(metrics->body, "vesk_room_open_streams{room=\"lobby\"}");
    EXPECT_EQ(MetricValue(metrics->body, "vesk_room_open_streams{room=\"talk\"}"), 0u);
    if (lobby != 1u) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lobby, 1u);
  stream.Reset();
  for (int attempt = 0; attempt < 100 && lobby != 0u; ++attempt) {
    std::this_thread::sleep_for(20ms);
    lobby = MetricValue(Get("/metrics")->body, "vesk_room_open_streams{room=\"lobby\"}");
  }
  EXPECT_EQ(lobby, 0u);
}

}  // namespace
}  // namespace vesk::server_test
