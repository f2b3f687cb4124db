// stderr lines, each written whole with one write(2).
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "host/mutex.h"

namespace vesk::server {
namespace {

// The access log's descriptor; a reopen replaces the file under the same
// number with dup2, so a writer never sees a closed descriptor.
std::atomic<int> accessFd{STDERR_FILENO};
Mutex accessPathLock;
std::string accessPath VESK_GUARDED_BY(accessPathLock) = "-";

// 0, or the errno of a write that failed.
int WriteLine(std::string& line, int fd = STDERR_FILENO) {
  line += '\n';
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    at += written;
    left -= static_cast<size_t>(written);
  }
  return 0;
}

// Access-log lines lost: the first loss is said on stderr at once, later
// ones at most once a minute, with how many went since.
constexpr int64_t kLossReportSeconds = 60;
std::atomic<int64_t> lastLossReport{INT64_MIN};  // steady seconds
std::atomic<uint64_t> linesLost{0};

void ReportLoss(int error) {
  const uint64_t lost = linesLost.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastLossReport.load(std::memory_order_relaxed);
  if (last != INT64_MIN && now - last < kLossReportSeconds) return;
  if (!lastLossReport.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::string line = "vesk-server: cannot write the access log: ";
  line.append(std::strerror(error)).append(" (").append(std::to_string(lost)).append(" lines lost so far)");
  WriteLine(line);
}

// Local time to the second, "2024-05-01T09:30:00+0900".
void AppendTime(std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  line.append(text, length);
}

// Paths come from the wire: keep them to one printable line.
void AppendPrintable(std::string& line, std::string_view text) {
  constexpr size_t kLongest = 256;
  if (text.size() > kLongest) text = text.substr(0, kLongest);
  for (char c : text) line += (c > ' ' && c < 0x7F) ? c : '?';
}

}  // namespace

void LogFailure(boost::system::error_code ec, std::string_view what) {
  std::string line = "vesk-server: ";
  line.append(what).append(": ").append(ec.message());
  WriteLine(line);
}

void LogError(std::string_view message) {
  std::string line = "vesk-server: ";
  line.append(message);
  WriteLine(line);
}

void LogModuleLine(std::string_view text, std::string_view room) {
  constexpr size_t kLongest = 512;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = "vesk-server: room";
  if (!room.empty()) line.append(" ").append(room);
  line += ": ";
  for (unsigned char c : text.substr(0, kLongest)) {
    if (c >= ' ' && c < 0x7F && c != '\\') {
      line += static_cast<char>(c);
    } else {
      line.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
    }
  }
  if (text.size() > kLongest) line += "...";
  WriteLine(line);
}

void LogAccess(const AccessRecord& record) {
  thread_local std::string line;
  line.clear();
  AppendTime(line);
  line += ' ';
  AppendPrintable(line, record.client);
  line += ' ';
  AppendPrintable(line, record.method);
  line += ' ';
  AppendPrintable(line, record.path);
  line += ' ';
  line += std::to_string(record.status);
  line += ' ';
  line += std::to_string(record.bytes);
  line += ' ';
  line += std::to_string(record.elapsed.count());
  line += "us";
  const int fd = accessFd.load(std::memory_order_relaxed);
  const int error = WriteLine(line, fd);
  // On stderr itself there is nowhere else to say it.
  if (error != 0 && fd != STDERR_FILENO) ReportLoss(error);
}

namespace {

int OpenForAppend(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) error = "cannot open the access log " + path + ": " + std::strerror(errno);
  return fd;
}

}  // namespace

Status OpenAccessLog(const std::string& path) {
  Hold hold(accessPathLock);
  if (path == "-") {
    accessPath = path;
    accessFd = STDERR_FILENO;
    return Status::Ok();
  }
  std::string error;
  const int fd = OpenForAppend(path, error);
  if (fd < 0) return Status::Failed(std::move(error));
  accessPath = path;
  accessFd = fd;
  return Status::Ok();
}

Status ReopenAccessLog() {
  Hold hold(accessPathLock);
  if (accessPath == "-") return Status::Ok();
  std::string error;
  const int fresh = OpenForAppend(accessPath, error);
  if (fresh < 0) return Status::Failed(std::move(error));
  const int current = accessFd.load();
  if (::dup2(fresh, current) < 0) {
    ::close(fresh);
    return Status::Failed("cannot reopen the access log " + accessPath + ": " + std::strerror(errno));
  }
  ::close(fresh);
  return Status::Ok();
}

}  // namespace vesk::server
