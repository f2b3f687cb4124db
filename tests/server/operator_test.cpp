// What an operator relies on: the startup lines about the settings file,
// /healthz and /metrics (local callers only unless opened), the access
// log's file reopened on SIGHUP, and tools/run-room's paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

// Runs the server as a process of its own and checks its startup text, its status pages and its
// log file. Each test builds a TestServer, asserts that it started, then sends requests with Fetch
// and compares the answers, the captured output or the files it left. Counters and log lines can
// appear later than the answers they describe, so the tests poll for them a bounded number of
// times instead of reading once. No server is shared between tests, which lets the metrics test
// expect exact counts.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// An IPv4 address of this machine that is not loopback, or "".
std::string OtherLocalAddress() {
  ifaddrs* list = nullptr;
  // On success the list belongs to this function, so the later code has no early return and
  // reaches freeifaddrs. The address is copied into a string before that.
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* at = list; at != nullptr && found.empty(); at = at->ifa_next) {
    // An interface can have no address, so null is checked before the family is read. The AF_INET
    // check is what makes the cast below valid.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

// The value of one sample line of a metrics page, or -1.
long long Sample(const std::string& page, const std::string& name) {
  // The newline ties the name to the start of a line and the space ends it, so a longer name with
  // the same beginning does not match. Labels are part of the name and must be given exactly as
  // printed.
  const size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // The 2 covers the newline and the space: for "vesk_module_up", 14 characters, the number starts
  // at at + 16. stoll stops at the first character that is no digit, so the rest of the page does
  // no harm.
  return std::stoll(page.substr(at + name.size() + 2));
}

TEST(Settings, StartupSaysWhatItFoundAndNeverThePassword) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string out;  // after the working folder's path
    bool warns;
  };
  const Case cases[] = {
      {"none", {}, "no settings file", false},
      {"own password", {{"pendaro.cfg", "hunter2-own\n/\n"}}, "settings read from", false},
      {"example's password", {{"pendaro.cfg", "change-me-now\n/\n"}}, "settings read from", true},
  };
  for (const Case& c : cases) {
    TestServer server({}, c.files);
    ASSERT_TRUE(server.process->started()) << c.what << server.process->err();
    const std::string out = server.process->out();
    const std::string file = (server.work.path() / "pendaro.cfg").string();
    // starts_with makes this the first thing printed. In the "none" case the path follows as well,
    // so the operator learns where the file was looked for.
    EXPECT_TRUE(out.starts_with("vesk-server: " + c.out + " " + file)) << c.what << ": " << out;
    if (c.files.empty()) {
      EXPECT_NE(out.find("the supervisor is off"), std::string::npos) << out;
    }
    // stderr is read apart from stdout: wait for the warning that is due.
    if (c.warns) {
      EXPECT_TRUE(server.process->WaitForErr("warning")) << c.what;
    }
    const std::string err = server.process->err();
    // Compared in both directions: the example's password must bring a warning, while a missing
    // file or a password of one's own must not.
    EXPECT_EQ(err.find("warning") != std::string::npos, c.warns) << c.what << ": " << err;
    for (const char* password : {"hunter2-own", "change-me-now"}) {
      EXPECT_EQ(out.find(password), std::string::npos) << c.what;
      EXPECT_EQ(err.find(password), std::string::npos) << c.what;
    }
  }
}

TEST(Status, HealthAndMetricsAnswerLocally) {
  TestServer server({});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  auto health = Fetch(server.port(), GetRequest("/healthz"), "127.0.0.3");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  // A refusal, an entry and a typed line, as the room counts them.
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?Default&nick=ab&color=red")));
  const std::string key = EnterRoom(server.port(), "alice");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?ODefault&nick=alice&wtorg=" + key)));
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?Chat&nick=alice&wt=1&wtorg=" + key + "&color=red&talk=hi")));
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/nope.htm")));
  // A post's body names its own command: counted as the one it ran.
  ASSERT_TRUE(Fetch(server.port(), PostRequest("/vesk.dll", "VeskCommand=Whoin&name=x")));
  // A request is counted once its answer is sent, which the client may see
  // first: scrape until all six are in.
  std::optional<HttpResponse> metrics;
  for (int i = 0; i < 100; ++i) {
    metrics = Fetch(server.port(), GetRequest("/metrics"));
    ASSERT_TRUE(metrics);
    const std::string& body = metrics->body;
    if (Sample(body, "vesk_http_requests_total{command=\"Default\",code=\"200\"}") == 2 &&
        Sample(body, "vesk_http_requests_total{command=\"ODefault\",code=\"200\"}") == 1 &&
        Sample(body, "vesk_http_requests_total{command=\"Chat\",code=\"200\"}") == 1 &&
        Sample(body, "vesk_http_requests_total{command=\"site\",code=\"404\"}") == 1 &&
        Sample(body, "vesk_http_requests_total{command=\"Whoin\",code=\"200\"}") == 1 &&
        Sample(body, "vesk_http_requests_total{command=\"status\",code=\"200\"}") >= 1) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(metrics->status, 200);
  EXPECT_TRUE(metrics->Header("Content-Type").starts_with("text/plain; version=0.0.4"))
      << metrics->Header("Content-Type");
  const std::string& page = metrics->body;
  EXPECT_EQ(Sample(page, "vesk_http_requests_total{command=\"Default\",code=\"200\"}"), 2) << page;
  EXPECT_EQ(Sample(page, "vesk_http_requests_total{command=\"Chat\",code=\"200\"}"), 1) << page;
  EXPECT_EQ(Sample(page, "vesk_http_requests_total{command=\"site\",code=\"404\"}"), 1) << page;
  EXPECT_EQ(Sample(page, "vesk_http_requests_total{command=\"Whoin\",code=\"200\"}"), 1) << page;
  const long long answered = Sample(page, "vesk_http_request_duration_seconds_count");
  EXPECT_GE(answered, 6) << page;
  EXPECT_EQ(Sample(page, "vesk_http_request_duration_seconds_bucket{le=\"+Inf\"}"), answered) << page;
  EXPECT_GE(Sample(page, "vesk_open_connections"), 1) << page;  // this one, and any not yet closed
  EXPECT_EQ(Sample(page, "vesk_module_up"), 1) << page;
  EXPECT_EQ(Sample(page, "vesk_room_refusals_total{reason=\"nick_length\"}"), 1) << page;
  EXPECT_EQ(Sample(page, "vesk_room_refusals_total{reason=\"nick_taken\"}"), 0) << page;
  EXPECT_EQ(Sample(page, "vesk_room_users"), 1) << page;
  EXPECT_GE(Sample(page, "vesk_room_lines_posted_total"), 1) << page;  // the entry line
  EXPECT_EQ(Sample(page, "vesk_room_flood_drops_total"), 0) << page;

  auto post = Fetch(server.port(), PostRequest("/healthz", "x=1"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto noHost = Fetch(server.port(), "GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(noHost);
  EXPECT_EQ(noHost->status, 400);
}

TEST(Status, RefusedFromAnotherAddressUnlessOpened) {
  const std::string other = OtherLocalAddress();
  if (other.empty()) GTEST_SKIP() << "no address but loopback";
  struct Case {
    std::vector<std::string> args;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {{}, "", 403},
      {{"--status-from-anywhere"}, "", 200},
      // A trusted proxy's own request is its machine's; one it forwards is
      // the named client's.
      {{"--trusted-proxy", other}, "", 200},
      {{"--trusted-proxy", other}, "X-Forwarded-For: 10.0.0.9\r\n", 403},
  };
  for (const Case& c : cases) {
    TestServer server(c.args);
    ASSERT_TRUE(server.process->started()) << server.process->err();
    for (const char* path : {"/healthz", "/metrics"}) {
      auto answer = Fetch(server.port(), GetRequest(path, c.fields), other);
      ASSERT_TRUE(answer) << path;
      EXPECT_EQ(answer->status, c.status) << path << " from " << other << " " << c.fields << " " << c.args.size();
    }
    // The room itself stays open to everyone.
    auto page = Fetch(server.port(), GetRequest("/"), other);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
}

TEST(AccessLog, GoesToItsFileAndSighupReopensIt) {
  // Declared before the server, so it is destroyed after it and the folder outlasts the object
  // that has its log there.
  TempDir logs;
  const std::filesystem::path file = logs.path() / "access.log";
  TestServer server({"--access-log", file.string()});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/first.htm")));
  // The line follows the answer: wait for it before rotating.
  for (int i = 0; i < 100 && ReadFile(file).find("/first.htm") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A rename leaves the server's open file as it is, so lines keep going to access.log.1 until the
  // signal. Signalling first would only reopen the same file under its old name.
  std::filesystem::rename(file, logs.path() / "access.log.1");
  server.process->Signal(SIGHUP);
  // The reopen is asynchronous: wait until a request lands in the new file.
  std::string fresh;
  for (int i = 0; i < 50 && fresh.find("/second.htm") == std::string::npos; ++i) {
    ASSERT_TRUE(Fetch(server.port(), GetRequest("/second.htm")));
    // While the new file does not exist yet, ReadFile gives "" and the loop goes on. Requests
    // logged before the reopen land in the rotated file, which is why each pass sends another.
    fresh = ReadFile(file);
  }
  const std::string rotated = ReadFile(logs.path() / "access.log.1");
  EXPECT_NE(rotated.find(" GET /first.htm 404 "), std::string::npos) << rotated;
  EXPECT_NE(fresh.find(" GET /second.htm 404 "), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("/first.htm"), std::string::npos) << fresh;
  // With a file named, no request line may go to stderr as well.
  EXPECT_EQ(server.process->err().find("GET"), std::string::npos) << server.process->err();
  server.process->Signal(SIGTERM);
  EXPECT_EQ(server.process->WaitForExit(), 0) << server.process->err();
}

// tools/run-room starts the server in the repository's root: the paths an
// operator gives it from a folder of their own still name their files.
TEST(RunRoom, PassesPathsRelativeToTheCallersFolder) {
  namespace fs = std::filesystem;
  TempDir work;
  const fs::path root = work.path() / "checkout";
  const fs::path caller = work.path() / "mine";
  // Nothing to install or build; the server says where it runs and what
  // it was given.
  work.Write("checkout/tools/install-deps", "#!/bin/sh\nexit 0\n");
  work.Write("bin/cmake", "#!/bin/sh\nexit 0\n");
  work.Write("checkout/build-run/vesk-server", "#!/bin/sh\npwd\nprintf '%s\\n' \"$@\"\n");
  work.Write("mine/rooms.conf", "");
  fs::copy_file(VESK_TOOLS_DIR "/run-room", root / "tools/run-room");
  for (const fs::path& program : {root / "tools/run-room", root / "tools/install-deps", work.path() / "bin/cmake",
                                  root / "build-run/vesk-server"}) {
    fs::permissions(program, fs::perms::owner_all);
  }
  const fs::path out = work.path() / "out";
  const std::string command = "cd '" + caller.string() + "' && PATH='" + (work.path() / "bin").string() +
                              "':\"$PATH\" ../checkout/tools/run-room --rooms rooms.conf --site=site --port 0"
                              " --access-log --module /opt/vesk.so --access-log=log > '" +
                              out.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(out);
  const std::string c = caller.string();
  EXPECT_EQ(ReadFile(out), root.string() + "\n--rooms\n" + c + "/rooms.conf\n--site=" + c + "/site\n--port\n0\n" +
                               "--access-log\n--module\n/opt/vesk.so\n--access-log=" + c + "/log\n");
}

}  // namespace
}  // namespace vesk::server_test
