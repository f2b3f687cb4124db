// The room's event streams behind vesk-server with many clients at once:
// streams opened, reset by their clients and ended by the room, all at the
// same moment on different threads. The server has to come through clean:
// still serving, and under the sanitizers with nothing reported.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

// The last `count` CPUs this process may run on (fewer if it has fewer).
std::vector<int> LastCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && static_cast<int>(cpus.size()) < count; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

cpu_set_t SetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// Every thread of process `pid` onto `cpus`.
void PinProcess(pid_t pid, const std::vector<int>& cpus) {
  const cpu_set_t set = SetOf(cpus);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
}

// Threads that take a CPU from whatever runs there every few microseconds,
// so that a thread of the server is often held up in the middle of a step:
// two steps that must not interleave then do so within seconds, where
// otherwise they would take hours.
class Interruptions {
 public:
  explicit Interruptions(const std::vector<int>& cpus) {
    for (int cpu : cpus) {
      threads_.emplace_back([this, cpu] {
        const cpu_set_t set = SetOf({cpu});
        sched_setaffinity(0, sizeof set, &set);
        while (running_) {
          const auto busy = std::chrono::steady_clock::now() + 10us;
          while (std::chrono::steady_clock::now() < busy) {
          }
          std::this_thread::sleep_for(10us);
        }
      });
    }
  }
  ~Interruptions() {
    running_ = false;
    for (std::thread& thread : threads_) thread.join();
  }
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;

 private:
  std::atomic<bool> running_{true};
  std::vector<std::thread> threads_;
};

// A stay keeps at most three streams; a fourth ends the oldest. Each stay
// here resets its oldest stream just as it opens a fourth, so the client's
// reset (the error completion, on the oldest stream's thread) meets the
// room ending that same stream on the thread of the fourth.
TEST(RoomStreams, ResetAndEndedAtOnceFromManyStays) {
  TestServer server{{"--module", kRoomModule.string(), "--site", kBuiltSite.string(), "--threads", "4"}};
  ASSERT_TRUE(server.process->started()) << server.process->err();
  const std::vector<int> cpus = LastCpus(2);
  PinProcess(server.process->pid(), cpus);
  const Interruptions interruptions(cpus);

  constexpr int kStays = 8;
  const uint16_t port = server.port();
  const auto until = std::chrono::steady_clock::now() + 12s;
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> rounds{0};
  std::vector<std::thread> stays;
  for (int i = 0; i < kStays; ++i) {
    stays.emplace_back([&, i] {
      const std::string from = "127.0.1." + std::to_string(i + 1);
      const std::string nick = "stay" + std::to_string(i);
      const std::string key = EnterRoom(port, nick, "red", from);
      // No lines replayed: a round is the opening and the reset alone.
      const std::string request = GetRequest("/vesk.dll?OStream?nick=" + nick + "&wtorg=" + key + "&last=99999999");
      std::deque<Connection> open;
      while (!key.empty() && !failed && std::chrono::steady_clock::now() < until) {
        Connection next(port, from);
        if (!next.Send(request)) break;
        if (open.size() == 3) {
          open.front().Reset();
          open.pop_front();
        }
        if (!next.ReceiveThrough("\r\n\r\n")) break;
        open.push_back(std::move(next));
        ++rounds;
      }
      if (std::chrono::steady_clock::now() < until) failed = true;
    });
  }
  for (std::thread& stay : stays) stay.join();
  EXPECT_FALSE(failed) << "after " << rounds << " rounds:\n" << server.process->err();
  const auto who = Fetch(port, GetRequest("/vesk.dll?OWho"));
  ASSERT_TRUE(who) << server.process->err();
  EXPECT_EQ(who->status, 200);
}

}  // namespace
}  // namespace vesk::server_test
