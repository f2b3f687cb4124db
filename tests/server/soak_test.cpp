// A long mixed load on the real room: users enter, talk, whisper, look at
// the user list and Whoin, and leave, between requests that are bad on
// purpose. Users enter as browsers do, through the entry page, and use the
// key its frameset names. Every good request is answered 2xx (the stay's
// first frame with the user's own frame), and the server's memory after the
// load is what it was after the warm-up.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_SANITIZED 1
#endif
#endif

namespace vesk::server_test {
namespace {

constexpr int kClients = 4;
constexpr int kRequests = 200'000;
constexpr int kWarmUp = 20'000;
constexpr long kRssSlackKiB = 4 * 1024;

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Step {
  std::string request;
  bool bad;           // answered with an error on purpose
  std::string holds;  // what a good answer must show, when set
};

// The entry page a visit starts with; its frameset names the stay's key.
Step Entry(const std::string& nick) {
  return {PostRequest("/vesk.dll?Default", "nick=" + nick + "&color=red"), false, "ODefault?nick=" + nick + "&wtorg="};
}

// The key a frameset names in its message frame's address.
std::string FramesetKey(const std::string& page, const std::string& nick) {
  const std::string mark = "ODefault?nick=" + nick + "&wtorg=";
  const size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  const size_t key = at + mark.size();
  return page.substr(key, page.find_first_not_of("0123456789", key) - key);
}

// The rest of one user's visit, as the frames make it with the key the
// entry gave, with a bad request among them.
std::vector<Step> Visit(const std::string& nick, int round, const std::string& key) {
  const std::string stay = "nick=" + nick + "&wt=1&wtorg=" + key + "&color=red";
  const std::string frame = "/vesk.dll?ODefault?nick=" + nick + "&wtorg=" + key;
  std::vector<Step> steps = {
      // The first frame registers the stay: the user's own frame, not the
      // ended-stay page.
      {GetRequest(frame), false, "ODefault?nick=" + nick + "&wtorg=" + key},
      {GetRequest("/vesk.dll?OWho"), false, nick},
  };
  for (int i = 0; i < 8; ++i) {
    steps.push_back(
        {PostRequest("/vesk.dll?ODefault2", stay + "&talk=hello+" + std::to_string(i) + "&talk2="), false, {}});
    steps.push_back({GetRequest(frame), false, {}});
  }
  steps.push_back({GetRequest("/vesk.dll?Chat?" + stay + "&talk=%2Fsoak0+psst"), false, {}});
  steps.push_back({GetRequest("/vesk.dll?Whoin?name=x"), false, {}});
  steps.push_back({GetRequest("/chat.htm"), false, {}});
  switch (round % 4) {
    case 0:
      steps.push_back({"GET /vesk.dll?OWho HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", true, {}});
      break;
    case 1:
      steps.push_back({GetRequest("/vesk.dll?Nothing?x=1"), true, {}});
      break;
    case 2:
      steps.push_back({GetRequest("/%2e%2e/pendaro.cfg"), true, {}});
      break;
    case 3:
      steps.push_back({GetRequest("/vesk.dll?Default?nick=" + std::string(300, 'x')), true, {}});
      break;
  }
  steps.push_back({GetRequest("/vesk.dll?Leaving?nick=" + nick + "&wt=" + key + "&color=red&talk=bye"), false, {}});
  return steps;
}

TEST(Soak, MixedLoadKeepsMemoryAndAnswers) {
  // Flood control off: every line the visits post goes into the rings.
  TestServer server(
      {"--module", kRoomModule.string(), "--site", kBuiltSite.string(), "--threads", "4", "--flood-lines", "0"});
  ASSERT_TRUE(server.process->started()) << server.process->err();

  std::atomic<int> sent{0};
  std::atomic<int> goodFailed{0};
  std::atomic<int> badAnswered{0};
  std::atomic<int> lost{0};
  std::atomic<long> warmRss{0};
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      const std::string from = "127.0.1." + std::to_string(id + 1);
      auto connection = std::make_unique<Connection>(server.port(), from);
      for (int round = 0; sent.load() < kRequests; ++round) {
        const std::string nick = "soak" + std::to_string(id) + "u" + std::to_string(round % 8);
        // The answer's body, or nullopt when the connection was lost.
        auto send = [&](const Step& step) -> std::optional<std::string> {
          if (!connection->ok() || !connection->Send(step.request)) return std::nullopt;
          auto response = connection->Receive(false, 10s);
          if (!response) return std::nullopt;
          const bool ok =
              response->status >= 200 && response->status < 300 && response->body.find(step.holds) != std::string::npos;
          if (step.bad && !ok) ++badAnswered;
          if (!step.bad && !ok) ++goodFailed;
          if (sent.fetch_add(1) + 1 == kWarmUp) warmRss = RssKiB(server.process->pid());
          if (response->ClosesConnection()) connection = std::make_unique<Connection>(server.port(), from);
          return std::move(response->body);
        };
        const auto frameset = send(Entry(nick));
        if (!frameset) {
          ++lost;
          return;
        }
        const std::string key = FramesetKey(*frameset, nick);
        if (key.empty()) continue;  // counted as a failed good request
        for (const Step& step : Visit(nick, round, key)) {
          if (!send(step)) {
            ++lost;
            return;
          }
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const long endRss = RssKiB(server.process->pid());

  EXPECT_EQ(lost.load(), 0);
  EXPECT_GE(sent.load(), kRequests);
  EXPECT_EQ(goodFailed.load(), 0);
  EXPECT_GT(badAnswered.load(), 0);
  ASSERT_GT(warmRss.load(), 0);
  RecordProperty("rss_warm_kib", std::to_string(warmRss.load()));
  RecordProperty("rss_end_kib", std::to_string(endRss));
  std::cout << "RSS after warm-up " << warmRss.load() << " KiB, at the end " << endRss << " KiB\n";
#ifndef VESK_SANITIZED
  EXPECT_LE(endRss - warmRss.load(), kRssSlackKiB);
#endif
}

}  // namespace
}  // namespace vesk::server_test
