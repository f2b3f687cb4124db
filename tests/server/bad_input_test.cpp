// Requests the server will not take get a plain HTTP error and never reach
// the module; clients that are too slow are cut off without holding anyone
// back; connections beyond the cap are turned away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

// The probe module answers 200 to "echo": any other status proves the
// request stopped at the server.
class BadInput : public ::testing::Test {
 protected:
  TestServer server{{"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--max-body", "1000"}};

  void SetUp() override { ASSERT_TRUE(server.process->started()) << server.process->err(); }

  void ExpectRefused(const std::string& request, int status) {
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(request));
    auto response = connection.Receive();
    ASSERT_TRUE(response) << request.substr(0, 120);
    EXPECT_EQ(response->status, status) << request.substr(0, 120);
    EXPECT_EQ(response->body.find("method="), std::string::npos) << request.substr(0, 120);
    EXPECT_TRUE(response->ClosesConnection()) << request.substr(0, 120);
    EXPECT_TRUE(connection.ClosedByServer(3s)) << request.substr(0, 120);
  }
};

TEST_F(BadInput, MalformedRequestsGet400) {
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /vesk.dll?echo\r\n\r\n",
      "GET /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
      "GET /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n",
      "GET /vesk.dll?e\x01ho HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
      // HTTP/1.0 knows no transfer codings: its framing is faulty.
      "POST /vesk.dll?echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n",
      "GET /vesk.dll?echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n",
      "POST /vesk.dll?echo HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const std::string& request : requests) ExpectRefused(request, 400);
}

// An error for a HEAD is the head alone: Content-Length tells the size of
// the text a GET would have had, and nothing follows the blank line.
TEST_F(BadInput, HeadGetsItsErrorWithoutABody) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "HEAD /chat.htm HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(got));
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("Content-Length: 16\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

// Framed well but not acceptable: answered 400, and the connection stays.
TEST_F(BadInput, UnacceptableRequestsGet400) {
  const std::string requests[] = {
      "GET /vesk.dll?echo HTTP/1.1\r\n\r\n",
      "GET /vesk.dll?echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /vesk.dll?echo HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET http://localhost/vesk.dll?echo HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& request : requests) {
    auto response = Fetch(server.port(), request);
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->status, 400) << request;
  }
}

TEST_F(BadInput, HeadOver8KiBGets431) {
  const std::string fits = GetRequest("/vesk.dll?echo", "X-Filler: " + std::string(7600, 'a') + "\r\n");
  auto response = Fetch(server.port(), fits);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  ExpectRefused(GetRequest("/vesk.dll?echo", "X-Filler: " + std::string(8200, 'a') + "\r\n"), 431);
  ExpectRefused(GetRequest("/vesk.dll?echo&" + std::string(9000, 'a')), 431);
}

// How a head and its body are framed. A closed row must not have what
// follows its head served as a request of its own; an open one serves the
// next request.
TEST_F(BadInput, FramingByTheHttp11Rules) {
  const std::string smuggled = GetRequest("/vesk.dll?echo");
  const std::string post = "POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string bytes;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400, true},
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled, 400, true},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n" + smuggled, 400, true},
      {post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400, true},
      {post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + smuggled, 400, true},
      {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400, true},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, 400, true},
      {post + "Transfer-Encoding: \r\n\r\n" + smuggled, 400, true},
      // The whole head counts, sent at once: request line and fields together.
      {"GET /vesk.dll?echo&" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(8000, 'b') +
           "\r\n\r\n",
       431, true},
      {"\r\n\r\n" + smuggled, 200, false},
      {"\n" + smuggled, 200, false},
      {"\r\n" + std::string(9000, '\n') + smuggled, 431, true},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n\r\n", 200, false},
  };
  for (const Case& row : cases) {
    const std::string what = row.bytes.substr(0, 90);
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(row.bytes)) << what;
    auto response = connection.Receive();
    ASSERT_TRUE(response) << what;
    EXPECT_EQ(response->status, row.status) << what;
    EXPECT_EQ(response->ClosesConnection(), row.closes) << what;
    if (row.closes) {
      auto next = connection.Receive(false, 1s);
      EXPECT_FALSE(next) << what << "\n" << (next ? next->body : "");
      continue;
    }
    ASSERT_TRUE(connection.Send(smuggled)) << what;
    auto next = connection.Receive();
    ASSERT_TRUE(next) << what;
    EXPECT_EQ(next->status, 200) << what;
  }

  // An empty line alone, and the request line later.
  Connection connection(server.port());
  ASSERT_TRUE(connection.Send("\r\n\r"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(connection.Send("\n" + smuggled));
  auto response = connection.Receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST_F(BadInput, BodyOverMaxBodyGets413) {
  auto fits = Fetch(server.port(), PostRequest("/vesk.dll?echo", std::string(1000, 'a')));
  ASSERT_TRUE(fits);
  EXPECT_NE(fits->body.find("total=1000\n"), std::string::npos);

  ExpectRefused(PostRequest("/vesk.dll?echo", std::string(1001, 'a')), 413);
  ExpectRefused(
      "POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3e8\r\n" +
          std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
      413);
  // Refused before the body is sent: no 100 Continue first.
  ExpectRefused("POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 413);
}

TEST(SlowClients, AreCutOffWithoutHoldingBackOthers) {
  // One worker thread: a server that waited on a slow client would stall.
  TestServer server(
      {"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--threads", "1", "--read-timeout", "2"});
  ASSERT_TRUE(server.process->started()) << server.process->err();

  Connection silent(server.port());
  Connection slowHead(server.port());
  Connection slowBody(server.port());
  ASSERT_TRUE(slowHead.Send("GET /vesk.dll?echo HTTP/1.1\r\nHo"));
  ASSERT_TRUE(slowBody.Send("POST /vesk.dll?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nnick="));

  Connection fast(server.port());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(fast.Send(i % 2 == 0 ? GetRequest("/vesk.dll?echo") : GetRequest("/chat.htm")));
    auto response = fast.Receive(false, 1500ms);
    ASSERT_TRUE(response) << "request " << i;
    EXPECT_EQ(response->status, 200);
  }

  // Trickling bytes does not buy more time: the timeout covers the whole head.
  for (const char* piece : {"st: ", "x\r\n"}) {
    std::this_thread::sleep_for(300ms);
    slowHead.Send(piece);
  }
  EXPECT_TRUE(silent.ClosedByServer(4s));
  EXPECT_TRUE(slowHead.ClosedByServer(4s));
  EXPECT_TRUE(slowBody.ClosedByServer(4s));
}

TEST(ConnectionCap, ConnectionsBeyondTheCapGet503CountedAndLogged) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--max-connections", "3",
                     "--max-connections-per-address", "2", "--access-log"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  // One address past its own limit: one of three turned away, whichever
  // thread took it.
  {
    std::vector<std::unique_ptr<Connection>> same;
    for (int i = 0; i < 3; ++i) same.push_back(std::make_unique<Connection>(server.port(), "127.0.0.7"));
    int refused = 0;
    for (auto& connection : same) {
      auto answer = connection->Receive(false, 300ms);
      refused += answer && answer->status == 503;
    }
    EXPECT_EQ(refused, 1);
  }
  // Until the server has seen them go: only the asking connection open.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto page = Fetch(server.port(), GetRequest("/metrics"));
    if (page && MetricValue(page->body, "vesk_open_connections") == 1u) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);

  // Each answered once and in the middle of its next head: neither fresh
  // nor idle, so neither is closed to make room.
  std::vector<std::unique_ptr<Connection>> busy;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    busy.push_back(std::make_unique<Connection>(server.port(), from));
    ASSERT_TRUE(busy.back()->Send(GetRequest("/chat.htm")));
    ASSERT_TRUE(busy.back()->Receive());
    ASSERT_TRUE(busy.back()->Send("GET /chat.htm HTTP/1.1\r\n"));
    // Taken as busy before the next comes, which is past the high-water mark.
    std::this_thread::sleep_for(150ms);
  }
  Connection refused(server.port(), "127.0.0.5");
  auto answer = refused.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_TRUE(refused.ClosedByServer(2s));

  // A freed place is taken again; the server learns of the close shortly.
  busy.front().reset();
  std::optional<HttpResponse> admitted;
  for (int attempt = 0; attempt < 50; ++attempt) {
    admitted = Fetch(server.port(), GetRequest("/metrics"));
    if (admitted && admitted->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->status, 200);
  EXPECT_GE(MetricValue(admitted->body, "vesk_connections_refused_total{reason=\"capacity\"}").value_or(0), 1u)
      << admitted->body;
  EXPECT_EQ(MetricValue(admitted->body, "vesk_connections_refused_total{reason=\"per_address\"}"), 1u)
      << admitted->body;
  EXPECT_TRUE(server.process->WaitForErr(" 127.0.0.7 - - 503 24 ")) << server.process->err();
  EXPECT_TRUE(server.process->WaitForErr(" 127.0.0.5 - - 503 24 ")) << server.process->err();
}

}  // namespace
}  // namespace vesk::server_test
