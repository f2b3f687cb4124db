// The room behind a real nginx with the configuration of the operators'
// guide: while vesk-server is down the frames get a page that reloads
// itself at the same address, and once it is up again they reach the room.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;

const fs::path kGuide = VESK_DOCS_DIR "/vesk-server.md";
const fs::path kNginx = "/usr/sbin/nginx";

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The guide's nginx "server { ... }" block, with its ports put right.
std::string GuideServerBlock(uint16_t nginxPort, uint16_t roomPort) {
  std::ifstream file(kGuide);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(file, line)) {
    if (line == "    server {") inside = true;
    if (inside) block += line.substr(std::min<size_t>(4, line.size())) + "\n";
    if (inside && line == "    }") break;
  }
  block = std::regex_replace(block, std::regex("listen 80;"), "listen 127.0.0.1:" + std::to_string(nginxPort) + ";");
  return std::regex_replace(block, std::regex("127\\.0\\.0\\.1:8080"), "127.0.0.1:" + std::to_string(roomPort));
}

// nginx in the foreground with a prefix of its own.
class Nginx {
 public:
  Nginx(const fs::path& prefix, const std::string& serverBlock) : prefix_(prefix) {
    fs::create_directories(prefix / "logs");
    std::ofstream(prefix / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                         << "pid " << (prefix / "nginx.pid").string() << ";\n"
                                         << "error_log " << (prefix / "logs/error.log").string() << " warn;\n"
                                         << "events { worker_connections 64; }\n"
                                         << "http {\n  access_log off;\n"
                                         << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
                                         << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
                                         << serverBlock << "}\n";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string p = prefix.string() + "/";
      const std::string c = (prefix / "nginx.conf").string();
      execl(kNginx.c_str(), "nginx", "-p", p.c_str(), "-c", c.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

 private:
  fs::path prefix_;
  pid_t pid_ = -1;
};

std::optional<HttpResponse> FetchUntil(uint16_t port, const std::string& request, int wanted) {
  std::optional<HttpResponse> response;
  for (int attempt = 0; attempt < 100; ++attempt) {
    response = Fetch(port, request);
    if (response && response->status == wanted) break;
    std::this_thread::sleep_for(50ms);
  }
  return response;
}

void ExpectReloadingPage(const std::optional<HttpResponse>& response, const std::string& target) {
  ASSERT_TRUE(response) << target;
  EXPECT_TRUE(response->status == 502 || response->status == 503 || response->status == 504) << response->status;
  EXPECT_EQ(response->Header("Cache-Control"), "no-store") << target;
  // A refresh with no URL: the same frame loads the same address again.
  EXPECT_TRUE(std::regex_search(response->body, std::regex("<meta http-equiv=\"refresh\" content=\"[1-9]\">")))
      << target << "\n" << response->body;
}

TEST(BehindNginx, FramesReloadThroughARestart) {
  if (!fs::exists(kNginx)) GTEST_SKIP() << "no nginx (apt-get install nginx)";
  TempDir work;
  work.Write("pendaro.cfg", "sesame-7\n");
  const uint16_t roomPort = FreePort();
  const std::vector<std::string> args = {"--port", std::to_string(roomPort), "--module", kRoomModule.string(),
                                         "--site", kBuiltSite.string(), "--trusted-proxy", "127.0.0.1"};
  auto room = std::make_unique<ServerProcess>(args, work.path(), false);
  ASSERT_TRUE(room->started()) << room->err();

  const uint16_t nginxPort = FreePort();
  const std::string block = GuideServerBlock(nginxPort, roomPort);
  ASSERT_NE(block.find("@restarting"), std::string::npos) << block;
  Nginx nginx(fs::path(VESK_TEST_BINARY_DIR) / ("nginx-" + std::to_string(getpid())), block);

  const std::string targets[] = {"/vesk.dll?OWho", "/vesk.dll?ODefault?nick=alice&wtorg=7"};
  for (const std::string& target : targets) {
    auto up = FetchUntil(nginxPort, GetRequest(target), 200);
    ASSERT_TRUE(up) << target;
    EXPECT_EQ(up->status, 200) << target;
  }

  room->Signal(SIGTERM);
  ASSERT_EQ(room->WaitForExit(), 0) << room->err();
  room.reset();
  for (const std::string& target : targets) ExpectReloadingPage(Fetch(nginxPort, GetRequest(target)), target);

  room = std::make_unique<ServerProcess>(args, work.path(), false);
  ASSERT_TRUE(room->started()) << room->err();
  for (const std::string& target : targets) {
    auto back = FetchUntil(nginxPort, GetRequest(target), 200);
    ASSERT_TRUE(back) << target;
    EXPECT_EQ(back->status, 200) << target;
  }
}

}  // namespace
}  // namespace vesk::server_test
