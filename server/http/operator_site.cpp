// The operator's password, sessions and throttle.
#include "http/operator_site.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::server {
namespace {

constexpr off_t kPasswordFileLongest = 4096;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// `count` random bytes as hex; empty when the system gives none.
std::string RandomHex(size_t count) {
  std::vector<unsigned char> bytes(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out.append(1, kHex[b >> 4]).append(1, kHex[b & 15]);
  return out;
}

// The hash on the first line of the password file, opened without
// waiting and taken only as a small plain file; none when there is no
// file. `loose` when others than its owner may read it.
Result<std::optional<std::string>> ReadPasswordFile(const std::filesystem::path& path, bool& loose) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Status::Failed(std::strerror(errno));
  }
  struct stat info {};
  std::string text;
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kPasswordFileLongest;
  if (regular) {
    text.resize(static_cast<size_t>(info.st_size));
    const ssize_t got = ::read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    loose = (info.st_mode & 077) != 0;
  }
  ::close(fd);
  if (!regular) return Status::Failed("not a plain file of at most 4 KiB");
  const std::string_view line = Trim(std::string_view(text).substr(0, text.find('\n')));
  if (!line.starts_with("$") || line.size() < 10) {
    return Status::Invalid("no crypt(3) hash on its first line (make one with vesk-server --hash-password)");
  }
  return std::optional<std::string>(std::string(line));
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string HashOperatorPassword(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  const auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  if (hash == nullptr || hash[0] == '*') return {};
  return hash;
}

bool OperatorPasswordMatches(std::string_view password, const std::string& hash) {
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  const auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* computed = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (computed == nullptr || computed[0] == '*') return false;
  return SameSecret(computed, hash);
}

Status OperatorSite::ReadPassword(std::vector<std::string>& notes) {
  bool loose = false;
  Result<std::optional<std::string>> read = ReadPasswordFile(passwordFile_, loose);
  std::string hash = read ? read->value_or(std::string()) : std::string();
  if (!hash.empty() && loose) {
    notes.push_back("warning: " + passwordFile_.string() + " may be read by others than its owner (chmod 600 it)");
  }
  {
    Hold hold(mutex_);
    if (hash != hash_) sessions_.clear();
    hash_ = std::move(hash);
  }
  if (!read)
    return Status::Failed("cannot use " + passwordFile_.string() + ": " + read.status().message() +
                          ": the operator's page is off");
  return Status::Ok();
}

bool OperatorSite::on() {
  Hold hold(mutex_);
  return !hash_.empty();
}

OperatorSite::Login OperatorSite::LogIn(std::string_view password, std::string& session, std::chrono::seconds& wait) {
  std::string hash;
  const auto now = std::chrono::steady_clock::now();
  {
    Hold hold(mutex_);
    if (hash_.empty()) return Login::Off;
    // One try back for each period since they were last counted.
    if (triesLeft_ < kTries) {
      const auto periods = (now - triesCounted_) / kTryEvery;
      if (periods > 0) {
        triesLeft_ = static_cast<int>(std::min<int64_t>(kTries, triesLeft_ + periods));
        triesCounted_ += periods * kTryEvery;
      }
    }
    if (triesLeft_ <= 0) {
      wait = std::chrono::ceil<std::chrono::seconds>(triesCounted_ + kTryEvery - now);
      return Login::Throttled;
    }
    // Counted before the hash is checked, so tries at once cannot pass the limit.
    if (triesLeft_-- == kTries) triesCounted_ = now;
    hash = hash_;
  }
  // The hash is checked with no lock held: it takes a while, by design.
  const bool right = OperatorPasswordMatches(password, hash);
  Hold hold(mutex_);
  if (!right) return Login::Wrong;
  triesLeft_ = std::min(kTries, triesLeft_ + 1);  // a right password costs no try
  if (hash != hash_) return Login::Wrong;         // changed meanwhile
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.lastUse > kSessionIdle ? sessions_.erase(it) : std::next(it);
  }
  if (sessions_.size() >= kMostSessions) {
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
  }
  session = RandomHex(16);
  std::string token = RandomHex(16);
  if (session.empty() || token.empty()) return Login::Wrong;
  sessions_[session] = Session{std::move(token), now};
  return Login::Opened;
}

std::string OperatorSite::TokenOf(std::string_view cookie) {
  if (cookie.empty()) return {};
  const auto now = std::chrono::steady_clock::now();
  Hold hold(mutex_);
  // Looked up by comparing with each in constant time, not by the map's order.
  for (auto& [key, session] : sessions_) {
    if (!SameSecret(key, cookie)) continue;
    if (now - session.lastUse > kSessionIdle) return {};
    session.lastUse = now;
    return session.token;
  }
  return {};
}

void OperatorSite::LogOut(std::string_view cookie) {
  Hold hold(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (SameSecret(it->first, cookie)) {
      sessions_.erase(it);
      return;
    }
  }
}

}  // namespace vesk::server
