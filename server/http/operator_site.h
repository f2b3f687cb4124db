// The site operator's side of the server: the password of the operator's
// page (a crypt(3) hash in operator.pass, read at the start and at
// SIGHUP), the sessions a right password opens, the throttle on wrong ones,
// and the site's ban list the page adds to.
//
// A right password opens a session: a random cookie (HttpOnly and
// SameSite=Strict) so the page's reloads check no hash, and a token of its
// own that every form carries. Wrong passwords are throttled for the whole
// server; secrets are compared in constant time and never logged.
#ifndef VESK_SERVER_OPERATOR_SITE_H
#define VESK_SERVER_OPERATOR_SITE_H

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "host/mutex.h"
#include "rooms/site_bans.h"

namespace vesk::server {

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
  // password ends every session. Missing: the page is off. Unusable: it
  // fails, and the page is off. A file others may read is said in `notes`.
  Status ReadPassword(std::vector<std::string>& notes);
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

// Equal texts, in a time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace vesk::server

#endif  // VESK_SERVER_OPERATOR_SITE_H
