// One client cannot take every connection: a cap per address, trusted
// proxies exempt, and idle keep-alive connections closed oldest first when
// the server fills up. And a stop by SIGINT is as quick as by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

// A connection that has been answered once and waits, kept alive.
std::unique_ptr<Connection> IdleConnection(uint16_t port, const std::string& from) {
  auto connection = std::make_unique<Connection>(port, from);
  if (!connection->Send(GetRequest("/chat.htm"))) return nullptr;
  auto response = connection->Receive();
  if (!response || response->status != 200) return nullptr;
  return connection;
}

int StatusFrom(uint16_t port, const std::string& from) {
  auto response = Fetch(port, GetRequest("/chat.htm"), from);
  return response ? response->status : 0;
}

TEST(AddressLimit, OneAddressBeyondItsLimitGets503AndOthersAreServed) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--max-connections-per-address",
                     "4", "--trusted-proxy", "127.0.0.4"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(IdleConnection(server.port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()) << i;
  }
  Connection extra(server.port(), "127.0.0.2");
  auto refused = extra.Receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(refused->Header("Date").ends_with(" GMT"));
  EXPECT_EQ(refused->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(refused->body, "503 Service Unavailable\n");
  EXPECT_TRUE(extra.ClosedByServer(2s));

  EXPECT_EQ(StatusFrom(server.port(), "127.0.0.3"), 200);
  // The proxy carries many clients: no limit of its own.
  std::vector<std::unique_ptr<Connection>> proxied;
  for (int i = 0; i < 6; ++i) {
    proxied.push_back(IdleConnection(server.port(), "127.0.0.4"));
    ASSERT_TRUE(proxied.back()) << i;
  }
  // The ones held are still served, and a place freed is taken again.
  for (auto& connection : held) {
    ASSERT_TRUE(connection->Send(GetRequest("/chat.htm")));
    auto response = connection->Receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  held.pop_back();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    std::this_thread::sleep_for(20ms);
    status = StatusFrom(server.port(), "127.0.0.2");
  }
  EXPECT_EQ(status, 200);
}

// The default: 256 from one address, as 10,000 idle ones from one client
// once took every place.
TEST(AddressLimit, DefaultIs256) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string()});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(IdleConnection(server.port(), "127.0.0.5"));
    ASSERT_TRUE(held.back()) << i;
  }
  Connection extra(server.port(), "127.0.0.5");
  auto refused = extra.Receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(StatusFrom(server.port(), "127.0.0.6"), 200);
}

// Full of idle connections, the server closes the oldest to take a new one;
// only busy connections make it refuse.
TEST(ConnectionCap, IdleConnectionsAreClosedOldestFirstToMakeRoom) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--max-connections", "4"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(IdleConnection(server.port(), "127.0.0." + std::to_string(10 + i)));
    ASSERT_TRUE(idle.back()) << i;
    std::this_thread::sleep_for(20ms);  // a clear order of age
  }
  EXPECT_EQ(StatusFrom(server.port(), "127.0.0.20"), 200);
  EXPECT_TRUE(idle[0]->ClosedByServer(2s));
  // The newer ones are still open and served.
  for (size_t i = 2; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->Send(GetRequest("/chat.htm"))) << i;
    auto response = idle[i]->Receive();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200) << i;
  }
}

// An idle connection used again is the youngest idle one: the next oldest
// goes first.
TEST(ConnectionCap, AConnectionUsedAgainIsClosedLast) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--max-connections", "5"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(IdleConnection(server.port(), "127.0.0." + std::to_string(50 + i)));
    ASSERT_TRUE(idle.back()) << i;
    std::this_thread::sleep_for(20ms);
  }
  auto served = [](Connection& connection) {
    if (!connection.Send(GetRequest("/chat.htm"))) return false;
    const auto response = connection.Receive();
    return response && response->status == 200;
  };
  // The oldest twice: once at once, once after it has given back its storage.
  ASSERT_TRUE(served(*idle[0]));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(served(*idle[0]));
  EXPECT_EQ(StatusFrom(server.port(), "127.0.0.60"), 200);
  EXPECT_TRUE(idle[1]->ClosedByServer(2s));
  for (const size_t i : {0, 2, 3}) EXPECT_TRUE(served(*idle[i])) << i;
}

// A kept-alive connection that has been quiet for a while gives back its
// buffers; its next requests, whole, in pieces or two at once, are served
// as the first was.
TEST(IdleConnections, AreServedAfterAPauseAsBefore) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string()});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  Connection connection(server.port());
  ASSERT_TRUE(connection.Send(GetRequest("/chat.htm")));
  const auto first = connection.Receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string request = GetRequest("/chat.htm");
  const std::vector<std::vector<std::string>> sends = {
      {request},
      {request.substr(0, 10), request.substr(10)},
      {request + request},
  };
  for (size_t i = 0; i < sends.size(); ++i) {
    std::this_thread::sleep_for(400ms);
    for (const std::string& piece : sends[i]) {
      ASSERT_TRUE(connection.Send(piece)) << i;
      std::this_thread::sleep_for(50ms);
    }
    for (size_t answer = 0; answer < (i == 2 ? 2u : 1u); ++answer) {
      const auto response = connection.Receive();
      ASSERT_TRUE(response) << i;
      EXPECT_EQ(response->status, 200) << i;
      EXPECT_EQ(response->body, first->body) << i;
    }
  }
}

// Quiet long enough to have given back its storage, an idle connection
// still ends as any other does: when its client leaves (its place is given
// back), when it is the oldest of a full server, and at a stop.
TEST(IdleConnections, LongQuietOnesEndAsOthersDo) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--max-connections", "6"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  // Asked on one kept connection, counted among the open ones: a fresh
  // connection for each question would linger in the count after it.
  Connection metrics(server.port(), "127.0.0.30");
  auto openConnections = [&]() -> std::optional<uint64_t> {
    if (!metrics.Send(GetRequest("/metrics"))) return std::nullopt;
    const auto page = metrics.Receive();
    return page && page->status == 200 ? MetricValue(page->body, "vesk_open_connections") : std::nullopt;
  };
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(IdleConnection(server.port(), "127.0.0." + std::to_string(40 + i)));
    ASSERT_TRUE(idle.back()) << i;
    std::this_thread::sleep_for(20ms);  // a clear order of age
  }
  std::this_thread::sleep_for(400ms);

  idle.back().reset();
  std::optional<uint64_t> open;
  for (int attempt = 0; attempt < 100 && open != 3u; ++attempt) {
    std::this_thread::sleep_for(20ms);
    open = openConnections();  // the two left and the one asking
  }
  EXPECT_EQ(open, 3u);

  // Five open, the asking one the youngest of those before: the next one
  // closes the oldest idle one.
  idle.back() = IdleConnection(server.port(), "127.0.0.43");
  ASSERT_TRUE(idle.back());
  idle.push_back(IdleConnection(server.port(), "127.0.0.44"));
  ASSERT_TRUE(idle.back());
  EXPECT_EQ(StatusFrom(server.port(), "127.0.0.45"), 200);
  EXPECT_TRUE(idle[0]->ClosedByServer(2s));
  std::this_thread::sleep_for(400ms);
  for (size_t i = 1; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->Send(GetRequest("/chat.htm"))) << i;
    const auto response = idle[i]->Receive();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200) << i;
  }
  std::this_thread::sleep_for(400ms);

  server.process->Signal(SIGTERM);
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->ClosedByServer(2s)) << i;
  EXPECT_EQ(server.process->WaitForExit(), 0) << server.process->err();
}

// Many keep-alive clients, more than the cap, coming and going on four
// threads: the count of open connections, sampled all along, never
// passes the cap, and the clients are served.
TEST(ConnectionCap, HoldsUnderKeepAliveChurn) {
  constexpr uint64_t kCap = 40;
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--threads", "4",
                     "--max-connections", std::to_string(kCap)});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  std::atomic<int> served{0};
  std::vector<std::jthread> clients;
  for (int worker = 0; worker < 6; ++worker) {
    clients.emplace_back([&, from = "127.0.1." + std::to_string(worker + 1)](std::stop_token stop) {
      std::vector<std::unique_ptr<Connection>> held(15);
      for (size_t turn = 0; !stop.stop_requested(); ++turn) {
        auto& connection = held[turn % held.size()];
        if (!connection) connection = std::make_unique<Connection>(server.port(), from);
        auto response = connection->Send(GetRequest("/chat.htm")) ? connection->Receive(false, 2s) : std::nullopt;
        if (response && response->status == 200) ++served;
        if (!response || response->status != 200 || response->ClosesConnection()) connection.reset();
      }
    });
  }
  uint64_t most = 0;
  int samples = 0;
  std::unique_ptr<Connection> sampler;
  for (const auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    if (!sampler) sampler = std::make_unique<Connection>(server.port(), "127.0.2.1");
    auto page = sampler->Send(GetRequest("/metrics")) ? sampler->Receive() : std::nullopt;
    if (!page || page->status != 200) {
      sampler.reset();
      continue;
    }
    ++samples;
    most = std::max(most, MetricValue(page->body, "vesk_open_connections").value_or(0));
    std::this_thread::sleep_for(2ms);
  }
  clients.clear();
  EXPECT_LE(most, kCap);
  EXPECT_GT(samples, 50);
  EXPECT_GT(served, 500);
}

// Thousands of connections that never send a request, from a few
// addresses: each new one closes the oldest of them, never a user's
// kept-alive connection.
TEST(ConnectionCap, ASilentFloodClosesItsOwnAndUsersKeepTheirConnections) {
  TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--threads", "2",
                     "--max-connections", "100", "--read-timeout", "30"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  std::vector<std::unique_ptr<Connection>> users;
  for (int i = 0; i < 10; ++i) {
    users.push_back(IdleConnection(server.port(), "127.0.0." + std::to_string(20 + i)));
    ASSERT_TRUE(users.back()) << i;
  }
  std::jthread flood([&](std::stop_token stop) {
    std::vector<std::unique_ptr<Connection>> silent;
    for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
      silent.push_back(std::make_unique<Connection>(server.port(), "127.0.3." + std::to_string(1 + i % 10)));
      if (silent.size() > 600) silent.erase(silent.begin());
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < users.size(); ++i) {
      ASSERT_TRUE(users[i]->Send(GetRequest("/chat.htm"))) << round << " " << i;
      auto response = users[i]->Receive();
      ASSERT_TRUE(response) << "user " << i << " lost its connection in round " << round;
      EXPECT_EQ(response->status, 200);
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Shutdown, SigintStopsAsQuicklyAsSigtermAndSaysSo) {
  for (int signal : {SIGTERM, SIGINT}) {
    TestServer server({"--module", kProbeModule.string(), "--site", kBuiltSite.string()});
    ASSERT_TRUE(server.process->started()) << server.process->err();
    // Idle, half a head, and just answered with a close: none holds the stop.
    auto idle = IdleConnection(server.port(), "127.0.0.2");
    ASSERT_TRUE(idle);
    Connection partial(server.port());
    ASSERT_TRUE(partial.Send("GET /chat.htm HTTP/1.1\r\n"));
    Connection closing(server.port());
    ASSERT_TRUE(closing.Send("GET /chat.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(closing.Receive());
    std::this_thread::sleep_for(100ms);

    // Nothing in flight: a prompt exit, whichever signal.
    server.process->Signal(signal);
    EXPECT_EQ(server.process->WaitForExit(3s), 0) << signal << "\n" << server.process->err();
    const std::string out = server.process->out();
    EXPECT_TRUE(out.ends_with("\nvesk-server stopped\n")) << out;
  }
}

}  // namespace
}  // namespace vesk::server_test
