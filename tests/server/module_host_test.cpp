// The host's side of the request block, seen through the probe module: what
// the module is handed for each request, and how its answer is framed as
// HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

class ProbeHost : public ::testing::Test {
 protected:
  TestServer server{{"--module", kProbeModule.string(), "--site", kBuiltSite.string()}};

  void SetUp() override { ASSERT_TRUE(server.process->started()) << server.process->err(); }

  std::string ProbeEvents() const {
    std::ifstream file(server.work.path() / "probe-events.txt");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

TEST_F(ProbeHost, QueryStringArrivesExactlyAsSent) {
  struct Case {
    const char* target;
    const char* query;
  };
  const Case cases[] = {
      {"/vesk.dll?echo", "echo"},
      {"/vesk.dll?echo&nick=%B0%A1+b&c=%2", "echo&nick=%B0%A1+b&c=%2"},
      {"/vesk.dll?echo?nick=a?b", "echo?nick=a?b"},
      {"/VESK.DLL?echo", "echo"},
  };
  for (const Case& c : cases) {
    auto response = Fetch(server.port(), GetRequest(c.target));
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, 200) << c.target;
    EXPECT_NE(response->body.find("method=GET\nquery=" + std::string(c.query) + "\ntotal=0\n"), std::string::npos)
        << c.target << "\n"
        << response->body;
  }
}

TEST_F(ProbeHost, PostBodyArrivesWhole) {
  const std::string body = "nick=%B0%A1&talk=hello+there";
  auto response = Fetch(server.port(), PostRequest("/vesk.dll?echo", body));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "method=POST\nquery=echo\ntotal=28\navailable=28\nreads=0\nremote=127.0.0.1\nbody=" + body);
}

TEST_F(ProbeHost, BodyBeyondThePreloadComesThroughReadClient) {
  std::string body;
  for (int i = 0; body.size() < 60000; ++i) body += std::to_string(i) + ",";
  body.resize(60000);
  auto response = Fetch(server.port(), PostRequest("/vesk.dll?echo", body));
  ASSERT_TRUE(response);
  EXPECT_NE(response->body.find("total=60000\navailable=49152\nreads=11\n"), std::string::npos)
      << response->body.substr(0, 200);
  EXPECT_TRUE(response->body.ends_with("\nbody=" + body));
}

TEST_F(ProbeHost, ChunkedBodyArrivesJoined) {
  const std::string request =
      "POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nnick=\r\n3\r\nabc\r\n0\r\n\r\n";
  auto response = Fetch(server.port(), request);
  ASSERT_TRUE(response);
  EXPECT_NE(response->body.find("total=8\n"), std::string::npos) << response->body;
  EXPECT_TRUE(response->body.ends_with("body=nick=abc")) << response->body;
}

TEST_F(ProbeHost, ExpectContinueIsAnsweredBeforeTheBody) {
  Connection connection(server.port());
  ASSERT_TRUE(
      connection.Send("POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = connection.Receive();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.Send("nick=a"));
  auto response = connection.Receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.ends_with("body=nick=a")) << response->body;
}

TEST_F(ProbeHost, ServerVariablesFailCleanly) {
  auto response = Fetch(server.port(), GetRequest("/vesk.dll?vars"));
  ASSERT_TRUE(response);
  // 1413: unknown name; 122: buffer too small, the size needed reported and
  // nothing written; a buffer just large enough gets the text and its zero.
  EXPECT_EQ(response->body,
            "unknown=failed 1413\n"
            "short=failed 122 needs 10 untouched\n"
            "exact=ok 10 127.0.0.1 bounded");
}

TEST_F(ProbeHost, AnswersAreFramedFromStatusLineAndHeaderText) {
  struct Case {
    const char* command;
    int status;
    const char* contentType;
    const char* body;
    bool closes;
  };
  const Case cases[] = {
      // The module's pages are CP949: a type of its own gets the charset too.
      {"typed", 200, "text/plain; charset=EUC-KR", "typed", false},
      {"inline", 200, "text/html; charset=EUC-KR", "page", false},
      {"bare", 404, "text/html; charset=EUC-KR", "", false},
      // A request the module reports as failed closes its connection.
      {"fail", 200, "text/html; charset=EUC-KR", "failed", true},
      {"silent", 500, "text/html; charset=EUC-KR", "", true},
      {"nothing-such", 501, "text/html; charset=EUC-KR", "", true},
  };
  for (const Case& c : cases) {
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(GetRequest("/vesk.dll?" + std::string(c.command))));
    auto response = connection.Receive();
    ASSERT_TRUE(response) << c.command;
    EXPECT_EQ(response->status, c.status) << c.command;
    EXPECT_EQ(response->Header("Content-Type"), c.contentType) << c.command;
    EXPECT_EQ(response->body, c.body) << c.command;
    EXPECT_EQ(response->Header("Content-Length"), std::to_string(std::string_view(c.body).size())) << c.command;
    EXPECT_EQ(response->Header("Cache-Control"), "no-store") << c.command;
    EXPECT_TRUE(response->Has("Date")) << c.command;
    EXPECT_EQ(response->Header("Server"), "vesk-server") << c.command;
    EXPECT_EQ(response->ClosesConnection(), c.closes) << c.command;
    if (c.closes) {
      EXPECT_TRUE(connection.ClosedByServer(2s)) << c.command;
    } else {
      ASSERT_TRUE(connection.Send(GetRequest("/vesk.dll?echo"))) << c.command;
      auto next = connection.Receive();
      ASSERT_TRUE(next) << c.command;
      EXPECT_EQ(next->status, 200) << c.command;
    }
  }
}

// HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless
// asked to keep it, and then says so.
TEST_F(ProbeHost, ConnectionsStayOrCloseAsTheVersionSays) {
  struct Case {
    const char* request;
    const char* connection;  // the answer's Connection field
    bool stays;
  };
  const Case cases[] = {
      {"GET /vesk.dll?echo HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"GET /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"GET /vesk.dll?echo HTTP/1.0\r\n\r\n", "", false},
      {"GET /vesk.dll?echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"GET /chat.htm HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  for (const Case& c : cases) {
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(c.request));
    auto response = connection.Receive();
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, 200) << c.request;
    EXPECT_EQ(response->Header("Connection"), c.connection) << c.request;
    if (!c.stays) {
      EXPECT_TRUE(connection.ClosedByServer(2s)) << c.request;
      continue;
    }
    ASSERT_TRUE(connection.Send(GetRequest("/vesk.dll?echo"))) << c.request;
    auto next = connection.Receive();
    ASSERT_TRUE(next) << c.request;
    EXPECT_EQ(next->status, 200) << c.request;
  }
}

// Requests sent in one go are answered in order, each whole; one that
// closes ends the row, answered.
TEST_F(ProbeHost, PipelinedRequestsAreAnsweredInOrder) {
  std::string row;
  for (int i = 0; i < 200; ++i) row += GetRequest("/vesk.dll?echo&n=" + std::to_string(i));
  row += PostRequest("/vesk.dll?echo", "last=1", "Connection: close\r\n");
  row += GetRequest("/vesk.dll?echo&after=1");
  Connection connection(server.port());
  ASSERT_TRUE(connection.Send(row));
  for (int i = 0; i < 200; ++i) {
    auto response = connection.Receive();
    ASSERT_TRUE(response) << i;
    EXPECT_NE(response->body.find("query=echo&n=" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  auto last = connection.Receive();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->ClosesConnection());
  EXPECT_NE(last->body.find("last=1"), std::string::npos) << last->body;
  EXPECT_TRUE(connection.ClosedByServer(3s));
}

// Heads small and large (past what a connection keeps for one) follow
// one another on one connection: each is read whole, its last field too,
// and nothing of one is seen in the next.
TEST_F(ProbeHost, HeadsOfAnySizeFollowOneAnother) {
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  struct Case {
    std::string extra;
    const char* remote;
  };
  const Case cases[] = {
      {filler + "X-Forwarded-For: 192.0.2.7\r\n", "0.0.0.0"},
      {"", "127.0.0.1"},
      {"X-Forwarded-For: 192.0.2.7\r\n" + filler, "0.0.0.0"},
      {filler, "127.0.0.1"},
      {"", "127.0.0.1"},
  };
  Connection connection(server.port());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string query = "echo&n=" + std::to_string(i);
    ASSERT_TRUE(connection.Send(GetRequest("/vesk.dll?" + query, cases[i].extra))) << i;
    auto response = connection.Receive();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200) << i;
    EXPECT_NE(response->body.find("query=" + query + "\n"), std::string::npos) << i << response->body;
    EXPECT_NE(response->body.find("remote=" + std::string(cases[i].remote) + "\n"), std::string::npos)
        << i << response->body;
  }
}

TEST_F(ProbeHost, ModuleHeaderFieldsPassButNeverTheFraming) {
  auto response = Fetch(server.port(), GetRequest("/vesk.dll?typed"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Header("X-Probe"), "yes");
  EXPECT_EQ(response->Header("Content-Length"), "5");  // the module said 999
  for (const auto& [name, value] : response->headers) EXPECT_NE(name, "broken line");
}

TEST_F(ProbeHost, OnlyGetAndPostReachTheModule) {
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS"}) {
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(std::string(method) + " /vesk.dll?echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = connection.Receive(std::string_view(method) == "HEAD");
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->status, 405) << method;
    EXPECT_EQ(response->Header("Allow"), "GET, POST") << method;
  }
}

TEST_F(ProbeHost, ClientThatResetsIsReportedAs10054) {
  auto eventsReach = [&](size_t lines) {
    for (int i = 0; i < 300; ++i) {
      const std::string events = ProbeEvents();
      if (static_cast<size_t>(std::count(events.begin(), events.end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  {
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(GetRequest("/vesk.dll?late")));
    ASSERT_TRUE(eventsReach(1));
    connection.Reset();  // while the module is busy
  }
  ASSERT_TRUE(eventsReach(2));
  EXPECT_EQ(ProbeEvents(), "late begins\nheader failed 10054, write failed 10054\n");

  auto alive = Fetch(server.port(), GetRequest("/vesk.dll?late"));
  ASSERT_TRUE(alive);
  EXPECT_EQ(ProbeEvents(), "late begins\nheader failed 10054, write failed 10054\nlate begins\nheader ok, write ok\n");
}

}  // namespace
}  // namespace vesk::server_test
