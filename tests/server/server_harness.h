// What the integration tests use to drive a real vesk-server: a process
// started in a working folder of its own on a free port, and a bare HTTP/1.1
// client over loopback that can send anything byte for byte and can bind to
// any 127.x.y.z address to act as another client.
#ifndef VESK_TESTS_SERVER_HARNESS_H
#define VESK_TESTS_SERVER_HARNESS_H

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::server_test {

using namespace std::chrono_literals;

// Paths of the build, from the test target's compile definitions.
inline const std::filesystem::path kServerPath = VESK_SERVER_PATH;
inline const std::filesystem::path kRoomModule = VESK_MODULE_PATH;
inline const std::filesystem::path kProbeModule = PROBE_MODULE_PATH;
inline const std::filesystem::path kRefusingModule = REFUSING_MODULE_PATH;
inline const std::filesystem::path kModuleWithoutProc = NO_PROC_MODULE_PATH;
inline const std::filesystem::path kModuleStoppedWhileLoading = STOPPED_MODULE_PATH;
inline const std::filesystem::path kModuleHangupWhileLoading = HANGUP_MODULE_PATH;
inline const std::filesystem::path kBuiltSite = VESK_SITE_DIR;
// vesk.so's room with a clock moved by the file VESK_TEST_CLOCK_FILE names.
inline const std::filesystem::path kSetClockModule = SET_CLOCK_MODULE_PATH;

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `name` below the folder, making folders on the way.
  void Write(const std::string& name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// A vesk-server process. Its stdout and stderr are collected as it runs.
// Destroying it stops the server with SIGTERM; a test fails when it then
// does not exit 0, or when a sanitizer reported anything.
class ServerProcess {
 public:
  // Starts vesk-server with `args` in `workDir` (and "--port 0" first when
  // `freePort`) and waits for its "listening on" line, or for its end;
  // started() tells whether it listens. `descriptors`, when not 0, is the
  // process's file-descriptor limit, soft and hard.
  ServerProcess(std::vector<std::string> args, const std::filesystem::path& workDir, bool freePort = true,
                rlim_t descriptors = 0, const std::filesystem::path& program = kServerPath);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until stderr holds `text`, or gives up after `timeout`.
  bool WaitForErr(std::string_view text, std::chrono::milliseconds timeout = 3s) const;

  void Signal(int signal) const;
  // Sends SIGUSR2 and follows the handover: once the process has said it
  // handed over and has exited 0, this object stands for the new one.
  // False, with the process unchanged, when it says it gave up or nothing
  // is done within `timeout`. REQUIRES: this process is a subreaper
  // (PR_SET_CHILD_SUBREAPER), so that the new process becomes its child.
  bool HandOver(std::chrono::milliseconds timeout = 20s);
  // The exit status after the process ends, or -1 when it does not end
  // within `timeout` (it is then killed) or died of a signal.
  int WaitForExit(std::chrono::milliseconds timeout = 10s);

 private:
  void Drain();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  uint16_t port_ = 0;
  bool exited_ = false;
  int exitStatus_ = -1;
  mutable std::mutex mutex_;
  std::string out_;         // GUARDED_BY(mutex_)
  std::string err_;         // GUARDED_BY(mutex_)
  bool outClosed_ = false;  // GUARDED_BY(mutex_)
  std::thread drainer_;
};

// Runs vesk-server to its end, for command lines that never serve.
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished RunToExit(const std::vector<std::string>& args, const std::filesystem::path& workDir, rlim_t descriptors = 0);

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first field of that name (any case), or "".
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool ClosesConnection() const;
};

// One client connection.
class Connection {
 public:
  // Connects to 127.0.0.1:port from `from`; ok() tells whether it worked.
  explicit Connection(uint16_t port, const std::string& from = "127.0.0.1");
  ~Connection();
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // The next response, interim ones (100) included; `head` for the answer
  // to a HEAD request.
  std::optional<HttpResponse> Receive(bool head = false, std::chrono::milliseconds timeout = 5s);
  // Whether the server closes (or resets) the connection within `timeout`;
  // anything it sends first is skipped.
  bool ClosedByServer(std::chrono::milliseconds timeout);
  // Closes with a reset instead of an orderly close.
  void Reset();
  // The bytes received up to and including the first `text` (taken from
  // what is pending), or nullopt when it does not come within `timeout`.
  std::optional<std::string> ReceiveThrough(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // Everything until the server closes, or nullopt when it does not.
  std::optional<std::string> ReceiveToEnd(std::chrono::milliseconds timeout = 5s);

 private:
  // Appends what arrives within `timeout`; false on timeout, EOF or error.
  bool ReadMore(std::chrono::milliseconds timeout, bool* eof = nullptr);

  int fd_ = -1;
  std::string pending_;
};

// A server in a working folder of its own, with `files` (name, contents)
// written there before it starts: pendaro.cfg and the like.
struct TestServer {
  TestServer(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& files = {});
  uint16_t port() const { return process->port(); }

  TempDir work;
  std::unique_ptr<ServerProcess> process;
};

// A GET of `target` with a Host field; `extra` is more header lines, each
// ending in "\r\n".
std::string GetRequest(std::string_view target, std::string_view extra = "");
// A POST of `body` to `target`.
std::string PostRequest(std::string_view target, std::string_view body, std::string_view extra = "");
// `request` on a new connection from `from`, and its response.
std::optional<HttpResponse> Fetch(uint16_t port, const std::string& request, const std::string& from = "127.0.0.1");
// Enters the room as the login page does and answers the key of the stay
// (its wtorg), or "" when the answer is no frameset.
// `room` is the room's folder on a server with --rooms ("/lobby").
std::string EnterRoom(uint16_t port, std::string_view nick, std::string_view color = "red",
                      const std::string& from = "127.0.0.1", std::string_view room = "");

// A chunked body decoded, or nullopt unless `wire` is exactly chunks and
// the last chunk.
std::optional<std::string> DecodeChunked(std::string_view wire);

// The value of `series` (its name and labels, as written) on a /metrics
// page.
std::optional<uint64_t> MetricValue(std::string_view page, std::string_view series);

// A free loopback port, for a process that is told its port.
uint16_t FreePort();

inline const std::filesystem::path kNginx = "/usr/sbin/nginx";

// nginx in the foreground with a prefix of its own: `httpBlock` goes inside
// its http block. Stopped and its prefix removed with the object.
class Nginx {
 public:
  Nginx(const std::filesystem::path& prefix, const std::string& httpBlock);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  // nginx -t on the same configuration: its status.
  static int Test(const std::filesystem::path& prefix, const std::string& httpBlock);

 private:
  std::filesystem::path prefix_;
  pid_t pid_ = -1;
};

}  // namespace vesk::server_test

#endif  // VESK_TESTS_SERVER_HARNESS_H
