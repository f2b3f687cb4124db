// The room itself behind vesk-server: requests reach the right command with
// the right bytes, GET and POST, and its pages go out with the charset the
// browser needs.
#include <gtest/gtest.h>

#include <cctype>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

constexpr char kPassword[] = "sesame-7";
constexpr char kNickLengthRefusal[] = "대화명은 한글기준으로 2자 이상이거나 7자 이내이어야 합니다.";
constexpr char kConfigDone[] = "환경설정이 끝났습니다.";
constexpr char kConfigRefused[] = "환경설정에 실패했습니다.";

std::string ConfigTarget(std::string_view password) {
  return "/vesk.dll?Config?tback=white&ttcolor=orange&back=white&ior=4&tit=hello&eurl=http://e.example"
         "&ub=black&uti=black&utt=red&utc=white&wmnow=10&pass=" +
         std::string(password) + "&pass2=";
}

class Room : public ::testing::Test {
 protected:
  TestServer server{{"--module", kRoomModule.string(), "--site", kBuiltSite.string(), "--trusted-proxy", "127.0.0.3"},
                    {{"pendaro.cfg", std::string(kPassword) + "\n"}}};

  void SetUp() override { ASSERT_TRUE(server.process->started()) << server.process->err(); }
};

TEST_F(Room, GetAndPostReachTheCommand) {
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"GET", GetRequest("/vesk.dll?DataCheck0?nick=a")},
      {"POST", PostRequest("/vesk.dll?DataCheck0", "nick=a")},
      // Leading separators are skipped, so only a body read to its end
      // through ReadClient gives the nickname.
      {"POST past the preload", PostRequest("/vesk.dll?DataCheck0", std::string(60000, '&') + "nick=a")},
  };
  for (const Case& c : cases) {
    auto response = Fetch(server.port(), c.request);
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->status, 200) << c.what;
    EXPECT_EQ(response->Header("Content-Type"), "text/html; charset=EUC-KR") << c.what;
    EXPECT_NE(response->body.find(kNickLengthRefusal), std::string::npos) << c.what << "\n" << response->body;
  }
}

TEST_F(Room, UserListAnswers) {
  auto response = Fetch(server.port(), GetRequest("/vesk.dll?OWho"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("content=\"15; URL=vesk.dll?OWho\""), std::string::npos) << response->body;
  EXPECT_EQ(response->Header("Cache-Control"), "no-store");
}

// Pages, files, plain errors and the status pages alike keep the room's
// pages to the room, dated.
TEST_F(Room, EveryAnswerCarriesTheSecurityHeaders) {
  const std::string targets[] = {"/vesk.dll?OWho",          "/chat.htm", "/missing.htm",
                                 "/vesk.dll?NoSuchCommand", "/healthz",  "/metrics"};
  for (const std::string& target : targets) {
    auto response = Fetch(server.port(), GetRequest(target));
    ASSERT_TRUE(response) << target;
    EXPECT_TRUE(response->Header("Date").ends_with(" GMT")) << target;
    EXPECT_EQ(response->Header("Server"), "vesk-server") << target;
    EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(response->Header("Referrer-Policy"), "same-origin") << target;
    EXPECT_EQ(response->Header("Content-Security-Policy"), "frame-ancestors 'self'") << target;
    EXPECT_EQ(response->Header("X-Frame-Options"), "SAMEORIGIN") << target;
  }
}

TEST_F(Room, DispatchFailuresAreABareStatus) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {GetRequest("/vesk.dll?Default?nick=abc"), 400},
      {PostRequest("/vesk.dll?Nothing", "nick=a"), 501},
  };
  for (const Case& c : cases) {
    auto response = Fetch(server.port(), c.request);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, c.status) << c.request;
    EXPECT_EQ(response->body, "") << c.request;
    EXPECT_TRUE(response->ClosesConnection()) << c.request;
  }
}

TEST_F(Room, OneConnectionCarriesManyRequests) {
  Connection connection(server.port());
  const char* targets[] = {"/vesk.dll?OWho", "/vesk.dll?DataCheck0?nick=a", "/chat.htm", "/vesk.dll?OWho"};
  for (const char* target : targets) {
    ASSERT_TRUE(connection.Send(GetRequest(target))) << target;
    auto response = connection.Receive();
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 200) << target;
    EXPECT_FALSE(response->ClosesConnection()) << target;
  }
}

// The settings page names its type; the server adds the charset.
TEST_F(Room, ConfigKeepsItsOwnTypeWithTheCharset) {
  auto response = Fetch(server.port(), GetRequest(ConfigTarget(kPassword)));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Type"), "text/html; charset=EUC-KR");
  EXPECT_TRUE(response->body.starts_with("<title>Pendaro Setup</title>")) << response->body;
  EXPECT_NE(response->body.find(kConfigDone), std::string::npos);
}

// Config admits only 127.0.0.1: the forwarded address counts from the
// trusted proxy alone, and then only its last entry.
TEST_F(Room, ConfigTrustsForwardedAddressOnlyFromTheProxy) {
  struct Case {
    const char* from;
    const char* forwarded;  // null: no X-Forwarded-For
    bool admitted;
  };
  const Case cases[] = {
      {"127.0.0.1", nullptr, true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.3", nullptr, false},
      {"127.0.0.3", "10.1.2.3, 127.0.0.1", true},
      {"127.0.0.3", "127.0.0.1, 10.1.2.3", false},
  };
  for (const Case& c : cases) {
    const std::string extra = c.forwarded ? "X-Forwarded-For: " + std::string(c.forwarded) + "\r\n" : "";
    auto response = Fetch(server.port(), GetRequest(ConfigTarget(kPassword), extra), c.from);
    ASSERT_TRUE(response) << c.from;
    const bool admitted = response->body.find(kConfigDone) != std::string::npos;
    const bool refused = response->body.find(kConfigRefused) != std::string::npos;
    EXPECT_EQ(admitted, c.admitted) << c.from << " " << (c.forwarded ? c.forwarded : "-");
    EXPECT_NE(admitted, refused) << response->body;
  }
}

// Behind a proxy on the machine itself, a request whose X-Forwarded-For
// names no address must not pass as the proxy's own 127.0.0.1; one with no
// forwarding field is the machine's own.
TEST(RoomBehindALocalProxy, ConfigFailsClosedWithoutAForwardedAddress) {
  TestServer server(
      {"--module", kRoomModule.string(), "--site", kBuiltSite.string(), "--trusted-proxy", "127.0.0.1", "--access-log"},
      {{"pendaro.cfg", std::string(kPassword) + "\n"}});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  for (const char* extra : {"X-Forwarded-For: garbage\r\n", "X-Forwarded-For: 127.0.0.01\r\n",
                            "X-Forwarded-For: 127.0.0.1,\r\n", "Forwarded: for=127.0.0.1\r\n"}) {
    auto response = Fetch(server.port(), GetRequest(ConfigTarget(kPassword), extra));
    ASSERT_TRUE(response) << extra;
    EXPECT_NE(response->body.find(kConfigRefused), std::string::npos) << extra << response->body;
  }
  for (const char* extra : {"X-Forwarded-For: 127.0.0.1\r\n", ""}) {
    auto local = Fetch(server.port(), GetRequest(ConfigTarget(kPassword), extra));
    ASSERT_TRUE(local) << extra;
    EXPECT_NE(local->body.find(kConfigDone), std::string::npos) << extra << local->body;
  }
  ASSERT_TRUE(server.process->WaitForErr(" 127.0.0.1 GET /vesk.dll"));
  EXPECT_NE(server.process->err().find(" 0.0.0.0 GET /vesk.dll 200 "), std::string::npos) << server.process->err();
}

// CP949 bytes as a form value.
std::string FormEncode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-') {
      out += static_cast<char>(c);
    } else {
      out.append("%").append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
    }
  }
  return out;
}

// --password-tries reaches the room at load; each refused supervisor login
// is a line in the server's log with the nickname and address, never the
// password.
TEST(RoomLimits, PasswordTriesFlagAndTheLogLines) {
  TestServer server{{"--module", kRoomModule.string(), "--site", kBuiltSite.string(), "--password-tries", "1"},
                    {{"pendaro.cfg", std::string(kPassword) + "\n"}}};
  ASSERT_TRUE(server.process->started()) << server.process->err();
  const std::string key = EnterRoom(server.port(), "alice");
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?ODefault?nick=alice&wtorg=" + key)));
  auto login = [&](std::string_view password) {
    return Fetch(server.port(), PostRequest("/vesk.dll?ODefault2", "nick=alice&wt=1&wtorg=" + key +
                                                                       "&color=red&talk=" + FormEncode("사이폴 ") +
                                                                       std::string(password) + "&talk2="));
  };
  ASSERT_TRUE(login("not-it-9"));
  EXPECT_TRUE(server.process->WaitForErr("\"alice\" from 127.0.0.1: supervisor login refused (wrong password)"))
      << server.process->err();
  ASSERT_TRUE(login(kPassword));  // one try only: the right one fails too
  EXPECT_TRUE(server.process->WaitForErr("refused (too many wrong passwords)")) << server.process->err();
  EXPECT_EQ(server.process->err().find("not-it-9"), std::string::npos);
  EXPECT_EQ(server.process->err().find(kPassword), std::string::npos);
}

// The audit trail and the word list as the operator sees them: each act a
// "moderation" line of the server's log, and the acts, the words and the
// lines they refused counted in /metrics.
TEST(RoomLimits, ModerationActsAndTheWordListReachTheLogAndTheMetrics) {
  TestServer server{{"--module", kRoomModule.string(), "--site", kBuiltSite.string()},
                    {{"pendaro.cfg", std::string(kPassword) + "\n"}, {"words.txt", "troll\n# not a word\nbadword\n"}}};
  ASSERT_TRUE(server.process->started()) << server.process->err();
  const std::string alice = EnterRoom(server.port(), "alice");
  const std::string bob = EnterRoom(server.port(), "bob");
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?ODefault?nick=alice&wtorg=" + alice)));
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?ODefault?nick=bob&wtorg=" + bob)));
  auto say = [&](std::string_view nick, const std::string& key, std::string_view talk) {
    return Fetch(server.port(),
                 PostRequest("/vesk.dll?ODefault2", "nick=" + std::string(nick) + "&wt=1&wtorg=" + key +
                                                        "&color=red&talk=" + FormEncode(talk) + "&talk2="));
  };
  ASSERT_TRUE(say("alice", alice, "사이폴 wrong-one"));
  ASSERT_TRUE(say("alice", alice, std::string("사이폴 ") + kPassword));
  ASSERT_TRUE(say("alice", alice, "대화간격 30"));
  ASSERT_TRUE(say("bob", bob, "you T.R.O.L.L"));
  ASSERT_TRUE(say("alice", alice, "퇴장 bob"));
  EXPECT_TRUE(server.process->WaitForErr("\"alice\" from 127.0.0.1: expel \"bob\"")) << server.process->err();
  const std::string err = server.process->err();
  for (const char* act :
       {": \"alice\" from 127.0.0.1: supervisor login refused (wrong password)\n",
        ": \"alice\" from 127.0.0.1: supervisor login\n", ": \"alice\" from 127.0.0.1: slow mode 30 s\n"}) {
    EXPECT_NE(err.find(act), std::string::npos) << act << err;
  }
  EXPECT_NE(err.find("vesk-server: room: moderation 20"), std::string::npos) << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos);

  const auto metrics = Fetch(server.port(), GetRequest("/metrics"));
  ASSERT_TRUE(metrics);
  const std::pair<const char*, uint64_t> samples[] = {
      {"vesk_room_moderation_acts_total{act=\"login_failed\"}", 1},
      {"vesk_room_moderation_acts_total{act=\"login\"}", 1},
      {"vesk_room_moderation_acts_total{act=\"slow_mode\"}", 1},
      {"vesk_room_moderation_acts_total{act=\"expel\"}", 1},
      {"vesk_room_moderation_acts_total{act=\"ban\"}", 0},
      {"vesk_room_words", 2},
      {"vesk_room_word_refusals_total", 1},
  };
  for (const auto& [series, value] : samples) {
    EXPECT_EQ(MetricValue(metrics->body, series), value) << series << "\n" << metrics->body;
  }
}

// Pictures in a room master's line come from the room's own site, the host
// the request named, or a host --allow-image-host gave the room at load;
// from nowhere else.
TEST(RoomPictures, OnlyFromTheRoomsOwnSiteAndTheAllowedHosts) {
  TestServer server{
      {"--module", kRoomModule.string(), "--site", kBuiltSite.string(), "--allow-image-host", "pics.example"}};
  ASSERT_TRUE(server.process->started()) << server.process->err();
  const std::string key = EnterRoom(server.port(), "alice");  // alone: the room master
  const std::string frame = "/vesk.dll?ODefault?nick=alice&wtorg=" + key;
  ASSERT_TRUE(Fetch(server.port(), GetRequest(frame)));
  const std::string line =
      "<img src=http://tracker.example/t.gif><img src=http://pics.example/a.gif><img src=http://localhost/b.gif>";
  ASSERT_TRUE(Fetch(server.port(),
                    PostRequest("/vesk.dll?ODefault2",
                                "nick=alice&wt=1&wtorg=" + key + "&color=red&talk=" + FormEncode(line) + "&talk2=")));
  const auto page = Fetch(server.port(), GetRequest(frame));
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("alice : <img><img src=\"http://pics.example/a.gif\"><img src=\"/b.gif\">"),
            std::string::npos)
      << page->body;
}

}  // namespace
}  // namespace vesk::server_test

namespace vesk::server_test {
namespace {

// The id of the line event whose data holds `text`, in an event stream's
// bytes; 0 when there is none.
uint64_t IdOfLine(const std::string& stream, std::string_view text) {
  for (size_t at = stream.find(text); at != std::string::npos; at = stream.find(text, at + 1)) {
    const size_t id = stream.rfind("id: ", at);
    if (id != std::string::npos) return std::stoull(stream.substr(id + 4));
  }
  return 0;
}

TEST_F(Room, AReconnectingStreamGetsTheLinesAfterItsLastEventId) {
  const std::string key = EnterRoom(server.port(), "alice");
  ASSERT_FALSE(key.empty());
  const std::string stay = "nick=alice&wtorg=" + key;
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?ODefault?" + stay)));
  for (const char* line : {"first-line", "second-line", "third-line"}) {
    ASSERT_TRUE(Fetch(server.port(), PostRequest("/vesk.dll?ODefault2", "nick=alice&wt=1&wtorg=" + key +
                                                                            "&color=red&talk=" + line + "&talk2=")));
  }
  Connection first(server.port());
  ASSERT_TRUE(first.Send(GetRequest("/vesk.dll?OStream?" + stay + "&last=")));
  const auto seen = first.ReceiveThrough("third-line");
  ASSERT_TRUE(seen);
  const uint64_t id = IdOfLine(*seen, "first-line");
  ASSERT_GT(id, 0u) << *seen;

  // As a browser's EventSource reconnects: the header, not the address.
  Connection again(server.port());
  ASSERT_TRUE(
      again.Send(GetRequest("/vesk.dll?OStream?" + stay + "&last=", "Last-Event-ID: " + std::to_string(id) + "\r\n")));
  const auto replayed = again.ReceiveThrough("third-line");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->find("first-line"), std::string::npos) << *replayed;
  EXPECT_NE(replayed->find("second-line"), std::string::npos) << *replayed;
  EXPECT_NE(replayed->find("X-Accel-Buffering: no"), std::string::npos);
}

}  // namespace
}  // namespace vesk::server_test
