// stderr lines, each written whole with one write(2).
#include "log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace vesk::server {
namespace {

void WriteLine(std::string& line) {
  line += '\n';
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, at, left);
    if (written <= 0) return;  // nowhere else to report it
    at += written;
    left -= static_cast<size_t>(written);
  }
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

void LogModuleLine(std::string_view text) {
  constexpr size_t kLongest = 512;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = "vesk-server: room: ";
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
  WriteLine(line);
}

}  // namespace vesk::server
