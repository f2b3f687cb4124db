// Process control and a raw HTTP client for the integration tests.
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct Spawned {
  pid_t pid;
  int outFd;
  int errFd;
};

// fork and exec vesk-server in `workDir` with its stdout and stderr on pipes;
// `descriptors`, when not 0, is its file-descriptor limit, soft and hard.
Spawned Spawn(const std::vector<std::string>& args, const fs::path& workDir, rlim_t descriptors,
              const fs::path& program) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {-1, -1, -1};
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string dir = workDir.string();

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(127);
    const rlimit limit{descriptors, descriptors};
    if (descriptors != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

// Splits a response head; false when it is not one.
bool ParseHead(std::string_view head, HttpResponse& response) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return false;
  response.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  response.reason = std::string(statusLine.size() > 13 ? statusLine.substr(13) : "");
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vesk-server-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, std::string_view contents) const {
  const fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

ServerProcess::ServerProcess(std::vector<std::string> args, const fs::path& workDir, bool freePort, rlim_t descriptors,
                             const fs::path& program) {
  if (freePort) args.insert(args.begin(), {"--port", "0"});
  const Spawned spawned = Spawn(args, workDir, descriptors, program);
  pid_ = spawned.pid;
  outFd_ = spawned.outFd;
  errFd_ = spawned.errFd;
  if (pid_ <= 0) return;
  drainer_ = std::thread([this] { Drain(); });

  static const std::regex kListening("vesk-server listening on http://[^ ]*:([0-9]+)/");
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    {
      std::scoped_lock lock(mutex_);
      std::smatch match;
      if (std::regex_search(out_, match, kListening)) {
        port_ = static_cast<uint16_t>(std::stoi(match[1]));
        return;
      }
      if (outClosed_) return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

ServerProcess::~ServerProcess() {
  // Every server ends with a clean stop, so the sanitizers' exit checks run.
  if (pid_ > 0 && !exited_) {
    Signal(SIGTERM);
    const int status = WaitForExit();
    if (status != 0) ADD_FAILURE() << "vesk-server did not stop cleanly (" << status << "):\n" << err();
  }
  if (drainer_.joinable()) drainer_.join();
  const std::string errors = err();
  if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "vesk-server reported:\n" << errors;
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ServerProcess::Drain() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      std::scoped_lock lock(mutex_);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(got));
      } else {
        fds[i].fd = -1;
        --open;
        if (i == 0) outClosed_ = true;
      }
    }
  }
}

std::string ServerProcess::out() const {
  std::scoped_lock lock(mutex_);
  return out_;
}

std::string ServerProcess::err() const {
  std::scoped_lock lock(mutex_);
  return err_;
}

bool ServerProcess::WaitForErr(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  do {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < deadline);
  return false;
}

void ServerProcess::Signal(int signal) const {
  if (pid_ > 0 && !exited_) kill(pid_, signal);
}

bool ServerProcess::HandOver(std::chrono::milliseconds timeout) {
  auto count = [&](std::string_view text, const std::string& in) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
  };
  constexpr std::string_view kDone = "vesk-server: handed over to process ";
  constexpr std::string_view kGivenUp = "was given up";
  const size_t done = count(kDone, out());
  const size_t givenUp = count(kGivenUp, err());
  Signal(SIGUSR2);
  const auto deadline = Clock::now() + timeout;
  pid_t next = -1;
  while (Clock::now() < deadline && next < 0) {
    const std::string said = out();
    if (count(kDone, said) > done) next = std::atoi(said.c_str() + said.rfind(kDone) + kDone.size());
    if (count(kGivenUp, err()) > givenUp) return false;
    std::this_thread::sleep_for(2ms);
  }
  int status = 0;
  while (next > 0 && Clock::now() < deadline) {
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
      pid_ = next;
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

int ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (exited_) return exitStatus_;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  exited_ = true;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (drainer_.joinable()) drainer_.join();
  return exitStatus_;
}

Finished RunToExit(const std::vector<std::string>& args, const fs::path& workDir, rlim_t descriptors) {
  ServerProcess process(args, workDir, false, descriptors);
  Finished finished;
  finished.status = process.WaitForExit();
  finished.out = process.out();
  finished.err = process.err();
  return finished;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (EqualsIgnoreCase(field, name)) return value;
  }
  return "";
}

bool HttpResponse::Has(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

bool HttpResponse::ClosesConnection() const { return EqualsIgnoreCase(Header("Connection"), "close"); }

Connection::Connection(uint16_t port, const std::string& from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool Connection::ReadMore(std::chrono::milliseconds timeout, bool* eof) {
  if (eof != nullptr) *eof = false;
  pollfd fd{fd_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[16384];
  const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) {
    if (eof != nullptr) *eof = true;
    return false;
  }
  pending_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::optional<HttpResponse> Connection::Receive(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  HttpResponse response;
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (!ParseHead(std::string_view(pending_).substr(0, end), response)) return std::nullopt;
      pending_.erase(0, end + 4);
      break;
    }
    if (!ReadMore(std::chrono::milliseconds(MillisecondsLeft(deadline)))) return std::nullopt;
  }
  if (head || response.status == 100 || response.status == 204 || response.status == 304) return response;
  if (response.Has("Content-Length")) {
    const size_t length = std::stoul(response.Header("Content-Length"));
    while (pending_.size() < length) {
      if (!ReadMore(std::chrono::milliseconds(MillisecondsLeft(deadline)))) return std::nullopt;
    }
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
  }
  if (response.Header("Transfer-Encoding") == "chunked") {
    // Read until the chunks end (nginx's SSI pages have no length).
    std::optional<std::string> body;
    while (!(body = DecodeChunked(pending_))) {
      if (!ReadMore(std::chrono::milliseconds(MillisecondsLeft(deadline)))) return std::nullopt;
    }
    response.body = std::move(*body);
    pending_.clear();
    return response;
  }
  // No length: the body runs to the end of the connection.
  bool eof = false;
  while (!eof) {
    if (!ReadMore(std::chrono::milliseconds(MillisecondsLeft(deadline)), &eof) && !eof) return std::nullopt;
  }
  response.body = std::move(pending_);
  pending_.clear();
  return response;
}

bool Connection::ClosedByServer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool eof = false;
  while (!eof) {
    const int left = MillisecondsLeft(deadline);
    if (!ReadMore(std::chrono::milliseconds(left), &eof) && !eof && left == 0) return false;
  }
  return true;
}

void Connection::Reset() {
  linger off{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  close(fd_);
  fd_ = -1;
}

std::optional<std::string> Connection::ReceiveThrough(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t at = pending_.find(text);
    if (at != std::string::npos) {
      std::string through = pending_.substr(0, at + text.size());
      pending_.erase(0, at + text.size());
      return through;
    }
    if (!ReadMore(std::chrono::milliseconds(MillisecondsLeft(deadline)))) return std::nullopt;
  }
}

std::optional<std::string> Connection::ReceiveToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool eof = false;
  while (!eof) {
    if (!ReadMore(std::chrono::milliseconds(MillisecondsLeft(deadline)), &eof) && !eof) return std::nullopt;
  }
  return std::exchange(pending_, std::string());
}

TestServer::TestServer(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, contents] : files) work.Write(name, contents);
  process = std::make_unique<ServerProcess>(std::move(args), work.path());
}

std::string GetRequest(std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

std::string PostRequest(std::string_view target, std::string_view body, std::string_view extra) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

std::optional<HttpResponse> Fetch(uint16_t port, const std::string& request, const std::string& from) {
  Connection connection(port, from);
  if (!connection.ok() || !connection.Send(request)) return std::nullopt;
  return connection.Receive(request.starts_with("HEAD "));
}

std::string EnterRoom(uint16_t port, std::string_view nick, std::string_view color, const std::string& from,
                      std::string_view room) {
  const auto answer = Fetch(port,
                            PostRequest(std::string(room) + "/vesk.dll?Default",
                                        "nick=" + std::string(nick) + "&color=" + std::string(color)),
                            from);
  if (!answer) return "";
  const std::string mark = "ODefault?nick=" + std::string(nick) + "&wtorg=";
  const size_t at = answer->body.find(mark);
  if (at == std::string::npos) return "";
  const size_t key = at + mark.size();
  return answer->body.substr(key, answer->body.find('"', key) - key);
}

std::optional<std::string> DecodeChunked(std::string_view wire) {
  std::string body;
  for (;;) {
    const size_t line = wire.find("\r\n");
    if (line == std::string_view::npos || line == 0) return std::nullopt;
    char* end = nullptr;
    const std::string sizeText(wire.substr(0, line));
    const unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    if (end != sizeText.c_str() + sizeText.size()) return std::nullopt;
    wire.remove_prefix(line + 2);
    if (size == 0) return wire == "\r\n" ? std::optional<std::string>(body) : std::nullopt;
    if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return std::nullopt;
    body.append(wire.substr(0, size));
    wire.remove_prefix(size + 2);
  }
}

std::optional<uint64_t> MetricValue(std::string_view page, std::string_view series) {
  for (size_t at = 0; at < page.size();) {
    const size_t end = std::min(page.find('\n', at), page.size());
    const std::string_view line = page.substr(at, end - at);
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtoull(std::string(line.substr(series.size() + 1)).c_str(), nullptr, 10);
    }
    at = end + 1;
  }
  return std::nullopt;
}

uint16_t FreePort() {
  // Below the kernel's ephemeral range, so that no client socket and no
  // server started on port 0 takes it between this check and its use.
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned first = 10000;
  const unsigned span = low > first + 1000 ? low - first : 1000;
  static std::mt19937 pick(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(first + pick() % span);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

namespace {

std::filesystem::path WriteNginxConf(const std::filesystem::path& prefix, const std::string& httpBlock) {
  std::filesystem::create_directories(prefix / "logs");
  const std::filesystem::path conf = prefix / "nginx.conf";
  std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                      << "pid " << (prefix / "nginx.pid").string() << ";\n"
                      << "error_log " << (prefix / "logs/error.log").string() << " warn;\n"
                      << "events { worker_connections 256; }\n"
                      << "http {\n  access_log off;\n"
                      << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
                      << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
                      << httpBlock << "}\n";
  return conf;
}

}  // namespace

Nginx::Nginx(const std::filesystem::path& prefix, const std::string& httpBlock) : prefix_(prefix) {
  const std::filesystem::path conf = WriteNginxConf(prefix, httpBlock);
  pid_ = fork();
  if (pid_ == 0) {
    const std::string p = prefix.string() + "/";
    execl(kNginx.c_str(), "nginx", "-p", p.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

Nginx::~Nginx() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(prefix_, ignored);
}

int Nginx::Test(const std::filesystem::path& prefix, const std::string& httpBlock) {
  const std::filesystem::path conf = WriteNginxConf(prefix, httpBlock);
  const std::string command = kNginx.string() + " -q -t -p '" + prefix.string() + "/' -c '" + conf.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesk::server_test
