// vesk-server as a process: its command line, starting (and refusing to),
// stopping on a signal, and the access log.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(CommandLine, BadArgumentsGetOneLineAndStatus2) {
  const std::vector<std::string> cases[] = {
      {"--port", "http"},
      {"--port", "70000"},
      {"--port", "-1"},
      {"--port"},
      {"--threads", "0"},
      {"--bind", "localhost"},
      {"--trusted-proxy", "10.0.0.1", "proxy.example"},
      {"--max-body", "-5"},
      {"--max-connections", "0"},
      {"--read-timeout", "0"},
      {"--frobnicate"},
      {"stray"},
      {"--max-connections-per-address", "0"},
      {"--max-streams", "0"},
      {"--max-connections", "100", "--max-streams", "100"},
      {"--max-streams-per-address", "0"},
      {"--flood-lines", "-1"},
      {"--flood-seconds", "0"},
      {"--room-lines", "10001"},
      {"--stays-per-address", "71"},
      {"--password-tries", "x"},
      {"--password-window", "0"},
      {"--allow-origin", "portal.example.org"},
      {"--allow-origin", "https://portal.example.org/login"},
      {"--allow-origin", "https://por tal\n"},
      {"--allow-image-host", "http://pics.example"},
      {"--allow-image-host", "pics.example:8080"},
      // Placeholders of the option parser's own messages, in names and values.
      {"--port=%value%"},
      {"--port", "%canonical_option%"},
      {"--bogus%canonical_option%"},
      {"--%option%"},
      {"--threads=%prefix_option%x"},
      {"--status-from-anywhere=%value%"},
      {"--help=1"},
      {"--site"},
      {"-x"},
      {"--bind", "1.2.3.4\n%value%"},
      {"--port", "80", "--port", "81"},
      {"--", "%original_token%"},
      {std::string("--a") + std::string(5000, '%')},
  };
  TempDir work;
  for (const auto& args : cases) {
    // A run that never ends is killed and fails the status check.
    const Finished run = RunToExit(args, work.path());
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_TRUE(run.err.starts_with("vesk-server: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "") << args[0];
  }
}

TEST(CommandLine, HelpAndVersion) {
  TempDir work;
  const Finished help = RunToExit({"--help"}, work.path());
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"--bind", "--port", "--site", "--module", "--threads", "--trusted-proxy", "--max-body",
                           "--access-log", "--allow-image-host", "--max-streams", "--max-streams-per-address",
                           "--flood-lines", "--flood-seconds", "--room-lines", "--stays-per-address",
                           "--password-tries", "--password-window", "--hash-password", "--version"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  const Finished version = RunToExit({"--version"}, work.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("vesk-server [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST(Startup, RefusesAModuleThatCannotServe) {
  struct Case {
    std::filesystem::path module;
    const char* says;
  };
  const Case cases[] = {
      {"/nonexistent/vesk.so", "cannot load the module"},
      {kModuleWithoutProc, "lacks the entry point HttpExtensionProc"},
      {kRefusingModule, "GetExtensionVersion answered false"},
  };
  TempDir work;
  for (const Case& c : cases) {
    const Finished run =
        RunToExit({"--port", "0", "--module", c.module.string(), "--site", kBuiltSite.string()}, work.path());
    EXPECT_EQ(run.status, 1) << c.module;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
  }
}

TEST(Startup, RefusesAMissingSite) {
  TempDir work;
  const Finished run = RunToExit({"--port", "0", "--site", "/nonexistent/site"}, work.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("/nonexistent/site"), std::string::npos) << run.err;
}

// Every thread listens on the port; a second server cannot join them there.
TEST(Startup, EveryThreadTakesConnectionsAndThePortIsItsAlone) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--threads", "4"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  // Spread over the threads by the kernel: one that did not accept would
  // leave some of them unanswered.
  std::vector<Connection> open;
  for (int i = 0; i < 64; ++i) {
    open.emplace_back(server.port());
    ASSERT_TRUE(open.back().Send(GetRequest("/vesk.dll?echo"))) << i;
  }
  for (size_t i = 0; i < open.size(); ++i) {
    auto response = open[i].Receive();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200) << i;
  }
  for (const char* threads : {"4", "1"}) {
    TempDir work;
    const Finished second = RunToExit({"--port", std::to_string(server.port()), "--module", kProbeModule.string(),
                                       "--site", kBuiltSite.string(), "--threads", threads},
                                      work.path());
    EXPECT_EQ(second.status, 1) << threads;
    EXPECT_NE(second.err.find("cannot listen"), std::string::npos) << second.err;
  }
  EXPECT_EQ(Fetch(server.port(), GetRequest("/chat.htm"))->status, 200);
}

// No --site or --module: the site and vesk.so beside the executable, while
// pendaro.cfg comes from the working folder, never served.
TEST(Startup, DefaultsAreBesideTheExecutable) {
  TestServer server({}, {{"pendaro.cfg", "secret-pass\n"}});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  EXPECT_EQ(server.process->out(), "vesk-server: settings read from " + (server.work.path() / "pendaro.cfg").string() +
                                       "\nvesk-server listening on http://127.0.0.1:" + std::to_string(server.port()) +
                                       "/\n");

  auto page = Fetch(server.port(), GetRequest("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, ReadFile(kServerPath.parent_path() / "site" / "chat.htm"));
  auto users = Fetch(server.port(), GetRequest("/vesk.dll?OWho"));
  ASSERT_TRUE(users);
  EXPECT_EQ(users->status, 200);
  auto config = Fetch(server.port(), GetRequest("/pendaro.cfg"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 404);
}

// A stop signal ends idle connections at once, lets a request already
// under way finish, unloads the module and exits 0.
TEST(Shutdown, FinishesTheRequestInFlightAndExits0) {
  for (int signal : {SIGTERM, SIGINT}) {
    TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string()});
    ASSERT_TRUE(server.process->started()) << server.process->err();
    Connection idle(server.port());
    ASSERT_TRUE(idle.Send(GetRequest("/chat.htm")));
    ASSERT_TRUE(idle.Receive());
    Connection busy(server.port());
    // The interim answer says the head is in, whatever the machine's load.
    ASSERT_TRUE(
        busy.Send("POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    auto interim = busy.Receive();
    ASSERT_TRUE(interim);
    ASSERT_EQ(interim->status, 100);
    ASSERT_TRUE(busy.Send("nick="));

    server.process->Signal(signal);
    EXPECT_TRUE(idle.ClosedByServer(2s)) << signal;
    ASSERT_TRUE(busy.Send("alice"));
    auto response = busy.Receive();
    ASSERT_TRUE(response) << signal;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.ends_with("body=nick=alice")) << response->body;
    EXPECT_TRUE(response->ClosesConnection());

    EXPECT_EQ(server.process->WaitForExit(), 0) << signal << "\n" << server.process->err();
    EXPECT_EQ(ReadFile(server.work.path() / "probe-events.txt"), "unloaded\n");
    EXPECT_FALSE(Connection(server.port()).ok());
  }
}

TEST(AccessLog, OneLinePerRequestAndNoSecrets) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--access-log"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  // A line is written after its response has gone out, so each request
  // waits for the line of the one before it.
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?echo&pass=hunter2", "X-Secret: swordfish\r\n"), "127.0.0.2"));
  ASSERT_TRUE(server.process->WaitForErr(" GET /vesk.dll "));
  ASSERT_TRUE(Fetch(server.port(), PostRequest("/vesk.dll?echo", "pass=opensesame")));
  ASSERT_TRUE(server.process->WaitForErr(" POST /vesk.dll "));
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/chat.htm?nick=mallory")));
  ASSERT_TRUE(server.process->WaitForErr(" GET /chat.htm "));
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/nope.htm")));
  ASSERT_TRUE(server.process->WaitForErr("/nope.htm"));

  const std::string log = server.process->err();
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[-+][0-9]{4}";
  const std::regex lines(time + " 127\\.0\\.0\\.2 GET /vesk\\.dll 200 [0-9]+ [0-9]+us\n" + time +
                         " 127\\.0\\.0\\.1 POST /vesk\\.dll 200 [0-9]+ [0-9]+us\n" + time +
                         " 127\\.0\\.0\\.1 GET /chat\\.htm 200 [0-9]+ [0-9]+us\n" + time +
                         " 127\\.0\\.0\\.1 GET /nope\\.htm 404 14 [0-9]+us\n");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
  for (const char* secret : {"hunter2", "swordfish", "opensesame", "mallory"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(AccessLog, IsOffUnlessAsked) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string()});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/vesk.dll?echo")));
  ASSERT_TRUE(Fetch(server.port(), GetRequest("/nope.htm")));
  server.process->Signal(SIGTERM);
  EXPECT_EQ(server.process->WaitForExit(), 0);
  EXPECT_EQ(server.process->err(), "");
}

}  // namespace
}  // namespace vesk::server_test
