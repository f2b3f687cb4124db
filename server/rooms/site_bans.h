// The site's ban list: client addresses refused in every room this server
// serves. It is read from bans.txt beside the rooms file (the working
// folder for a lone room) at the start and at SIGHUP, and grows by the
// site-wide bans of the operator's page, which stay until the server
// stops. The whole list goes to every room through the module's interface
// (VESK_SITE_BANS_METHOD); the rooms refuse and end the stays themselves.
//
// A line of the file: an address, then an optional end, then an optional
// reason, separated by blanks; `#` starts a comment line.
//   203.0.113.7                                   a single IPv4 address
//   2001:db8:1:2::/64  2027-02-01  evening troll   an IPv6 /64, until then (UTC)
//   2001:db8:1:2:a:b:c:d  2027-01-10T18:00Z        any address of a /64 stands for it
// The end is YYYY-MM-DD (its midnight) or YYYY-MM-DDTHH:MMZ, in UTC, or
// `-` for none.
#ifndef VESK_SERVER_SITE_BANS_H
#define VESK_SERVER_SITE_BANS_H

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "host/extension.h"
#include "host/mutex.h"

namespace vesk::server {

class RoomTable;

inline constexpr std::string_view kSiteBansFile = "bans.txt";

struct SiteBan {
  using Clock = std::chrono::system_clock;
  // As the rooms match it: dotted IPv4, or "PREFIX::/64".
  std::string address;
  std::optional<Clock::time_point> until;  // none: no end
  std::string reason;                      // UTF-8, as written
  // A ban of the operator's page: the room and the nickname (CP949) it
  // was given for.
  bool fromPage = false;
  std::string room;
  std::string nick;
};

// The address of a ban as the rooms match it, or none with `why`: an IPv4
// address, an IPv6 address (its /64) or an IPv6 /64 written with "/64";
// an IPv4 address mapped into IPv6 is its IPv4 one.
std::optional<std::string> SiteBanAddress(std::string_view text, std::string& why);

// The bans of a file's text read at `now`: each bad line is left out and
// said in `errors` ("line N: why"); a ban ended already is left out.
std::vector<SiteBan> ParseSiteBans(std::string_view text, SiteBan::Clock::time_point now,
                                   std::vector<std::string>& errors);

class SiteBanList {
 public:
  // bans.txt in `folder`.
  explicit SiteBanList(std::filesystem::path folder) : file_(std::move(folder) / kSiteBansFile) {}

  // Reads the file again, in place of its bans of the last reading (the
  // page's stay): the number of bans taken, none for a missing file (read
  // as an empty one). Each bad line is left out and said in `skipped`
  // ("FILE: line N: why"). A file that cannot be read fails and keeps the
  // last reading. Opened without waiting, a plain file only.
  Result<std::optional<size_t>> Read(std::vector<std::string>& skipped);
  // A ban of the operator's page, kept beside the file's.
  void Add(SiteBan ban);
  // Every ban that has not ended: the file's, then the page's.
  std::vector<SiteBan> Bans() const;
  const std::filesystem::path& file() const { return file_; }

  // Hands the list to every room of `table`. A room busy now is tried
  // again for up to `patience`; a hung one is not asked. Answers the names
  // of the rooms it did not reach.
  std::vector<std::string> HandTo(const RoomTable& table, std::chrono::milliseconds patience) const;

 private:
  const std::filesystem::path file_;
  // One handing at a time, each of the list as it is then: a later
  // change is never overtaken by an older list.
  mutable Mutex handMutex_;
  mutable Mutex mutex_;
  std::vector<SiteBan> read_ VESK_GUARDED_BY(mutex_);
  std::vector<SiteBan> added_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::server

#endif  // VESK_SERVER_SITE_BANS_H
