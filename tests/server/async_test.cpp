// Pending requests, through the probe module: a response that stays open
// while the module writes to it from its own threads or its completion,
// and every way it ends: the module's done, the client leaving, the idle
// limit and the server's stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

class PendingRequests : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--module", kProbeModule.string(), "--site", kBuiltSite.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<TestServer>(std::move(args));
    ASSERT_TRUE(server->process->started()) << server->process->err();
  }
  uint16_t port() const { return server->port(); }

  // How many of the probe's records are exactly `line`.
  size_t Events(std::string_view line) const {
    std::ifstream file(server->work.path() / "probe-events.txt");
    size_t count = 0;
    for (std::string text; std::getline(file, text);) count += text == line;
    return count;
  }
  bool WaitForEvents(std::string_view line, size_t count) const {
    for (int i = 0; i < 500; ++i) {
      if (Events(line) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<uint64_t> OpenConnections() const {
    auto page = Fetch(port(), GetRequest("/metrics"));
    if (!page) return std::nullopt;
    return MetricValue(page->body, "vesk_open_connections");
  }
  // Waits until /metrics counts `count` open connections, its own included.
  bool WaitForOpenConnections(uint64_t count) const {
    for (int i = 0; i < 200; ++i) {
      if (OpenConnections() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A connection with the request sent and the response's head received.
  Connection Open(std::string_view target, std::string_view version = "HTTP/1.1") {
    Connection connection(port());
    EXPECT_TRUE(
        connection.Send("GET " + std::string(target) + " " + std::string(version) + "\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(connection.ReceiveThrough("\r\n\r\n")) << target;
    return connection;
  }

  std::unique_ptr<TestServer> server;
};

TEST_F(PendingRequests, WritesArriveInOrderAndDoneEndsTheBody) {
  Start();
  struct Case {
    const char* target;
    bool http10;
    std::string body;
    const char* after = "";  // sent with the request
  };
  const std::string large(300000 - 8, '.');
  const Case cases[] = {
      {"/vesk.dll?stream?n=3", false, "chunk 1\nchunk 2\nchunk 3\n"},  // each write from the last's completion
      {"/vesk.dll?fanout?n=3", false, "chunk 1\nchunk 2\nchunk 3\n"},  // from the module's own thread
      {"/vesk.dll?stream?n=0", false, ""},                             // done before anything is written
      {"/vesk.dll?stream?n=3", true, "chunk 1\nchunk 2\nchunk 3\n"},   // close-delimited
      // Writes far beyond what the socket takes at once.
      {"/vesk.dll?fanout?n=2&size=300000", false, large + "chunk 1\n" + large + "chunk 2\n"},
      // A request behind it is not answered: the stream ends its connection.
      {"/vesk.dll?stream?n=2", false, "chunk 1\nchunk 2\n", "GET /vesk.dll?echo HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.http10 ? " HTTP/1.0" : " HTTP/1.1"));
    Connection connection(port());
    ASSERT_TRUE(connection.Send("GET " + std::string(c.target) + (c.http10 ? " HTTP/1.0" : " HTTP/1.1") +
                                "\r\nHost: localhost\r\n\r\n" + c.after));
    const auto head = connection.ReceiveThrough("\r\n\r\n");
    ASSERT_TRUE(head);
    const auto rest = connection.ReceiveToEnd();
    ASSERT_TRUE(rest) << "the connection stays open";
    EXPECT_TRUE(head->starts_with(c.http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n")) << *head;
    for (const char* field : {"\r\nContent-Type: text/event-stream; charset=utf-8\r\n", "\r\nX-Accel-Buffering: no\r\n",
                              "\r\nCache-Control: no-store\r\n"}) {
      EXPECT_NE(head->find(field), std::string::npos) << field << *head;
    }
    EXPECT_EQ(head->find("Content-Length"), std::string::npos) << *head;
    EXPECT_EQ(head->find("Transfer-Encoding: chunked\r\n") != std::string::npos, !c.http10) << *head;
    if (c.http10) {
      EXPECT_EQ(*rest, c.body);
    } else {
      EXPECT_EQ(DecodeChunked(*rest), c.body) << *rest;
    }
  }
}

TEST_F(PendingRequests, WritesOutOfTurnAreRefused) {
  Start();
  // Before a completion is registered, then a second write while the first
  // is outstanding.
  Connection connection = Open("/vesk.dll?busy");
  const auto rest = connection.ReceiveToEnd();
  ASSERT_TRUE(rest);
  EXPECT_EQ(DecodeChunked(*rest), "one");
  EXPECT_EQ(Events("busy unregistered failed 87, first ok, second failed 170"), 1u);
  EXPECT_EQ(Events("busy completion 3 0"), 1u);
}

TEST_F(PendingRequests, ClientLeavingGivesOneErrorCompletionAndFreesTheConnection) {
  Start();
  struct Case {
    const char* target;
    const char* seen;  // received before the client leaves
    const char* event;
  };
  const Case cases[] = {
      {"/vesk.dll?await-error", "", "await-error 10054 0"},  // no write outstanding
      {"/vesk.dll?stream?n=3&gate=never-opened", "chunk 1\n\r\n", "stream error 10054"},
  };
  size_t expected[2] = {0, 0};
  for (bool reset : {false, true}) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.target) + (reset ? " reset" : " closed"));
      {
        Connection connection = Open(c.target);
        if (*c.seen != '\0') {
          ASSERT_TRUE(connection.ReceiveThrough(c.seen));
        }
        if (reset) connection.Reset();
      }
      ++expected[i];
      EXPECT_TRUE(WaitForEvents(c.event, expected[i]));
      EXPECT_TRUE(WaitForOpenConnections(1)) << OpenConnections().value_or(0);
    }
  }
  std::this_thread::sleep_for(200ms);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Events(cases[i].event), expected[i]) << cases[i].event;
}

// The client goes just as the module ends the request from its own thread:
// the end returns only once the error completion it crossed has, so the
// module may free what that completion uses as soon as the end returns.
TEST_F(PendingRequests, DoneCrossingTheErrorCompletionReturnsAfterIt) {
  Start();
  constexpr size_t kStreams = 8;
  std::vector<Connection> streams;
  for (size_t i = 0; i < kStreams; ++i) streams.push_back(Open("/vesk.dll?cross"));
  for (Connection& stream : streams) stream.Reset();
  EXPECT_TRUE(WaitForEvents("cross ended after its completion", kStreams));
  EXPECT_EQ(Events("cross ended while its completion ran"), 0u);
}

TEST_F(PendingRequests, StopEndsEveryStreamAndExitsPromptly) {
  Start({"--max-streams-per-address", "1000"});  // all from one address
  std::vector<Connection> waiting;
  for (int i = 0; i < 200; ++i) waiting.push_back(Open("/vesk.dll?await-error"));
  std::vector<Connection> writing;
  for (int i = 0; i < 10; ++i) {
    writing.push_back(Open("/vesk.dll?stream?n=3&gate=stop"));
    ASSERT_TRUE(writing.back().ReceiveThrough("chunk 1\n\r\n"));
  }
  server->process->Signal(SIGTERM);
  // Each gets its error completion, is done, and ends with the last chunk.
  for (auto* group : {&waiting, &writing}) {
    for (Connection& connection : *group) {
      const auto rest = connection.ReceiveToEnd(10s);
      ASSERT_TRUE(rest);
      EXPECT_EQ(*rest, "0\r\n\r\n");
    }
  }
  EXPECT_EQ(server->process->WaitForExit(10s), 0) << server->process->err();
  EXPECT_EQ(Events("await-error 995 0"), 200u);
  EXPECT_EQ(Events("stream error 995"), 10u);
  EXPECT_EQ(Events("unloaded"), 1u);
}

TEST_F(PendingRequests, StreamThatWritesNothingIsEndedByTheLimit) {
  Start({"--pending-idle-limit", "1"});
  Connection awaiting = Open("/vesk.dll?await-error");
  Connection never = Open("/vesk.dll?never");
  // Writing, if less often than the limit, it runs past it.
  Connection writing = Open("/vesk.dll?fanout?n=4&every=600");
  const auto written = writing.ReceiveToEnd();
  ASSERT_TRUE(written);
  EXPECT_EQ(DecodeChunked(*written), "chunk 1\nchunk 2\nchunk 3\nchunk 4\n");
  EXPECT_TRUE(awaiting.ClosedByServer(5s));
  EXPECT_TRUE(never.ClosedByServer(5s));
  EXPECT_TRUE(WaitForEvents("await-error 1460 0", 1));
  // The one never done keeps its place until the stop, which waits for it
  // until a second signal.
  EXPECT_TRUE(WaitForOpenConnections(2));
  server->process->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  server->process->Signal(SIGTERM);
  EXPECT_EQ(server->process->WaitForExit(), 0);
  EXPECT_NE(server->process->err().find("never ended, left as they are: 1"), std::string::npos)
      << server->process->err();
}

// Open responses have a limit of their own, below the connection cap: one
// more ends the oldest (its end completion, then the last chunk), and
// every other request still finds a connection; the others are never
// closed for it.
TEST_F(PendingRequests, StreamsHaveALimitOfTheirOwnAndAreNeverClosedForOtherConnections) {
  Start({"--max-connections", "5", "--max-streams", "3"});
  std::vector<Connection> streams;
  // The oldest one was kept alive and idle before its stream began.
  Connection reused(port());
  ASSERT_TRUE(reused.Send(GetRequest("/chat.htm")));
  const auto page = reused.Receive();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  ASSERT_TRUE(reused.Send("GET /vesk.dll?await-error HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(reused.ReceiveThrough("\r\n\r\n"));
  for (int i = 0; i < 3; ++i) streams.push_back(Open("/vesk.dll?await-error"));
  EXPECT_EQ(reused.ReceiveToEnd(), "0\r\n\r\n");
  EXPECT_TRUE(WaitForEvents("await-error 1816 0", 1));

  Connection asking(port());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(asking.Send(GetRequest("/vesk.dll?echo"))) << i;
    const auto served = asking.Receive();
    ASSERT_TRUE(served) << i;
    EXPECT_EQ(served->status, 200) << i;
  }
  server->process->Signal(SIGTERM);
  for (Connection& stream : streams) EXPECT_EQ(stream.ReceiveToEnd(), "0\r\n\r\n");
  EXPECT_EQ(server->process->WaitForExit(), 0);
  EXPECT_EQ(Events("await-error 995 0"), 3u);
  EXPECT_EQ(Events("await-error 1816 0"), 1u);
}

TEST_F(PendingRequests, HeaderExAnswersWithItsLengthAndKeepsTheConnectionAsTold) {
  Start();
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "close");
    Connection connection(port());
    for (int request = 0; request < (keep ? 2 : 1); ++request) {
      ASSERT_TRUE(connection.Send(GetRequest(keep ? "/vesk.dll?header-ex" : "/vesk.dll?header-ex?close")));
      const auto response = connection.Receive();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "hello");
      EXPECT_EQ(response->Header("Content-Length"), "5");
      EXPECT_EQ(response->ClosesConnection(), !keep);
    }
    if (!keep) {
      EXPECT_TRUE(connection.ClosedByServer(2s));
    }
  }
}

}  // namespace
}  // namespace vesk::server_test
