// The site's ban list: bans.txt read, the page's bans kept, and the list
// handed to the rooms.
#include "rooms/site_bans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/log.h"
#include "rooms/rooms.h"

namespace vesk::server {
namespace {

constexpr off_t kFileLongest = 16 << 20;
constexpr size_t kReasonLongest = 200;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The next blank-separated word of `rest`, taken off it.
std::string_view NextWord(std::string_view& rest) {
  rest = Trim(rest);
  const size_t end = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

// YYYY-MM-DD or YYYY-MM-DDTHH:MMZ in UTC; none when it is neither.
std::optional<SiteBan::Clock::time_point> EndOf(std::string_view word) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  char tail = 0;
  const std::string text(word);
  const bool dateOnly =
      text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) == 3;
  const bool withTime =
      text.size() == 17 &&
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%c", &year, &month, &day, &hour, &minute, &tail) == 6 &&
      tail == 'Z';
  if (!dateOnly && !withTime) return std::nullopt;
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  const time_t seconds = timegm(&parts);
  if (parts.tm_mday != day) return std::nullopt;  // 2027-02-30 rolled over
  return SiteBan::Clock::from_time_t(seconds);
}

// The whole of a plain file, opened without waiting: a FIFO in its place
// must not hold up the signal thread. A missing file is none.
Result<std::optional<std::string>> ReadPlain(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Status::Failed(std::strerror(errno));
  }
  std::string text;
  std::string error;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a plain file";
  } else if (info.st_size > kFileLongest) {
    error = "larger than 16 MiB";
  } else {
    text.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t read = ::read(fd, text.data() + got, text.size() - got);
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) error = std::strerror(errno);
      if (read <= 0) break;
      got += static_cast<size_t>(read);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!error.empty()) return Status::Failed(error);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::optional<std::string> SiteBanAddress(std::string_view text, std::string& why) {
  std::string_view address = text;
  bool slash64 = false;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    if (text.substr(slash) != "/64") {
      why = "only an IPv6 /64 or a single address is taken, not " + std::string(text);
      return std::nullopt;
    }
    address = text.substr(0, slash);
    slash64 = true;
  }
  boost::system::error_code ec;
  boost::asio::ip::address parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) {
    why = "not an address: " + std::string(text);
    return std::nullopt;
  }
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped() && !slash64) {
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  }
  if (parsed.is_v4()) {
    if (slash64) {
      why = "an IPv4 address has no /64: " + std::string(text);
      return std::nullopt;
    }
    return parsed.to_v4().to_string();
  }
  boost::asio::ip::address_v6::bytes_type bytes = parsed.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::vector<SiteBan> ParseSiteBans(std::string_view text, SiteBan::Clock::time_point now,
                                   std::vector<std::string>& errors) {
  std::vector<SiteBan> bans;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](const std::string& why) { errors.push_back("line " + std::to_string(number) + ": " + why); };
    if (line.find('\0') != std::string_view::npos) {
      fail("a zero byte");
      continue;
    }
    std::string_view rest = line;
    SiteBan ban;
    std::string why;
    const std::optional<std::string> address = SiteBanAddress(NextWord(rest), why);
    if (!address) {
      fail(why);
      continue;
    }
    ban.address = *address;
    std::string_view after = rest;
    const std::string_view word = NextWord(after);
    if (word == "-") {
      rest = after;
    } else if (!word.empty() && word.front() >= '0' && word.front() <= '9') {
      // A word that starts like a date must be one.
      ban.until = EndOf(word);
      if (!ban.until) {
        fail("not an end (YYYY-MM-DD or YYYY-MM-DDTHH:MMZ, in UTC): " + std::string(word));
        continue;
      }
      rest = after;
    }
    ban.reason = std::string(Trim(rest).substr(0, kReasonLongest));
    if (ban.until && *ban.until <= now) continue;  // ended already
    bans.push_back(std::move(ban));
  }
  return bans;
}

Result<std::optional<size_t>> SiteBanList::Read(std::vector<std::string>& skipped) {
  Result<std::optional<std::string>> text = ReadPlain(file_);
  if (!text) return Status::Failed("cannot read " + file_.string() + ": " + text.status().message());
  std::vector<std::string> errors;
  std::vector<SiteBan> bans = ParseSiteBans(text->value_or(std::string()), SiteBan::Clock::now(), errors);
  for (const std::string& bad : errors) skipped.push_back(file_.string() + ": " + bad);
  const size_t count = bans.size();
  {
    Hold hold(mutex_);
    read_ = std::move(bans);
  }
  if (!text->has_value()) return std::optional<size_t>();
  return std::optional<size_t>(count);
}

void SiteBanList::Add(SiteBan ban) {
  ban.fromPage = true;
  Hold hold(mutex_);
  added_.push_back(std::move(ban));
}

std::vector<SiteBan> SiteBanList::Bans() const {
  const SiteBan::Clock::time_point now = SiteBan::Clock::now();
  std::vector<SiteBan> all;
  Hold hold(mutex_);
  all.reserve(read_.size() + added_.size());
  for (const std::vector<SiteBan>* list : {&read_, &added_}) {
    for (const SiteBan& ban : *list) {
      if (!ban.until || *ban.until > now) all.push_back(ban);
    }
  }
  return all;
}

std::vector<std::string> SiteBanList::HandTo(const RoomTable& table, std::chrono::milliseconds patience) const {
  Hold handing(handMutex_);
  const std::vector<SiteBan> bans = Bans();
  const SiteBan::Clock::time_point now = SiteBan::Clock::now();
  std::vector<VESK_SITE_BAN> list;
  list.reserve(std::min<size_t>(bans.size(), VESK_SITE_BANS_MOST));
  for (const SiteBan& ban : bans) {
    if (list.size() == VESK_SITE_BANS_MOST) break;
    VESK_SITE_BAN& row = list.emplace_back();
    row.cbSize = sizeof row;
    if (ban.until) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(*ban.until - now).count();
      row.dwSecondsLeft = static_cast<DWORD>(std::clamp<int64_t>(left, 1, UINT32_MAX));
    }
    const size_t length = std::min(ban.address.size(), sizeof row.szAddress - 1);
    std::memcpy(row.szAddress, ban.address.data(), length);
  }
  if (bans.size() > list.size()) {
    LogError("the site's ban list holds " + std::to_string(bans.size()) + " bans; the rooms take the first " +
             std::to_string(list.size()));
  }
  std::vector<std::string> missed;
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (const RoomTable::Entry& entry : table.entries()) {
    const Room& room = *entry.room;
    bool handed = false;
    for (;;) {
      const RoomGate::Pass pass = room.gate.Enter();
      if (pass) {
        handed = room.module->HandSiteBans(list, room.settings.name);
        break;
      }
      if (pass.turn() == RoomGate::Turn::Hung || std::chrono::steady_clock::now() >= giveUp) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!handed) missed.push_back(room.settings.name.empty() ? std::string("the room") : room.settings.name);
  }
  return missed;
}

}  // namespace vesk::server
