// The site operator's page at /operator: every room with its users, their
// marks, addresses (an IPv6 user by its /64) and idle times, refreshed by
// itself, and the acts a supervisor has (expel, freeze, ban in the room)
// plus a ban of the whole site, applied without entering the room. It is
// answered only to loopback and to the trusted proxies' own requests or
// those they forward for a loopback client, and only behind the operator's
// password: a crypt(3) hash in operator.pass beside the rooms file (the
// working folder for a lone room), made with `vesk-server --hash-password`.
//
// A right password opens a session (a random cookie, HttpOnly and
// SameSite=Strict) so the page's reloads check no hash; every form carries
// the session's own token against posts from other sites, and failed
// passwords are throttled for the whole server. Acts go to the room's
// module (VESK_ACT_METHOD), which applies them under its own rules and
// writes the room's usual line; a site-wide ban joins the site's ban list.
#ifndef VESK_SERVER_OPERATOR_PAGE_H
#define VESK_SERVER_OPERATOR_PAGE_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "host/mutex.h"
#include "request_handler.h"
#include "response.h"
#include "site_bans.h"

namespace vesk::server {

inline constexpr std::string_view kOperatorPath = "/operator";
inline constexpr std::string_view kOperatorPasswordFile = "operator.pass";

// A password's crypt(3) hash (yescrypt, a fresh salt); empty when it
// cannot be made.
std::string HashOperatorPassword(std::string_view password);
// Whether `password` matches `hash`, compared in constant time.
bool OperatorPasswordMatches(std::string_view password, const std::string& hash);

class OperatorSite {
 public:
  // Failed passwords: this many at once, then one more each kTryEvery.
  static constexpr int kTries = 5;
  static constexpr std::chrono::seconds kTryEvery{12};
  static constexpr std::chrono::minutes kSessionIdle{30};
  static constexpr size_t kMostSessions = 16;

  OperatorSite(const std::filesystem::path& folder, SiteBanList& bans)
      : passwordFile_(folder / kOperatorPasswordFile), bans_(bans) {}

  // Reads operator.pass again (at the start and at SIGHUP); a changed
  // password ends every session. Missing or unusable: the page is off.
  void ReadPassword();
  SiteBanList& bans() { return bans_; }

  enum class Login { Opened, Wrong, Throttled, Off };
  // Checks `password`; Opened sets `session` to a new session's cookie.
  Login LogIn(std::string_view password, std::string& session, std::chrono::seconds& wait);
  // The token of the session of `cookie`, which it keeps alive; empty
  // when there is none.
  std::string TokenOf(std::string_view cookie);
  void LogOut(std::string_view cookie);
  bool on();

 private:
  struct Session {
    std::string token;
    std::chrono::steady_clock::time_point lastUse;
  };
  const std::filesystem::path passwordFile_;
  SiteBanList& bans_;
  Mutex mutex_;
  std::string hash_ VESK_GUARDED_BY(mutex_);
  std::map<std::string, Session, std::less<>> sessions_ VESK_GUARDED_BY(mutex_);
  int triesLeft_ VESK_GUARDED_BY(mutex_) = kTries;
  std::chrono::steady_clock::time_point triesCounted_ VESK_GUARDED_BY(mutex_){};
};

// Answers a request for kOperatorPath into `response` (its texts kept in
// it) and returns true; false for every other path.
bool AnswerOperatorRequest(const Request& request, std::string_view client, const ServerContext& context,
                           Response& response, std::string& scratch);

}  // namespace vesk::server

#endif  // VESK_SERVER_OPERATOR_PAGE_H
