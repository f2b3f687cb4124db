// The room behind a real nginx with the two sites of the docs, taken from
// them as they are written (only ports and paths changed): while
// vesk-server is down the frames get a page that reloads itself at the
// same address, once it is up again they reach the room, the server's own
// pages stay closed to the outside and open to the machine itself, no log nginx writes holds a query
// string, and an event stream comes through as it is written.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;

const fs::path kGuide = VESK_DOCS_DIR "/vesk-server.md";
const fs::path kOperating = VESK_DOCS_DIR "/operating.md";

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The indented block of `doc` that starts with the line `first`, without
// its indent.
std::string DocBlock(const fs::path& doc, std::string_view first) {
  std::ifstream file(doc);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(file, line)) {
    // The search text is compared after the four columns of indent and only has to be the
    // beginning of the line. The first match wins.
    if (!inside && line.starts_with("    ") && line.substr(4).starts_with(first)) inside = true;
    if (!inside) continue;
    // Blank lines belong to the block; the first line with text and less indent ends it. If
    // nothing matched, the result is "" and the expectations in Localised fail.
    if (!line.empty() && !line.starts_with("    ")) break;
    // Only four columns go, so deeper nesting stays. The min keeps substr in range on an empty
    // line, which becomes a bare newline.
    block += line.substr(std::min<size_t>(4, line.size())) + "\n";
  }
  return block;
}

// The docs' addresses and paths, put where the test has them.
std::string Localised(std::string block, const std::vector<std::pair<std::string, std::string>>& replacements) {
  for (const auto& [from, to] : replacements) {
    // Each text must occur. If the docs are reworded, the test fails here instead of starting
    // nginx with a path or port that was never replaced.
    EXPECT_NE(block.find(from), std::string::npos) << from << "\n" << block;
    size_t at = 0;
    while ((at = block.find(from, at)) != std::string::npos) {
      block.replace(at, from.size(), to);
      // Continue after the inserted text; a replacement that contains the searched text would
      // otherwise be found again without end.
      at += to.size();
    }
  }
  return block;
}

// An answer as a client of nginx sees it: plain HTTP with the harness, or
// HTTPS with curl (nginx's certificate is its own). A form (a body) is
// posted as a browser posts it, with the Host and Origin of the page, port
// and all.
using Client = std::function<std::optional<HttpResponse>(const std::string& target, const std::string& form)>;

Client PlainClient(uint16_t port) {
  return [port](const std::string& target, const std::string& form) {
    if (form.empty()) return Fetch(port, GetRequest(target));
    const std::string host = "localhost:" + std::to_string(port);
    return Fetch(port, "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(form.size()) + "\r\n\r\n" + form);
  };
}

Client HttpsClient(uint16_t port) {
  return [port](const std::string& target, const std::string& form) -> std::optional<HttpResponse> {
    const std::string host = "chat.example.org:" + std::to_string(port);
    const std::string post = form.empty() ? "" : " -H 'Origin: https://" + host + "' --data-raw '" + form + "'";
    const std::string command = "curl -sk --http1.1 -i --max-time 5 --resolve " + host + ":127.0.0.1" + post +
                                " 'https://" + host + target + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
    pclose(pipe);
    const size_t end = out.find("\r\n\r\n");
    if (!out.starts_with("HTTP/1.1 ") || end == std::string::npos) return std::nullopt;
    HttpResponse response;
    response.status = std::atoi(out.substr(9, 3).c_str());
    std::istringstream head(out.substr(0, end));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const size_t value = line.find_first_not_of(' ', colon + 1);
      response.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    response.body = out.substr(end + 4);
    return response;
  };
}

std::optional<HttpResponse> FetchUntil(const Client& client, const std::string& target, int wanted) {
  std::optional<HttpResponse> response;
  for (int attempt = 0; attempt < 100; ++attempt) {
    response = client(target, "");
    if (response && response->status == wanted) break;
    std::this_thread::sleep_for(50ms);
  }
  return response;
}

void ExpectReloadingPage(const std::optional<HttpResponse>& response, const std::string& target) {
  ASSERT_TRUE(response) << target;
  EXPECT_TRUE(response->status == 502 || response->status == 503 || response->status == 504) << response->status;
  EXPECT_EQ(response->Header("Content-Type"), "text/html; charset=euc-kr") << target;
  EXPECT_EQ(response->Header("Cache-Control"), "no-store") << target;
  // A refresh with no URL: the same frame loads the same address again;
  // and a script for where a refresh is not followed.
  EXPECT_TRUE(std::regex_search(response->body, std::regex("<meta http-equiv=\"refresh\" content=\"[1-9]\">")))
      << target << "\n"
      << response->body;
  EXPECT_NE(response->body.find("location.replace(location.href)"), std::string::npos) << response->body;
}

// The room up, down and up again behind nginx on `client`; entering with
// the browser's Origin; the server's own pages closed; and nothing of a
// query string in nginx's logs.
void ThroughARestart(const Client& client, const fs::path& logs, uint16_t roomPort) {
  TempDir work;
  work.Write("pendaro.cfg", "sesame-7\n");
  const std::vector<std::string> args = {"--port", std::to_string(roomPort), "--module",        kRoomModule.string(),
                                         "--site", kBuiltSite.string(),      "--trusted-proxy", "127.0.0.1"};
  auto room = std::make_unique<ServerProcess>(args, work.path(), false);
  ASSERT_TRUE(room->started()) << room->err();

  const std::string targets[] = {"/vesk.dll?OWho", "/vesk.dll?ODefault?nick=alice&wtorg=7",
                                 "/vesk.dll?Config&pass=sesame-7&tback=white"};
  // What the room answers each, asked directly.
  std::vector<int> statuses;
  for (const std::string& target : targets) statuses.push_back(Fetch(roomPort, GetRequest(target))->status);
  // The machine itself, asking the room directly, is local: the status
  // pages are scraped there, and the settings command is its own.
  for (const char* target : {"/healthz", "/metrics"}) {
    EXPECT_EQ(Fetch(roomPort, GetRequest(target))->status, 200) << target;
  }
  const std::string settings =
      "/vesk.dll?Config?tback=white&ttcolor=orange&back=white&ior=4&tit=t&eurl=&ub=black"
      "&uti=black&utt=red&utc=white&wmnow=0&pass=sesame-7&pass2=";
  EXPECT_NE(Fetch(roomPort, GetRequest(settings))->body.find("환경설정이 끝났습니다"), std::string::npos);
  for (size_t i = 0; i < std::size(targets); ++i) {
    auto up = FetchUntil(client, targets[i], statuses[i]);
    ASSERT_TRUE(up) << targets[i];
    EXPECT_EQ(up->status, statuses[i]) << targets[i];
  }
  const auto entered = client("/vesk.dll?Default", "nick=porter&color=red");
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->status, 200) << entered->body;
  EXPECT_NE(entered->body.find("ODefault?nick=porter&wtorg="), std::string::npos) << entered->body;
  // nginx is a trusted proxy: the room would show it these.
  for (const char* target : {"/metrics", "/healthz", "/metrics?x=1", "//metrics", "/%6detrics", "/healthz/."}) {
    auto closed = client(target, "");
    ASSERT_TRUE(closed) << target;
    EXPECT_NE(closed->status, 200) << target;
    EXPECT_EQ(closed->body.find("vesk_"), std::string::npos) << target;
  }

  room->Signal(SIGTERM);
  ASSERT_EQ(room->WaitForExit(), 0) << room->err();
  room.reset();
  for (const std::string& target : targets) ExpectReloadingPage(client(target, ""), target);

  room = std::make_unique<ServerProcess>(args, work.path(), false);
  ASSERT_TRUE(room->started()) << room->err();
  for (size_t i = 0; i < std::size(targets); ++i) {
    auto back = FetchUntil(client, targets[i], statuses[i]);
    ASSERT_TRUE(back) << targets[i];
    EXPECT_EQ(back->status, statuses[i]) << targets[i];
  }
  room.reset();

  size_t logged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadAll(entry.path());
    logged += text.size();
    for (const char* secret : {"sesame", "alice", "wtorg", "?"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret << ":\n" << text;
    }
  }
  EXPECT_GT(logged, 0u);
}

TEST(BehindNginx, ThePlainSiteOfTheGuide) {
  // Without nginx the test is skipped, so a machine that lacks it does not report a failure.
  if (!fs::exists(kNginx)) GTEST_SKIP() << "no nginx (tools/install-deps --test)";
  const uint16_t roomPort = FreePort();
  const uint16_t nginxPort = FreePort();
  // The process id in the name keeps two runs of this binary out of each other's folder, which
  // Nginx deletes at the end.
  const fs::path prefix = fs::path(VESK_TEST_BINARY_DIR) / ("nginx-plain-" + std::to_string(getpid()));
  const std::string site = Localised(DocBlock(kGuide, "log_format vesk"),
                                     {{"listen 80;", "listen 127.0.0.1:" + std::to_string(nginxPort) + ";"},
                                      {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(roomPort)},
                                      {"/var/log/nginx/", (prefix / "logs").string() + "/"},
                                      {"/usr/share/vesk/site", kBuiltSite.string()}});
  Nginx nginx(prefix, site);
  ThroughARestart(PlainClient(nginxPort), prefix / "logs", roomPort);
}

TEST(BehindNginx, AnEventStreamComesThroughUnbuffered) {
  if (!fs::exists(kNginx)) GTEST_SKIP() << "no nginx (tools/install-deps --test)";
  const uint16_t roomPort = FreePort();
  const uint16_t nginxPort = FreePort();
  const fs::path prefix = fs::path(VESK_TEST_BINARY_DIR) / ("nginx-stream-" + std::to_string(getpid()));
  const std::string site = Localised(DocBlock(kGuide, "log_format vesk"),
                                     {{"listen 80;", "listen 127.0.0.1:" + std::to_string(nginxPort) + ";"},
                                      {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(roomPort)},
                                      {"/var/log/nginx/", (prefix / "logs").string() + "/"},
                                      {"/usr/share/vesk/site", kBuiltSite.string()}});
  Nginx nginx(prefix, site);
  TempDir work;
  ServerProcess probe(
      {"--port", std::to_string(roomPort), "--module", kProbeModule.string(), "--site", kBuiltSite.string()},
      work.path(), false);
  ASSERT_TRUE(probe.started()) << probe.err();
  FetchUntil(PlainClient(nginxPort), "/vesk.dll?echo", 200);

  // The probe writes its second chunk only once asked: the first must have
  // come through on its own.
  Connection stream(nginxPort);
  ASSERT_TRUE(stream.Send(GetRequest("/vesk.dll?stream?n=2&gate=proxied")));
  const auto first = stream.ReceiveThrough("chunk 1\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("HTTP/1.1 200 ")) << *first;
  EXPECT_NE(first->find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos) << *first;
  EXPECT_EQ(Fetch(roomPort, GetRequest("/vesk.dll?open?proxied"))->status, 200);
  EXPECT_TRUE(stream.ReceiveThrough("chunk 2\n"));
  EXPECT_TRUE(stream.ReceiveThrough("0\r\n\r\n")) << "the stream's end comes through";
}

TEST(BehindNginx, TheHttpsSiteOfTheOperatorsGuide) {
  if (!fs::exists(kNginx)) GTEST_SKIP() << "no nginx (tools/install-deps --test)";
  const uint16_t roomPort = FreePort();
  const uint16_t plainPort = FreePort();
  const uint16_t httpsPort = FreePort();
  const fs::path prefix = fs::path(VESK_TEST_BINARY_DIR) / ("nginx-https-" + std::to_string(getpid()));
  fs::create_directories(prefix);
  const std::string makeCertificate =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=chat.example.org"
      " -keyout " +
      (prefix / "privkey.pem").string() + " -out " + (prefix / "fullchain.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(makeCertificate.c_str()), 0);
  const std::string site =
      Localised(DocBlock(kOperating, "# Request lines without their query strings"),
                {{"listen 80;", "listen 127.0.0.1:" + std::to_string(plainPort) + ";"},
                 {"listen [::]:80;\n", ""},
                 {"listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl http2;"},
                 {"listen [::]:443 ssl http2;\n", ""},
                 {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(roomPort)},
                 {"/etc/letsencrypt/live/chat.example.org/", prefix.string() + "/"},
                 {"/var/log/nginx/", (prefix / "logs").string() + "/"},
                 {"/usr/share/vesk/site", kBuiltSite.string()}});
  Nginx nginx(prefix, site);
  // Plain HTTP is sent to HTTPS, query and all, and logged without it.
  std::optional<HttpResponse> moved;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
    moved = Fetch(plainPort, GetRequest("/vesk.dll?ODefault?nick=alice&wtorg=7"));
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->Header("Location"), "https://localhost/vesk.dll?ODefault?nick=alice&wtorg=7");
  ThroughARestart(HttpsClient(httpsPort), prefix / "logs", roomPort);
}

}  // namespace
}  // namespace vesk::server_test
