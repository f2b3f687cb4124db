// The settings file, read once at load, and the local Config command.
//
// pendaro.cfg holds nine white-space separated tokens in a fixed order; a
// token replaces its whole setting, missing tokens leave the initial values.
// The file is opened read-only: it is never written, and the right mode for
// a file that holds the password is one that only its owner may read.
// Config replaces every setting at once, in memory only, for a caller on the
// machine itself who knows the password.
//
// The word list (words.txt) is read beside it at the same time.
//
// The first lines are a small UTF-8 file beside it (or, in a room of a
// site without one, the site's), converted to CP949 with the C library's
// iconv, once at load.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/room_facts.h"
#include "markup/html_sanitizer.h"
#include "room/address_key.h"
#include "room/decimal.h"
#include "room/room_server.h"
#include "room/safe_address.h"

namespace vesk {
namespace {

constexpr size_t kSettingLimit = 50;
// Far more than nine settings ever take.
constexpr off_t kFileLimit = 64 * 1024;
constexpr size_t kTitleLimit = 200;
constexpr std::string_view kLocalAddress = "127.0.0.1";
constexpr off_t kFirstLinesLimit = 4096;  // bytes of UTF-8
// A thousand words with room to spare.
constexpr off_t kWordsLimit = 256 * 1024;

// The whole text in CP949, or false when it is not UTF-8 or has a
// character CP949 lacks.
bool Cp949FromUtf8(std::string_view text, std::string& out) {
  iconv_t cd = iconv_open("CP949", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(text.size(), '\0');  // CP949 never takes more bytes than UTF-8
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  const bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return ok;
}

// The whole of a plain file of at most `limit` bytes, opened without
// waiting and taken only as a regular file: a FIFO or a device in its
// place must not hold up the load (a room added by a reload is loaded on
// the server's signal thread). False when it cannot be opened or read
// whole, is no regular file, or is larger.
bool ReadPlainFile(const std::string& path, off_t limit, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= limit;
  if (regular) {
    text.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t read = ::read(fd, text.data() + got, text.size() - got);
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) break;
      got += static_cast<size_t>(read);
    }
    text.resize(got);
  }
  ::close(fd);
  return regular;
}

}  // namespace

// Read with the settings, while the room is being made and nobody holds
// its lock.
WordList ReadWordList(const std::string& configPath) {
  const size_t slash = configPath.rfind('/');
  const std::string path = (slash == std::string::npos ? std::string() : configPath.substr(0, slash + 1)) + kWordsFile;
  std::string text;
  if (!ReadPlainFile(path, kWordsLimit, text)) return WordList();
  return WordList(text);
}

std::string SiteFirstLinesFromEnvironment() {
  const char* path = std::getenv(VESK_SITE_FIRST_LINES_VARIABLE);
  return path != nullptr ? path : "";
}

// A line of the file to a row of the ring, the last line the newest, so
// the lines stand just above the first lines users type. A file too big,
// not convertible or empty leaves the ring as it is; lines past the ring's
// thirteen are left out. The lines are the operator's markup, as the notes
// are the room's: they are not sanitized (nor could they be here, while the
// module is loaded and the sanitizer's tables may not be made yet).
bool CRoomServer::ReadFirstLines(const std::string& path) {
  std::string text;
  if (!ReadPlainFile(path, kFirstLinesLimit, text)) return false;
  std::string_view utf8 = text;
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  std::string converted;
  if (!Cp949FromUtf8(utf8, converted)) return false;

  std::vector<std::string> firstLines;
  std::string_view rest = converted;
  while (!rest.empty() && firstLines.size() < static_cast<size_t>(kLineRows)) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    firstLines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (firstLines.empty()) return false;
  for (LineEntry& line : lines.used()) line.text.clear();
  const size_t first = static_cast<size_t>(kLineFirstHead) + 1 - firstLines.size();
  for (size_t i = 0; i < firstLines.size(); ++i) lines[first + i].text = std::move(firstLines[i]);
  return true;
}

void CRoomServer::ReadConfigFile(const std::string& path) {
  std::string text;
  if (!ReadPlainFile(path, kFileLimit, text)) return;
  settingsRead = true;
  std::istringstream file(text);
  std::string* const settings[] = {&pass, &eurl, &back, &tback, &ttcolor, &ub, &uti, &utt, &utc};
  const std::string initialHomePage = eurl;
  std::string token;
  for (std::string* setting : settings) {
    if (!(file >> token)) break;
    *setting = std::move(token);
  }
  if (!IsSafeAddress(eurl)) eurl = initialHomePage;
}

void CRoomServer::Config(CRequestContext& c, std::string_view tback, std::string_view ttcolor, std::string_view back,
                         std::string_view ior, std::string_view tit, std::string_view eurl, std::string_view ub,
                         std::string_view uti, std::string_view utt, std::string_view utc, std::string_view wmnow,
                         std::string_view pass, std::string_view pass2) {
  const std::string host = c.RemoteHost();
  // An over-long value gets an empty answer and changes nothing.
  for (std::string_view value : {tback, ttcolor, back, ior, eurl, ub, uti, utc, wmnow, pass, utt}) {
    if (value.size() > kSettingLimit) return;
  }
  if (tit.size() > kTitleLimit) return;

  BeginPage(c);
  c << "<title>Pendaro Setup</title>"
    << "<body bgcolor=white text=black link=white vlink=white>";
  // Wrong passwords count as the supervisor login's do, in the same window.
  bool admitted = false;
  if (!this->pass.empty() && host == kLocalAddress) {
    const int64_t now = clock().ElapsedMilliseconds();
    if (passwordGuard.Allows(host, now)) {
      admitted = SamePassword(pass, this->pass);
      if (!admitted) passwordGuard.Failed(host, now);
    }
  }
  if (admitted) {
    if (!pass2.empty()) this->pass = pass2;
    this->ior = ior;
    this->back = back;
    this->tback = tback;
    this->ttcolor = ttcolor;
    // The title is shown as markup on every message frame.
    this->tit = SanitizeHtml(tit, {c.RoomHost(), imageHosts});
    // The home page is written into links and scripts of every page.
    if (IsSafeAddress(eurl)) this->eurl = eurl;
    this->ub = ub;
    this->uti = uti;
    this->utt = utt;
    this->utc = utc;
    this->wmnow = DecimalValue(wmnow);
    c << "<center><br><br>환경설정이 끝났습니다.<br><br>";
  } else {
    c << "<center><br><br>환경설정에 실패했습니다.<br>환경설정은 대화방이 설치된 컴퓨터에서 "
         "127.0.0.1로 접속하여야만 가능합니다.<br><br>";
  }
  c << "<form><input type=button value=\"종료\" onClick=\"window.close()\"></form></center>"
    << "</body>";
  EndPage(c);
}

}  // namespace vesk
